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
#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/router.h"
#include "http/server.h"

namespace site::server {

struct Server {
  int64_t port = 0;

  // Builds the whole handler chain: request log → request path → top router
  // (static files with one-day cache headers; "/" → registerOther()).
  http::Handler RegisterRoutes();
  // Times the rest of the chain, then writes the "request" record with the
  // method, the path as it is after the chain returned, and the duration.
  http::Handler loggingMiddleware(http::Handler next);
};

// Whether `r` is a GET or HEAD of exactly one of the static files that
// RegisterRoutes registered (the target as sent, no query, no escapes).
// Such requests pass only the request log, the request path layer and the
// in-memory file server, none of which blocks, so the HTTP server may run
// them on its I/O thread. False before RegisterRoutes. Thread-safe once
// RegisterRoutes has returned.
bool runsInline(const http::Request& r);

// The value of PORT: a decimal integer with an optional sign and nothing
// else; out-of-range values give the nearest 64-bit limit; anything
// unparsable gives 0. The caller replaces 0 by 8080.
int64_t ParsePort(std::string_view text);

// Reads PORT, builds the chain (which assembles all services) and returns
// a server that is not yet listening, with its listen address (":8080").
std::unique_ptr<http::HttpServer> NewServer(std::string* addr);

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
http::Handler registerOther();

}  // namespace site::server
