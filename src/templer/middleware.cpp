#include "templer/middleware.h"

#include <string_view>
#include <utility>

#include "log/log.h"

namespace site::templer {
namespace {

// Private to this file: no other package can make an equal key.
const base::Key<std::string> pathKey{"pathKey"};

}  // namespace

http::Handler Middleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The request itself carries the new context while `next` runs.
    http::ScopedContext scope(r, r.context().With(pathKey, r.url->path));
    next(w, r);
  };
}

std::string Path(const base::Context& ctx) {
  const std::string* path = ctx.Value(pathKey);
  if (path == nullptr) {
    log::Error("could not extract request path from context");
    return std::string();
  }
  std::string_view p = *path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

}  // namespace site::templer
