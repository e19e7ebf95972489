#include "valkey/reply_parse.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace site::valkey::internal {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string input;
  GetReplyForm form;
  size_t decided_at;  // the shortest prefix with the answer
  size_t offset = 0;
  size_t length = 0;
  size_t consumed = 0;
  std::string value;  // kBulk with the value all in
};

// "$<digits>\r\n", built by appends (operator+ on literals draws a false
// -Wrestrict from g++ 12).
std::string Header(std::string_view digits) {
  std::string h = "$";
  h.append(digits);
  h.append("\r\n");
  return h;
}

// Parses `in` from a heap block of exactly its size, so that a read past
// its end is caught under AddressSanitizer.
GetReplyHead ParseExact(std::string_view in) {
  std::unique_ptr<char[]> block(new char[in.size()]);
  if (!in.empty()) std::copy(in.begin(), in.end(), block.get());
  return ParseGetReplyHead(std::string_view(block.get(), in.size()));
}

TEST(ValkeyReplyParseTest, EveryPrefixOfEveryForm) {
  const std::string max_len = std::to_string(kMaxDirectBulk);
  const std::string above_max = std::to_string(kMaxDirectBulk + 1);
  const std::vector<Case> cases = {
      // The forms read here.
      {"bulk", "$5\r\nhello\r\n", GetReplyForm::kBulk, 4, 4, 5, 11, "hello"},
      {"nil", "$-1\r\n", GetReplyForm::kNil, 5, 5, 0, 5},
      {"nil before the next reply", "$-1\r\n$1\r\na\r\n", GetReplyForm::kNil, 5,
       5, 0, 5},
      {"empty value", "$0\r\n\r\n", GetReplyForm::kBulk, 4, 4, 0, 6, ""},
      {"binary value", "$8\r\n\r\n\0\r\r\n\n$\r\n"s, GetReplyForm::kBulk, 4, 4,
       8, 14, "\r\n\0\r\r\n\n$"s},
      {"bulk before the next reply", "$1\r\na\r\n$-1\r\n", GetReplyForm::kBulk,
       4, 4, 1, 7, "a"},
      {"ten digits, above the longest", "$1234567890\r\n",
       GetReplyForm::kHiredis, 13},
      {"longest length", Header(max_len), GetReplyForm::kBulk,
       max_len.size() + 3, max_len.size() + 3, kMaxDirectBulk,
       max_len.size() + 3 + kMaxDirectBulk + 2},
      {"length above the longest", Header(above_max), GetReplyForm::kHiredis,
       above_max.size() + 3},
      // The "\r\n" after the value is skipped unread, as hiredis does.
      {"no CRLF after the value", "$5\r\nhelloXY", GetReplyForm::kBulk, 4, 4, 5,
       11, "hello"},
      {"value cut short", "$5\r\nhel", GetReplyForm::kBulk, 4, 4, 5, 11},
      // Headers of other forms go to hiredis.
      {"no digits", "$\r\n", GetReplyForm::kHiredis, 3},
      {"letters", "$abc\r\n", GetReplyForm::kHiredis, 6},
      {"digits then a letter", "$1a\r\nx\r\n", GetReplyForm::kHiredis, 5},
      {"plus sign", "$+5\r\nhello\r\n", GetReplyForm::kHiredis, 5},
      {"leading space", "$ 5\r\nhello\r\n", GetReplyForm::kHiredis, 5},
      {"trailing space", "$5 \r\nhello\r\n", GetReplyForm::kHiredis, 5},
      {"leading zero", "$05\r\nhello\r\n", GetReplyForm::kHiredis, 5},
      {"two zeros", "$00\r\n\r\n", GetReplyForm::kHiredis, 5},
      {"minus two", "$-2\r\n", GetReplyForm::kHiredis, 5},
      {"minus zero", "$-0\r\n\r\n", GetReplyForm::kHiredis, 5},
      {"minus ten", "$-10\r\n", GetReplyForm::kHiredis, 6},
      {"minus minus one", "$--1\r\n", GetReplyForm::kHiredis, 6},
      {"minus one and a space", "$-1 \r\n", GetReplyForm::kHiredis, 6},
      {"lone minus", "$-\r\n", GetReplyForm::kHiredis, 4},
      {"CR without LF", "$5\rhello\r\n", GetReplyForm::kHiredis, 4},
      {"LF without CR", "$5\nhello\r\n", GetReplyForm::kHiredis, 10},
      {"CR CR LF", "$5\r\r\nhello\r\n", GetReplyForm::kHiredis, 4},
      {"NUL in the length", "$5\0\r\nhello\r\n"s, GetReplyForm::kHiredis, 5},
      {"twenty-digit length", "$18446744073709551616\r\n",
       GetReplyForm::kHiredis, 16},
      {"CR as the 16th byte", "$00000000000005\r\nhello\r\n",
       GetReplyForm::kHiredis, 17},
      {"CR as the 17th byte", "$000000000000005\r\nhello\r\n",
       GetReplyForm::kHiredis, 16},
      // Replies GET does not give in its usual forms.
      {"error", "-ERR wrong\r\n", GetReplyForm::kHiredis, 1},
      {"status", "+OK\r\n", GetReplyForm::kHiredis, 1},
      {"integer", ":1\r\n", GetReplyForm::kHiredis, 1},
      {"array", "*1\r\n$1\r\na\r\n", GetReplyForm::kHiredis, 1},
      {"null of RESP3", "_\r\n", GetReplyForm::kHiredis, 1},
      // Bytes before the reply.
      {"letter first", "x$5\r\nhello\r\n", GetReplyForm::kHiredis, 1},
      {"space first", " $-1\r\n", GetReplyForm::kHiredis, 1},
      {"CRLF first", "\r\n$-1\r\n", GetReplyForm::kHiredis, 1},
      {"NUL first", "\0$-1\r\n"s, GetReplyForm::kHiredis, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.decided_at, c.input.size());
    for (size_t n = 0; n <= c.input.size(); ++n) {
      SCOPED_TRACE("first " + std::to_string(n) + " bytes");
      const std::string_view in = std::string_view(c.input).substr(0, n);
      const GetReplyHead got = ParseExact(in);
      if (n < c.decided_at) {
        EXPECT_EQ(got.form, GetReplyForm::kNeedMore);
        EXPECT_EQ(got.offset, 0u);
        EXPECT_EQ(got.length, 0u);
        EXPECT_EQ(got.consumed, 0u);
        continue;
      }
      EXPECT_EQ(got.form, c.form);
      EXPECT_EQ(got.offset, c.offset);
      EXPECT_EQ(got.length, c.length);
      EXPECT_EQ(got.consumed, c.consumed);
      if (c.form == GetReplyForm::kBulk && got.consumed <= n) {
        EXPECT_EQ(in.substr(got.offset, got.length), c.value);
      }
    }
  }
}

