#include "http/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log/log.h"

namespace site::http::internal {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Threads hold the state by shared_ptr, so that nothing they touch after
// their last job can be gone when the pool is destroyed.
struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work;     // idle job threads wait here
  std::condition_variable watched;  // the watcher waits here
  std::condition_variable exited;
  std::deque<std::function<void()>> queue;
  // The start of every running job, each kept by the thread running it.
  std::vector<const Clock::time_point*> running;
  int threads = 0;
  int idle = 0;
  bool stopping = false;
  bool watcher = false;         // the watcher thread lives
  bool watcher_sleeps = false;  // ... and waits for the queue to fill
  int max_threads = 1;
  int active = 0;
  Clock::duration stall_after{};
  std::chrono::milliseconds idle_exit{};

  // Whether one more job may start now. Called with `mu` held.
  bool MayStart(Clock::time_point now) const {
    if (stopping || active <= 0) return true;
    if (static_cast<int>(running.size()) < active) return true;
    int fresh = 0;
    for (const Clock::time_point* t : running) {
      if (now - *t < stall_after) ++fresh;
    }
    return fresh < active;
  }

  // When the oldest job that still counts stops counting.
  Clock::time_point NextStall(Clock::time_point now) const {
    Clock::time_point next = now + stall_after;
    for (const Clock::time_point* t : running) {
      if (now - *t < stall_after) next = std::min(next, *t + stall_after);
    }
    return next;
  }

  void Finished(const Clock::time_point* since) {
    auto it = std::find(running.begin(), running.end(), since);
    *it = running.back();
    running.pop_back();
  }

  // Hands a queued job to an idle thread, or to a new one while the bound
  // allows. Called with `mu` held.
  static void Dispatch(const std::shared_ptr<State>& s,
                       std::unique_lock<std::mutex>& lock) {
    if (static_cast<int>(s->queue.size()) <= s->idle) {
      s->work.notify_one();
      return;
    }
    if (s->threads >= s->max_threads) return;  // the next free thread
    try {
      std::thread(Loop, s).detach();
      ++s->threads;
    } catch (const std::system_error& e) {
      // The job stays queued; a running thread or the next Submit picks it.
      lock.unlock();
      log::Plain(std::string("http: cannot start a worker thread: ") +
                 e.what());
      lock.lock();
    }
  }

  static void Loop(std::shared_ptr<State> s) {
    Clock::time_point since;
    std::unique_lock lock(s->mu);
    while (true) {
      if (s->queue.empty() || !s->MayStart(Clock::now())) {
        if (s->queue.empty() && s->stopping) break;
        ++s->idle;
        bool got = s->work.wait_for(lock, s->idle_exit, [&] {
          return s->stopping ||
                 (!s->queue.empty() && s->MayStart(Clock::now()));
        });
        --s->idle;
        if (!got) break;  // idle too long
        continue;
      }
      std::function<void()> job = std::move(s->queue.front());
      s->queue.pop_front();
      since = Clock::now();
      s->running.push_back(&since);
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      s->Finished(&since);
    }
    --s->threads;
    s->exited.notify_all();
  }

  // Starts queued jobs that the bound held back once the jobs ahead of
  // them have run long enough to count as blocked.
  static void Watch(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mu);
    while (!s->stopping) {
      if (s->queue.empty()) {
        s->watcher_sleeps = true;
        s->watched.wait(lock);
        s->watcher_sleeps = false;
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (s->MayStart(now)) {
        Dispatch(s, lock);
        // Gives the thread time to take the job before looking again.
        s->watched.wait_for(lock, s->stall_after / 8);
        continue;
      }
      s->watched.wait_until(lock, s->NextStall(now));
    }
    s->watcher = false;
    s->exited.notify_all();
  }
};

WorkerPool::WorkerPool(int max_threads, std::chrono::milliseconds idle_exit,
                       int active, std::chrono::microseconds stall_after)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads > 0 ? max_threads : 1;
  state_->idle_exit = idle_exit;
  state_->active = active;
  state_->stall_after =
      std::max<Clock::duration>(stall_after, std::chrono::microseconds(100));
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->watched.notify_all();
  state_->exited.wait(lock,
                      [&] { return state_->threads == 0 && !state_->watcher; });
}

void WorkerPool::Submit(std::function<void()> job) {
  const std::shared_ptr<State>& s = state_;
  std::unique_lock lock(s->mu);
  s->queue.push_back(std::move(job));
  if (s->MayStart(Clock::now())) {
    State::Dispatch(s, lock);
    return;
  }
  // Waits for a running job to end or to count as blocked.
  if (s->watcher) {
    if (s->watcher_sleeps) s->watched.notify_one();
    return;
  }
  try {
    std::thread(State::Watch, s).detach();
    s->watcher = true;
  } catch (const std::system_error& e) {
    // Without a watcher the job starts when a running one ends.
    lock.unlock();
    log::Plain(std::string("http: cannot start a worker thread: ") + e.what());
  }
}

int WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

int WorkerPool::Running() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->running.size());
}

}  // namespace site::http::internal
