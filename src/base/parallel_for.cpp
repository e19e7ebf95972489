#include "base/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/cpu.h"
#include "base/mutex.h"
#include "base/no_wait.h"

namespace site::base {

namespace {

constexpr size_t kPerCpu = 4;
constexpr size_t kMinWidth = 4;
constexpr size_t kMaxWidth = 16;

// One ParallelFor call. Every worker, the caller included, takes the next
// unclaimed index until none is left. `outstanding` counts the calls not
// yet returned and the helpers that took the loop from the queue and have
// not yet gone back to idle; the caller returns when it is zero, so that
// every helper it had is ready for the next loop by then. Copies still
// queued when the caller has run out of indexes are taken back.
struct Loop {
  const std::function<void(size_t)>* fn = nullptr;
  Context context;  // the caller's, lent to the helpers
  size_t n = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> outstanding{0};
  Mutex mu;
  CondVar cv;

  // Runs indexes until none is left.
  void Work() {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      (*fn)(i);
      Done();
    }
  }
  void Done() {
    if (outstanding.fetch_sub(1) == 1) {
      MutexLock lock(mu);
      cv.SignalAll();
    }
  }
};

class Helpers {
 public:
  explicit Helpers(size_t n) {
    size_t made = 0;
    for (; made < n; ++made) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::exception&) {
        break;  // fewer helpers; callers do the rest
      }
    }
    // Ready when every thread waits for work, so the first loops get help.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    MutexLock lock(mu_);
    started_ = made;
    while (idle_ != started_) {
      if (!ready_.WaitUntil(lock, deadline)) break;
    }
  }

  // Set once, by the constructor, before the helpers are shared.
  size_t size() const SITE_NO_THREAD_SAFETY_ANALYSIS { return started_; }

  // Queues `loop` once for each of up to `max` idle helpers.
  void Offer(const std::shared_ptr<Loop>& loop, size_t max) SITE_EXCLUDES(mu_) {
    size_t n = 0;
    {
      MutexLock lock(mu_);
      const size_t free = idle_ > queue_.size() ? idle_ - queue_.size() : 0;
      n = std::min(max, free);
      for (size_t i = 0; i < n; ++i) queue_.push_back(loop);
    }
    for (size_t i = 0; i < n; ++i) work_.Signal();
  }

  // Takes back the copies of `loop` that no helper has taken yet.
  void Withdraw(const Loop* loop) SITE_EXCLUDES(mu_) {
    std::deque<std::shared_ptr<Loop>> dropped;  // released outside the lock
    MutexLock lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->get() == loop) {
        dropped.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  void Run() SITE_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++idle_;
    if (idle_ == started_) ready_.SignalAll();
    for (;;) {
      while (queue_.empty()) work_.Wait(lock);
      --idle_;
      std::shared_ptr<Loop> loop = std::move(queue_.front());
      queue_.pop_front();
      loop->outstanding.fetch_add(1);
      lock.Unlock();
      {
        ScopedContext scope(loop->context);
        loop->Work();
      }
      // Idle again before the loop's caller can return, so that a loop it
      // starts right after finds this helper ready.
      lock.Lock();
      ++idle_;
      lock.Unlock();
      loop->Done();
      loop.reset();
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar work_, ready_;
  std::deque<std::shared_ptr<Loop>> queue_ SITE_GUARDED_BY(mu_);
  size_t idle_ SITE_GUARDED_BY(mu_) = 0;
  size_t started_ SITE_GUARDED_BY(mu_) = 0;
};

// Made on first use and never destroyed: its threads wait for work until
// the process ends.
Helpers& TheHelpers() {
  static Helpers* const helpers = [] {
    const size_t cpus = static_cast<size_t>(std::max(1, UsableCpus()));
    const size_t width = std::clamp(kPerCpu * cpus, kMinWidth, kMaxWidth);
    return new Helpers(width - 1);
  }();
  return *helpers;
}

}  // namespace

void ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || NoWait::Active()) {
    // Inside a NoWait nothing is handed to another thread.
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  Helpers& helpers = TheHelpers();
  auto loop = std::make_shared<Loop>();
  loop->fn = &fn;
  loop->context = CurrentContext();
  loop->n = n;
  loop->outstanding.store(n);
  helpers.Offer(loop, std::min(n - 1, helpers.size()));
  loop->Work();
  helpers.Withdraw(loop.get());
  MutexLock lock(loop->mu);
  while (loop->outstanding.load() != 0) loop->cv.Wait(lock);
}

size_t ParallelWidth() { return TheHelpers().size() + 1; }

}  // namespace site::base
