// Fuzzes the title search over markdown texts from the content store: a
// title, when found, is a non-empty piece of the text without a line feed
// that ends a line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "components/page/page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string title;
  if (!site::page::FindTitle(text, &title)) return 0;
  if (title.empty() || title.find('\n') != std::string::npos) std::abort();
  for (size_t pos = text.find(title); pos != std::string_view::npos;
       pos = text.find(title, pos + 1)) {
    const size_t end = pos + title.size();
    if (end == text.size() || text[end] == '\n') return 0;
  }
  std::abort();  // no occurrence of the title ends a line
}
