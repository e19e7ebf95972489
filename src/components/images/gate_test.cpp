#include "components/images/gate.h"

#include <atomic>
#include <chrono>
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

TEST(RenderGateTest, FullQueueAndLongWaitsAreBusy) {
  using std::chrono::milliseconds;
  RenderGate gate(1, /*max_waiting=*/1, milliseconds(200));
  ASSERT_FALSE(gate.Acquire(base::Context()));
  base::Error late;
  std::thread waiter([&] { late = gate.Acquire(base::Context()); });
  while (gate.Waiting() < 1) std::this_thread::yield();
  // The queue is full: the next caller is turned away at once.
  bool waited = true;
  EXPECT_EQ(gate.Acquire(base::Context(), &waited), ErrBusy);
  EXPECT_FALSE(waited);
  // The one waiter gives up after its patience, taking nothing.
  waiter.join();
  EXPECT_EQ(late, ErrBusy);
  EXPECT_EQ(gate.Waiting(), 0);
  gate.Release();
  ASSERT_FALSE(gate.Acquire(base::Context()));
  gate.Release();
}

TEST(ByteBudgetTest, TakesWaitsAndRefuses) {
  using std::chrono::milliseconds;
  ByteBudget budget(100);
  // More than the whole budget never fits: refused at once.
  base::Error too_big = budget.Take(101, base::Context(), milliseconds::max());
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big.Text(),
            "image: the rendition needs 101 bytes of memory, more than the "
            "budget of 100");
  ASSERT_FALSE(budget.Take(60, base::Context(), milliseconds::max()));
  // 60 + 50 does not fit: a bounded wait ends busy.
  EXPECT_EQ(budget.Take(50, base::Context(), milliseconds(50)), ErrBusy);
  // A cancelled waiter leaves, taking nothing.
  auto signal = std::make_shared<base::CancelSignal>();
  base::Error cancelled;
  std::thread leaver([&] {
    cancelled = budget.Take(50, base::Context().WithCancel(signal),
                            milliseconds::max());
  });
  signal->Cancel();
  leaver.join();
  EXPECT_EQ(cancelled, ErrCanceled);
  EXPECT_EQ(budget.InUse(), 60);
  // A waiter gets its bytes when enough come back.
  base::Error later = ErrBusy;
  std::thread waiter(
      [&] { later = budget.Take(50, base::Context(), milliseconds(10000)); });
  budget.Give(60);
  waiter.join();
  EXPECT_FALSE(later);
  EXPECT_EQ(budget.InUse(), 50);
  budget.Give(50);
}

TEST(ByteBudgetTest, TryTakeNeverWaitsAndLetsTheOversizedInAlone) {
  ByteBudget budget(100);
  EXPECT_EQ(budget.TryTake(60), 60);
  EXPECT_EQ(budget.TryTake(50), 0);  // does not fit now: nothing taken
  EXPECT_EQ(budget.InUse(), 60);
  // Bytes held already are counted even beyond the capacity.
  budget.Charge(50);
  EXPECT_EQ(budget.InUse(), 110);
  budget.Give(110);
  // More than the whole capacity goes in as the whole capacity, alone.
  EXPECT_EQ(budget.TryTake(500), 100);
  EXPECT_EQ(budget.TryTake(1), 0);
  budget.Give(100);
  EXPECT_EQ(budget.InUse(), 0);
}

}  // namespace
}  // namespace site::images
