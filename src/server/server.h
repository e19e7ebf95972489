#pragma once
// The process's HTTP server and its request pipeline: reading the port,
// the middleware chain (request log, request path, top router with one
// route per static file and the page branch), and the assembly of every
// dynamic service from the environment.
//
// Everything built here is made once at start-up and lives until the
// process ends.
//
// Thread-safety: the functions run on the starting thread; the handlers they
// return are safe for concurrent calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/router.h"
#include "http/server.h"
#include "server/settings.h"

namespace site::server {

struct Server {
  int64_t port = 0;

  // Builds the whole handler chain: request log → request path → top router
  // (static files with one-day cache headers; "/" → registerOther()).
  http::Handler RegisterRoutes();
  // Times the rest of the chain, then writes the "request" record with the
  // method, the path as it is after the chain returned, and the duration,
  // and counts the request in site_http_requests_total{route,status} and
  // site_http_request_duration_seconds{route}. The route class: "static"
  // (a file of the top router), "home" (the inner path "/" afterwards),
  // "image" ("/images/..."), "page" (any other one-segment path), "other".
  http::Handler loggingMiddleware(http::Handler next);
};

// Whether `r` is a GET or HEAD of exactly one of the static files that
// RegisterRoutes registered (the target as sent, no query, no escapes).
// Such requests pass only the request log, the request path layer and the
// in-memory file server, none of which blocks, so the HTTP server may run
// them on its I/O thread. False before RegisterRoutes. Thread-safe once
// RegisterRoutes has returned.
bool runsInline(const http::Request& r);

// Whether the HTTP server may try `r` on its I/O thread first (a GET or
// HEAD of anything but a static file): its handlers read the stores
// through clients that, inside a base::NoWait, answer from local copies
// or fail with base::ErrWouldWait without an effect, so an attempt that
// would wait is dropped and done again on a worker. Thread-safe once
// RegisterRoutes has returned.
bool triesInline(const http::Request& r);

// The value of PORT: a decimal integer with an optional sign and nothing
// else; out-of-range values give the nearest 64-bit limit; anything
// unparsable gives 0. The caller replaces 0 by 8080.
int64_t ParsePort(std::string_view text);

// The port PORT names: ParsePort of its value, 0 replaced by 8080.
int64_t PortFromEnv();

// Reads PORT, builds the chain (which assembles all services, the cached
// filesystem refreshing every settings.refresh_period) and returns a server
// that is not yet listening, with its listen address (":8080"). Registers
// the server's open connections and the build's version in the metrics.
std::unique_ptr<http::HttpServer> NewServer(std::string* addr,
                                            const Settings& settings = {});

// What the process entry works with once the services are assembled; set
// by registerOther, read-only afterwards (safe to call from any thread
// then). A function is empty where its part was not made.
struct Controls {
  // Starts a revalidation round now (see CachedClient::RefreshNow); empty
  // without a cache store.
  std::function<bool()> refresh;
  // Ends the revalidation task; empty without a cache store.
  std::function<void()> end_refresh;
  // Checks that the content store answers, within a few seconds.
  std::function<base::Error()> content_probe;
  // Checks that the cache store answers, within its command time-out;
  // empty without a cache store.
  std::function<base::Error()> cache_probe;
  // Whether the cache store's client keeps local copies
  // (VALKEY_CLIENT_CACHE): page and picture requests are then tried on the
  // I/O thread first (see triesInline).
  bool local_copies = false;
};
const Controls& controls();

// Wraps a handler so that its answers carry "Cache-Control: public,
// max-age=N" and "Vary: HX-Request,Accept-Language,Accept-Encoding", set
// before the handler runs (replacing earlier values).
http::Middleware cacheMiddleware(std::chrono::seconds max_age);

// Registers every file of the embedded static tree on `router` at "/" + its
// path, behind the one-day cache layer, writing "registering file" for each.
// A failure of the walk aborts the process with exit status 2.
void registerStatic(http::Router& router);

// Assembles the content store client, the cache store client, the cached
// filesystem, the page, image and language services and their routes, and
// returns the page branch: the 45-second cache layer around the language
// middleware around the inner router. Never fails: failures are logged.
// The content store's connection check is bounded to a few seconds. The
// services see both stores through ObservedContentStore and
// ObservedCacheStore (observed.h). Uses the refresh period given to
// NewServer (5 h before).
http::Handler registerOther();

}  // namespace site::server
