#include "server/server.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "metrics/metrics.h"
#include "server/internal.h"
#include "web/resource.h"

namespace site::server {

int64_t ParsePort(std::string_view s) {
  if (s.empty()) return 0;
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  // Accumulate as a negative number so that the minimum fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    if (!overflow) {
      if (v < (kMin + d) / 10) {
        overflow = true;
      } else {
        v = v * 10 - d;
      }
    }
  }
  if (overflow) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return v;
  if (v == kMin) return std::numeric_limits<int64_t>::max();
  return -v;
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
  metrics::Default().GaugeFunc(
      "site_build_info", "The build: its version; the value is 1.",
      {{"version", std::string(Version())}}, [] { return 1.0; });
  return server;
}

}  // namespace site::server
