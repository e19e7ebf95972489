#include "http/router.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/trace.h"
#include "log/log.h"

namespace site::http {
namespace {

// How the request sets matched by two patterns relate.
enum class Rel {
  kEquivalent,
  kMoreGeneral,
  kMoreSpecific,
  kDisjoint,
  kOverlaps
};

Rel Inverse(Rel r) {
  switch (r) {
    case Rel::kMoreGeneral:
      return Rel::kMoreSpecific;
    case Rel::kMoreSpecific:
      return Rel::kMoreGeneral;
    default:
      return r;
  }
}

// The relation of two patterns from the relations of two of their parts.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

enum class SegKind {
  kLiteral,  // compared with the decoded request segment
  kWild,     // "{name}": one non-empty segment
  kEnd,      // "{$}": only the end of the path after a trailing slash
  kMulti,    // trailing "/" or "{name...}": the rest of the path
};

struct Segment {
  SegKind kind;
  std::string s;  // the literal's decoded text, or the wildcard's name
};

struct Pattern {
  std::string str;
  std::string method;  // empty: every method
  std::vector<Segment> segments;
  std::vector<std::string>
      names;  // wildcard names, in the order of their segments
  Handler handler;

  bool LastMulti() const { return segments.back().kind == SegKind::kMulti; }
};

std::string Unescape(std::string_view s) {
  std::string out;
  if (!PercentDecode(s, &out)) return std::string(s);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) ||
         kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// An identifier: a letter or "_" first, then letters, digits and "_"; bytes
// above 0x7F count as letters so that non-ASCII names are accepted.
bool ValidWildcardName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    unsigned char c = n[i];
    bool ok =
        std::isalpha(c) || c == '_' || c >= 0x80 || (i > 0 && std::isdigit(c));
    if (!ok) return false;
  }
  return true;
}

