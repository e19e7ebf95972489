#pragma once
// Query parameters of HTTP handlers.
//
// Query strings are read by the usual form-encoding rules, exactly as Go's
// url.ParseQuery reads them: pairs separated by "&", name and value split at
// the first "=", "+" standing for a blank, percent escapes decoded. A pair
// holding ";" anywhere, or one with an escape that cannot be decoded, is
// dropped; a query of more than 10000 pairs ("&" count plus one) is read as
// holding no pairs at all.
//
// Thread-safety: stateless; safe from any number of threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/http.h"

namespace site::restutil {

// The most pairs a query may hold before it is read as empty.
inline constexpr size_t kMaxQueryPairs = 10000;

// The first value given for `key` in the raw (undecoded, without "?")
// query, decoded; nullopt when no kept pair names `key`. A pair without "="
// has the empty value.
std::optional<std::string> QueryValue(std::string_view raw_query,
                                      std::string_view key);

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
