// Fuzzes the form-encoded query reader and the integer parameter parser.
// Input: an optional key line ("key\n") followed by the raw query.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handlers/restutil/error.h"
#include "handlers/restutil/params.h"
#include "http/http.h"
#include "http/query.h"

using namespace site;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view key = "w";
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    key = in.substr(0, nl);
    in.remove_prefix(nl + 1);
  }
  http::Request r;
  r.url->raw_query = std::string(in);

  const auto value = http::QueryValue(in, key);
  const auto got = restutil::IntParam(r, key);
  if (!value || value->empty()) {
    if (got.err || got.value != 0) abort();
    return 0;
  }
  const auto parsed = restutil::ParseInt64(*value);
  if (static_cast<bool>(parsed.err) != static_cast<bool>(got.err)) abort();
  if (got.err) {
    const auto* rec = base::As<restutil::Error>(got.err);
    if (rec == nullptr || rec->StatusCode() != 400) abort();
    (void)rec->JSON();
    return 0;
  }
  if (got.value != parsed.value) abort();
  // A parsed number prints back to a text that parses to the same number.
  const auto again = restutil::ParseInt64(std::to_string(got.value));
  if (again.err || again.value != got.value) abort();
  return 0;
}
