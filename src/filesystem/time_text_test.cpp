#include "filesystem/time_text.h"

#include <string>

#include <gtest/gtest.h>

namespace site::filesystem {
namespace {

// 2024-03-01T12:34:56Z
constexpr int64_t kMar1 = 1709296496;

TEST(TimeTextTest, Writes) {
  struct Case {
    base::Time t;
    std::string want;
  } cases[] = {
      {base::Time::Zero(), "0001-01-01T00:00:00Z"},
      {base::Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {base::Time::FromUnix(kMar1), "2024-03-01T12:34:56Z"},
      {base::Time::FromUnix(kMar1, 500000000), "2024-03-01T12:34:56.5Z"},
      {base::Time::FromUnix(kMar1, 1), "2024-03-01T12:34:56.000000001Z"},
      {base::Time::FromUnix(kMar1, 123456789),
       "2024-03-01T12:34:56.123456789Z"},
      {base::Time::FromUnix(kMar1, 120000000), "2024-03-01T12:34:56.12Z"},
      {base::Time::FromUnix(kMar1, 0, 3600), "2024-03-01T13:34:56+01:00"},
      {base::Time::FromUnix(kMar1, 0, -5400), "2024-03-01T11:04:56-01:30"},
      {base::Time::FromUnix(kMar1, 0, 19800), "2024-03-01T18:04:56+05:30"},
      // The offset's seconds are dropped; a sub-minute offset is +00:00.
      {base::Time::FromUnix(kMar1, 0, 3630), "2024-03-01T13:35:26+01:00"},
      {base::Time::FromUnix(kMar1, 0, 30), "2024-03-01T12:35:26+00:00"},
      {base::Time::FromUnix(kMar1, 0, -30), "2024-03-01T12:34:26+00:00"},
      {base::Time::FromUnix(kMar1, 0, 23 * 3600 + 59 * 60),
       "2024-03-02T12:33:56+23:59"},
      // The date is the one in the time's own zone.
      {base::Time::FromUnix(1704065400, 0, 3600), "2024-01-01T00:30:00+01:00"},
      {base::Time::FromUnix(1704065400, 0, -3600), "2023-12-31T22:30:00-01:00"},
      {base::Time::FromUnix(-62167219200), "0000-01-01T00:00:00Z"},
      {base::Time::FromUnix(253402300799, 999999999),
       "9999-12-31T23:59:59.999999999Z"},
      {base::Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
      {base::Time::FromUnix(-1), "1969-12-31T23:59:59Z"},
      // A fraction outside 0..999999999 is carried into the seconds.
      {base::Time{kMar1, 1500000000, 0}, "2024-03-01T12:34:57.5Z"},
      {base::Time{kMar1, -500000000, 0}, "2024-03-01T12:34:55.5Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = "x";
    ASSERT_FALSE(AppendTimeText(out, c.t));
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(TimeTextTest, RefusesWhatCannotBeWritten) {
  struct Case {
    const char* name;
    base::Time t;
    const char* want;
  } cases[] = {
      {"year 10000", base::Time::FromUnix(253402300800),
       "year outside of range [0,9999]"},
      {"year -1", base::Time::FromUnix(-62167219201),
       "year outside of range [0,9999]"},
      {"year 10000 by offset", base::Time::FromUnix(253402300799, 0, 3600),
       "year outside of range [0,9999]"},
      {"offset 24h", base::Time::FromUnix(kMar1, 0, 86400),
       "timezone hour outside of range"},
      {"offset -24h", base::Time::FromUnix(kMar1, 0, -86400),
       "timezone hour outside of range"},
      {"offset 100h", base::Time::FromUnix(kMar1, 0, 360000),
       "timezone hour outside of range"},
      {"huge seconds", base::Time::FromUnix(INT64_MAX, 0, 3600),
       "year outside of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "x";
    base::Error err = AppendTimeText(out, c.t);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_EQ(out, "x");
  }
}

TEST(TimeTextTest, Reads) {
  struct Case {
    const char* text;
    base::Time want;
  } cases[] = {
      {"2024-03-01T12:34:56Z", base::Time::FromUnix(kMar1)},
      {"2024-03-01T12:34:56.5Z", base::Time::FromUnix(kMar1, 500000000)},
      {"2024-03-01T12:34:56.000000001Z", base::Time::FromUnix(kMar1, 1)},
      {"2024-03-01T12:34:56.123456789Z",
       base::Time::FromUnix(kMar1, 123456789)},
      {"2024-03-01T12:34:56.500Z", base::Time::FromUnix(kMar1, 500000000)},
      {"2024-03-01T13:34:56+01:00", base::Time::FromUnix(kMar1, 0, 3600)},
      {"2024-03-01T11:04:56-01:30", base::Time::FromUnix(kMar1, 0, -5400)},
      {"2024-03-02T12:33:56+23:59", base::Time::FromUnix(kMar1, 0, 86340)},
      {"2024-03-01T12:34:56-00:00", base::Time::FromUnix(kMar1, 0, 0)},
      {"0001-01-01T00:00:00Z", base::Time::Zero()},
      {"0000-01-01T00:00:00Z", base::Time::FromUnix(-62167219200)},
      {"9999-12-31T23:59:59.999999999Z",
       base::Time::FromUnix(253402300799, 999999999)},
      {"2024-02-29T00:00:00Z", base::Time::FromUnix(1709164800)},
      {"2000-02-29T00:00:00Z", base::Time::FromUnix(951782400)},
      {"0000-02-29T00:00:00Z", base::Time::FromUnix(-62162121600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTimeText(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->unix_seconds, c.want.unix_seconds);
    EXPECT_EQ(t->nanos, c.want.nanos);
    EXPECT_EQ(t->offset_seconds, c.want.offset_seconds);
  }
}

TEST(TimeTextTest, RefusesMalformedTexts) {
  const char* cases[] = {
      "",
      "2024-03-01",
      "2024-03-01T12:34:56",
      "2024-03-01T12:34:56z",
      "2024-03-01t12:34:56Z",
      "2024-03-01 12:34:56Z",
      "2024-03-01T12:34:56.Z",
      "2024-03-01T12:34:56.1234567890Z",
      "2024-03-01T12:34:56,5Z",
      "2024-03-01T12:34:56.5",
      "2024-03-01T24:00:00Z",
      "2024-03-01T12:60:00Z",
      "2024-03-01T12:34:60Z",
      "2024-13-01T12:34:56Z",
      "2024-00-01T12:34:56Z",
      "2024-03-00T12:34:56Z",
      "2024-04-31T12:34:56Z",
      "2023-02-29T12:34:56Z",
      "1900-02-29T12:34:56Z",
      "2024-03-01T12:34:56+24:00",
      "2024-03-01T12:34:56+01:60",
      "2024-03-01T12:34:56+0100",
      "2024-03-01T12:34:56+01",
      "2024-03-01T12:34:56 +01:00",
      "2024-03-01T12:34:56ZZ",
      "2024-03-01T12:34:56Z ",
      " 2024-03-01T12:34:56Z",
      "+2024-03-01T12:34:56Z",
      "10000-03-01T12:34:56Z",
      "2024-3-01T12:34:56Z",
      "2024-03-01T1:34:56Z",
      "2024-03-01T12:34:5Z",
      "2024/03/01T12:34:56Z",
      "2024-03-01T12.34.56Z",
      "2024-03-01T12:34:56.+1Z",
      "2024-03-01T12:34:56.1e1Z",
      "20x4-03-01T12:34:56Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseTimeText(text));
  }
}

TEST(TimeTextTest, WrittenTextsReadBack) {
  for (int64_t secs : {int64_t{-62135596800}, int64_t{-1}, int64_t{0}, kMar1,
                       int64_t{253402300799}, int64_t{-62167219200}}) {
    for (int32_t nanos : {0, 1, 999999999, 500000000, 10}) {
      for (int32_t offset : {0, 3600, -3600, 86340, -86340, 19800}) {
        base::Time t{secs, nanos, offset};
        std::string text;
        if (AppendTimeText(text, t)) continue;  // outside 0..9999 in that zone
        SCOPED_TRACE(text);
        auto back = ParseTimeText(text);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->Equal(t));
        EXPECT_EQ(back->offset_seconds, offset);
      }
    }
  }
}

}  // namespace
}  // namespace site::filesystem
