// Feeds arbitrary text to PathFromUID, and checks that every path comes
// back from its own identifier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "components/images/uid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  site::base::Result<std::string> path = site::images::PathFromUID(input);
  if (path.err && !path.value.empty()) std::abort();
  if (path.value.size() > site::images::kMaxPathBytes) std::abort();

  site::base::Result<std::string> uid = site::images::UIDFromPath(input);
  if (uid.err) std::abort();
  site::base::Result<std::string> back = site::images::PathFromUID(uid.value);
  if (input.size() <= site::images::kMaxPathBytes &&
      (back.err || back.value != input)) {
    std::abort();
  }
  return 0;
}
