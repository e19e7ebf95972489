#include "http/file_server.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace site::http {
namespace {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" +
           std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, nothing else.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

enum class RangeResult { kOk, kInvalid, kNoOverlap };

// Parses a Range header ("bytes=0-99,-20") against a content of `size` bytes.
RangeResult ParseRange(std::string_view s, int64_t size,
                       std::vector<ByteRange>* out) {
  out->clear();
  if (s.empty()) return RangeResult::kOk;
  constexpr std::string_view kUnit = "bytes=";
  if (s.substr(0, kUnit.size()) != kUnit) return RangeResult::kInvalid;
  s.remove_prefix(kUnit.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimBlanks(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view first = TrimBlanks(ra.substr(0, dash));
      std::string_view last = TrimBlanks(ra.substr(dash + 1));
      ByteRange r;
      int64_t i = 0;
      if (first.empty()) {
        // A suffix: the last `last` bytes.
        if (last.empty() || last[0] == '-' || !ParseInt64(last, &i) || i < 0) {
          return RangeResult::kInvalid;
        }
        if (i > size) i = size;
        r.start = size - i;
        r.length = size - r.start;
      } else {
        if (!ParseInt64(first, &i) || i < 0) return RangeResult::kInvalid;
        if (i >= size) {
          no_overlap = true;
        } else {
          r.start = i;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            if (!ParseInt64(last, &i) || r.start > i)
              return RangeResult::kInvalid;
            if (i >= size) i = size - 1;
            r.length = i - r.start + 1;
          }
        }
      }
      if (r.length > 0) {
        out->push_back(r);
      } else if (first.empty()) {
        no_overlap = true;  // "-0" selects nothing
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out->empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

std::string RandomBoundary() {
  struct Source {
    base::Mutex mu;
    std::mt19937_64 rng SITE_GUARDED_BY(mu){std::random_device{}()};
  };
  static Source source;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  base::MutexLock lock(source.mu);
  for (int i = 0; i < 60; ++i) b.push_back(kHex[source.rng() & 15]);
  return b;
}

std::string PartHeader(const std::string& boundary, bool first,
                       const ByteRange& r, std::string_view ctype,
                       int64_t size) {
  std::string h = first ? "--" : "\r\n--";
  h += boundary;
  h += "\r\nContent-Range: " + r.ContentRange(size) + "\r\nContent-Type: ";
  h += ctype;
  h += "\r\n\r\n";
  return h;
}

// The text of a directory entry's link: escaped as a path, with "./" in
// front when a colon would otherwise read as a scheme.
std::string EntryHref(std::string_view name) {
  std::string href = EscapePath(name);
  size_t colon = href.find(':');
  if (colon != std::string::npos && href.find('/') > colon) href = "./" + href;
  return href;
}

// The last element of a slash path, as Go's path.Base.
std::string_view BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

void ServeError(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.header();
  h.DelCanonical("Cache-Control");
  h.DelCanonical("Content-Encoding");
  h.DelCanonical("Etag");
  h.DelCanonical("Last-Modified");
  Error(w, text, code);
}

// A Moved Permanently answer to a path relative to the request's. The
// query is kept, with control bytes and bytes above 0x7E escaped as
// Redirect escapes them.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.url->raw_query.empty()) {
    static constexpr char kHex[] = "0123456789abcdef";
    target += '?';
    for (unsigned char c : r.url->raw_query) {
      if (c < 0x20 || c >= 0x7f) {
        target += '%';
        target += kHex[c >> 4];
        target += kHex[c & 15];
      } else {
        target += static_cast<char>(c);
      }
    }
  }
  w.header().SetCanonical("Location", target);
  w.WriteHeader(301);
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.DelCanonical("Content-Type");
  h.DelCanonical("Content-Length");
  h.DelCanonical("Content-Encoding");
  if (!h.GetCanonical("Etag").empty()) h.DelCanonical("Last-Modified");
  w.WriteHeader(304);
}

std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// A syntactically valid entity tag at the start of `s` ("W/\"x\"" or
// "\"x\""), and the text after it; empty when there is none.
std::string_view ScanETag(std::string_view s, std::string_view* rest) {
  s = TrimWhite(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') {
      *rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    return {};
  }
  return {};
}

enum class Cond { kNone, kTrue, kFalse };

// If-Match / If-None-Match against the entity tag the handler may have set
// (this server sets none of its own, so only "*" can match).
Cond CheckETagList(std::string_view list, std::string_view own, bool weak) {
  if (list.empty()) return Cond::kNone;
  while (true) {
    list = TrimWhite(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return Cond::kTrue;
    std::string_view rest;
    std::string_view tag = ScanETag(list, &rest);
    if (tag.empty()) break;
    if (weak) {
      auto strip = [](std::string_view t) {
        return t.substr(0, 2) == "W/" ? t.substr(2) : t;
      };
      if (strip(tag) == strip(own)) return Cond::kTrue;
    } else if (!own.empty() && own[0] == '"' && tag == own) {
      return Cond::kTrue;
    }
    list = rest;
  }
  return Cond::kFalse;
}

// Evaluates the preconditions of a request for content without a
// modification time; returns true when the answer has been sent, and the
// Range header to honour otherwise.
bool CheckPreconditions(ResponseWriter& w, const Request& r,
                        std::string_view* range) {
  // Only read before the answer's header changes below.
  const std::string_view own = w.header().GetCanonical("Etag");
  if (CheckETagList(r.header.GetCanonical("If-Match"), own, false) ==
      Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  if (CheckETagList(r.header.GetCanonical("If-None-Match"), own, true) ==
      Cond::kTrue) {
    if (r.method == "GET" || r.method == "HEAD") {
      WriteNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return true;
  }
  *range = r.header.GetCanonical("Range");
  if (!range->empty() && (r.method == "GET" || r.method == "HEAD")) {
    std::string_view ir = r.header.GetCanonical("If-Range");
    if (!ir.empty()) {
      std::string_view unused;
      std::string_view tag = ScanETag(ir, &unused);
      // A date never matches: the content has no modification time.
      if (tag.empty() || own.empty() || own[0] != '"' || tag != own)
        *range = {};
    }
  }
  return false;
}

// The content type ServeContent gives a file named `name` when no
// Content-Type was set.
std::string_view ContentTypeFor(std::string_view name, std::string_view data) {
  size_t dot = name.rfind('.');
  std::string_view t =
      TypeByExtension(dot == std::string_view::npos ? "" : name.substr(dot));
  if (t.empty()) t = DetectContentType(data);
  return t;
}

// `known_ctype`, when not empty, is ContentTypeFor(name, data).
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view data, std::string_view known_ctype = {}) {
  std::string_view range_header;
  if (CheckPreconditions(w, r, &range_header)) return;

  Header& h = w.header();
  // A view of static text, or of ctype_storage: the header's own storage
  // moves as fields are set.
  std::string_view ctype;
  std::string ctype_storage;
  if (!h.HasCanonical("Content-Type")) {
    ctype = known_ctype.empty() ? ContentTypeFor(name, data) : known_ctype;
    h.SetCanonical("Content-Type", ctype);
  } else {
    ctype_storage = std::string(h.GetCanonical("Content-Type"));
    ctype = ctype_storage;
  }

  const int64_t size = static_cast<int64_t>(data.size());
  std::vector<ByteRange> ranges;
  switch (ParseRange(range_header, size, &ranges)) {
    case RangeResult::kOk:
      break;
    case RangeResult::kNoOverlap:
      if (size == 0) {
        // Some clients send a Range with every request; an empty file is
        // simply sent whole.
        ranges.clear();
        break;
      }
      h.SetCanonical("Content-Range", "bytes */" + std::to_string(size));
      ServeError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeResult::kInvalid:
      ServeError(w, "invalid range", 416);
      return;
  }
  int64_t sum = 0;
  for (const ByteRange& ra : ranges) sum += ra.length;
  if (sum > size)
    ranges.clear();  // more bytes than the file: ignore the ranges

  int code = 200;
  int64_t send_size = size;
  std::string boundary;
  if (ranges.size() == 1) {
    code = 206;
    send_size = ranges[0].length;
    h.SetCanonical("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = RandomBoundary();
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      send_size +=
          static_cast<int64_t>(
              PartHeader(boundary, i == 0, ranges[i], ctype, size).size()) +
          ranges[i].length;
    }
    send_size += static_cast<int64_t>(4 + boundary.size() +
                                      4);  // "\r\n--" boundary "--\r\n"
    h.SetCanonical("Content-Type",
                   "multipart/byteranges; boundary=" + boundary);
  }
  h.SetCanonical("Accept-Ranges", "bytes");
  if (!ranges.empty() || h.GetCanonical("Content-Encoding").empty()) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, send_size);
    h.SetCanonical("Content-Length", std::string_view(digits, end - digits));
  }
  w.WriteHeader(code);
  if (r.method == "HEAD") return;

  if (ranges.empty()) {
    (void)w.Write(data);
  } else if (ranges.size() == 1) {
    (void)w.Write(data.substr(ranges[0].start, ranges[0].length));
  } else {
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (w.Write(PartHeader(boundary, i == 0, ranges[i], ctype, size))) return;
      if (w.Write(data.substr(ranges[i].start, ranges[i].length))) return;
    }
    (void)w.Write("\r\n--" + boundary + "--\r\n");
  }
}

void DirList(ResponseWriter& w, const base::FileTree& tree,
             std::string_view dir) {
  auto [entries, err] = tree.ReadDir(dir);
  if (err) {
    Error(w, "Error reading directory", 500);
    return;
  }
  w.header().SetCanonical("Content-Type", "text/html; charset=utf-8");
  std::string out =
      "<!doctype html>\n<meta name=\"viewport\" "
      "content=\"width=device-width\">\n<pre>\n";
  for (const base::FileTree::Entry& e : entries) {
    std::string name = e.name;
    if (e.is_dir) name += '/';
    out += "<a href=\"" + EntryHref(name) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
  (void)w.Write(out);
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>()(s);
  }
};

// The tree, and every file of it under "/" + its path with what Stat gives
// for that path and its content type, found without a tree walk.
struct Served {
  struct File {
    base::FileTree::Entry entry;
    std::string_view ctype;
  };
  base::FileTree tree;
  std::unordered_map<std::string, File, StringHash, std::equal_to<>> files;

