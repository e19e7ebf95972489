#include "base/strconv.h"

#include <limits>

namespace site::base {

ParsedInt ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, NumError::kSyntax};
  // The magnitude, within the limit of its sign (the negative range is one
  // larger); past it the rest is still checked for syntax.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, NumError::kSyntax};
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (limit - d) / 10) {
      overflow = true;
    } else if (!overflow) {
      n = n * 10 + d;
    }
  }
  if (overflow) {
    return {negative ? std::numeric_limits<int64_t>::min()
                     : std::numeric_limits<int64_t>::max(),
            NumError::kRange};
  }
  if (negative) {
    return {n == limit ? std::numeric_limits<int64_t>::min()
                       : -static_cast<int64_t>(n),
            NumError::kNone};
  }
  return {static_cast<int64_t>(n), NumError::kNone};
}

PortError ParsePort(std::string_view s, uint16_t* port) {
  *port = 0;
  if (s.empty()) return PortError::kNone;
  const ParsedInt p = ParseInt64(s);
  if (p.err == NumError::kSyntax) return PortError::kNotANumber;
  if (p.err == NumError::kRange || p.value < 0 || p.value > 65535)
    return PortError::kOutOfRange;
  *port = static_cast<uint16_t>(p.value);
  return PortError::kNone;
}

}  // namespace site::base
