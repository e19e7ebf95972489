#include "base/json.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace site::base {
namespace {

std::string Quoted(std::string_view s, JSONEscapeSet set) {
  std::string out;
  AppendJSONString(out, s, set);
  return out;
}

// The cases are written for the cache store's set; the short set differs
// only where backspace and form feed are written.
TEST(AppendJSONStringTest, EscapesEveryCharacterThatNeedsIt) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123 ~!@#$%^*()_+{}|:?,./;'[]=-`",
       R"("plain text 123 ~!@#$%^*()_+{}|:?,./;'[]=-`")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Every byte that does not start a valid sequence is one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quoted(c.in, JSONEscapeSet::kUnicodeBackspaceFormFeed), c.want);
    std::string want_short = c.want;
    for (auto [hex, short_form] :
         {std::pair{"\\u0008", "\\b"}, std::pair{"\\u000c", "\\f"}}) {
      for (size_t at; (at = want_short.find(hex)) != std::string::npos;)
        want_short.replace(at, 6, short_form);
    }
    EXPECT_EQ(Quoted(c.in, JSONEscapeSet::kShortControls), want_short);
  }
}

TEST(AppendJSONStringTest, TheSetsDifferInBackspaceAndFormFeedOnly) {
  for (int c = 0; c < 0x80; c++) {
    SCOPED_TRACE(c);
    const std::string s(1, static_cast<char>(c));
    const std::string a = Quoted(s, JSONEscapeSet::kShortControls);
    const std::string b = Quoted(s, JSONEscapeSet::kUnicodeBackspaceFormFeed);
    if (c == '\b') {
      EXPECT_EQ(a, R"("\b")");
      EXPECT_EQ(b, R"("\u0008")");
    } else if (c == '\f') {
      EXPECT_EQ(a, R"("\f")");
      EXPECT_EQ(b, R"("\u000c")");
    } else {
      EXPECT_EQ(a, b);
    }
  }
}

TEST(AppendJSONStringTest, AppendsToWhatIsThere) {
  std::string out = "x:";
  AppendJSONString(out, "a\"b", JSONEscapeSet::kShortControls);
  EXPECT_EQ(out, R"(x:"a\"b")");
}

}  // namespace
}  // namespace site::base
