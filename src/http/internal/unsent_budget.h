#pragma once
// UnsentBudget: the bytes of answers that handlers have finished (or
// flushed) but the clients have not yet taken, counted for the whole
// server against one limit, so that slow readers cannot make the process
// hold unbounded memory.
//
// Take(n) counts n more bytes when they fit under the limit, or waits for
// room until a deadline or until the caller's `gone` flag is set (the
// connection closed); Charge(n) counts bytes that go in regardless (the
// small rests every connection may hold, answers made on an I/O thread,
// which must never wait); Give(n) ends the count of bytes that were sent
// or dropped and wakes the waiters. A request of more than the whole limit
// is treated as one of the limit, so that it can go in once nothing else is
// held.
//
// Thread-safety: every method may be called from any thread. Waiters are
// woken by Give and by WakeAll (for a `gone` flag that was just set).

#include <atomic>
#include <chrono>
#include <cstddef>

#include "base/mutex.h"

namespace site::http::internal {

class UnsentBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UnsentBudget(size_t limit) : limit_(limit) {}
  UnsentBudget(const UnsentBudget&) = delete;
  UnsentBudget& operator=(const UnsentBudget&) = delete;

  size_t limit() const { return limit_; }
  // Bytes counted now.
  size_t held() const { return held_.load(std::memory_order_relaxed); }

  // Counts `n` bytes once they fit, waiting until `deadline` at most or
  // until `*gone` is set (may be null). False when they were not counted.
  bool Take(size_t n, Clock::time_point deadline,
            const std::atomic<bool>* gone);
  // Counts `n` bytes at once, also beyond the limit.
  void Charge(size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  // Ends the count of `n` bytes taken or charged before.
  void Give(size_t n);
  // Wakes every waiter, so that it looks at its `gone` flag again.
  void WakeAll();

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
  std::atomic<int> waiters_{0};
  base::Mutex mu_;  // only for the waits: the count is atomic
  base::CondVar cv_;
};

}  // namespace site::http::internal
