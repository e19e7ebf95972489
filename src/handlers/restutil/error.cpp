#include "handlers/restutil/error.h"

#include <cstdint>

#include "log/log.h"

namespace site::restutil {
namespace {

// The length of the valid UTF-8 sequence at the start of `s` and its code
// point, or 0 when the first byte does not start one (overlong forms,
// surrogates and values above U+10FFFF are invalid).
size_t DecodeRune(std::string_view s, uint32_t* rune) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) {
    return i < s.size() && (b(i) & 0xC0) == 0x80;
  };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *rune = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    const uint32_t r =
        ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *rune = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const uint32_t r = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) |
                       ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

}  // namespace

std::string Error::Text() const {
  if (!err_) return Message;
  return Message + ": " + err_.Text();
}

int Error::StatusCode() const {
  if (Type == kValidation) return 400;
  if (Type == kNotFound) return 404;
  return 500;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t n = DecodeRune(s.substr(i), &rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

std::string Error::JSON() const {
  std::string out = "{\"type\":";
  AppendJSONString(out, Type);
  out += ",\"message\":";
  AppendJSONString(out, Message);
  out += '}';
  return out;
}

base::Error WrappErr(base::Error err, std::string_view type,
                     std::string message) {
  return base::Make<Error>(type, std::move(message), std::move(err));
}

void SendErr(http::ResponseWriter& w, const base::Error& err) {
  const Error* record = base::As<Error>(err);
  const Error fallback(kServerError, "");
  if (record == nullptr) {
    log::Error("internal server error", {{"err", err}});
    record = &fallback;
  }
  // Set, not Add: the answer must carry exactly one content type.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(record->StatusCode());
  std::string body = record->JSON();
  body += '\n';
  if (base::Error werr = w.Write(body)) {
    log::Error("could not send error", {{"err", werr}});
  }
}

}  // namespace site::restutil
