#pragma once
// Query strings, read by the usual form-encoding rules exactly as Go's
// url.ParseQuery reads them: pairs separated by "&", name and value split at
// the first "=", "+" standing for a blank, percent escapes decoded. A pair
// holding ";" anywhere, or one with an escape that cannot be decoded, is
// dropped; a query of more than kMaxQueryPairs pairs ("&" count plus one) is
// read as holding no pairs at all, so that no query makes the reader work
// on more than that many pairs.
//
// Thread-safety: stateless; safe from any number of threads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace site::http {

// The most pairs a query may hold before it is read as empty.
inline constexpr size_t kMaxQueryPairs = 10000;

// The first value given for `key` in the raw (undecoded, without "?")
// query, decoded; nullopt when no kept pair names `key`. A pair without "="
// has the empty value.
std::optional<std::string> QueryValue(std::string_view raw_query,
                                      std::string_view key);

}  // namespace site::http
