#include "http/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "log/log.h"

namespace site::http::internal {

// Threads hold the state by shared_ptr, so that nothing they touch after
// their last job can be gone when the pool is destroyed.
struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable exited;
  std::deque<std::function<void()>> queue;
  int threads = 0;
  int idle = 0;
  bool stopping = false;
  int max_threads;
  std::chrono::milliseconds idle_exit;

  static void Loop(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mu);
    while (true) {
      if (s->queue.empty()) {
        if (s->stopping) break;
        ++s->idle;
        bool got = s->work.wait_for(lock, s->idle_exit, [&] {
          return !s->queue.empty() || s->stopping;
        });
        --s->idle;
        if (!got) break;  // idle too long
        continue;
      }
      std::function<void()> job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --s->threads;
    s->exited.notify_all();
  }
};

WorkerPool::WorkerPool(int max_threads, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads > 0 ? max_threads : 1;
  state_->idle_exit = idle_exit;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->exited.wait(lock, [&] { return state_->threads == 0; });
}

void WorkerPool::Submit(std::function<void()> job) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(job));
  if (static_cast<int>(state_->queue.size()) <= state_->idle) {
    state_->work.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads)
    return;  // queued for the next free thread
  try {
    std::thread(State::Loop, state_).detach();
    ++state_->threads;
  } catch (const std::system_error& e) {
    // The job stays queued; a running thread or the next Submit picks it up.
    lock.unlock();
    log::Plain(std::string("http: cannot start a worker thread: ") + e.what());
  }
}

int WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace site::http::internal
