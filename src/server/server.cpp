#include "server/server.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/strconv.h"
#include "metrics/metrics.h"
#include "server/internal.h"
#include "web/resource.h"

namespace site::server {

int64_t ParsePort(std::string_view s) {
  // A syntax error gives 0, an overflow the nearest limit: exactly what
  // ParseInt64 leaves in value.
  return base::ParseInt64(s).value;
}

int64_t PortFromEnv() {
  const char* env = std::getenv("PORT");
  int64_t port = ParsePort(env ? env : "");
  return port == 0 ? 8080 : port;
}

std::unique_ptr<http::HttpServer> NewServer(std::string* addr,
                                            const Settings& settings) {
  const int64_t port = PortFromEnv();
  *addr = fmt::format(":{}", port);
  SetRefreshPeriod(settings.refresh_period);
  Server s{port};
  http::ServerOptions options;
  options.addr = *addr;
  options.handler = s.RegisterRoutes();
  options.runs_inline = runsInline;
  // With local copies a warm page or picture needs no round trip: it is
  // answered where it was read unless something would wait.
  if (controls().local_copies) options.tries_inline = triesInline;
  // The embedded files live as long as the process and never change: large
  // answers from them can go out with sendfile.
  (void)web::Static().Walk(
      [&](const std::string&, const base::FileTree::Entry& e) -> base::Error {
        if (!e.is_dir) options.sendfile_sources.push_back(e.data);
        return {};
      });
  auto server = std::make_unique<http::HttpServer>(std::move(options));
  metrics::Default().GaugeFunc(
      "site_open_connections", "Connections of the public listener now open.",
      {},
      [s = server.get()] { return static_cast<double>(s->OpenConnections()); });
  for (const bool answered : {true, false}) {
    metrics::Default().CounterFunc(
        "site_http_tried_total",
        "Page and picture requests tried on the I/O thread, by outcome "
        "(answered there, or dropped and answered by a worker).",
        {{"outcome", answered ? "answered" : "dropped"}},
        [s = server.get(), answered] {
          const http::HttpServer::TriedCounts n = s->Tried();
          return static_cast<double>(answered ? n.answered : n.dropped);
        });
  }
  metrics::Default().GaugeFunc(
      "site_build_info", "The build: its version; the value is 1.",
      {{"version", std::string(Version())}}, [] { return 1.0; });
  return server;
}

}  // namespace site::server
