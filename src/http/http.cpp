/*
 * Provides the common pieces of HTTP handling: the header field list and its wire format, parsing
 * of request targets, cleaning and escaping of paths, and ready-made error and redirect answers.
 * Header stores token names in canonical form as they come in, which lets the Canonical methods
 * compare names byte for byte, while odd_names_ tells the writer that some name may not be a
 * token. The path functions first test whether the input can be used as it is and do the full work
 * only otherwise, so both ways must give the same result. Error and Redirect finish the headers
 * before WriteHeader and write the body last.
 */
#include "http/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <tuple>

namespace site::http {
namespace {

// Byte tables for the ASCII-only case folding and the token set; the
// process never changes its locale, so these agree with <cctype> in the
// "C" locale.
struct ByteTables {
  // The tables are indexed by unsigned char. Bytes of 0x80 and more map to themselves and aren't
  // token bytes, so UTF-8 text isn't folded.
  unsigned char lower[256];
  unsigned char upper[256];
  bool token[256];
  constexpr ByteTables() : lower(), upper(), token() {
    for (int c = 0; c < 256; ++c) {
      lower[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      token[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                 (c >= 'A' && c <= 'Z');
    }
    // The punctuation allowed in a token. Blanks, ":", CR and LF stay false, which keeps a name
    // holding them off the wire in AppendWireFormat.
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
      token[static_cast<unsigned char>(c)] = true;
  }
};
constexpr ByteTables kBytes;

// Compares without regard to ASCII letter case. Equal bytes skip the table, so names already in
// the same form cost one comparison a byte.
inline bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto* x = reinterpret_cast<const unsigned char*>(a.data());
  const auto* y = reinterpret_cast<const unsigned char*>(b.data());
  for (size_t i = 0, n = a.size(); i < n; ++i) {
    if (x[i] != y[i] && kBytes.lower[x[i]] != kBytes.lower[y[i]]) return false;
  }
  return true;
}

// True for the empty text as well; IsToken adds the check for that.
inline bool AllTokenBytes(std::string_view s) {
  for (unsigned char c : s) {
    if (!kBytes.token[c]) return false;
  }
  return true;
}

// Rewrites `s`, a copy of `name`, in canonical form when `name` is made of
// token bytes only; otherwise leaves it as `name`. Returns whether `name`
// is a token (IsToken).
bool Canonicalize(std::string_view name, std::string& s) {
  // Writes over the bytes of `s` in place, so `s` must be as long as `name` and must not share its
  // storage: the undo below copies the original bytes from `name`. "content-TYPE" becomes
  // "Content-Type"; "x-y z" stops at the blank and gets its first three bytes back.
  char* out = s.data();
  bool upper = true;
  for (size_t i = 0, n = name.size(); i < n; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!kBytes.token[c]) {
      std::memcpy(out, name.data(), i);  // undo the bytes changed so far
      return false;
    }
    out[i] = static_cast<char>(upper ? kBytes.upper[c] : kBytes.lower[c]);
    // The next letter is upper case only right after a hyphen.
    upper = c == '-';
  }
  return !name.empty();
}

// The value of one hex digit in either case, or -1 for another character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a path keeps unescaped (RFC 3986 pchar minus "%", plus "/").
struct PathKeepTable {
  bool keep[256];
  constexpr PathKeepTable() : keep() {
    for (int c = 0; c < 256; ++c) {
      keep[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                (c >= 'A' && c <= 'Z');
    }
    // "?", "#" and "%" are left out, since unescaped they would end the path or begin an escape.
    for (char c : std::string_view("-._~!$&'()*+,;=:@/"))
      keep[static_cast<unsigned char>(c)] = true;
  }
};
constexpr PathKeepTable kPathKeeps;

inline bool PathKeeps(unsigned char c) { return kPathKeeps.keep[c]; }

}  // namespace

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  return FoldEqual(a, b);
}

bool IsToken(std::string_view s) { return !s.empty() && AllTokenBytes(s); }

// A name that isn't a token comes back unchanged. Only the first letter and those after a hyphen
// are upper case, so "ETag" gives "Etag".
std::string Header::Canonical(std::string_view name) {
  std::string out(name);
  Canonicalize(name, out);
  return out;
}

// Returns the value of the first matching field. An absent field and an empty value look the same;
// Has tells them apart. The view points into the stored field and must not be used after the
// header changes.
std::string_view Header::Get(std::string_view name) const {
  for (auto& [k, v] : fields_) {
    if (FoldEqual(k, name)) return v;
  }
  return {};
}

// The values come in field order, as views into the stored fields.
std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto& [k, v] : fields_) {
    if (FoldEqual(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (auto& f : fields_) {
    if (FoldEqual(f.first, name)) return true;
  }
  return false;
}

// Removes the fields `match` accepts and leaves one with `value` at the end: A, B, A becomes B, A.
// `canonical` promises that `name` already has its stored form, so no check is made. `value` must
// not point into this header, because fields are moved before it is read.
template <class Match>
void Header::Replace(std::string_view name, bool canonical,
                     std::string_view value, Match match) {
  // The same as deleting the matches and appending a field, reusing the
  // first removed field.
  const size_t n = fields_.size();
  size_t first = 0;
  while (first < n && !match(fields_[first].first)) ++first;
  if (first == n) {
    // The first field makes room for eight, so small headers don't reallocate as they grow.
    if (fields_.capacity() == 0) fields_.reserve(8);
    auto& f =
        fields_.emplace_back(std::piecewise_construct,
                             std::forward_as_tuple(name.data(), name.size()),
                             std::forward_as_tuple(value.data(), value.size()));
    // The flag stays set when the field is deleted later, which costs only needless checks in
    // AppendWireFormat.
    if (!canonical && !Canonicalize(name, f.first)) odd_names_ = true;
    return;
  }
  // Moving the first match out frees its slot; the loop then shifts the kept fields down. `out`
  // stays below `i`, so no field is moved onto itself.
  std::pair<std::string, std::string> kept = std::move(fields_[first]);
  size_t out = first;
  for (size_t i = first + 1; i < n; ++i) {
    if (!match(fields_[i].first)) fields_[out++] = std::move(fields_[i]);
  }
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(out),
                fields_.end());
  // A token name folds to the same canonical form as the stored one it
  // matches; any other name is stored as given.
  if (!canonical && !IsToken(name)) {
    kept.first.assign(name.data(), name.size());
    odd_names_ = true;
  }
  // Assigning can reuse the memory the old value held.
  kept.second.assign(value.data(), value.size());
  fields_.push_back(std::move(kept));
}

void Header::Set(std::string_view name, std::string_view value) {
  Replace(name, false, value,
          [name](std::string_view k) { return FoldEqual(k, name); });
}

// Exact comparison is enough because token names are stored in canonical form.
void Header::SetCanonical(CanonicalName name, std::string_view value) {
  const std::string_view n = name.view();
  Replace(n, true, value, [n](std::string_view k) { return k == n; });
}

std::string_view Header::GetCanonical(CanonicalName name) const {
  for (auto& [k, v] : fields_) {
    if (k == name.view()) return v;
  }
  return {};
}

bool Header::HasCanonical(CanonicalName name) const {
  for (auto& f : fields_) {
    if (f.first == name.view()) return true;
  }
  return false;
}

// Earlier fields of the same name stay. odd_names_ isn't touched, so the name has to be a token
// already.
void Header::AddCanonical(CanonicalName name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(
      std::piecewise_construct,
      std::forward_as_tuple(name.view().data(), name.view().size()),
      std::forward_as_tuple(value.data(), value.size()));
}

void Header::DelCanonical(CanonicalName name) {
  std::erase_if(fields_, [&](const auto& f) { return f.first == name.view(); });
}

void Header::Add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(8);
  auto& f = fields_.emplace_back(
      std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
      std::forward_as_tuple(value.data(), value.size()));
  // Works on the stored copy. An empty name isn't a token either and sets the flag too.
  if (!Canonicalize(name, f.first)) odd_names_ = true;
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_,
                [&](const auto& f) { return FoldEqual(f.first, name); });
}