// The header is looked at through its first 17 bytes and no further: what
// comes after never changes the answer.
TEST(ValkeyReplyParseTest, AnswerDoesNotDependOnWhatFollows) {
  const std::vector<std::string> heads = {
      "$5\r\n",
      "$-1\r\n",
      "$0\r\n",
      "$536870912\r\n",
      "$-2\r\n",
      "$123456789012345",
      "$00000000000005\r\n",
      "+OK\r\n",
  };
  const std::vector<std::string> tails = {
      "",
      "\r\n",
      "hello\r\n",
      std::string(100, '\r'),
      std::string(100, '7'),
      "\0\0\0"s,
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    const GetReplyHead alone = ParseExact(head);
    ASSERT_NE(alone.form, GetReplyForm::kNeedMore);
    for (const std::string& tail : tails) {
      SCOPED_TRACE("then " + std::to_string(tail.size()) + " bytes");
      const GetReplyHead got = ParseExact(head + tail);
      EXPECT_EQ(got.form, alone.form);
      EXPECT_EQ(got.offset, alone.offset);
      EXPECT_EQ(got.length, alone.length);
      EXPECT_EQ(got.consumed, alone.consumed);
    }
  }
}

// Every length the server can give with its value in: header, value and
// "\r\n" accounted for exactly.
TEST(ValkeyReplyParseTest, LengthsOfEveryDigitCount) {
  for (size_t len : {size_t{1}, size_t{9}, size_t{10}, size_t{99}, size_t{100},
                     size_t{65535}, size_t{65536}, size_t{1000000}}) {
    SCOPED_TRACE(len);
    const std::string header = Header(std::to_string(len));
    std::string reply = header;
    reply.append(len, 'v');
    reply.append("\r\n");
    const GetReplyHead got = ParseExact(reply);
    EXPECT_EQ(got.form, GetReplyForm::kBulk);
    EXPECT_EQ(got.offset, header.size());
    EXPECT_EQ(got.length, len);
    EXPECT_EQ(got.consumed, reply.size());
  }
}

}  // namespace
}  // namespace site::valkey::internal
