#include "http/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/test_event.h"

namespace site::http::internal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts jobs running at once and remembers the most there ever were.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  void Enter() {
    int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
  void Leave() {
    --now;
    ++done;
  }
};

bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPoolTest, ShortJobsRunOnAtMostTheActiveBound) {
  // Jobs far below the stall time: never more than `active` at once, and
  // every one runs.
  for (int active : {1, 3}) {
    SCOPED_TRACE(active);
    Concurrency c;
    {
      WorkerPool pool(64, 30s, active, 10s);
      for (int i = 0; i < 40; ++i) {
        pool.Submit([&] {
          c.Enter();
          std::this_thread::sleep_for(1ms);
          c.Leave();
        });
      }
      ASSERT_TRUE(WaitFor([&] { return c.done == 40; }));
    }
    EXPECT_LE(c.most, active);
    EXPECT_GE(c.most, 1);
  }
}

TEST(WorkerPoolTest, WithoutActiveBoundOnlyMaxThreadsHoldsJobsBack) {
  testing::Event gate;
  Concurrency c;
  {
    WorkerPool pool(5, 30s, 0, 10ms);
    for (int i = 0; i < 8; ++i) {
      pool.Submit([&] {
        c.Enter();
        gate.Wait();
        c.Leave();
      });
    }
    ASSERT_TRUE(WaitFor([&] { return c.now == 5; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.now, 5);  // the max_threads bound
    gate.Set();
    ASSERT_TRUE(WaitFor([&] { return c.done == 8; }));
  }
  EXPECT_EQ(c.most, 5);
}

TEST(WorkerPoolTest, BlockedJobsMakeRoomAfterTheStallTime) {
  // Two jobs block; the third, held back by the bound of two, starts once
  // they have run for the stall time, and not before.
  testing::Event gate;
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  std::atomic<bool> third_ran{false};
  // The pool starts a job's clock when it hands the job to a thread, at the
  // earliest at its submission; the job itself may note its start later.
  Clock::time_point last_submitted;
  {
    WorkerPool pool(16, 30s, 2, 30ms);
    for (int i = 0; i < 2; ++i) {
      last_submitted = Clock::now();
      pool.Submit([&] {
        {
          std::lock_guard lock(mu);
          starts.push_back(Clock::now());
        }
        ++started;
        gate.Wait();
      });
    }
    ASSERT_TRUE(WaitFor([&] { return started == 2; }));
    pool.Submit([&] {
      {
        std::lock_guard lock(mu);
        starts.push_back(Clock::now());
      }
      third_ran = true;
    });
    ASSERT_TRUE(WaitFor([&] { return third_ran.load(); }))
        << "a job held back behind blocked jobs never started";
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(starts.size(), 3u);
      EXPECT_GE(starts[2] - last_submitted, 30ms);
    }
    EXPECT_EQ(pool.Running(), 2);
    gate.Set();
  }
}

TEST(WorkerPoolTest, HeldBackJobsRunInSubmissionOrder) {
  std::mutex mu;
  std::vector<int> order;
  {
    WorkerPool pool(8, 30s, 1, 10s);
    for (int i = 0; i < 20; ++i) {
      pool.Submit([&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
      });
    }
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return order.size() == 20;
    }));
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(WorkerPoolTest, DestructorRunsQueuedJobsAndIdleThreadsEnd) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(4, 50ms, 2, 10s);
    for (int i = 0; i < 30; ++i) {
      pool.Submit([&] {
        std::this_thread::sleep_for(100us);
        ++ran;
      });
    }
    ASSERT_TRUE(WaitFor([&] { return ran == 30; }));
    EXPECT_TRUE(WaitFor([&] { return pool.Threads() == 0; }))
        << "threads idle for longer than idle_exit should end";
    for (int i = 0; i < 10; ++i) pool.Submit([&] { ++ran; });
  }
  EXPECT_EQ(ran, 40);
}

}  // namespace
}  // namespace site::http::internal