namespace {

// A header value without the blanks around it; CR and LF count as the
// blanks they are turned into.
std::string_view TrimWireValue(std::string_view v) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  // When the value is all blanks, `b` reaches `e` and the result is empty.
  size_t b = 0, e = v.size();
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  return v.substr(b, e - b);
}

// Whether `v` may hold CR or LF: false when every byte is 0x0E or more
// (eight at a time: a byte less than n, after "Bit Twiddling Hacks").
bool MayHoldLineBreak(std::string_view v) {
  // Subtracting 0x0E from a byte below it sets the top bit: 0x0D gives 0xFF, while 0x20 gives
  // 0x12. `~x` drops bytes that had the top bit from the start, such as 0xC3. A borrow can mark a
  // neighbour wrongly, but only when a real hit caused it, so the yes or no is right.
  constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
  auto low = [&](size_t at) {
    uint64_t x;
    // memcpy reads from any alignment, and the byte order doesn't matter to a test over all eight
    // bytes.
    std::memcpy(&x, v.data() + at, 8);
    return ((x - k01 * 0x0E) & ~x & k80) != 0;
  };
  const size_t n = v.size();
  // Too short for an eight-byte read.
  if (n < 8) {
    for (char c : v) {
      if (static_cast<unsigned char>(c) < 0x0E) return true;
    }
    return false;
  }
  // Stops before the last block: with 20 bytes it reads at 0 and 8, and the return reads at 12.
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (low(i)) return true;
  }
  return low(n - 8);  // the last eight, overlapping what was seen
}

