#include "handlers/restutil/params.h"

#include <algorithm>

#include "base/quote.h"
#include "base/strconv.h"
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
  const base::ParsedInt p = base::ParseInt64(s);
  if (p.err == base::NumError::kNone) return {p.value, {}};
  const char* why =
      p.err == base::NumError::kRange ? "value out of range" : "invalid syntax";
  return {
      0, base::New("strconv.ParseInt: parsing " + base::Quote(s) + ": " + why)};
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
