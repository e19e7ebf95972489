#include "components/images/gate.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace site::images {
namespace {

TEST(RenderGateTest, WaiterGetsTheReleasedSlot) {
  RenderGate gate(1);
  ASSERT_FALSE(gate.Acquire(base::Context()));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_FALSE(gate.Acquire(base::Context()));
    got = true;
    gate.Release();
  });
  // The waiter cannot finish before this release: it needs the one slot.
  EXPECT_FALSE(got);
  gate.Release();
  waiter.join();
  EXPECT_TRUE(got);
  // Both slots are back: two acquisitions of a 1-slot gate need a release.
  ASSERT_FALSE(gate.Acquire(base::Context()));
  gate.Release();
}

TEST(RenderGateTest, CancellationEndsTheWait) {
  RenderGate gate(1);
  ASSERT_FALSE(gate.Acquire(base::Context()));
  auto signal = std::make_shared<base::CancelSignal>();
  const base::Context ctx = base::Context().WithCancel(signal);
  base::Error err;
  std::thread waiter([&] { err = gate.Acquire(ctx); });
  signal->Cancel();
  waiter.join();
  EXPECT_EQ(err, ErrCanceled);
  EXPECT_EQ(err.Text(), "context canceled");
  // The cancelled waiter took nothing: after one release the slot is free.
  gate.Release();
  ASSERT_FALSE(gate.Acquire(base::Context()));
  gate.Release();
}

TEST(RenderGateTest, AlreadyCancelledContextFailsOnlyWhenItWouldWait) {
  RenderGate gate(2);
  auto signal = std::make_shared<base::CancelSignal>();
  signal->Cancel();
  const base::Context ctx = base::Context().WithCancel(signal);
  EXPECT_FALSE(gate.Acquire(ctx));
  EXPECT_FALSE(gate.Acquire(ctx));
  EXPECT_EQ(gate.Acquire(ctx), ErrCanceled);
  gate.Release();
  gate.Release();
}

TEST(RenderGateTest, ManyThreadsNeverExceedTheSlots) {
  constexpr int kSlots = 3;
  RenderGate gate(kSlots);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_FALSE(gate.Acquire(base::Context()));
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
        gate.Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kSlots);
  EXPECT_GE(most.load(), 1);
}

}  // namespace
}  // namespace site::images