// Writes "name: value\r\n" as the wire shows it at `p`, which has room for
// name.size() + value.size() + 4 bytes; returns the end.
char* PutWireField(char* p, std::string_view name, std::string_view value) {
  // Trimming can only shorten the value, so the promised room is enough.
  const std::string_view v = TrimWireValue(value);
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, v.data(), v.size());
  // A line break inside the value would end the field early and start another, so each CR and LF
  // becomes a blank: "a\r\nb" is sent as "a  b". The test may also answer true for a tab, which
  // the loop leaves alone. The name is copied unchecked.
  if (MayHoldLineBreak(v)) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
    }
  }
  p += v.size();
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

}  // namespace

void Header::AppendWireFormat(std::string& out) const {
  AppendWireFormat(out, {});
}

void Header::AppendWireFormat(std::string& out,
                              std::span<const std::string_view> skip) const {
  // Room for the untrimmed fields, filled in place, then cut to what was
  // written.
  size_t room = 0;
  for (const auto& [name, value] : fields_) {
    // The 4 covers ": " and the closing CR LF.
    room += name.size() + value.size() + 4;
  }
  const size_t at = out.size();
  out.resize(at + room);
  // Taken after the resize, which may move the buffer.
  char* const start = out.data() + at;
  char* p = start;
  for (const auto& [name, value] : fields_) {
    // The token check runs only when a name that isn't a token was stored; such a field is left
    // out.
    if (odd_names_ && !IsToken(name)) continue;
    // Compared byte for byte, so `skip` must hold names in their stored form.
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    p = PutWireField(p, name, value);
  }
  out.resize(at + static_cast<size_t>(p - start));
}

// Writes `name` without checking or changing it, so it should be a token. Neither text may point
// into `out`, which can move when it grows.
void Header::AppendWireField(std::string& out, std::string_view name,
                             std::string_view value) {
  const size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* const start = out.data() + at;
  const char* end = PutWireField(start, name, value);
  out.resize(at + static_cast<size_t>(end - start));
}

// Returns false on a "%" without two hex digits after it, and then leaves `*out` as it was,
// because the result is built separately.
bool PercentDecode(std::string_view s, std::string* out, bool plus_as_space) {
  // Plain text is copied as it is.
  size_t first = s.find('%');
  // A missing character gives npos, the largest value, so the minimum is the first one present.
  if (plus_as_space) first = std::min(first, s.find('+'));
  if (first == std::string_view::npos) {
    out->assign(s.data(), s.size());
    return true;
  }
  std::string r;
  r.reserve(s.size());
  r.append(s.data(), first);
  for (size_t i = first; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%4" the index 0 + 2 reaches the size 2 and
      // fails.
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      r.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      r.push_back(' ');
    } else {
      r.push_back(c);
    }
  }
  *out = std::move(r);
  return true;
}

// Takes a decoded path. A "%" in it becomes "%25", so escaping twice changes the result. Slashes
// stay, since they separate segments.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (PathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// Whether `raw` can stand for `path` unchanged without being decoded: no
// escapes, only bytes a path keeps, and equal to the decoded path.
bool RawPathIsPlain(const Url& u) {
  if (u.raw_path.empty() || u.raw_path != u.path) return false;
  for (unsigned char c : u.raw_path) {
    if (c == '%' || !PathKeeps(c)) return false;
  }
  return true;
}

