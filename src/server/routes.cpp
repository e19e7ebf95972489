#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/file_tree.h"
#include "http/file_server.h"
#include "log/log.h"
#include "server/panic.h"
#include "server/server.h"
#include "templer/middleware.h"
#include "web/resource.h"

namespace site::server {

http::Middleware cacheMiddleware(std::chrono::seconds max_age) {
  std::string cache_control = fmt::format("public, max-age={:.0f}",
                                          static_cast<double>(max_age.count()));
  return [cache_control](http::Handler next) -> http::Handler {
    return [cache_control, next = std::move(next)](http::ResponseWriter& w,
                                                   http::Request& r) {
      w.header().SetCanonical("Cache-Control", cache_control);
      w.header().SetCanonical("Vary",
                              "HX-Request,Accept-Language,Accept-Encoding");
      next(w, r);
    };
  };
}

void registerStatic(http::Router& router) {
  base::FileTree tree = web::GetStaticFS();
  http::Handler handler =
      cacheMiddleware(std::chrono::seconds(86400))(http::FileServer(tree));
  base::Error err =
      tree.Walk([&](const std::string& path,
                    const base::FileTree::Entry& entry) -> base::Error {
        if (entry.is_dir) return {};
        std::string pattern = "/" + path;
        log::Info("registering file", {{"path", pattern}});
        router.Handle(pattern, handler);
        return {};
      });
  if (err) {
    log::Error("could not register static files", {{"err", err}});
    Panic(err.Text());
  }
}

http::Handler Server::loggingMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The Url record is shared with the copies made further down the chain,
    // so the path read after the call is the one the chain left behind.
    std::shared_ptr<http::Url> url = r.url;
    auto start = std::chrono::steady_clock::now();
    next(w, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    log::Info(
        "request",
        {{"method", r.method},
         {"path", url->path},
         {"duration",
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)}});
  };
}

namespace {
// The top router lives as long as the process: the chain refers to it. It
// stays reachable from a static, so leak checkers do not report it at exit.
http::Router& TopRouter() {
  static http::Router* const top = new http::Router();
  return *top;
}

// The request targets of the static files on the top router, filled once
// by RegisterRoutes before serving and only read afterwards.
std::unordered_set<std::string>& StaticTargets() {
  static auto* const targets = new std::unordered_set<std::string>();
  return *targets;
}
}  // namespace

bool runsInline(const http::Request& r) {
  return (r.method == "GET" || r.method == "HEAD") &&
         StaticTargets().contains(r.target);
}

http::Handler Server::RegisterRoutes() {
  http::Router* top = &TopRouter();
  registerStatic(*top);
  // The same walk as registerStatic's, which cannot fail once that passed.
  (void)web::GetStaticFS().Walk(
      [](const std::string& path,
         const base::FileTree::Entry& entry) -> base::Error {
        if (!entry.is_dir) StaticTargets().insert("/" + path);
        return {};
      });
  top->Handle("/", registerOther());
  return loggingMiddleware(templer::Middleware(top->AsHandler()));
}

}  // namespace site::server
