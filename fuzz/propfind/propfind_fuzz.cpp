// Multistatus bodies as a WebDAV server (or anything posing as one) may
// send them: parsed, then turned into listing and stat entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webdav/multistatus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = site::webdav::ParseMultistatus(body);
  for (const auto& response : parsed.value) {
    if (const auto* props = response.FirstOk()) {
      auto listed = site::webdav::ListingEntry(response, *props, "/folder");
      auto stat = site::webdav::StatEntry(response, *props, "/folder/x");
      if (listed.path.empty() || listed.path.front() != '/') __builtin_trap();
      if (listed.is_dir && listed.path.back() != '/') __builtin_trap();
      if (listed.size < 0 || stat.size < 0) __builtin_trap();
    }
  }
  site::webdav::ParseHttpDate(body);
  site::webdav::ParseContentLength(body);
  site::webdav::PercentDecode(body);
  return 0;
}
