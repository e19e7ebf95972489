#pragma once
// ServerCore: everything an HttpServer owns (options, I/O contexts, the
// acceptor, the live sessions, the worker pool, the budget of unsent
// bytes, the sendfile store) and the accept loop and stop logic that use
// them; the state behind HttpServer.
//
// Thread-safety: opts, the budget, the store and the pool are safe to use
// from any thread; `sessions` is guarded by sessions_mu; the acceptor,
// next_ioc, drain_deadline and drain_timer belong to the first I/O
// context's thread; the flags and counters are atomic.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "http/internal/listener.h"
#include "http/internal/sendfile_store.h"
#include "http/internal/unsent_budget.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace site::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

class Session;

// Everything a server owns; the state of HttpServer.
struct ServerCore {
  ServerOptions opts;
  // Bytes of finished answers that clients have not yet taken (see
  // ServerOptions::max_unsent_bytes); declared before everything that
  // holds sessions, which give their bytes back when they go.
  internal::UnsentBudget unsent;
  size_t conn_unsent;  // a connection's share

  // Live sessions, for shutting them down; declared before the I/O context
  // so that it outlives every session the context may still own.
  base::Mutex sessions_mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions
      SITE_GUARDED_BY(sessions_mu);

  // One I/O context per I/O thread, each run by that thread alone, so
  // that a connection's work never crosses threads and never contends for
  // a shared scheduler. The acceptor lives on the first; accepted
  // connections go to the contexts in turn.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>>
      keep_running;  // released when serving ends
  size_t next_ioc = 0;
  // The accept task and Shutdown use the acceptor on the first context's
  // thread only.
  tcp::acceptor acceptor;
  std::string listen_text;  // "[::]:8080", for accept errors
  std::atomic<bool> stopping{false};
  // Graceful stop: sessions finish their answer in progress and close;
  // idle ones close at once. The deadline and the timer belong to the
  // first context's thread.
  std::atomic<bool> draining{false};
  Clock::time_point drain_deadline = Clock::time_point::max();
  asio::steady_timer drain_timer;
  std::atomic<size_t> open_connections{0};
  // Tried requests answered on the I/O thread, and those dropped there.
  std::atomic<uint64_t> tried_answered{0}, tried_dropped{0};
  base::Error serve_err;  // written by the accept task before it ends
  // The sendfile sources' copy (see ServerOptions::sendfile_sources).
  internal::SendfileStore sources;
  std::unique_ptr<internal::WorkerPool> pool;

  explicit ServerCore(ServerOptions o);

  base::Error Listen() {
    return internal::Listen(acceptor, opts.addr, &listen_text);
  }
  asio::awaitable<void> AcceptLoop();
  // Waits until every session has ended or the drain deadline passed.
  asio::awaitable<void> Drain() SITE_EXCLUDES(sessions_mu);
  void StopSessions() SITE_EXCLUDES(sessions_mu);
  // Lets every session finish its answer in progress, closing idle ones.
  void DrainSessions() SITE_EXCLUDES(sessions_mu);
  // Called as a session ends.
  void SessionEnded(Session* s) SITE_EXCLUDES(sessions_mu);
};

}  // namespace site::http::internal
