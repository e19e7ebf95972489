#pragma once
// WorkerPool: threads for blocking jobs (internal to the http package).
//
// Threads are started on demand, up to a bound; a thread that has found no
// job for `idle_exit` ends. Jobs beyond the bound wait in FIFO order.
//
// Thread-safety: Submit may be called from any thread. The destructor waits
// for every thread to finish its job and end.

#include <chrono>
#include <functional>
#include <memory>

namespace site::http::internal {

class WorkerPool {
 public:
  WorkerPool(int max_threads, std::chrono::milliseconds idle_exit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a pool thread. Jobs must not throw.
  void Submit(std::function<void()> job);

  // Number of live threads (for tests and diagnostics).
  int Threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace site::http::internal
