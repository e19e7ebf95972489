// Process entry: builds the server, lowers the log level, serves until
// serving fails.
#include <signal.h>

#include <string>

#include "http/server.h"
#include "log/log.h"
#include "server/server.h"

int main() {
  using namespace site;
  // A client that goes away must not end the process through SIGPIPE; the
  // failed write is reported to the writer instead.
  ::signal(SIGPIPE, SIG_IGN);
  http::RaiseOpenFileLimit();

  std::string addr;
  std::unique_ptr<http::HttpServer> server = server::NewServer(&addr);
  log::SetLevel(log::Level::kDebug);
  log::Info("Server started", {{"addr", addr}});
  // The log is written in the background; whoever sees the port answer
  // finds the start-up records written.
  log::Flush();
  base::Error err = server->ListenAndServe();
  log::Error("Server failed to start", {{"error", err}});
  return 1;
}