// Whether `p` has no empty, "." or ".." segment, with a single trailing
// slash allowed when `trailing_slash`; the root "/" passes.
bool SegmentsClean(std::string_view p, bool trailing_slash) {
  if (p.empty()) return false;
  size_t i = 0;
  if (p[0] == '/') {
    if (p.size() == 1) return true;
    i = 1;
  }
  while (true) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const size_t len = j - i;
    // An empty segment is allowed only as the end after a trailing slash: "/a/" passes when asked
    // for, "a//b" does not.
    if (len == 0) return trailing_slash && i == p.size() && i > 0;
    // Only whole segments count, so "..a" passes.
    if (p[i] == '.' && (len == 1 || (len == 2 && p[i + 1] == '.')))
      return false;
    if (j == p.size()) return true;
    i = j + 1;
  }
}

}  // namespace

namespace internal {

// A false result only sends CleanPath the long way; "." is an example that it then returns
// unchanged.
bool IsCleanPath(std::string_view path) { return SegmentsClean(path, false); }

bool IsCanonicalPath(std::string_view path) {
  return !path.empty() && path[0] == '/' && SegmentsClean(path, true);
}

// The result points into `url` or into `*storage`, so both must outlive it.
std::string_view EscapedPath(const Url& url, std::string* storage) {
  if (RawPathIsPlain(url)) return url.raw_path;
  *storage = url.EscapedPath();
  return *storage;
}

}  // namespace internal

// Prefers the raw path, because it keeps differences that decoding loses: "/a%2Fb" has a single
// segment, but escaping its decoded path would give "/a/b". If `path` was changed without
// `raw_path`, the two no longer agree and `path` is escaped afresh.
std::string Url::EscapedPath() const {
  if (RawPathIsPlain(*this)) return raw_path;
  if (!raw_path.empty()) {
    std::string decoded;
    if (PercentDecode(raw_path, &decoded) && decoded == path) {
      // Only valid when every raw byte is allowed in a path or an escape.
      bool valid = std::all_of(raw_path.begin(), raw_path.end(), [](char c) {
        return c == '%' || PathKeeps(static_cast<unsigned char>(c));
      });
      if (valid) return raw_path;
    }
  }
  return EscapePath(path);
}

