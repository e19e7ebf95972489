#include "http/worker_pool.h"

#include <algorithm>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "log/log.h"

namespace site::http::internal {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Threads hold the state by shared_ptr, so that nothing they touch after
// their last job can be gone when the pool is destroyed.
struct WorkerPool::State {
  base::Mutex mu;
  base::CondVar work;     // idle job threads wait here
  base::CondVar watched;  // the watcher waits here
  base::CondVar exited;
  std::deque<std::function<void()>> queue SITE_GUARDED_BY(mu);
  // The start of every running job, each kept by the thread running it.
  std::vector<const Clock::time_point*> running SITE_GUARDED_BY(mu);
  int threads SITE_GUARDED_BY(mu) = 0;
  int idle SITE_GUARDED_BY(mu) = 0;
  bool stopping SITE_GUARDED_BY(mu) = false;
  bool watcher SITE_GUARDED_BY(mu) = false;  // the watcher thread lives
  // ... and waits for the queue to fill
  bool watcher_sleeps SITE_GUARDED_BY(mu) = false;
  // Set before the first job, constant afterwards.
  int max_threads = 1;
  int active = 0;
  Clock::duration stall_after{};
  std::chrono::milliseconds idle_exit{};

  // Whether one more job may start now.
  bool MayStart(Clock::time_point now) const SITE_REQUIRES(mu) {
    if (stopping || active <= 0) return true;
    if (static_cast<int>(running.size()) < active) return true;
    int fresh = 0;
    for (const Clock::time_point* t : running) {
      if (now - *t < stall_after) ++fresh;
    }
    return fresh < active;
  }

  // When the oldest job that still counts stops counting.
  Clock::time_point NextStall(Clock::time_point now) const SITE_REQUIRES(mu) {
    Clock::time_point next = now + stall_after;
    for (const Clock::time_point* t : running) {
      if (now - *t < stall_after) next = std::min(next, *t + stall_after);
    }
    return next;
  }

  void Finished(const Clock::time_point* since) SITE_REQUIRES(mu) {
    auto it = std::find(running.begin(), running.end(), since);
    *it = running.back();
    running.pop_back();
  }

  // Hands a queued job to an idle thread, or to a new one while the bound
  // allows.
  static void Dispatch(const std::shared_ptr<State>& s, base::MutexLock& lock)
      SITE_REQUIRES(s->mu) {
    if (static_cast<int>(s->queue.size()) <= s->idle) {
      s->work.Signal();
      return;
    }
    if (s->threads >= s->max_threads) return;  // the next free thread
    try {
      std::thread(Loop, s).detach();
      ++s->threads;
    } catch (const std::system_error& e) {
      // The job stays queued; a running thread or the next Submit picks it.
      lock.Unlock();
      log::Plain(std::string("http: cannot start a worker thread: ") +
                 e.what());
      lock.Lock();
    }
  }

  static void Loop(std::shared_ptr<State> s) {
    Clock::time_point since;
    base::MutexLock lock(s->mu);
    while (true) {
      if (s->queue.empty() || !s->MayStart(Clock::now())) {
        if (s->queue.empty() && s->stopping) break;
        ++s->idle;
        const Clock::time_point give_up = Clock::now() + s->idle_exit;
        bool got = true;
        while (!s->stopping &&
               (s->queue.empty() || !s->MayStart(Clock::now()))) {
          if (!s->work.WaitUntil(lock, give_up)) {
            got =
                s->stopping || (!s->queue.empty() && s->MayStart(Clock::now()));
            break;
          }
        }
        --s->idle;
        if (!got) break;  // idle too long
        continue;
      }
      std::function<void()> job = std::move(s->queue.front());
      s->queue.pop_front();
      since = Clock::now();
      s->running.push_back(&since);
      lock.Unlock();
      job();
      job = nullptr;
      lock.Lock();
      s->Finished(&since);
    }
    --s->threads;
    s->exited.SignalAll();
  }

  // Starts queued jobs that the bound held back once the jobs ahead of
  // them have run long enough to count as blocked.
  static void Watch(std::shared_ptr<State> s) {
    base::MutexLock lock(s->mu);
    while (!s->stopping) {
      if (s->queue.empty()) {
        s->watcher_sleeps = true;
        s->watched.Wait(lock);
        s->watcher_sleeps = false;
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (s->MayStart(now)) {
        Dispatch(s, lock);
        // Gives the thread time to take the job before looking again.
        s->watched.WaitFor(lock, s->stall_after / 8);
        continue;
      }
      s->watched.WaitUntil(lock, s->NextStall(now));
    }
    s->watcher = false;
    s->exited.SignalAll();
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
  base::MutexLock lock(state_->mu);
  state_->stopping = true;
  state_->work.SignalAll();
  state_->watched.SignalAll();
  while (state_->threads != 0 || state_->watcher) state_->exited.Wait(lock);
}

void WorkerPool::Submit(std::function<void()> job) {
  const std::shared_ptr<State>& s = state_;
  base::MutexLock lock(s->mu);
  s->queue.push_back(std::move(job));
  if (s->MayStart(Clock::now())) {
    State::Dispatch(s, lock);
    return;
  }
  // Waits for a running job to end or to count as blocked.
  if (s->watcher) {
    if (s->watcher_sleeps) s->watched.Signal();
    return;
  }
  try {
    std::thread(State::Watch, s).detach();
    s->watcher = true;
  } catch (const std::system_error& e) {
    // Without a watcher the job starts when a running one ends.
    lock.Unlock();
    log::Plain(std::string("http: cannot start a worker thread: ") + e.what());
  }
}

int WorkerPool::Threads() const {
  base::MutexLock lock(state_->mu);
  return state_->threads;
}

int WorkerPool::Running() const {
  base::MutexLock lock(state_->mu);
  return static_cast<int>(state_->running.size());
}

}  // namespace site::http::internal
