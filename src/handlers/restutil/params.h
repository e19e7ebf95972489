#pragma once
// Query parameters of HTTP handlers, read with http::QueryValue (the form
// rules and the pair limit are stated in http/query.h).
//
// Thread-safety: stateless; safe from any number of threads.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/http.h"

namespace site::restutil {

// Parses `s` as a decimal 64-bit signed integer: an optional "+" or "-"
// followed by decimal digits only, within range. On failure the error says
// why, in the words of Go's strconv ("strconv.ParseInt: parsing "x":
// invalid syntax" / "value out of range").
base::Result<int64_t> ParseInt64(std::string_view s);

// The query parameter `key` of `r` (its first value) as an integer. An
// absent or empty value gives 0 and no error. Any other value that
// ParseInt64 rejects gives an Error record of type "VALIDATION" with the
// message "failed to parse query parameter '<key>': not an int" wrapping
// the parse failure; the value beside it is then not to be used.
base::Result<int64_t> IntParam(const http::Request& r, std::string_view key);

}  // namespace site::restutil
