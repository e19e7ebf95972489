// Process entry: reads the settings, builds the server, serves until a stop
// signal (or until serving fails), and stops in order.
//
// Signals are taken by one thread with sigwait (every other thread has them
// blocked), so nothing runs in a signal handler:
//   SIGTERM, SIGINT  stop: no new connections, requests in flight get
//                    DRAIN_TIMEOUT to finish, the refresh task ends, the log
//                    is flushed, "Server stopped", exit status 0; a second
//                    one ends the process at once (status 128 + signal)
//   SIGHUP           one refresh round of the cached copies now
// Under systemd (Type=notify) the manager hears READY=1 once the port
// listens and STOPPING=1 when a stop begins.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.h"
#include "log/log.h"
#include "server/admin.h"
#include "server/server.h"
#include "server/settings.h"

namespace {

using namespace site;

// A stop that has not ended this long after its drain limit is forced.
constexpr std::chrono::seconds kStopGrace{5};

// The servers live until the process ends; kept in statics so that leak
// checkers see them reachable when the process exits without destroying
// them (destroying would wait for handlers beyond the drain limit).
http::HttpServer* g_server = nullptr;
http::HttpServer* g_admin_server = nullptr;
server::Admin* g_admin = nullptr;

// The signals the signal thread takes.
sigset_t StopAndRefreshSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// A shell starts background jobs with SIGINT and SIGQUIT ignored, and
// ignored signals stay ignored across exec: give every signal the process
// acts on its default disposition back, and unblock them.
void ResetSignals() {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
    ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
  }
  return "signal";
}

// The stop's state, shared by the signal thread and the main thread.
struct Stop {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;                           // a stop signal came
  std::chrono::steady_clock::time_point drain_end;  // set with `requested`
  bool refresh_done = false;  // the refresh task has ended
  bool finished = false;      // main is about to exit
};
// Never destroyed: detached threads may still wait on it while the process
// exits.
Stop& g_stop = *new Stop();

void EndRefresh() {
  if (server::controls().end_refresh) server::controls().end_refresh();
  std::lock_guard lock(g_stop.mu);
  g_stop.refresh_done = true;
  g_stop.cv.notify_all();
}

[[noreturn]] void SignalLoop(std::chrono::nanoseconds drain) {
  const sigset_t set = StopAndRefreshSignals();
  bool stopping = false;
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      if (!server::controls().refresh || !server::controls().refresh()) {
        log::Info("refresh not available: no cache store",
                  {{"signal", "SIGHUP"}});
      }
      continue;
    }
    if (stopping) {
      log::Warn("second stop signal: stopping now",
                {{"signal", SignalName(sig)}});
      log::Flush();
      std::_Exit(128 + sig);
    }
    stopping = true;
    log::Info("Server stopping",
              {{"signal", SignalName(sig)}, {"drain_timeout", drain}});
    sd_notify(0, "STOPPING=1");
    {
      std::lock_guard lock(g_stop.mu);
      g_stop.requested = true;
      g_stop.drain_end = std::chrono::steady_clock::now() + drain;
    }
    if (g_admin != nullptr) g_admin->SetStopping();
    g_server->Shutdown(drain);
    // The refresh task ends while the requests drain; a second signal
    // still ends everything at once, so the work is on a thread of its own.
    std::thread(EndRefresh).detach();
    std::thread([drain] {
      std::unique_lock lock(g_stop.mu);
      if (!g_stop.cv.wait_for(lock, drain + kStopGrace,
                              [] { return g_stop.finished; })) {
        log::Error(
            "stop did not end in time; stopping now",
            {{"limit", std::chrono::duration_cast<std::chrono::nanoseconds>(
                           drain + kStopGrace)}});
        log::Flush();
        std::_Exit(1);
      }
    }).detach();
  }
}

