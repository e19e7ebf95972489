#include "base/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/cpu.h"

namespace site::base {

namespace {

constexpr size_t kPerCpu = 4;
constexpr size_t kMinWidth = 4;
constexpr size_t kMaxWidth = 16;

// One ParallelFor call. Every worker, the caller included, takes the next
// unclaimed index until none is left. `outstanding` counts the calls not
// yet returned and the helpers that took an index and have not yet gone
// back to idle; the caller returns when it is zero. A helper that starts
// late finds nothing to do and never touches `fn`; the state is shared so
// that it outlives the call for such a helper.
struct Loop {
  const std::function<void(size_t)>* fn = nullptr;
  size_t n = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> outstanding{0};
  std::mutex mu;
  std::condition_variable cv;

  // Runs indexes until none is left; gives whether it ran any.
  bool Work(bool helper) {
    bool joined = false;
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= n) return joined;
      if (helper && !joined) outstanding.fetch_add(1);
      joined = true;
      (*fn)(i);
      Done();
    }
  }
  void Done() {
    if (outstanding.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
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
    std::unique_lock<std::mutex> lock(mu_);
    started_ = made;
    ready_.wait_for(lock, std::chrono::seconds(5),
                    [this] { return idle_ == started_; });
  }

  size_t size() const { return started_; }

  // Queues `loop` once for each of up to `max` idle helpers.
  void Offer(const std::shared_ptr<Loop>& loop, size_t max) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const size_t free = idle_ > queue_.size() ? idle_ - queue_.size() : 0;
      n = std::min(max, free);
      for (size_t i = 0; i < n; ++i) queue_.push_back(loop);
    }
    for (size_t i = 0; i < n; ++i) work_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    ++idle_;
    if (idle_ == started_) ready_.notify_all();
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::shared_ptr<Loop> loop = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const bool joined = loop->Work(true);
      // Idle again before the loop's caller can return, so that a loop it
      // starts right after finds this helper ready.
      lock.lock();
      ++idle_;
      lock.unlock();
      if (joined) loop->Done();
      loop.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, ready_;
  std::deque<std::shared_ptr<Loop>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  size_t started_ = 0;                       // guarded by mu_; set once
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
  if (n == 1) {
    fn(0);
    return;
  }
  Helpers& helpers = TheHelpers();
  auto loop = std::make_shared<Loop>();
  loop->fn = &fn;
  loop->n = n;
  loop->outstanding.store(n);
  helpers.Offer(loop, std::min(n - 1, helpers.size()));
  loop->Work(false);
  std::unique_lock<std::mutex> lock(loop->mu);
  loop->cv.wait(lock, [&] { return loop->outstanding.load() == 0; });
}

size_t ParallelWidth() { return TheHelpers().size() + 1; }

}  // namespace site::base
