#pragma once
// Session: one connection of the server, from the accept to the close.
//
// A coroutine on the connection's I/O context (its strand) reads requests
// and hands each to the worker pool (or runs it inline); the handler's
// writes go to the socket as far as it takes them at once, and the rest is
// queued for the strand (the connection's SendQueue, send_queue.h). One
// deadline timer per connection serves the read deadline (the request, the
// idle wait, the linger) and the write deadline (the answer); when one
// passes, the socket is closed, which fails whatever is pending on it.
//
// Thread-safety: everything runs on the connection's strand except
// WriteFromWorker, HandlerDone and the read-only accessors, which the
// handler's worker calls; the state the writes share with the strand is
// the SendQueue's, guarded by its mutex.

#include <sys/types.h>

#include <array>
#include <span>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "base/context.h"
#include "http/http.h"
#include "http/internal/send_queue.h"
#include "http/internal/server_core.h"

namespace site::http::internal {

constexpr size_t kFirstRead = 4 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kBackgroundRead = 1024;
// How long a closing connection keeps reading what the client still sends,
// so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;

// The shortest non-zero time-out of `o`.
Clock::duration MinTimeout(const ServerOptions& o);

// Targets whose last attempts on the I/O thread (ServerOptions::
// tries_inline) were dropped, by hash: such a target goes straight to a
// worker for a while, 10 ms after the first drop, twice as long after each
// further one in a row, at most 1 s; an attempt that is answered ends the
// streak. So a page that always needs a store (a miss that is never
// stored) costs an attempt at most once a second, and one that failed once
// by chance is tried again soon. 256 slots; a target that shares its slot
// with another may lose its streak. Thread-safety: none (one per I/O
// thread).
class DroppedTargets {
 public:
  static constexpr Clock::duration kFirstSkip = std::chrono::milliseconds(10);
  static constexpr Clock::duration kLongestSkip = std::chrono::seconds(1);
  // Whether an attempt of the target of `hash` was dropped lately (its
  // skip may be over); without one, Skip is false and a successful
  // Outcome changes nothing, so callers need not read the clock.
  bool Noted(size_t hash) const {
    return slots_[hash % slots_.size()].hash == hash;
  }
  // Whether the target of `hash` goes straight to a worker at `now`.
  bool Skip(size_t hash, Clock::time_point now) const;
  // Notes how an attempt of the target of `hash` ended at `now`.
  void Outcome(size_t hash, bool dropped, Clock::time_point now);

 private:
  struct Slot {
    size_t hash = 0;
    Clock::time_point until;
    Clock::duration skip{};
  };
  std::array<Slot, 256> slots_{};
};

// One connection: a coroutine on the connection's strand reads requests and
// hands each to the worker pool. A handler's writes go straight to the
// socket as far as it takes them at once; the rest is copied into the
// connection's queue of unsent bytes, which the strand writes, and the
// worker goes on. Timers close the socket when a deadline passes, which
// fails whatever is pending on it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& server, tcp::socket socket, size_t ioc)
      : server_(server),
        ioc_(ioc),
        socket_(std::move(socket)),
        send_(*this, server, socket_),
        timer_(socket_.get_executor()),
        min_timeout_(MinTimeout(server.opts)),
        accepted_(Clock::now()) {
    boost::system::error_code ec;
    tcp::endpoint ep = socket_.remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : PeerText(ep);
  }

  static asio::awaitable<void> Run(std::shared_ptr<Session> self) {
    co_await self->Serve();
  }

  // Closes the connection at once (on the strand).
  void Kill(std::string_view reason);
  // Graceful stop (on the strand): closes the connection when it waits
  // for a request of which nothing arrived yet; otherwise Serve closes it
  // after the answer in progress.
  void BeginDrain() {
    if (idle_) Kill("server stopped");
  }
  bool draining() const {
    return server_.draining.load(std::memory_order_relaxed);
  }

  // The handler's write: SendQueue::Write (send_queue.h), which never
  // waits while the handler runs inline on the strand.
  base::Error WriteFromWorker(std::span<const asio::const_buffer> buffers,
                              int file_fd = -1, off_t file_off = 0,
                              bool* refused = nullptr) {
    return send_.Write(buffers, file_fd, file_off, refused, inline_);
  }

