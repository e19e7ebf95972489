#include "http/query.h"

#include <algorithm>

#include "http/http.h"

namespace site::http {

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
    if (!PercentDecode(raw_name, &name, /*plus_as_space=*/true)) continue;
    if (!PercentDecode(raw_value, &value, /*plus_as_space=*/true)) continue;
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace site::http
