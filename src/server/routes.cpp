#include <array>
#include <atomic>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/file_tree.h"
#include "base/no_wait.h"
#include "http/file_server.h"
#include "log/log.h"
#include "metrics/metrics.h"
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

namespace {

// The request targets of the static files on the top router, filled once
// by RegisterRoutes before serving and only read afterwards.
std::unordered_set<std::string>& StaticTargets() {
  static auto* const targets = new std::unordered_set<std::string>();
  return *targets;
}

// Passes everything on and notes the status the handler sent (200 when it
// wrote without one, or nothing at all).
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  base::Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return w_.Write(data);
  }
  base::Error Flush() override {
    if (status_ == 0) status_ = 200;
    return w_.Flush();
  }
  base::Error FlushLast() override {
    if (status_ == 0) status_ = 200;
    return w_.FlushLast();
  }
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
};

enum RouteClass { kStatic, kHome, kPage, kImage, kOther, kRouteClasses };
constexpr const char* kRouteNames[kRouteClasses] = {"static", "home", "page",
                                                    "image", "other"};

RouteClass Classify(bool is_static, std::string_view path) {
  if (is_static) return kStatic;
  if (path == "/") return kHome;
  if (path.starts_with("/images/")) return kImage;
  if (path.size() > 1 && path[0] == '/' &&
      path.find('/', 1) == std::string_view::npos)
    return kPage;
  return kOther;
}

// The request metrics of one route class. A status's counter is looked up
// in the registry the first time it is seen and kept here after that.
struct RouteMetrics {
  static constexpr int kStatuses = 600;  // 100..599; index 0: anything else
  std::array<std::atomic<metrics::Counter*>, kStatuses> by_status{};
  metrics::Histogram* duration = nullptr;

  metrics::Counter& Requests(RouteClass route, int status) {
    const int i = status >= 100 && status < kStatuses ? status : 0;
    metrics::Counter* c = by_status[i].load(std::memory_order_acquire);
    if (c == nullptr) {
      c = &metrics::Default().Counter(
          "site_http_requests_total",
          "Requests answered, by route class and status.",
          {{"route", kRouteNames[route]},
           {"status", i == 0 ? std::string("other") : std::to_string(i)}});
      by_status[i].store(c, std::memory_order_release);
    }
    return *c;
  }
};

RouteMetrics* RequestMetrics() {
  static RouteMetrics* const all = [] {
    auto* m = new RouteMetrics[kRouteClasses];
    for (int i = 0; i < kRouteClasses; ++i) {
      m[i].duration = &metrics::Default().Histogram(
          "site_http_request_duration_seconds",
          "Time from the request's arrival at the handler chain to its "
          "return, by route class.",
          metrics::DurationBuckets(), {{"route", kRouteNames[i]}});
    }
    return m;
  }();
  return all;
}

}  // namespace

http::Handler Server::loggingMiddleware(http::Handler next) {
  RouteMetrics* route_metrics = RequestMetrics();
  return [next = std::move(next), route_metrics](http::ResponseWriter& w,
                                                 http::Request& r) {
    // The Url record is shared with the copies made further down the chain,
    // so the path read after the call is the one the chain left behind.
    std::shared_ptr<http::Url> url = r.url;
    const bool is_static = StaticTargets().contains(url->path);
    StatusRecorder recorder(w);
    auto start = std::chrono::steady_clock::now();
    next(recorder, r);
    // An attempt that would have waited is done again on a worker, which
    // logs and counts it then.
    if (base::NoWait::Failed()) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    log::Info(
        "request",
        {{"method", r.method}, {"path", url->path}, {"duration", elapsed}});
    const RouteClass route = Classify(is_static, url->path);
    route_metrics[route].Requests(route, recorder.status()).Add();
    route_metrics[route].duration->ObserveDuration(elapsed);
  };
}

namespace {
// The top router lives as long as the process: the chain refers to it. It
// stays reachable from a static, so leak checkers do not report it at exit.
http::Router& TopRouter() {
  static http::Router* const top = new http::Router();
  return *top;
}
}  // namespace

bool runsInline(const http::Request& r) {
  return (r.method == "GET" || r.method == "HEAD") &&
         StaticTargets().contains(r.target);
}

bool triesInline(const http::Request& r) {
  return (r.method == "GET" || r.method == "HEAD") &&
         !StaticTargets().contains(r.target);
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
