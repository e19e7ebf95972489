#include "components/images/render_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace site::images {
namespace {

constexpr int kRenderNice = 10;

}  // namespace

RenderPool::RenderPool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    std::thread([this] {
      // Only this thread: on Linux a thread id names one thread. Failing
      // leaves it at the normal priority.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kRenderNice);
      Loop();
    }).detach();
  }
}

void RenderPool::Run(const std::function<void()>& fn) {
  Job job{&fn};
  base::MutexLock lock(mu_);
  jobs_.push_back(&job);
  work_.Signal();
  while (!job.done) finished_.Wait(lock);
}

void RenderPool::Loop() {
  for (;;) {
    Job* job = nullptr;
    {
      base::MutexLock lock(mu_);
      while (jobs_.empty()) work_.Wait(lock);
      job = jobs_.front();
      jobs_.pop_front();
    }
    (*job->fn)();
    {
      base::MutexLock lock(mu_);
      job->done = true;
    }
    finished_.SignalAll();
  }
}

}  // namespace site::images
