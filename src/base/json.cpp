#include "base/json.h"

namespace site::base {
namespace {

// Bytes written unchanged inside a JSON string.
constexpr bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' &&
         c != '>' && c != '&';
}

}  // namespace

size_t Utf8SequenceLen(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef)
    return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendJSONString(std::string& out, std::string_view s, JSONEscapeSet set) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool short_bf = set == JSONEscapeSet::kShortControls;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  // Runs of plain bytes are copied in one piece.
  size_t start = 0, i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    const unsigned char c = p[i];
    if (IsPlain(c)) {
      i++;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += short_bf ? "\\b" : "\\u0008";
          break;
        case '\f':
          out += short_bf ? "\\f" : "\\u000c";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
      }
      start = ++i;
      continue;
    }
    const size_t len = Utf8SequenceLen(p + i, n - i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (len == 3 && c == 0xe2 && p[i + 1] == 0x80 &&
        (p[i + 2] == 0xa8 || p[i + 2] == 0xa9)) {
      flush();
      out += p[i + 2] == 0xa8 ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

}  // namespace site::base
