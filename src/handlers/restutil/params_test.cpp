#include "handlers/restutil/params.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "handlers/restutil/error.h"
#include "http/query.h"
#include "http/testing.h"

namespace site::restutil {
namespace {

http::Request WithQuery(std::string query) {
  http::Request r = http::testing::NewRequest("GET", "/images/abc");
  r.url->raw_query = std::move(query);
  return r;
}

TEST(IntParamTest, ValidValues) {
  struct Case {
    std::string query;
    int64_t want;
  } cases[] = {
      {"w=120", 120},
      {"w=%2B5", 5},  // the value +5
      {"w=-5", -5},
      {"w=007", 7},
      {"w=0", 0},
      {"w=-0", 0},
      {"w=9223372036854775807", INT64_MAX},
      {"w=-9223372036854775808", INT64_MIN},
      {"w=100&w=abc", 100},  // the first value counts
      {"w=", 0},
      {"w", 0},
      {"", 0},
      {"x=1", 0},
      {"W=5", 0},      // names are case-sensitive
      {"w=1;x=2", 0},  // a pair holding ";" is dropped
      {"x=1;w=2", 0},
      {"w=1;x=2&w=3", 3},
      {"w=%zz&w=3", 3},  // a pair with a bad escape is dropped
      {"w=%2&w=4", 4},
      {"%zz=1&w=5", 5},
      {"%77=6", 6},  // names are decoded too
      {"w=%37", 7},
      {"&&w=8&", 8},
      {"x=&w=9", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    base::Result<int64_t> got = IntParam(WithQuery(c.query), "w");
    EXPECT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, c.want);
  }
}

TEST(IntParamTest, InvalidValuesAreValidationErrors) {
  struct Case {
    std::string query, cause;
  } cases[] = {
      {"w=abc", R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"w=5.0", R"(strconv.ParseInt: parsing "5.0": invalid syntax)"},
      {"w=1e3", R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"w=0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"w=1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"w=%2B", R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"w=+",
       R"(strconv.ParseInt: parsing " ": invalid syntax)"},  // "+" is a blank
      {"w=-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"w=+5", R"(strconv.ParseInt: parsing " 5": invalid syntax)"},
      {"w=1+2", R"(strconv.ParseInt: parsing "1 2": invalid syntax)"},
      {"w=%FF%0A", R"(strconv.ParseInt: parsing "\xff\n": invalid syntax)"},
      {"w=%205", R"(strconv.ParseInt: parsing " 5": invalid syntax)"},
      {"w=5%20", R"(strconv.ParseInt: parsing "5 ": invalid syntax)"},
      {"w=--5", R"(strconv.ParseInt: parsing "--5": invalid syntax)"},
      {"w=%EF%BC%95",
       "strconv.ParseInt: parsing \"\xEF\xBC\x95\": invalid syntax"},
      {"w=%005", R"(strconv.ParseInt: parsing "\x005": invalid syntax)"},
      {"w=9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"w=-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"w=99999999999999999999999",
       R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
      {"w=99999999999999999999x",
       R"(strconv.ParseInt: parsing "99999999999999999999x": invalid syntax)"},
      {"w=abc&w=100", R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"w=10=11", R"(strconv.ParseInt: parsing "10=11": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    base::Result<int64_t> got = IntParam(WithQuery(c.query), "w");
    ASSERT_TRUE(got.err);
    const Error* rec = base::As<Error>(got.err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Type, "VALIDATION");
    EXPECT_EQ(rec->Message, "failed to parse query parameter 'w': not an int");
    EXPECT_EQ(rec->StatusCode(), 400);
    ASSERT_TRUE(rec->Unwrap());
    EXPECT_EQ(rec->Unwrap().Text(), c.cause);
  }
}

TEST(IntParamTest, TooManyPairsReadAsNoPairs) {
  std::string at_limit = "w=5";
  for (size_t i = 1; i < http::kMaxQueryPairs; ++i) at_limit += "&x";
  ASSERT_EQ(std::count(at_limit.begin(), at_limit.end(), '&') + 1, 10000);
  EXPECT_EQ(IntParam(WithQuery(at_limit), "w").value, 5);

  std::string over = at_limit + "&";
  base::Result<int64_t> got = IntParam(WithQuery(over), "w");
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.value, 0);

  std::string bad_over = "w=abc" + std::string(http::kMaxQueryPairs, '&');
  EXPECT_FALSE(IntParam(WithQuery(bad_over), "w").err);
}

TEST(IntParamTest, MessageNamesTheKey) {
  http::Request r = WithQuery("h=x&q=%3C");
  EXPECT_EQ(base::As<Error>(IntParam(r, "h").err)->Message,
            "failed to parse query parameter 'h': not an int");
  EXPECT_EQ(base::As<Error>(IntParam(r, "q").err)->Message,
            "failed to parse query parameter 'q': not an int");
}

TEST(IntParamTest, SentAsBadRequest) {
  http::testing::Recorder w;
  SendErr(w, IntParam(WithQuery("w=abc"), "w").err);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            "{\"type\":\"VALIDATION\",\"message\":\"failed to parse query "
            "parameter 'w': not an "
            "int\"}\n");
}

}  // namespace
}  // namespace site::restutil