base::Error ParsePattern(std::string_view s, Pattern* p) {
  if (s.empty()) return base::New("empty pattern");
  size_t off = 0;
  auto fail = [&](std::string_view what) {
    return base::New("parsing " + Quote(s) + ": at offset " +
                     std::to_string(off) + ": " + std::string(what));
  };
  std::string_view method, rest = s;
  if (size_t i = s.find_first_of(" \t"); i != std::string_view::npos) {
    method = s.substr(0, i);
    rest = s.substr(i + 1);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t'))
      rest.remove_prefix(1);
    if (!ValidMethod(method)) return fail("invalid method " + Quote(method));
    off = s.size() - rest.size();
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("host/path missing /");
  if (slash != 0) return fail("host patterns are not supported");
  if (rest != CanonicalPath(rest)) return fail("unclean path can never match");

  p->str = std::string(s);
  p->method = std::string(method);
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    off = s.size() - rest.size();
    if (rest.empty()) {
      p->segments.push_back({SegKind::kMulti, ""});
      break;
    }
    size_t i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    std::string_view seg = rest.substr(0, i);
    rest.remove_prefix(i);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p->segments.push_back({SegKind::kLiteral, Unescape(seg)});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    if (seg.back() != '}')
      return fail("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      p->segments.push_back({SegKind::kEnd, ""});
      break;
    }
    bool multi = name.size() >= 3 && name.substr(name.size() - 3) == "...";
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) return fail("{...} wildcard not at end");
    }
    if (name.empty()) return fail("empty wildcard");
    if (!ValidWildcardName(name))
      return fail("bad wildcard name " + Quote(name));
    if (!seen.emplace(name).second)
      return fail("duplicate wildcard name " + Quote(name));
    p->segments.push_back(
        {multi ? SegKind::kMulti : SegKind::kWild, std::string(name)});
    p->names.emplace_back(name);
  }
  return {};
}

Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& s1, const Segment& s2) {
  const bool m1 = s1.kind == SegKind::kMulti, m2 = s2.kind == SegKind::kMulti;
  if (m1 && m2) return Rel::kEquivalent;
  if (m1) return Rel::kMoreGeneral;
  if (m2) return Rel::kMoreSpecific;
  const bool end1 = s1.kind == SegKind::kEnd, end2 = s2.kind == SegKind::kEnd;
  if (end1 || end2) return end1 && end2 ? Rel::kEquivalent : Rel::kDisjoint;
  const bool w1 = s1.kind == SegKind::kWild, w2 = s2.kind == SegKind::kWild;
  if (w1 && w2) return Rel::kEquivalent;
  if (w1) return Rel::kMoreGeneral;
  if (w2) return Rel::kMoreSpecific;
  return s1.s == s2.s ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  const auto& a = p1.segments;
  const auto& b = p2.segments;
  if (a.size() != b.size() && !p1.LastMulti() && !p2.LastMulti())
    return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t i = 0;
  for (; i < a.size() && i < b.size(); ++i) {
    rel = Combine(rel, CompareSegments(a[i], b[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (i == a.size() && i == b.size()) return rel;
  if (a.size() < b.size() && p1.LastMulti())
    return Combine(rel, Rel::kMoreGeneral);
  if (b.size() < a.size() && p2.LastMulti())
    return Combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

std::string DescribeConflict(const Pattern& p1, const Pattern& p2, Rel mrel,
                             Rel prel) {
  if (Combine(mrel, prel) == Rel::kEquivalent) {
    return p1.str + " matches the same requests as " + p2.str;
  }
  if (prel == Rel::kOverlaps) {
    return p1.str + " and " + p2.str +
           " both match some paths, but neither is more specific than the "
           "other";
  }
  if (mrel == Rel::kMoreGeneral && prel == Rel::kMoreSpecific) {
    return p1.str + " matches more methods than " + p2.str +
           ", but has a more specific path pattern";
  }
  return p1.str + " matches fewer methods than " + p2.str +
         ", but has a more general path pattern";
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>()(s);
  }
};

struct Node {
  const Pattern* pattern = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Node>, StringHash,
                     std::equal_to<>>
      literals;
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> end;
  std::unique_ptr<Node> multi;

  void Add(const Pattern* p, size_t i = 0) {
    if (i == p->segments.size()) {
      pattern = p;
      return;
    }
    const Segment& seg = p->segments[i];
    std::unique_ptr<Node>* child = nullptr;
    switch (seg.kind) {
      case SegKind::kLiteral:
        child = &literals[seg.s];
        break;
      case SegKind::kWild:
        child = &wild;
        break;
      case SegKind::kEnd:
        child = &end;
        break;
      case SegKind::kMulti:
        child = &multi;
        break;
    }
    if (!*child) *child = std::make_unique<Node>();
    (*child)->Add(p, i + 1);
  }
};

// Matches the canonical escaped `path` below `n`, most specific first:
// a literal, then a wildcard, then a multi wildcard at each position.
const Node* MatchPath(const Node* n, std::string_view path,
                      std::vector<std::string>* matches) {
  if (n == nullptr) return nullptr;
  if (path.empty()) return n->pattern != nullptr ? n : nullptr;
  const size_t mark = matches->size();
  if (path == "/") {
    if (const Node* r = MatchPath(n->end.get(), {}, matches)) return r;
  } else {
    size_t j = path.find('/', 1);
    std::string_view raw = path.substr(
        1, j == std::string_view::npos ? std::string_view::npos : j - 1);
    std::string_view rest =
        j == std::string_view::npos ? std::string_view() : path.substr(j);
    // Only a segment with an escape needs decoding.
    std::string decoded;
    std::string_view seg = raw;
    if (raw.find('%') != std::string_view::npos) {
      decoded = Unescape(raw);
      seg = decoded;
    }
    if (auto it = n->literals.find(seg); it != n->literals.end()) {
      if (const Node* r = MatchPath(it->second.get(), rest, matches)) return r;
      matches->resize(mark);
    }
    if (n->wild) {
      matches->emplace_back(seg);
      if (const Node* r = MatchPath(n->wild.get(), rest, matches)) return r;
      matches->resize(mark);
    }
  }
  if (n->multi) {
    if (!n->multi->pattern->segments.back().s.empty()) {
      matches->push_back(Unescape(path.substr(1)));
    }
    return n->multi.get();
  }
  return nullptr;
}

// Whether `n` matched `path` without a non-empty multi wildcard rest.
bool ExactMatch(const Node* n, std::string_view path) {
  if (n == nullptr) return false;
  if (!n->pattern->LastMulti()) return true;
  if (!path.empty() && path.back() != '/') return false;
  return n->pattern->segments.size() ==
         static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct Router::Impl {
  std::vector<std::unique_ptr<Pattern>> patterns;
  std::map<std::string, Node, std::less<>> by_method;
  Node any_method;

  const Node* Match(std::string_view method, std::string_view path,
                    std::vector<std::string>* matches) const {
    if (auto it = by_method.find(method); it != by_method.end()) {
      if (const Node* n = MatchPath(&it->second, path, matches)) return n;
      matches->clear();
    }
    if (method == "HEAD") {
      if (auto it = by_method.find(std::string_view("GET"));
          it != by_method.end()) {
        if (const Node* n = MatchPath(&it->second, path, matches)) return n;
        matches->clear();
      }
    }
    return MatchPath(&any_method, path, matches);
  }

  std::vector<std::string> MatchingMethods(std::string_view path) const {
    std::set<std::string> methods;
    auto collect = [&](std::string_view p) {
      for (const auto& [method, node] : by_method) {
        std::vector<std::string> unused;
        if (MatchPath(&node, p, &unused) != nullptr) methods.insert(method);
      }
    };
    collect(path);
    if (path.empty() || path.back() != '/') collect(std::string(path) + "/");
    if (methods.count("GET")) methods.insert("HEAD");
    return {methods.begin(), methods.end()};
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

base::Error Router::TryHandle(std::string_view pattern, Handler handler) {
  auto p = std::make_unique<Pattern>();
  if (base::Error err = ParsePattern(pattern, p.get())) return err;
  if (!handler)
    return base::New("http: nil handler for pattern " + Quote(pattern));
  for (const auto& q : impl_->patterns) {
    Rel mrel = CompareMethods(*p, *q);
    if (mrel == Rel::kDisjoint) continue;
    Rel prel = ComparePaths(*p, *q);
    Rel rel = Combine(mrel, prel);
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      return base::New("pattern " + Quote(p->str) + " conflicts with pattern " +
                       Quote(q->str) + ":\n" +
                       DescribeConflict(*p, *q, mrel, prel));
    }
  }
  p->handler = std::move(handler);
  Node& root =
      p->method.empty() ? impl_->any_method : impl_->by_method[p->method];
  root.Add(p.get());
  impl_->patterns.push_back(std::move(p));
  return {};
}

void Router::Handle(std::string_view pattern, Handler handler) {
  if (base::Error err = TryHandle(pattern, std::move(handler))) {
    // The log lines before the panic come first; _Exit skips the logger's
    // exit flush.
    log::Flush();
    std::string text = "panic: " + err.Text() + "\n\n" + internal::StackTrace();
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    std::_Exit(2);
  }
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  std::string escaped_storage, canonical_storage;
  const std::string_view escaped =
      internal::EscapedPath(*r.url, &escaped_storage);
  std::string_view path = escaped;
  if (!internal::IsCanonicalPath(escaped)) {
    canonical_storage = CanonicalPath(escaped);
    path = canonical_storage;
  }
  if (path != escaped) {
    std::string target(path);
    if (!r.url->raw_query.empty()) target += "?" + r.url->raw_query;
    Redirect(w, r, target, 307);
    return;
  }
  std::vector<std::string> matches;
  const Node* n = impl_->Match(r.method, path, &matches);
  if (!ExactMatch(n, path) && path.back() != '/') {
    // A subtree pattern "/x/" also answers "/x", by a redirect.
    std::vector<std::string> unused;
    const std::string with_slash = std::string(path) + "/";
    if (ExactMatch(impl_->Match(r.method, with_slash, &unused), with_slash)) {
      std::string target = with_slash;
      if (!r.url->raw_query.empty()) target += "?" + r.url->raw_query;
      Redirect(w, r, target, 301);
      return;
    }
  }
  if (n == nullptr) {
    std::vector<std::string> allowed = impl_->MatchingMethods(path);
    if (!allowed.empty()) {
      std::string allow;
      for (const std::string& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.header().Set("Allow", allow);
      Error(w, "Method Not Allowed", 405);
      return;
    }
    NotFound(w);
    return;
  }
  const Pattern& p = *n->pattern;
  for (size_t i = 0; i < p.names.size() && i < matches.size(); ++i) {
    r.SetPathValue(p.names[i], std::move(matches[i]));
  }
  p.handler(w, r);
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace site::http
