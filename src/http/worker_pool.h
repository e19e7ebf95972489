#pragma once
// WorkerPool: threads for jobs that may block (internal to the http package).
//
// Threads are started on demand, up to `max_threads`; a thread that has
// found no job for `idle_exit` ends. Jobs wait in FIFO order.
//
// Running jobs are bounded twice. At most `max_threads` run at all. And at
// most `active` run that started less than `stall_after` ago: a job that
// has run longer is taken to be blocked (a slow store, a slow client) and
// no longer counts, so the pool then wakes or starts another thread for
// the queue. Jobs that wait only briefly (a cache-store round trip) thus
// run on about `active` threads: a thread that finishes one takes the next
// from the queue without sleeping and being woken, and the scheduler is
// not handed far more runnable threads than there are cores. When every
// counted job blocks, the next queued job starts within about
// `stall_after` (while fewer than max_threads run). `active` <= 0 means no
// bound but max_threads.
//
// A watcher thread, started with the first job that had to wait for the
// bound, looks at the queue while it holds jobs; it sleeps while the queue
// is empty, so an idle pool makes no wake-ups.
//
// Thread-safety: Submit, Threads and Running may be called from any
// thread. The destructor runs the jobs still queued, waits for every
// thread to finish its job and end, and must not race with Submit.

#include <chrono>
#include <functional>
#include <memory>

namespace site::http::internal {

class WorkerPool {
 public:
  WorkerPool(
      int max_threads, std::chrono::milliseconds idle_exit, int active = 0,
      std::chrono::microseconds stall_after = std::chrono::milliseconds(10));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a pool thread. Jobs must not throw.
  void Submit(std::function<void()> job);

  // Number of live job threads, the watcher not counted (for tests and
  // diagnostics).
  int Threads() const;
  // Number of jobs running now (for tests and diagnostics).
  int Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace site::http::internal
