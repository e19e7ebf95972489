#include "http/internal/unsent_budget.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace site::http::internal {
namespace {

using namespace std::chrono_literals;
using Clock = UnsentBudget::Clock;

TEST(UnsentBudgetTest, TakeCountsWhatFitsAndRefusesWhenFull) {
  struct Case {
    size_t held;  // charged before
    size_t take;
    bool taken;
  };
  const Case cases[] = {
      {0, 100, true},   // up to the limit
      {40, 60, true},   // exactly to the limit
      {40, 61, false},  // one byte over
      {0, 500, true},   // more than the limit, with nothing else held
      {1, 500, false},  // ... but not beside anything
      {150, 1, false},  // charged beyond the limit: nothing more fits
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(::testing::Message() << cs.held << " + " << cs.take);
    UnsentBudget b(100);
    b.Charge(cs.held);
    EXPECT_EQ(b.Take(cs.take, Clock::now() + 1ms, nullptr), cs.taken);
    EXPECT_EQ(b.held(), cs.held + (cs.taken ? cs.take : 0));
  }
}

TEST(UnsentBudgetTest, WaitersAreWokenByGivesAndByTheirGoneFlag) {
  UnsentBudget b(100);
  b.Charge(100);
  std::atomic<int> result{-1};
  std::thread waiter(
      [&] { result = b.Take(50, Clock::time_point::max(), nullptr) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), -1);  // still waiting
  b.Give(60);
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(b.held(), 90u);

  std::atomic<bool> gone{false};
  std::thread left(
      [&] { result = b.Take(50, Clock::time_point::max(), &gone) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  gone = true;
  b.WakeAll();
  left.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(b.held(), 90u);
}

}  // namespace
}  // namespace site::http::internal
