// Multistatus bodies as a WebDAV server (or anything posing as one) may
// send them: parsed, then turned into listing and stat entries, each kept
// only where the client would keep it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webdav/multistatus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kFolderUrl = "http://store.example/dav/folder";
  auto parsed = site::webdav::ParseMultistatus(body);
  for (const auto& response : parsed.value) {
    if (const auto* props = response.FirstOk()) {
      auto listed = site::webdav::ListingEntry(response, *props, "/folder");
      auto stat = site::webdav::StatEntry(response, *props, "/folder/x");
      if (listed.path.empty() || listed.path.front() != '/') __builtin_trap();
      if (listed.is_dir && listed.path.back() != '/') __builtin_trap();
      if (listed.size < 0 || stat.size < 0) __builtin_trap();
      // What a listing keeps lies directly inside the folder.
      if (site::webdav::PlaceOf(response.href, kFolderUrl) ==
              site::webdav::HrefPlace::kChild &&
          site::webdav::IsEntryName(listed.name)) {
        std::string want = "/folder/" + listed.name;
        if (listed.is_dir) want += '/';
        if (listed.path != want) __builtin_trap();
        if (listed.name.find('/') != std::string::npos) __builtin_trap();
      }
      if (!site::webdav::IsEntryName(stat.name)) __builtin_trap();
    }
  }
  // Raw input as an href and as a request URL.
  site::webdav::PlaceOf(body, kFolderUrl);
  site::webdav::PlaceOf("/dav/folder/x", body);
  site::webdav::ParseHttpDate(body);
  site::webdav::ParseContentLength(body);
  site::webdav::PercentDecode(body);
  return 0;
}
