#include "base/strconv.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace site::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseInt64Test, DecimalWithOptionalSign) {
  struct Case {
    const char* in;
    int64_t want;
    NumError err;
  } cases[] = {
      {"0", 0, NumError::kNone},
      {"+9090", 9090, NumError::kNone},
      {"09090", 9090, NumError::kNone},
      {"-1", -1, NumError::kNone},
      {"-0", 0, NumError::kNone},
      {"9223372036854775807", kMax, NumError::kNone},
      {"-9223372036854775808", kMin, NumError::kNone},
      {"9223372036854775808", kMax, NumError::kRange},
      {"99999999999999999999999", kMax, NumError::kRange},
      {"-9223372036854775809", kMin, NumError::kRange},
      {"", 0, NumError::kSyntax},
      {"+", 0, NumError::kSyntax},
      {"-", 0, NumError::kSyntax},
      {"+-1", 0, NumError::kSyntax},
      {" 8080", 0, NumError::kSyntax},
      {"8080 ", 0, NumError::kSyntax},
      {"0x1f90", 0, NumError::kSyntax},
      {"1_000", 0, NumError::kSyntax},
      {"5.0", 0, NumError::kSyntax},
      {"1e3", 0, NumError::kSyntax},
      // Syntax is checked past an overflow.
      {"99999999999999999999x", 0, NumError::kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const ParsedInt p = ParseInt64(c.in);
    EXPECT_EQ(p.value, c.want);
    EXPECT_EQ(p.err, c.err);
  }
}

TEST(ParsePortTest, ListenAddressPorts) {
  struct Case {
    const char* in;
    PortError err;
    uint16_t want;
  } cases[] = {
      {"", PortError::kNone, 0},
      {"0", PortError::kNone, 0},
      {"8080", PortError::kNone, 8080},
      {"+8080", PortError::kNone, 8080},
      {"65535", PortError::kNone, 65535},
      {"65536", PortError::kOutOfRange, 0},
      {"-1", PortError::kOutOfRange, 0},
      {"99999999999999999999999", PortError::kOutOfRange, 0},
      {"http", PortError::kNotANumber, 0},
      {"80 ", PortError::kNotANumber, 0},
      {"-", PortError::kNotANumber, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    uint16_t port = 1;
    EXPECT_EQ(ParsePort(c.in, &port), c.err);
    EXPECT_EQ(port, c.want);
  }
}

}  // namespace
}  // namespace site::base
