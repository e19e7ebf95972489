#include "filesystem/decoded_memo.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/no_wait.h"
#include "valkey/local_copies.h"

namespace site::filesystem {
namespace {

TEST(DecodedMemoTest, FindsOnlyTheExactValueRememberedForTheKey) {
  DecodedMemo<int> memo(16, 1 << 20);
  EXPECT_EQ(memo.Find("k", "v1"), nullptr);
  memo.Remember("k", "v1", 1);
  struct Case {
    std::string key, value;
    bool found;
  } cases[] = {
      {"k", "v1", true},   {"k", "v2", false}, {"k", "v1 ", false},
      {"k", "v", false},   {"k", "", false},   {"K", "v1", false},
      {"k2", "v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    auto r = memo.Find(c.key, c.value);
    ASSERT_EQ(r != nullptr, c.found);
    if (r) {
      EXPECT_EQ(r->decoded, 1);
    }
  }
  // A new value replaces the old one; a record already found stays valid.
  auto held = memo.Find("k", "v1");
  memo.Remember("k", "v2", 2);
  EXPECT_EQ(memo.Find("k", "v1"), nullptr);
  ASSERT_NE(memo.Find("k", "v2"), nullptr);
  EXPECT_EQ(memo.Find("k", "v2")->decoded, 2);
  EXPECT_EQ(held->decoded, 1);
  EXPECT_EQ(held->value, "v1");
}

// A thread serving from memory finds the same local copy in its own
// records; a different copy, a changed value or another memo never does.
TEST(DecodedMemoTest, AThreadServingFromMemoryFindsTheSameCopyInItsOwnRecords) {
  DecodedMemo<int> memo(1 << 10, 1 << 20);
  using Copy = valkey::LocalCopies::Value;
  const Copy v1 = std::make_shared<const std::string>("v1");
  const Copy v2 = std::make_shared<const std::string>("v2");
  auto find = [&](const DecodedMemo<int>& m, const Copy& copy) {
    base::NoWait no_wait;
    valkey::LocalCopies::Batch::Visiting visiting(&copy);
    return m.Find("k", *copy);
  };
  EXPECT_EQ(find(memo, v1), nullptr);
  memo.Remember("k", "v1", 1);
  auto first = find(memo, v1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->decoded, 1);
  auto again = find(memo, v1);
  EXPECT_EQ(again, first);  // the thread's own record
  EXPECT_EQ(again->value, "");

  memo.Remember("k", "v2", 2);
  ASSERT_NE(find(memo, v2), nullptr);
  EXPECT_EQ(find(memo, v2)->decoded, 2);
  EXPECT_EQ(find(memo, v1), nullptr);  // no longer remembered
  // Equal bytes in another copy are compared, and found.
  const Copy v2_again = std::make_shared<const std::string>("v2");
  ASSERT_NE(find(memo, v2_again), nullptr);
  EXPECT_EQ(find(memo, v2_again)->decoded, 2);

  DecodedMemo<int> other(1 << 10, 1 << 20);
  EXPECT_EQ(find(other, v2_again), nullptr);
  // Outside a NoWait the shared records answer.
  valkey::LocalCopies::Batch::Visiting visiting(&v2_again);
  auto shared = memo.Find("k", *v2_again);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->value, "v2");
}

TEST(DecodedMemoTest, LongValuesAreNotRemembered) {
  DecodedMemo<int> memo(4, 1 << 20);
  EXPECT_TRUE(memo.Fits(4));
  EXPECT_FALSE(memo.Fits(5));
  memo.Remember("a", "1234", 1);
  memo.Remember("b", "12345", 2);
  EXPECT_NE(memo.Find("a", "1234"), nullptr);
  EXPECT_EQ(memo.Find("b", "12345"), nullptr);
}

TEST(DecodedMemoTest, StaysWithinItsBudget) {
  // 64 KiB: far fewer than the 1000 records of 1 KiB values can stay, but
  // the latest one always does.
  DecodedMemo<int> memo(1024, 64 * 1024, 1);
  const std::string value(1000, 'x');
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "key" + std::to_string(i);
    memo.Remember(key, value, i);
    ASSERT_NE(memo.Find(key, value), nullptr) << key;
  }
  int kept = 0;
  for (int i = 0; i < 1000; ++i) {
    if (memo.Find("key" + std::to_string(i), value)) ++kept;
  }
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 64);
  EXPECT_LE(memo.Bytes(), 64u * 1024);
  EXPECT_GE(memo.Bytes(), kept * (1000u + DecodedMemo<int>::kOverhead));
}

// A working set within the budget stays whole however its values are
// sized: one value of most of the budget beside many small ones, each read
// again and again. A record that alone passes the budget is not kept.
TEST(DecodedMemoTest, AWorkingSetWithinTheBudgetStaysWhole) {
  constexpr size_t kBudget = 1 << 20;
  DecodedMemo<int> memo(kBudget, kBudget, 1);
  const std::string large(600 * 1024, 'L'), small(1000, 's');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 200; ++i) {
      const std::string key = std::string("small").append(std::to_string(i));
      if (memo.Find(key, small) == nullptr) {
        ASSERT_EQ(round, 0) << key << " was forgotten";
        memo.Remember(key, small, i);
      }
    }
    if (memo.Find("large", large) == nullptr) {
      ASSERT_EQ(round, 0) << "the large value was forgotten";
      memo.Remember("large", large, -1);
    }
    ASSERT_NE(memo.Find("large", large), nullptr);
  }
  EXPECT_LE(memo.Bytes(), kBudget);
  memo.Remember("huge", std::string(kBudget, 'H'), 0);
  EXPECT_EQ(memo.Find("huge", std::string(kBudget, 'H')), nullptr);
  EXPECT_NE(memo.Find("large", large), nullptr) << "kept beside nothing new";
}

// Many threads remembering and finding at once never hold more than the
// budget counts, and every record found is the one for its value.
TEST(DecodedMemoTest, ConcurrentUseStaysWithinTheBudget) {
  constexpr size_t kBudget = 256 * 1024;
  DecodedMemo<int> memo(16 * 1024, kBudget, 2);
  std::atomic<bool> over{false}, wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const int k = (i * 7 + t) % 300;
        const std::string key = std::string("k").append(std::to_string(k));
        const std::string value(static_cast<size_t>(k * 37 % 12000),
                                'a' + t % 3);
        if (auto r = memo.Find(key, value)) {
          if (r->value != value || r->decoded != k) wrong = true;
        } else {
          memo.Remember(key, value, k);
        }
        if (memo.Bytes() > kBudget) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  EXPECT_FALSE(wrong.load());
}

}  // namespace
}  // namespace site::filesystem
