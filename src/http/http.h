#pragma once
// The HTTP vocabulary every handler speaks: Header, Url, Request,
// ResponseWriter, Handler. Nothing here pulls in Boost; the server that
// drives these types lives in server.h.
//
// Thread-safety: a Request and its ResponseWriter belong to one request and
// are used by one thread at a time. Handlers are shared by all connections
// and must be safe for concurrent calls.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace site::http {

// A header name written in canonical form in the source ("Content-Type"),
// checked when compiling: a literal that is not a canonical token name
// ("content-type", "X Y") does not compile.
class CanonicalName {
 public:
  template <size_t N>
  consteval CanonicalName(const char (&s)[N]) : name_(s, N - 1) {
    if (!Valid(name_)) NotCanonical();
  }
  constexpr std::string_view view() const { return name_; }

 private:
  static constexpr bool Valid(std::string_view s) {
    if (s.empty()) return false;
    bool upper = true;
    for (char c : s) {
      const bool lower_letter = c >= 'a' && c <= 'z';
      const bool upper_letter = c >= 'A' && c <= 'Z';
      const bool other =
          (c >= '0' && c <= '9') ||
          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
      if (!lower_letter && !upper_letter && !other) return false;
      if ((upper && lower_letter) || (!upper && upper_letter)) return false;
      upper = c == '-';
    }
    return true;
  }
  // Not constexpr: calling it while compiling is the error.
  static void NotCanonical() {}

  std::string_view name_;
};

// Header fields in arrival order; names compare case-insensitively and are
// stored in canonical form ("content-type" becomes "Content-Type").
//
// The *Canonical variants do the same as their namesakes for a name known
// to be canonical, faster: stored token names are canonical, so they
// compare the bytes without case folding and store the name as it is.
class Header {
 public:
  std::string_view GetCanonical(CanonicalName name) const;
  bool HasCanonical(CanonicalName name) const;
  void SetCanonical(CanonicalName name, std::string_view value);
  void AddCanonical(CanonicalName name, std::string_view value);
  void DelCanonical(CanonicalName name);

  // The first value of `name`, or the empty text.
  std::string_view Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends a value.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // All fields in order (name, value), one entry per value.
  const std::vector<std::pair<std::string, std::string>>& Fields() const {
    return fields_;
  }

  // Appends "Name: value\r\n" for each field in order, as the fields go on
  // the wire: a field whose name is not a token (IsToken) is left out; CR
  // and LF in a value become blanks, and blanks and tabs around the value
  // are dropped (so a value can never start a header of its own).
  void AppendWireFormat(std::string& out) const;
  // The same, leaving out every field whose name is one of `skip`
  // (canonical names).
  void AppendWireFormat(std::string& out,
                        std::span<const std::string_view> skip) const;
  // Appends one field as AppendWireFormat writes it; `name` must be a token.
  static void AppendWireField(std::string& out, std::string_view name,
                              std::string_view value);

  // "content-type" -> "Content-Type"; names with bytes outside the token set
  // stay unchanged. Only ASCII letters change case.
  static std::string Canonical(std::string_view name);

 private:
  // Set and SetCanonical: replaces the fields `match` selects by one field
  // `name`: `value` at the end; `canonical` when `name` needs no
  // canonicalizing.
  template <class Match>
  void Replace(std::string_view name, bool canonical, std::string_view value,
               Match match);

  std::vector<std::pair<std::string, std::string>> fields_;
  // Whether a name that is not a token was ever stored (only then does
  // AppendWireFormat test the names).
  bool odd_names_ = false;
};

// The URL record of a request. It is shared (std::shared_ptr) between a
// request and the copies made of it by middleware, so a change of `path`
// made deep in the chain is seen by the outer layers after it returns.
struct Url {
  std::string path;       // percent-decoded path
  std::string raw_path;   // escaped form as received (empty when not known)
  std::string raw_query;  // query text after "?", undecoded, without "?"

  // The escaped path: raw_path when it is a valid encoding of path,
  // otherwise path escaped anew.
  std::string EscapedPath() const;
};

