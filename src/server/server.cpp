#include "server/server.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/strconv.h"
#include "web/resource.h"

namespace site::server {

int64_t ParsePort(std::string_view s) {
  // A syntax error gives 0, an overflow the nearest limit: exactly what
  // ParseInt64 leaves in value.
  return base::ParseInt64(s).value;
}

std::unique_ptr<http::HttpServer> NewServer(std::string* addr) {
  const char* env = std::getenv("PORT");
  int64_t port = ParsePort(env ? env : "");
  if (port == 0) port = 8080;
  *addr = fmt::format(":{}", port);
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
  return std::make_unique<http::HttpServer>(std::move(options));
}

}  // namespace site::server