  explicit Served(base::FileTree t) : tree(std::move(t)) {
    (void)tree.Walk([this](const std::string& path,
                           const base::FileTree::Entry& e) -> base::Error {
      if (e.is_dir) return {};
      std::string key = "/" + path;
      std::optional<base::FileTree::Entry> entry = tree.Stat(key);
      if (entry && !entry->is_dir) {
        std::string_view ctype = ContentTypeFor(entry->name, entry->data);
        files.emplace(std::move(key), File{std::move(*entry), ctype});
      }
      return {};
    });
  }
};

void ServeFile(const Served& served, ResponseWriter& w, Request& r) {
  const base::FileTree& tree = served.tree;
  if (r.url->path.empty() || r.url->path[0] != '/')
    r.url->path = "/" + r.url->path;
  const std::string& upath = r.url->path;
  constexpr std::string_view kIndex = "/index.html";
  if (upath.size() >= kIndex.size() &&
      upath.compare(upath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    LocalRedirect(w, r, "./");
    return;
  }
  std::string name_storage;
  std::string_view name = upath;
  if (!internal::IsCleanPath(upath)) {
    name_storage = CleanPath(upath);
    name = name_storage;
  }
  std::optional<base::FileTree::Entry> stat;
  const base::FileTree::Entry* entry = nullptr;
  std::string_view known_ctype;
  if (auto it = served.files.find(name); it != served.files.end()) {
    entry = &it->second.entry;
    known_ctype = it->second.ctype;
  } else if ((stat = tree.Stat(name))) {
    entry = &*stat;
  }
  if (entry == nullptr) {
    ServeError(w, "404 page not found", 404);
    return;
  }
  if (entry->is_dir) {
    if (upath.back() != '/') {
      LocalRedirect(w, r, EscapePath(BaseName(upath)) + "/");
      return;
    }
  } else if (upath.back() == '/') {
    std::string_view base = BaseName(upath);
    if (base == "/" || base == ".") {
      ServeError(w, "http: attempting to traverse a non-directory", 500);
      return;
    }
    LocalRedirect(w, r, "../" + EscapePath(base));
    return;
  }
  if (entry->is_dir) {
    std::string index = std::string(name == "/" ? std::string_view() : name) +
                        std::string(kIndex);
    if (auto idx = tree.Stat(index); idx && !idx->is_dir) {
      ServeContent(w, r, idx->name, idx->data);
      return;
    }
    DirList(w, tree, name);
    return;
  }
  ServeContent(w, r, entry->name, entry->data, known_ctype);
}

}  // namespace

Handler FileServer(base::FileTree tree) {
  auto shared = std::make_shared<const Served>(std::move(tree));
  return [shared](ResponseWriter& w, Request& r) { ServeFile(*shared, w, r); };
}

std::string_view TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // No known extension is longer than this.
  constexpr size_t kMaxExt = 16;
  if (name.size() - dot > kMaxExt) return {};
  char lower[kMaxExt];
  const size_t len = name.size() - dot;
  for (size_t i = 0; i < len; ++i) {
    const char c = name[dot + i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  const std::string_view ext(lower, len);
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const Type& t : kTypes) {
    // The second byte first: it tells most entries apart without a compare.
    if (t.ext.size() == len && t.ext[1] == ext[1] && t.ext == ext)
      return t.type;
  }
  return {};
}

}  // namespace site::http
