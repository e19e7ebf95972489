#include "http/query.h"

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace site::http {
namespace {

TEST(QueryValueTest, FormEncodingRules) {
  struct Case {
    std::string query, key;
    std::optional<std::string> want;
  } cases[] = {
      {"c", "c", ""},
      {"c=", "c", ""},
      {"c=1", "c", "1"},
      {"x=1&c", "c", ""},
      {"x=1", "c", std::nullopt},
      {"", "c", std::nullopt},
      {"c;", "c", std::nullopt},
      {"a+b=c+d", "a b", "c d"},
      {"a%2Bb=%26", "a+b", "&"},
      {"k=a=b", "k", "a=b"},
      {"=v", "", "v"},
      {"k=%", "k", std::nullopt},
      {"k=%4", "k", std::nullopt},
      {"k=%4g", "k", std::nullopt},
      {"k=%41%42", "k", "AB"},
      {"k=%00", "k", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.key);
    EXPECT_EQ(QueryValue(c.query, c.key), c.want);
  }
}

TEST(QueryValueTest, TooManyPairsReadAsNoPairs) {
  std::string at_limit = "w=5";
  for (size_t i = 1; i < kMaxQueryPairs; ++i) at_limit += "&x";
  ASSERT_EQ(std::count(at_limit.begin(), at_limit.end(), '&') + 1, 10000);
  EXPECT_EQ(QueryValue(at_limit, "w"), "5");
  EXPECT_EQ(QueryValue(at_limit + "&", "w"), std::nullopt);
  EXPECT_EQ(QueryValue(at_limit + "&w=6", "x"), std::nullopt);
}

}  // namespace
}  // namespace site::http
