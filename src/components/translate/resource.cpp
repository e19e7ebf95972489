#include <string>
#include <string_view>
#include <vector>

#include "components/translate/translate.h"

namespace site::translate {
namespace {

// Go's unicode.IsSpace over UTF-8: the ASCII blanks plus the Unicode
// White_Space characters. Returns the byte length of the white space at
// `s[i]`, or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  switch (b(0)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b(1) == 0x80) {
        const unsigned c = b(2);
        return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)
                   ? 3
                   : 0;
      }
      return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
    case 0xE3:  // U+3000
      return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

// Removes leading and trailing white space.
std::string_view TrimSpace(std::string_view s) {
  for (size_t n; !s.empty() && (n = SpaceAt(s, 0)) > 0;) s.remove_prefix(n);
  // Trailing: the longest white-space sequences are 3 bytes; test each
  // possible start so a continuation byte is never taken for a blank.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (SpaceAt(s, s.size() - len) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

bool Service::Supports(std::string_view code) const {
  return translations_.find(code) != translations_.end();
}

std::vector<std::string> Service::SupportedLanguages() const {
  std::vector<std::string> codes;
  codes.reserve(translations_.size());
  for (const auto& [code, texts] : translations_) codes.push_back(code);
  return codes;
}

std::string Service::detectLanguage(std::string_view accept_language) const {
  if (accept_language.empty()) return defaultLanguage_;
  std::string_view rest = accept_language;
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view piece = TrimSpace(rest.substr(0, comma));
    std::string_view tag = piece.substr(0, piece.find(';'));
    if (Supports(tag)) return std::string(tag);
    std::string_view base = tag.substr(0, tag.find('-'));
    if (Supports(base)) return std::string(base);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return defaultLanguage_;
}

std::shared_ptr<Service> New() {
  return std::make_shared<Service>(
      Service::Table{
          {"de", {{"home", "Startseite"}}},
          {"en", {{"home", "Home"}}},
      },
      "de");
}

}  // namespace site::translate
