#include "base/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace site::base {
namespace {

TEST(QuoteTest, EscapesAsGoStrconvQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain 123 ~!@#$%^&*()_+{}|:<>?,./;'[]=-`",
       R"("plain 123 ~!@#$%^&*()_+{}|:<>?,./;'[]=-`")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80",
       "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\""},
      // Bytes that start no valid sequence, one escape each.
      {"bad\xFF", R"("bad\xff")"},
      {"\xC3", R"("\xc3")"},
      {"\xE2\x82z", R"("\xe2\x82z")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Valid runes that are not printable.
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"a\xE2\x80\xA8z", R"("a\u2028z")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEF\xBF\xBF", R"("\uffff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
    std::string out = "k=";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "k=" + c.want);
  }
}

TEST(QuoteTest, DecodeRuneGivesCodePointAndLength) {
  struct Case {
    std::string s;
    size_t at;
    int32_t cp;
    size_t len;
  } cases[] = {
      {"a", 0, 'a', 1},
      {"\xC3\xBC", 0, 0xFC, 2},
      {"x\xE2\x82\xAC", 1, 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"\xF0\x9F\x98", 0, -1, 1},  // cut short
      {"\xE0\x80\x80", 0, -1, 1},  // overlong
      {"\xED\xBF\xBF", 0, -1, 1},  // surrogate
      {"\x80", 0, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    size_t len = 0;
    EXPECT_EQ(DecodeRune(c.s, c.at, &len), c.cp);
    EXPECT_EQ(len, c.len);
  }
}

}  // namespace
}  // namespace site::base
