#pragma once
// RenderPool: the threads that decode, scale and encode renditions, one
// per rendering slot, at a lower CPU priority (nice 10) than the threads
// that answer requests. A burst of renditions then takes the CPU only
// where requests leave it idle: pages, cache hits and busy answers go
// first.
//
// Thread-safety: Run may be called from any number of threads at once.
// The pool is meant to live as long as the process (its threads are never
// joined).

#include <deque>
#include <functional>

#include "base/mutex.h"

namespace site::images {

class RenderPool {
 public:
  // Starts `threads` threads (at least 1).
  explicit RenderPool(int threads);
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;

  // Runs `fn` on a pool thread and returns when it has returned. Callers
  // bound their number themselves (the rendering slots), so `fn` starts at
  // once when there are as many threads as callers.
  void Run(const std::function<void()>& fn) SITE_EXCLUDES(mu_);

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;  // guarded by the pool's mu_
  };
  void Loop() SITE_EXCLUDES(mu_);

  base::Mutex mu_;
  base::CondVar work_, finished_;
  std::deque<Job*> jobs_ SITE_GUARDED_BY(mu_);
};

}  // namespace site::images
