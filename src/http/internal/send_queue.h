#pragma once
// SendQueue: a connection's way from its handler to the socket.
//
// The handler's thread (a worker, or the connection's strand for an inline
// handler) calls Write: the bytes go straight to the socket as far as it
// takes them at once (SendNow), and the rest is queued, copied or (the
// stable bytes of a sendfile source) by reference, for the strand, which
// writes the queue one async_write at a time until it is empty. Copied
// bytes are counted in the server's budget of unsent bytes (UnsentBudget)
// and in the connection's share of it (ServerCore::conn_unsent); a writer
// over the share waits until the client takes bytes or the connection
// closes, so a slow reader holds at most its share.
//
// The connection's session owns the queue and closes the socket through
// it (Close), so that a writer sending from its own thread never sees the
// descriptor closed, and perhaps reused, beneath it. A write that fails
// kills the session; a queue that empties wakes it (Session::Wake).
//
// Thread-safety: Write may be called from any thread, one call at a time
// (the connection's one handler); Pending, Close and the queue's own writes
// run on the connection's strand. The state they share is guarded by mu_.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "http/internal/server_core.h"

namespace site::http::internal {

// Unsent bytes every connection may hold whatever the server's budget says
// (a page or two), so that a normal visitor's answer never waits for the
// bytes slow readers hold.
constexpr size_t kSmallUnsent = 64 * 1024;
// How long a large answer not yet begun waits for room in the server's
// budget before it is refused with 503.
constexpr auto kBudgetWait = std::chrono::milliseconds(100);

class Session;

class SendQueue {
 public:
  // The queue of `session`, which writes to `socket` (both outlive it).
  SendQueue(Session& session, ServerCore& server, tcp::socket& socket)
      : session_(session), server_(server), socket_(socket) {}
  // Gives back the budget of the copied bytes still queued.
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Writes `buffers` as far as the socket takes them at once and queues
  // a copy of the rest for the strand; the buffers may go when it returns.
  // With file_fd >= 0, the last buffer's bytes are also those of file_fd
  // from file_off on, sent from there (sendfile: no copy), and stay
  // unchanged while the server lives (they are queued uncopied).
  // The caller waits only while the queue holds the connection's share
  // (until it drains or the write deadline closes the connection) or the
  // server's budget is spent; `on_strand` (an inline handler) never waits.
  // With `refused` set (an answer of which nothing went out yet), an
  // answer that may need more than kSmallUnsent of the budget waits for
  // room at most kBudgetWait; *refused then tells that nothing was written
  // and the answer should be refused instead. Fails once the connection
  // is closed, or when the socket fails (which kills the session).
  base::Error Write(std::span<const asio::const_buffer> buffers, int file_fd,
                    off_t file_off, bool* refused, bool on_strand)
      SITE_EXCLUDES(mu_);

  // Whether queued bytes wait for the socket (on the strand).
  bool Pending() SITE_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return writing_;
  }

  // Shuts down and closes the socket, drops the queued bytes not yet in a
  // write, and wakes writers waiting for room, which then fail with
  // "http: connection closed (`reason`)" (on the strand, once).
  void Close(std::string_view reason) SITE_EXCLUDES(mu_);

 private:
  base::Error ClosedError() const SITE_REQUIRES(mu_) {
    return base::New("http: connection closed (" + close_reason_ + ")");
  }
  // Queues `n` bytes at `p` (under mu_, which `lock` holds); copies them
  // unless `stable`. Copies are paid from `*prepaid` (bytes already
  // counted in the budget) as far as it goes. Returns false when the
  // connection closed meanwhile.
  bool Enqueue(base::MutexLock& lock, const char* p, size_t n, bool stable,
               size_t* prepaid, bool on_strand)
      // The caller's lock is let go of around the wait for the budget,
      // which the analysis cannot follow through a lock passed in.
      SITE_REQUIRES(mu_) SITE_NO_THREAD_SAFETY_ANALYSIS;
  // Has the strand write the queue unless it does already.
  void StartWriting() SITE_REQUIRES(mu_);
  // Writes the queue's bytes (on the strand, one write at a time).
  void WriteQueued() SITE_EXCLUDES(mu_);
  void WriteDone(boost::system::error_code ec, size_t chunks)
      SITE_EXCLUDES(mu_);

  Session& session_;
  ServerCore& server_;
  tcp::socket& socket_;

  base::Mutex mu_;
  base::CondVar cv_;  // signalled when bytes left the queue, and on Close
  bool closed_ SITE_GUARDED_BY(mu_) = false;  // set after the socket is closed
  std::atomic<bool> gone_{false};             // closed_, for waits outside mu_
  std::string close_reason_ SITE_GUARDED_BY(mu_);
  // The bytes waiting for the socket, in order; the first in_flight_ are
  // in the strand's write. `owned` holds the copy, empty for stable bytes.
  struct Chunk {
    std::string owned;
    const char* data;
    size_t size;
  };
  std::deque<Chunk> out_ SITE_GUARDED_BY(mu_);
  size_t in_flight_ SITE_GUARDED_BY(mu_) = 0;
  // Copied bytes in out_, counted in the budget.
  size_t out_owned_ SITE_GUARDED_BY(mu_) = 0;
  // out_ is not empty: the strand writes it.
  bool writing_ SITE_GUARDED_BY(mu_) = false;
  std::vector<asio::const_buffer> write_bufs_;  // of the strand's write
};

}  // namespace site::http::internal
