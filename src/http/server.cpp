/*
 * Runs the server's life cycle: setting up I/O contexts and the worker pool, accepting
 * connections, draining and stopping. ListenAndServe binds, starts AcceptLoop on context 0 and
 * runs one thread per context until the work guards in keep_running are dropped. AcceptLoop hands
 * sockets to the contexts in turn and registers a Session for each in a map guarded by
 * sessions_mu. Shutdown only sets flags and posts to context 0, where the acceptor and the drain
 * timer are used; AcceptLoop then drains, kills what is left and releases the guards.
 */
#include "http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "base/cpu.h"
#include "http/internal/listener.h"
#include "http/internal/server_core.h"
#include "http/internal/session.h"
#include "log/log.h"

namespace site::http {
namespace internal {
namespace {

constexpr auto kWorkerIdleExit = std::chrono::seconds(30);
constexpr int kDefaultMaxWorkers = 512;
constexpr size_t kDefaultMaxUnsent = size_t{256} << 20;
constexpr size_t kDefaultMaxConnUnsent = size_t{16} << 20;
// Handlers running at once per usable core, and how long one runs before
// it counts as blocked (see ServerOptions::active_workers).
constexpr int kActiveWorkersPerCpu = 6;
constexpr auto kWorkerStall = std::chrono::milliseconds(10);

// Returns at least one context, since context 0 carries the acceptor and the drain timer. By
// default 1 usable core gives 1 context and 16 give 4.
std::vector<std::unique_ptr<asio::io_context>> MakeContexts(
    const ServerOptions& opts) {
  int n = opts.io_threads;
  if (n <= 0) n = std::clamp(base::UsableCpus(), 1, 4);
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (int i = 0; i < n; ++i) {
    // The hint 1 tells Asio that a single thread runs this context, which ListenAndServe must keep
    // to.
    out.push_back(std::make_unique<asio::io_context>(1));
    // Makes the context's reactor (its epoll, timer and wake-up
    // descriptors) now, not at its first connection, when descriptors may
    // be exhausted.
    tcp::socket make_reactor(*out.back());
  }
  return out;
}

}  // namespace

// The initialisers read opts and not o, which has been moved from by then.
ServerCore::ServerCore(ServerOptions o)
    : opts(std::move(o)),
      unsent(opts.max_unsent_bytes > 0 ? opts.max_unsent_bytes
                                       : kDefaultMaxUnsent),
      conn_unsent(opts.max_conn_unsent_bytes > 0 ? opts.max_conn_unsent_bytes
                                                 : kDefaultMaxConnUnsent),
      iocs(MakeContexts(opts)),
      acceptor(*iocs[0]),
      drain_timer(*iocs[0]),
      sources(opts.sendfile_sources, iocs.size()) {
  int workers = opts.max_workers > 0 ? opts.max_workers : kDefaultMaxWorkers;
  // Only 0 selects the default, for example 24 on 4 cores; a negative value passes through and
  // means no bound.
  int active = opts.active_workers != 0
                   ? opts.active_workers
                   : kActiveWorkersPerCpu * base::UsableCpus();
  pool = std::make_unique<internal::WorkerPool>(workers, kWorkerIdleExit,
                                                active, kWorkerStall);
}

asio::awaitable<void> ServerCore::AcceptLoop() {
  std::chrono::milliseconds delay(0);
  asio::steady_timer backoff(*iocs[0]);
  while (true) {
    // Remembered before next_ioc moves on, because the Session needs the index of the context its
    // socket belongs to.
    const size_t ioc = next_ioc;
    asio::io_context& target = *iocs[ioc];
    next_ioc = (next_ioc + 1) % iocs.size();
    auto [ec, socket] = co_await acceptor.async_accept(target, kUseTuple);
    if (ec) {
      // Tested before the kind of error, because Shutdown closes the acceptor and so makes the
      // pending accept fail.
      if (stopping.load()) {
        serve_err = base::New("http: Server closed");
        break;
      }
      if (IsTransientAcceptError(ec)) {
        // Repeated failures wait 5, 10, 20 ms and so on up to 640, then 1000 ms; a successful
        // accept resets the delay.
        delay = delay.count() == 0
                    ? std::chrono::milliseconds(5)
                    : std::min(delay * 2, std::chrono::milliseconds(1000));
        log::Plain("http: Accept error: accept tcp " + listen_text +
                   ": accept4: " + LowerFirst(ec.message()) + "; retrying in " +
                   log::FormatDuration(delay));
        backoff.expires_after(delay);
        co_await backoff.async_wait(kUseTuple);
        continue;
      }
      serve_err = base::New("accept tcp " + listen_text +
                            ": accept4: " + LowerFirst(ec.message()));
      break;
    }
    delay = std::chrono::milliseconds(0);
    if (stopping.load()) {
      serve_err = base::New("http: Server closed");
      break;  // accepted as the server stopped: closed unanswered
    }
    boost::system::error_code oec;
    socket.set_option(tcp::no_delay(true), oec);
    auto session = std::make_shared<Session>(*this, std::move(socket), ioc);
    {
      // Registered before the session starts, so that its end finds the entry to erase. The map
      // holds weak references and does not keep a session alive.
      base::MutexLock lock(sessions_mu);
      sessions.emplace(session.get(), session);
      open_connections.fetch_add(1, std::memory_order_relaxed);
    }
    asio::co_spawn(session->executor(), Session::Run(session), asio::detached);
  }
  boost::system::error_code cec;
  acceptor.close(cec);
  // Draining comes before killing, or requests in flight would be cut off. The guards go last;
  // each context then returns once its remaining work is done.
  if (draining.load()) co_await Drain();
  StopSessions();
  keep_running.clear();
}

asio::awaitable<void> ServerCore::Drain() {
  DrainSessions();
  while (true) {
    {
      base::MutexLock lock(sessions_mu);
      if (sessions.empty()) break;
    }
    // The deadline is read anew on each round, since a later Shutdown may have lowered it while
    // this task waited.
    if (Clock::now() >= drain_deadline) break;
    // Woken early by the last session's end and by a shorter drain.
    drain_timer.expires_at(drain_deadline);
    co_await drain_timer.async_wait(kUseTuple);
  }
}

// Collects the sessions under the lock but posts after releasing it. BeginDrain runs on the
// session's own executor, and the posted copy of s keeps the session alive until then.
void ServerCore::DrainSessions() {
  std::vector<std::shared_ptr<Session>> live;
  {
    base::MutexLock lock(sessions_mu);
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    asio::post(s->executor(), [s] { s->BeginDrain(); });
  }
}

void ServerCore::SessionEnded(Session* s) {
  bool last = false;
  {
    base::MutexLock lock(sessions_mu);
    // Counts down only if the entry was still there, so a second call for the same session cannot
    // lower the counter twice.
    if (sessions.erase(s) > 0) {
      open_connections.fetch_sub(1, std::memory_order_relaxed);
    }
    last = sessions.empty();
  }
  if (last && draining.load()) {
    // Posted because the timer belongs to context 0. The cancel therefore cannot slip between
    // Drain's check of the map and its wait, as both run there without a break.
    asio::post(*iocs[0], [this] { drain_timer.cancel(); });
  }
}

// Entries stay in the map until SessionEnded removes them; this only asks each live session to
// close on its own executor.
void ServerCore::StopSessions() {
  std::vector<std::shared_ptr<Session>> live;
  {
    base::MutexLock lock(sessions_mu);
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    asio::post(s->executor(), [s] { s->Kill("server stopped"); });
  }
}

}  // namespace internal

using internal::Clock;
using internal::ServerCore;
namespace asio = boost::asio;

struct HttpServer::Impl : internal::ServerCore {
  using ServerCore::ServerCore;
};

HttpServer::HttpServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// The pool is ended in the body, while the rest of ServerCore that running handlers may use still
// exists.
HttpServer::~HttpServer() {
  Shutdown();
  // Workers finish their handlers first; their writes fail at once since
  // every session is closed.
  impl_->pool.reset();
}

base::Error HttpServer::ListenAndServe(
    std::function<void(int port)> on_listening) {
  if (base::Error err = impl_->Listen()) return err;
  if (on_listening) {
    boost::system::error_code ec;
    on_listening(impl_->acceptor.local_endpoint(ec).port());
  }
  // Catches a Shutdown made before serving began, for instance from on_listening.
  if (impl_->stopping.load()) return base::New("http: Server closed");
  ServerCore* core = impl_.get();
  // Without a guard, a context that has no connection yet would run out of work and its thread
  // would end.
  for (auto& ioc : core->iocs) {
    core->keep_running.push_back(asio::make_work_guard(*ioc));
  }
  asio::co_spawn(
      *core->iocs[0], core->AcceptLoop(), [core](std::exception_ptr e) {
        if (!e) return;
        // Only resource exhaustion can end the task this way.
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          core->serve_err = base::New(std::string("http: ") + ex.what());
        } catch (...) {
          core->serve_err = base::New("http: accept task failed");
        }
        // An exception skips the end of AcceptLoop, so its clean-up is repeated here, without a
        // drain.
        boost::system::error_code ec;
        core->acceptor.close(ec);
        core->StopSessions();
        core->keep_running.clear();
      });
  // A handler that throws out of the I/O context (nothing of ours does;
  // Asio rethrows from run) costs one log line, not the process.
  auto run = [](asio::io_context* ioc) {
    // After an exception run() may simply be called again; a normal return means the context has
    // no work left.
    while (true) {
      try {
        ioc->run();
        return;
      } catch (const std::exception& e) {
        log::Plain(std::string("http: I/O thread: ") + e.what());
      } catch (...) {
        log::Plain("http: I/O thread: unknown exception");
      }
    }
  };
  std::vector<std::thread> threads;
  // Context 0 runs on the calling thread, so 4 contexts need 3 extra threads.
  for (size_t i = 1; i < core->iocs.size(); ++i) {
    threads.emplace_back(run, core->iocs[i].get());
  }
  run(core->iocs[0].get());
  for (auto& t : threads) t.join();
  return impl_->serve_err ? impl_->serve_err : base::New("http: Server closed");
}

