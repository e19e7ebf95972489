#include "http/internal/send_queue.h"

#include <algorithm>
#include <cstring>

#include "http/internal/session.h"
#include "http/internal/socket_writer.h"

namespace site::http::internal {

SendQueue::~SendQueue() {
  if (out_owned_ > 0) server_.unsent.Give(out_owned_);
}

void SendQueue::Close(std::string_view reason) {
  size_t dropped = 0;
  {
    // Under the lock: a writer sending directly must never see the
    // descriptor closed (and perhaps reused) beneath it.
    base::MutexLock lock(mu_);
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    closed_ = true;
    gone_.store(true, std::memory_order_release);
    close_reason_ = std::string(reason);
    // The chunks of a write in progress stay until it completes (it
    // fails now); the others go at once.
    while (out_.size() > in_flight_) {
      dropped += out_.back().owned.size();
      out_.pop_back();
    }
    out_owned_ -= dropped;
    if (out_.empty()) writing_ = false;
  }
  server_.unsent.Give(dropped);
  server_.unsent.WakeAll();  // a writer waiting for room sees the close
  cv_.SignalAll();
}

void SendQueue::StartWriting() {
  if (writing_) return;
  writing_ = true;
  // The session keeps the queue alive until the write has run.
  asio::post(socket_.get_executor(),
             [self = session_.shared_from_this(), this] { WriteQueued(); });
}

bool SendQueue::Enqueue(base::MutexLock& lock, const char* p, size_t n,
                        bool stable, size_t* prepaid, bool on_strand) {
  if (stable) {
    out_.push_back({{}, p, n});
  } else {
    const size_t share = server_.conn_unsent;
    while (n > 0) {
      const size_t piece = std::min(n, share);
      if (!on_strand) {
        // Over its share the connection's writer waits for the client,
        // at most until the write deadline closes the connection.
        while (!closed_ && out_owned_ + piece > share) cv_.Wait(lock);
        if (closed_) return false;
      }
      if (*prepaid >= piece) {
        *prepaid -= piece;
      } else if (on_strand || out_owned_ + piece <= kSmallUnsent) {
        server_.unsent.Charge(piece);
      } else {
        lock.Unlock();
        const bool taken =
            server_.unsent.Take(piece, Clock::time_point::max(), &gone_);
        lock.Lock();
        if (!taken) return false;
        if (closed_) {
          server_.unsent.Give(piece);
          return false;
        }
      }
      out_.push_back({std::string(p, piece), nullptr, piece});
      // Set in place: a short string's bytes live inside the object.
      out_.back().data = out_.back().owned.data();
      out_owned_ += piece;
      p += piece;
      n -= piece;
      StartWriting();
    }
    return true;
  }
  StartWriting();
  return true;
}

base::Error SendQueue::Write(std::span<const asio::const_buffer> buffers,
                             int file_fd, off_t file_off, bool* refused,
                             bool on_strand) {
  size_t total = 0;
  for (const asio::const_buffer& b : buffers) total += b.size();
  const bool stable_last = file_fd >= 0 && !buffers.empty();
  // An answer that may need the budget, of which nothing went out yet,
  // takes its room before it sends: when slow readers hold the budget, it
  // waits a little for room and is then refused rather than made to wait
  // for them. What it does not use is given back.
  size_t prepaid = 0;
  struct GiveBack {
    internal::UnsentBudget& budget;
    size_t& n;
    ~GiveBack() { budget.Give(n); }
  } give_back{server_.unsent, prepaid};
  if (refused) {
    *refused = false;
    const size_t copied = total - (stable_last ? buffers.back().size() : 0);
    if (!on_strand && copied > kSmallUnsent) {
      const size_t want = std::min(copied, server_.conn_unsent);
      if (server_.unsent.Take(want, Clock::now() + kBudgetWait, &gone_)) {
        prepaid = want;
      } else if (!gone_.load(std::memory_order_acquire)) {
        *refused = true;
        return {};
      }
    }
  }
  base::MutexLock lock(mu_);
  if (closed_) return ClosedError();
  // Most answers fit the socket's send buffer: send them from this thread
  // without waiting for the strand, and queue only a rest that would
  // block. Behind bytes still queued, everything is queued, in order.
  size_t sent = 0;
  if (!writing_) {
    const internal::SendResult r = internal::SendNow(
        socket_.native_handle(), buffers, stable_last ? file_fd : -1, file_off);
    if (r.error != 0) {
      lock.Unlock();
      if (on_strand) {
        session_.Kill("write failed");
      } else {
        asio::post(socket_.get_executor(),
                   [self = session_.shared_from_this()] {
                     self->Kill("write failed");
                   });
      }
      return base::New("write: " + LowerFirst(std::strerror(r.error)));
    }
    sent = r.sent;
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    const asio::const_buffer& b = buffers[i];
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    const bool stable = stable_last && i + 1 == buffers.size();
    if (!Enqueue(lock, static_cast<const char*>(b.data()) + sent,
                 b.size() - sent, stable, &prepaid, on_strand)) {
      return ClosedError();
    }
    sent = 0;
  }
  return {};
}

// On the strand, closed_ is set exactly when the session is dead: Kill
// marks it dead and closes the queue in one go.
void SendQueue::WriteQueued() {
  {
    base::MutexLock lock(mu_);
    if (closed_ || out_.empty()) {
      writing_ = false;
      session_.Wake();
      return;
    }
    write_bufs_.clear();
    for (const Chunk& c : out_) {
      if (write_bufs_.size() == 16) break;
      write_bufs_.emplace_back(c.data, c.size);
    }
    in_flight_ = write_bufs_.size();
  }
  // write_bufs_ belongs to the strand: its size is the chunks in flight.
  asio::async_write(
      socket_, write_bufs_,
      [self = session_.shared_from_this(), this, n = write_bufs_.size()](
          boost::system::error_code ec, size_t) { WriteDone(ec, n); });
}

void SendQueue::WriteDone(boost::system::error_code ec, size_t chunks) {
  size_t given = 0;
  bool more = false;
  {
    base::MutexLock lock(mu_);
    for (size_t i = 0; i < chunks && !out_.empty(); ++i) {
      given += out_.front().owned.size();
      out_.pop_front();
    }
    in_flight_ = 0;
    if (ec || closed_) {
      for (const Chunk& c : out_) given += c.owned.size();
      out_.clear();
    }
    out_owned_ -= given;
    more = !out_.empty();
    writing_ = more;
  }
  server_.unsent.Give(given);
  cv_.SignalAll();
  if (ec) {
    session_.Kill("write failed");
    return;
  }
  if (more) {
    WriteQueued();
  } else {
    session_.Wake();
  }
}

}  // namespace site::http::internal