int Usage(std::string_view program, bool asked) {
  std::string text = server::Usage(program);
  std::fputs(text.c_str(), asked ? stdout : stderr);
  return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  ResetSignals();
  // A client that goes away must not end the process through SIGPIPE; the
  // failed write is reported to the writer instead.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string_view program = argc > 0 ? argv[0] : "site";
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      return Usage(program, true);
    }
    if (argc == 2 && arg == "--version") {
      std::printf("site %.*s\n", static_cast<int>(server::Version().size()),
                  server::Version().data());
      return 0;
    }
    std::fprintf(stderr, "%.*s: unknown argument %s\n\n",
                 static_cast<int>(program.size()), program.data(), argv[1]);
    return Usage(program, false);
  }

  if (log::StderrIsJournal()) log::SetPriorityPrefix(true);
  base::Result<server::Settings> settings =
      server::ReadSettings(server::PortFromEnv());
  if (settings.err) {
    log::Error("invalid setting", {{"err", settings.err}});
    log::Flush();
    return 2;
  }
  const log::Level level = settings.value.log_level;

  // Every thread made from here on inherits the blocked signals; only the
  // signal thread takes them.
  const sigset_t signals = StopAndRefreshSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  http::RaiseOpenFileLimit();
  // The assembly's records are written at Info (or above, when the level
  // set is higher), then the level set applies.
  log::SetLevel(level > log::Level::kInfo ? level : log::Level::kInfo);
  std::string addr;
  std::unique_ptr<http::HttpServer> server =
      server::NewServer(&addr, settings.value);
  g_server = server.release();
  log::SetLevel(level);

  std::thread(SignalLoop, settings.value.drain_timeout).detach();

  if (!settings.value.admin_addr.empty()) {
    g_admin = new server::Admin(server::controls().content_probe,
                                server::controls().cache_probe);
    http::ServerOptions admin_options;
    admin_options.addr = settings.value.admin_addr;
    admin_options.handler = g_admin->Handler();
    admin_options.io_threads = 1;
    admin_options.max_workers = 4;
    g_admin_server = new http::HttpServer(std::move(admin_options));
    // Listening (or failing to) is over before the public port opens.
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      base::Error err;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome] {
      base::Error err = g_admin_server->ListenAndServe([outcome](int) {
        std::lock_guard lock(outcome->mu);
        outcome->done = true;
        outcome->cv.notify_all();
      });
      std::lock_guard lock(outcome->mu);
      if (!outcome->done) outcome->err = err;
      outcome->done = true;
      outcome->cv.notify_all();
    }).detach();
    std::unique_lock lock(outcome->mu);
    outcome->cv.wait(lock, [&] { return outcome->done; });
    if (outcome->err) {
      log::Error("Server failed to start",
                 {{"error", base::Wrap("admin listener: %w", outcome->err)}});
      log::Flush();
      std::_Exit(1);
    }
    log::Info("Admin listener started", {{"addr", settings.value.admin_addr}});
  }

  log::Info("Server started", {{"addr", addr}});
  // The log is written in the background; whoever sees the port answer
  // finds the start-up records written.
  log::Flush();
  base::Error err = g_server->ListenAndServe([](int) {
    if (g_admin != nullptr) g_admin->SetServing();
    log::Flush();
    sd_notify(0, "READY=1");
  });

  bool stopping = false;
  std::chrono::steady_clock::time_point drain_end;
  {
    std::lock_guard lock(g_stop.mu);
    stopping = g_stop.requested;
    drain_end = g_stop.drain_end;
  }
  if (!stopping) {
    log::Error("Server failed to start", {{"error", err}});
    log::Flush();
    std::_Exit(1);
  }
  // Answers still being written when the listener is already closed get
  // the rest of the drain limit.
  while (g_server->OpenConnections() > 0 &&
         std::chrono::steady_clock::now() < drain_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::unique_lock lock(g_stop.mu);
    // Bounded by the watchdog of the signal thread.
    g_stop.cv.wait(lock, [] { return g_stop.refresh_done; });
  }
  if (g_admin_server != nullptr) g_admin_server->Shutdown();
  log::Info("Server stopped");
  log::Flush();
  {
    std::lock_guard lock(g_stop.mu);
    g_stop.finished = true;
    g_stop.cv.notify_all();
  }
  // Exit without destroying the servers (see g_server); the log's exit
  // handler writes whatever a late thread adds.
  std::exit(0);
}