void HttpServer::Shutdown() { Shutdown(std::chrono::nanoseconds::zero()); }

void HttpServer::Shutdown(std::chrono::nanoseconds drain) {
  // Taken here and not in the posted step, so time spent queued counts against the drain.
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline =
      drain > std::chrono::nanoseconds::zero()
          ? now + std::chrono::duration_cast<Clock::duration>(drain)
          : now;
  ServerCore* impl = impl_.get();
  // Set before stopping, so an AcceptLoop that sees stopping also sees draining and does not skip
  // Drain.
  impl->draining.store(true);
  const bool first = !impl->stopping.exchange(true);
  asio::post(*impl->iocs[0], [impl, deadline, first] {
    // Only an earlier deadline counts: 5 s after 30 s shortens the wait, the reverse changes
    // nothing.
    if (deadline < impl->drain_deadline) impl->drain_deadline = deadline;
    impl->drain_timer.cancel();  // a waiting drain looks at the new deadline
    if (first) {
      boost::system::error_code ec;
      impl->acceptor.cancel(ec);
      impl->acceptor.close(ec);
    }
  });
}

// The two counters are loaded separately, so the pair need not belong to one instant.
HttpServer::TriedCounts HttpServer::Tried() const {
  return {impl_->tried_answered.load(std::memory_order_relaxed),
          impl_->tried_dropped.load(std::memory_order_relaxed)};
}

size_t HttpServer::OpenConnections() const {
  return impl_->open_connections.load(std::memory_order_relaxed);
}

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur == rl.rlim_max) return;
  // A process may raise its soft limit up to the hard one without special rights.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace site::http
