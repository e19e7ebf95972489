#pragma once
// Router: method-qualified patterns with wildcards, matched by specificity.
//
// A pattern is "[METHOD ]PATH". Without a method it matches every method;
// "GET" also matches HEAD. PATH is compared segment by segment on the
// escaped request path (an escaped slash does not separate); each segment
// is percent-decoded before comparison or capture. "{name}" matches one
// non-empty segment and captures it (Request::PathValue). "{$}" as the last
// segment matches only the end of the path after a trailing slash. A path
// ending in "/" matches itself and everything below it. The most specific
// match wins (method patterns first; literal beats wildcard; complete match
// beats the trailing-slash catch-all). A request path that is not canonical
// (repeated "/", "." or ".." segments) is answered with 307 to the cleaned
// path, query kept, before any handler runs. No match: 404; a match only
// under another method: 405 with "Allow".
//
// Thread-safety: register everything before serving; Serve may then be
// called from any number of threads.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace site::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` for `pattern`. Fails for a malformed pattern or one
  // that conflicts with an earlier registration (neither more specific).
  base::Error TryHandle(std::string_view pattern, Handler handler);
  // Like TryHandle, but a failure aborts the process: it writes
  // "panic: <error>" and a trace to standard error and exits with status 2.
  void Handle(std::string_view pattern, Handler handler);

  void Serve(ResponseWriter& w, Request& r) const;
  // A handler that calls Serve on this router, which must outlive it.
  Handler AsHandler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace site::http