// Whether `a` and `b` are equal when ASCII letters are compared without
// regard to case; every other byte (above 0x7F too) must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b);
// Whether `s` is a non-empty HTTP token: ASCII letters, digits and
// "!#$%&'*+-.^_`|~" only.
bool IsToken(std::string_view s);
// Calls fn(element) for the non-empty elements of the comma-separated
// header value `v` in order, each without the spaces and tabs around it,
// until fn returns true; returns whether it did.
template <class Fn>
bool AnyListElement(std::string_view v, Fn&& fn) {
  while (true) {
    const size_t comma = v.find(',');
    std::string_view t = v.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
      t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
      t.remove_suffix(1);
    if (!t.empty() && fn(t)) return true;
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

// Percent-decodes `s`. Fails on a malformed escape. With plus_as_space, "+"
// decodes to a blank (query strings).
bool PercentDecode(std::string_view s, std::string* out,
                   bool plus_as_space = false);
// Escapes a decoded path for use in a URL: keeps unreserved characters and
// the sub-delimiters allowed in a path, escapes the rest (bytes above 0x7F
// and control bytes included).
std::string EscapePath(std::string_view path);
// Lexically cleans a slash path as Go's path.Clean does: repeated slashes
// collapse, "." elements vanish, an element followed by ".." vanishes with
// it, ".." at the start of a rooted path vanishes, a trailing slash goes;
// the empty path gives ".".
std::string CleanPath(std::string_view path);
// The canonical form of a request path: rooted, cleaned as by CleanPath, with
// a trailing slash kept ("" gives "/", "a//b/./" gives "/a/b/", "/a/.."
// gives "/"). Works on escaped and decoded paths alike ("%2F" is no slash).
std::string CanonicalPath(std::string_view path);
namespace internal {
// For the router and the file server: the cheap tests behind CleanPath and
// CanonicalPath. IsCanonicalPath(p) is CanonicalPath(p) == p. IsCleanPath(p)
// is CleanPath(p) == p for a rooted path; of the relative ones it accepts
// only those without "." and ".." segments (so "." and "../a" give false).
bool IsCleanPath(std::string_view path);
bool IsCanonicalPath(std::string_view path);
// url.EscapedPath(), without a copy when it is url.raw_path itself; a
// computed value is kept in `storage`, which must outlive the result.
std::string_view EscapedPath(const Url& url, std::string* storage);
}  // namespace internal

// Splits a request-target into a Url: the origin form ("/a%20b?x=1"), the
// absolute form ("http://host/a?x=1", whose path is kept) and "*". Fails on
// any other form and on a malformed escape in the path.
bool ParseTarget(std::string_view target, Url* out);

// The content type of `data` by its first 512 bytes, as browsers sniff it
// (the WHATWG algorithm Go's http.DetectContentType implements): HTML
// markup, even after leading white space, gives "text/html;
// charset=utf-8"; PNG, JPEG, GIF, WebP, fonts, archives and a few more are
// recognised by signature; other text gives "text/plain; charset=utf-8";
// everything else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

class Request {
 public:
  std::string method;  // "GET"
  std::string target;  // request-target as received
  std::shared_ptr<Url> url = std::make_shared<Url>();
  Header header;
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string remote_addr;  // "127.0.0.1:53422"
  std::string body;         // the request body (bounded by the server)
  // True when the client sent more body than the server keeps
  // (ServerOptions::max_body_bytes); `body` then holds only the first part.
  bool body_truncated = false;

  const base::Context& context() const { return ctx_; }
  // A copy of this request with `ctx`; it shares the Url record.
  Request WithContext(base::Context ctx) const {
    Request r = *this;
    r.ctx_ = std::move(ctx);
    return r;
  }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // The value captured by the router for wildcard `name`, or the empty text.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

 private:
  friend class ScopedContext;
  base::Context ctx_;
  std::map<std::string, std::string, std::less<>> path_values_;
};

// Gives a request another context for as long as it lives, then (also when
// leaving by an exception) its own again: for middleware that hands a
// context to the next handler without copying the request. Unlike
// WithContext, everything else the next handler changes in the request
// stays changed.
//
//   http::ScopedContext scope(r, r.context().With(key, value));
//   next(w, r);
class ScopedContext {
 public:
  ScopedContext(Request& r, base::Context ctx)
      : r_(r), saved_(std::move(r.ctx_)) {
    r_.ctx_ = std::move(ctx);
  }
  ~ScopedContext() { r_.ctx_ = std::move(saved_); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  Request& r_;
  base::Context saved_;
};

// Where a handler writes its answer.
//
// Headers may be changed until the first WriteHeader or Write. The first
// Write without an earlier WriteHeader sends status 200. When no
// Content-Type was set, the server picks one from the first bytes (HTML
// markup gives "text/html; charset=utf-8"). A body that the handler never
// flushed and that fits the server's buffer goes out with Content-Length;
// after Flush the rest of the answer is sent chunked (HTTP/1.1).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sends the status line with `status`; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Fails when the connection failed or timed out.
  // Bytes of an answer to HEAD are counted and dropped.
  virtual base::Error Write(std::string_view data) = 0;
  // Pushes everything written so far to the client.
  virtual base::Error Flush() = 0;
  // Flush for a handler that is about to return: the answer is framed as
  // after Flush, but the server may hold the bytes until the handler
  // returns and send them together with the end of the answer. Writes
  // after it are still sent. The default is Flush.
  virtual base::Error FlushLast() { return Flush(); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The reason phrase of a status code ("Found" for 302), empty when unknown.
std::string_view StatusText(int status);

// Writes a plain-text error answer: removes Content-Length, sets
// Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options
// "nosniff", status `code`, body `text` and a line feed.
void Error(ResponseWriter& w, std::string_view text, int code);
// Error(w, "404 page not found", 404).
void NotFound(ResponseWriter& w);

// Answers with a redirect to `url` with status `code`, as Go's
// http.Redirect does. A `url` without scheme and host is made absolute: one
// not starting with "/" is resolved against the directory of the request's
// path; the path part (before any "?") is lexically cleaned (repeated
// slashes collapsed, dot segments resolved, a trailing slash kept) and the
// query is appended again unchanged. In the Location header bytes above
// 0x7F and control bytes (below 0x20, 0x7F) are percent-escaped with
// lower-case hex digits ("%c3%bc", "%0d%0a"), so no CR or LF can reach the
// header. For GET and HEAD without a Content-Type yet, Content-Type is
// "text/html; charset=utf-8"; such a GET also gets the body
// `<a href="TARGET">STATUS TEXT</a>.` and two line feeds, TARGET
// HTML-escaped.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url,
              int code);

// `s` with &, <, >, " and ' replaced by HTML character references.
std::string HtmlEscape(std::string_view s);

}  // namespace site::http
