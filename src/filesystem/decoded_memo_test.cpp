#include "filesystem/decoded_memo.h"

#include <string>

#include <gtest/gtest.h>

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
  // 16 shards of 4 KiB: far fewer than the 1000 records of 1 KiB values
  // can stay, but the latest one always does.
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
}

}  // namespace
}  // namespace site::filesystem
