// Content sniffing after the WHATWG MIME Sniffing Standard, in the subset
// and order Go's net/http uses, so answers are labelled as Go labels them.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "http/http.h"

namespace site::http {
namespace {

// Names a body's media type from its leading bytes alone. DetectContentType trims the input to a
// window, then runs a fixed chain of checks in which the first hit wins: markup, byte order marks,
// images, audio and video, fonts and archives, and last a scan for binary control bytes. The small
// matchers are pure functions over views and share no state, so the order of the chain is the only
// coupling between them. Every result points at a string literal, so it outlives the input.
constexpr size_t kSniffLen = 512;

bool IsWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// `pattern` case-insensitively for its letters, after leading white space,
// followed by a space or ">".
bool MatchHtml(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size() + 1) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char b = pattern[i];
    unsigned char d = data[i];
    // Clearing bit 0x20 folds lower case to upper, as 'h' 0x68 becomes 'H' 0x48. It happens only
    // where the pattern has a letter, so punctuation must match exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  return IsTagTerminator(data[pattern.size()]);
}

// The mask must be at least as long as the pattern, since only the data's length is checked. Where
// a mask byte is zero the pattern byte must be zero too, or nothing could match.
bool MatchMasked(std::string_view data, std::string_view pattern,
                 std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) &
         static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

bool StartsWith(std::string_view data, std::string_view prefix) {
  // substr clamps to the data's length, so input shorter than the prefix compares unequal instead
  // of reading past the end.
  return data.substr(0, prefix.size()) == prefix;
}

bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  // The box length is big-endian. It must fit inside the window, which bounds the reads in the
  // loop below; a length of zero passes here but leaves the loop nothing to visit.
  uint32_t box_size = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) |
                      (uint32_t{d[2]} << 8) | d[3];
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Walks the four-byte brands: a box of 24 bytes is tested at 8, 16 and 20. Three characters are
  // compared, so "mp41" and "mp42" both match.
  for (size_t st = 8; st < box_size; st += 4) {
    if (st == 12) continue;  // the minor version of the major brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape are allowed, as are all bytes from 0x20
// up, so UTF-8 sequences pass without being validated. Empty input counts as text.
bool IsText(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) ||
        (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::array kHtmlPatterns = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWhiteSpace(data[first_non_ws]))
    ++first_non_ws;
  // Markup and the final text test use this view; binary signatures use `data`, because their
  // offsets count from the first byte.
  const std::string_view trimmed = data.substr(first_non_ws);

  for (std::string_view p : kHtmlPatterns) {
    if (MatchHtml(trimmed, p)) return "text/html; charset=utf-8";
  }
  if (StartsWith(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks; the signatures span four bytes.
  if (data.size() >= 4 && StartsWith(data, "\xFE\xFF"))
    return "text/plain; charset=utf-16be";
  if (data.size() >= 4 && StartsWith(data, "\xFF\xFE"))
    return "text/plain; charset=utf-16le";
  if (data.size() >= 4 && StartsWith(data, "\xEF\xBB\xBF"))
    return "text/plain; charset=utf-8";

  // The sv suffix keeps the embedded zero bytes. Built from a plain pointer, the icon prefixes
  // would end at the first zero, become empty and match everything.
  static constexpr Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  for (const Exact& e : kImages) {
    if (StartsWith(data, e.prefix)) return e.type;
  }
  if (MatchMasked(data, "RIFF\x00\x00\x00\x00WEBPVP"sv,
                  "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv))
    return "image/webp";
  if (StartsWith(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (StartsWith(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";

  // Zero mask bytes skip the four-byte size field, and the tag after it separates the RIFF
  // formats. "AIFF" and "AVI " are separate literals because 'A' would otherwise be read as
  // another hex digit of the escape before it.
  static constexpr Masked kMedia[] = {
      {".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
      {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00"
       "WAVE"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
  };
  for (const Masked& m : kMedia) {
    if (MatchMasked(data, m.pattern, m.mask)) return m.type;
  }
  if (IsMp4(data)) return "video/mp4";
  if (StartsWith(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // 34 arbitrary bytes, then "LP": an Embedded OpenType font.
  if (data.size() >= 36 && data.substr(34, 2) == "LP")
    return "application/vnd.ms-fontobject";
  static constexpr Exact kOthers[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Exact& e : kOthers) {
    if (StartsWith(data, e.prefix)) return e.type;
  }
  // Reached only when no signature matched. Empty or all-blank input leaves an empty view and is
  // reported as text.
  if (IsText(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace site::http