  // Called by the worker when the handler and its answer are done.
  void HandlerDone(bool keep_alive, bool failed) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), keep_alive, failed] {
                 self->handler_done_ = true;
                 self->keep_alive_ = keep_alive;
                 if (failed) self->Kill("handler failed");
                 self->Wake();
               });
  }

  const std::string& remote() const { return remote_; }
  const internal::UnsentBudget& unsent() const { return server_.unsent; }
  bool FindSource(std::string_view bytes, int* fd, off_t* offset) const {
    return server_.sources.Find(bytes, ioc_, fd, offset);
  }
  const ServerOptions& options() const { return server_.opts; }
  tcp::socket::executor_type executor() { return socket_.get_executor(); }

 private:
  friend class SendQueue;  // wakes the coroutine
  enum class ReadOutcome { kRequest, kClose, kAnswered };

  asio::awaitable<void> Serve();
  // Gives the request its cancellation signal (fired at once when the
  // client is gone already).
  void GiveSignal(Request& req);
  // The thread's DroppedTargets, for the target of `hash` (TargetHash).
  static size_t TargetHash(const Request& req);
  static bool DroppedLately(size_t hash);
  static void TriedOutcome(size_t hash, bool dropped);
  asio::awaitable<ReadOutcome> ReadRequest(Request* req, bool* close_after);
  asio::awaitable<boost::system::error_code> ReadMore();
  asio::awaitable<boost::system::error_code> WaitReadable();
  // Moves the first `n` bytes of bg_buf_ to the end of buffer_.
  void KeepRead(size_t n) {
    auto dst = buffer_.prepare(n);
    std::memcpy(dst.data(), bg_buf_.data(), n);
    buffer_.commit(n);
  }
  asio::awaitable<void> AnswerError(int code, std::string_view reason);
  // Whether queued bytes wait for the socket (on the strand).
  bool WritePending() { return send_.Pending(); }
  asio::awaitable<void> LingerClose();
  void StartBackgroundRead();

  // The read and write deadlines share one timer. It is armed no later
  // than the earliest deadline and, while no deadline is near, no later
  // than min_timeout_ ahead; since every ordinary deadline is set at least
  // min_timeout_ after the moment it is set, moving a deadline rarely
  // touches the timer: when the timer fires early, it re-arms itself.
  void ArmRead(Clock::time_point deadline) {
    read_deadline_ = deadline;
    Rearm(deadline);
  }
  void ArmWrite(Clock::time_point deadline) {
    write_deadline_ = deadline;
    Rearm(deadline);
  }
  void Rearm(Clock::time_point deadline) {
    if (dead_ || (timer_armed_ && armed_at_ <= deadline)) return;
    if (deadline == Clock::time_point::max() && !timer_armed_) return;
    StartTimer(std::min(deadline, Soon(Clock::now())));
  }
  Clock::time_point Soon(Clock::time_point now) const {
    if (min_timeout_ == Clock::duration::max()) return Clock::time_point::max();
    return now + min_timeout_;
  }
  void StartTimer(Clock::time_point at) {
    armed_at_ = at;
    timer_armed_ = true;
    const uint64_t gen = ++timer_gen_;
    timer_.expires_at(at);
    timer_.async_wait(
        [self = shared_from_this(), gen](boost::system::error_code ec) {
          if (ec || gen != self->timer_gen_ || self->dead_) return;
          self->timer_armed_ = false;
          const Clock::time_point now = Clock::now();
          if (now >= self->read_deadline_) {
            self->Kill("read timed out");
          } else if (now >= self->write_deadline_) {
            self->Kill("write timed out");
          } else {
            const Clock::time_point next =
                std::min(self->read_deadline_, self->write_deadline_);
            if (next != Clock::time_point::max()) {
              self->StartTimer(std::min(next, self->Soon(now)));
            }
          }
        });
  }

  // Wakes the coroutine when it waits in WaitWake (on the strand).
  void Wake() {
    if (!waiter_) return;
    asio::post(socket_.get_executor(),
               [w = std::move(waiter_)]() mutable { w->Resume(); });
  }
  // Suspends the coroutine until the next Wake (or Kill). Callers loop on
  // their condition.
  auto WaitWake() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          using H = decltype(handler);
          struct Held final : Waiter {
            explicit Held(H h) : h(std::move(h)) {}
            void Resume() override { std::move(h)(); }
            H h;
          };
          waiter_ = std::make_unique<Held>(std::move(handler));
        },
        asio::use_awaitable);
  }
  Clock::time_point After(std::chrono::nanoseconds d) const {
    if (d <= std::chrono::nanoseconds::zero()) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  }

  ServerCore& server_;
  const size_t ioc_;  // index of the I/O context that runs this connection
  tcp::socket socket_;
  // The handler's bytes on their way to socket_.
  SendQueue send_;
  // Deadlines: read (the request, the idle wait, the linger) and write
  // (the answer); max() is none.
  asio::steady_timer timer_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
  Clock::time_point armed_at_ = Clock::time_point::max();
  bool timer_armed_ = false;
  uint64_t timer_gen_ = 0;
  const Clock::duration min_timeout_;
  // The suspended coroutine, while it waits for a Wake.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;
  };
  std::unique_ptr<Waiter> waiter_;
  const Clock::time_point accepted_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  std::array<char, kBackgroundRead> bg_buf_;

  // Strand state.
  bool dead_ = false;
  bool handler_running_ = false;
  bool handler_done_ = false;
  bool keep_alive_ = false;
  bool bg_read_pending_ = false;
  bool peer_gone_ = false;  // the client's side is at EOF or broken
  bool idle_ = false;       // waiting for a request, nothing of it read
  std::shared_ptr<base::CancelSignal> signal_;
  // While an inline handler runs on the strand: its writes never wait.
  bool inline_ = false;
};

}  // namespace site::http::internal
