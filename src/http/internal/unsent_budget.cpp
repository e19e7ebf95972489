#include "http/internal/unsent_budget.h"

#include <algorithm>

namespace site::http::internal {

bool UnsentBudget::Take(size_t n, Clock::time_point deadline,
                        const std::atomic<bool>* gone) {
  auto try_once = [&] {
    // Counted by compare-and-swap, so that two takers never both pass the
    // limit.
    const size_t want = std::min(n, limit_);
    size_t held = held_.load(std::memory_order_relaxed);
    while (held <= limit_ && want <= limit_ - held) {
      if (held_.compare_exchange_weak(held, held + n,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  };
  if (try_once()) return true;
  base::MutexLock lock(mu_);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool ok = false;
  while (true) {
    if (try_once()) {
      ok = true;
      break;
    }
    if (gone && gone->load(std::memory_order_acquire)) break;
    if (deadline == Clock::time_point::max()) {
      cv_.Wait(lock);
    } else if (!cv_.WaitUntil(lock, deadline)) {
      ok = try_once();
      break;
    }
  }
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  return ok;
}

void UnsentBudget::Give(size_t n) {
  if (n == 0) return;
  held_.fetch_sub(n, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) > 0) WakeAll();
}

void UnsentBudget::WakeAll() {
  // Under the lock: a waiter between its check and its wait holds it, so
  // the wake-up cannot fall between the two.
  base::MutexLock lock(mu_);
  cv_.SignalAll();
}

}  // namespace site::http::internal
