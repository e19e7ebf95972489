// Fuzzes the title search over markdown texts from the content store
// against the regular expression it stands for, run by RE2 byte by byte:
// both must find the same title or none. A title, when found, is also a
// non-empty piece of the text without a line feed that ends a line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "components/page/page.h"

namespace {

const RE2& TitleExpression() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return new RE2(R"((?m)^#\s+(.+)$)", options);
  }();
  return *re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string title;
  const bool found = site::page::FindTitle(text, &title);

  re2::StringPiece group;
  const bool want = RE2::PartialMatch(
      re2::StringPiece(text.data(), text.size()), TitleExpression(), &group);
  if (found != want) std::abort();
  if (!found) return 0;
  if (title != std::string_view(group.data(), group.size())) std::abort();

  if (title.empty() || title.find('\n') != std::string::npos) std::abort();
  for (size_t pos = text.find(title); pos != std::string_view::npos;
       pos = text.find(title, pos + 1)) {
    const size_t end = pos + title.size();
    if (end == text.size() || text[end] == '\n') return 0;
  }
  std::abort();  // no occurrence of the title ends a line
}
