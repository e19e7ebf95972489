#pragma once
// Decimal integers and port numbers read from text (environment values,
// listen addresses, query parameters).
//
// Thread-safety: every function is reentrant.

#include <cstdint>
#include <string_view>

namespace site::base {

enum class NumError { kNone, kSyntax, kRange };

struct ParsedInt {
  int64_t value = 0;
  NumError err = NumError::kNone;
};

// Reads `s` as Go's strconv.ParseInt(s, 10, 64) does: an optional "+" or
// "-" followed by one or more decimal digits and nothing else (no blanks,
// base prefixes or digit separators). A syntax error gives value 0; a
// number outside the 64-bit range gives kRange with the nearest limit as
// value.
ParsedInt ParseInt64(std::string_view s);

enum class PortError { kNone, kNotANumber, kOutOfRange };

// The port of a listen address: empty text is port 0 (any free port);
// otherwise ParseInt64 must read it, and the number must lie in 0..65535
// (a number beyond the 64-bit range is out of range too).
PortError ParsePort(std::string_view s, uint16_t* port);

}  // namespace site::base
