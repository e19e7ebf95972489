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
  std::unique_lock lock(mu_);
  jobs_.push_back(&job);
  work_.notify_one();
  finished_.wait(lock, [&] { return job.done; });
}

void RenderPool::Loop() {
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return !jobs_.empty(); });
      job = jobs_.front();
      jobs_.pop_front();
    }
    (*job->fn)();
    {
      std::lock_guard lock(mu_);
      job->done = true;
    }
    finished_.notify_all();
  }
}

}  // namespace site::images
