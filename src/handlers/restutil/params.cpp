#include "handlers/restutil/params.h"

#include <algorithm>
#include <limits>

#include "base/quote.h"
#include "handlers/restutil/error.h"

namespace site::restutil {
std::optional<std::string> QueryValue(std::string_view query,
                                      std::string_view key) {
  if (static_cast<size_t>(std::count(query.begin(), query.end(), '&')) + 1 >
      kMaxQueryPairs) {
    return std::nullopt;
  }
  std::string name, value;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view()
                                          : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!http::PercentDecode(raw_name, &name, /*plus_as_space=*/true)) continue;
    if (!http::PercentDecode(raw_value, &value, /*plus_as_space=*/true))
      continue;
    if (name == key) return value;
  }
  return std::nullopt;
}

base::Result<int64_t> ParseInt64(std::string_view s) {
  const auto fail = [&](std::string_view why) {
    return base::Result<int64_t>{
        0, base::New("strconv.ParseInt: parsing " + base::Quote(s) + ": " +
                     std::string(why))};
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  // Accumulate the magnitude; the negative range is one larger.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (limit - d) / 10) {
      overflow = true;  // keep checking the syntax of the rest
    } else if (!overflow) {
      n = n * 10 + d;
    }
  }
  if (overflow) return fail("value out of range");
  if (negative) {
    return {n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                     : -static_cast<int64_t>(n),
            {}};
  }
  return {static_cast<int64_t>(n), {}};
}

base::Result<int64_t> IntParam(const http::Request& r, std::string_view key) {
  const std::optional<std::string> value = QueryValue(r.url->raw_query, key);
  if (!value || value->empty()) return {0, {}};
  base::Result<int64_t> parsed = ParseInt64(*value);
  if (parsed.err) {
    return {0, WrappErr(parsed.err, kValidation,
                        "failed to parse query parameter '" + std::string(key) +
                            "': not an int")};
  }
  return parsed;
}

}  // namespace site::restutil
