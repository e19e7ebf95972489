#include "handlers/restutil/params.h"

#include "base/quote.h"
#include "base/strconv.h"
#include "handlers/restutil/error.h"
#include "http/query.h"

namespace site::restutil {
base::Result<int64_t> ParseInt64(std::string_view s) {
  const base::ParsedInt p = base::ParseInt64(s);
  if (p.err == base::NumError::kNone) return {p.value, {}};
  const char* why =
      p.err == base::NumError::kRange ? "value out of range" : "invalid syntax";
  return {
      0, base::New("strconv.ParseInt: parsing " + base::Quote(s) + ": " + why)};
}

base::Result<int64_t> IntParam(const http::Request& r, std::string_view key) {
  const std::optional<std::string> value =
      http::QueryValue(r.url->raw_query, key);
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