// Resolves "." and "..", drops empty segments and any trailing slash, and gives "." when nothing
// is left, as for "a/..".
std::string CleanPath(std::string_view p) {
  if (SegmentsClean(p, false)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." removes the segment before it. With none to remove it vanishes in a rooted path and
      // stays in a relative one: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// Like CleanPath, but the result starts with "/" and a trailing slash is kept: "a//b/" gives
// "/a/b/".
std::string CanonicalPath(std::string_view p) {
  if (internal::IsCanonicalPath(p)) return std::string(p);
  if (p.empty()) return "/";
  // Declared outside the block because `p` goes on pointing into it.
  std::string rooted;
  if (p[0] != '/') {
    rooted = "/";
    rooted += p;
    p = rooted;
  }
  std::string np = CleanPath(p);
  // The root already ends in a slash and must not get a second one.
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

namespace {

// The length of a URL scheme followed by "://" at the start of `s`, or 0.
size_t SchemeAndAuthorityPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  if (i == 0) return 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) ||
                          s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (s.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

// Splits a target into decoded path, raw path and undecoded query. On failure `*out` is unchanged,
// since the slow way fills a local Url first.
bool ParseTarget(std::string_view target, Url* out) {
  if (!target.empty() && target[0] == '/') {
    // The origin form without escapes, the common case, in place.
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    // Without escapes the decoded and the raw path are the same text, so both are assigned
    // directly.
    if (path.find('%') == std::string_view::npos) {
      out->path.assign(path.data(), path.size());
      out->raw_path.assign(path.data(), path.size());
      if (q == std::string_view::npos) {
        out->raw_query.clear();
      } else {
        out->raw_query.assign(target.data() + q + 1, target.size() - q - 1);
      }
      return true;
    }
  }
  Url u;
  std::string_view rest = target;
  if (rest == "*") {
    u.path = u.raw_path = "*";
    *out = std::move(u);
    return true;
  }
  if (size_t n = SchemeAndAuthorityPrefix(rest); n > 0) {
    // Absolute form: the authority ends at the first "/" or "?".
    rest.remove_prefix(n);
    size_t end = rest.find_first_of("/?");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (!rest.empty() && rest[0] == '?') {
      u.raw_query = std::string(rest.substr(1));
      *out = std::move(u);
      return true;
    }
  } else if (rest.empty() || rest[0] != '/') {
    // Neither "*", an absolute URL nor a text starting with "/"; the empty target ends up in this
    // branch too.
    return false;
  }
  std::string_view path = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    u.raw_query = std::string(rest.substr(q + 1));
  }
  if (!PercentDecode(path, &u.path)) return false;
  u.raw_path = std::string(path);
  *out = std::move(u);
  return true;
}

// An unknown name and an empty value both give the empty view.
std::string_view Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? std::string_view()
                                  : std::string_view(it->second);
}

void Request::SetPathValue(std::string_view name, std::string value) {
  path_values_.insert_or_assign(std::string(name), std::move(value));
}

// An unlisted code gives the empty view, so callers must cope with a missing phrase.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Replaces the type and drops a length set for some other body before the status goes out. Other
// headers, caching ones included, stay as the caller left them.
void Error(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.header();
  h.DelCanonical("Content-Length");
  h.SetCanonical("Content-Type", "text/plain; charset=utf-8");
  h.SetCanonical("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

// Both quote characters are escaped too, so the result fits inside a quoted attribute, as Redirect
// uses it.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether Go's url.Parse would give `url` a scheme or a host, or fail on
// it; Redirect then leaves the text as it is (apart from escaping).
bool KeepRedirectTargetAsIs(std::string_view url) {
  for (unsigned char c : url) {
    if (IsControl(c)) return true;  // url.Parse: invalid control character
  }
  // Looks for a scheme: "mailto:x" reaches the colon and is kept as it is, while "a/b:c" stops at
  // the slash.
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = url[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') return true;  // a scheme, or (at 0) a missing one
    break;
  }
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  // "//host/x" names a host, but "///x" has an empty one and is treated as a path.
  if (path.substr(0, 2) == "//" && path.substr(0, 3) != "///")
    return true;  // a host
  // Catches colons the loop above doesn't reach, such as in "1a:b", where the leading digit ends
  // it.
  if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) {
    return true;  // url.Parse: first path segment in URL cannot contain colon
  }
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2])))
      return true;  // url.Parse: invalid URL escape
  }
  return false;
}

// Escapes only control characters and bytes outside ASCII. "%" stays, so escapes already present
// aren't doubled, and CR or LF can't break the header line.
std::string EscapeLocation(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80 || IsControl(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// Makes a relative target absolute and cleans it. For a request to "/docs/a/b", the target
// "../c/?x=1" becomes "/docs/a/../c/", then "/docs/c/?x=1".
void Redirect(ResponseWriter& w, const Request& r, std::string_view url_in,
              int code) {
  std::string url(url_in);
  if (!KeepRedirectTargetAsIs(url)) {
    std::string_view old_path =
        r.url ? std::string_view(r.url->path) : std::string_view();
    // A request without a URL, or with an empty path, counts as one for the root.
    if (old_path.empty()) old_path = "/";
    if (url.empty() || url[0] != '/') {
      // Relative to the directory of the request path.
      std::string_view dir = old_path.substr(0, old_path.rfind('/') + 1);
      url = std::string(dir) + url;
    }
    std::string query;
    // The query is cut off first, so that "//" or ".." inside it isn't cleaned away.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Noted beforehand because CleanPath drops the trailing slash.
    const bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }

  Header& h = w.header();
  // Read before the type is set below. A type set by the caller means it supplies its own body, so
  // no link is written.
  const bool had_content_type = h.HasCanonical("Content-Type");
  h.SetCanonical("Location", EscapeLocation(url));
  if (!had_content_type && (r.method == "GET" || r.method == "HEAD")) {
    h.SetCanonical("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  // HEAD gets the type but no body; other methods get neither.
  if (!had_content_type && r.method == "GET") {
    std::string body = "<a href=\"" + HtmlEscape(url) + "\">";
    body += StatusText(code);
    body += "</a>.\n\n";
    (void)w.Write(body);
  }
}

}  // namespace site::http
