#pragma once
// JSON string literals as the site writes them.
//
// Every writer escapes the same characters: '"' and '\' as \" and \\,
// "\n" "\r" "\t" as the short escapes, the other control characters below
// U+0020 as \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029
// as \u2028 \u2029, and every byte that does not start a valid UTF-8
// sequence (overlong forms, surrogates, values above U+10FFFF, cut
// sequences) as one \ufffd. DEL (0x7f) and all valid sequences above it are
// written unchanged. The one choice left is how backspace and form feed are
// written, and it is the caller's to make, because stored values depend on
// it: JSONEscapeSet says which.
//
// Thread-safety: every function is reentrant.

#include <cstddef>
#include <string>
#include <string_view>

namespace site::base {

enum class JSONEscapeSet {
  // Backspace and form feed as \b and \f.
  kShortControls,
  // Backspace and form feed as \u0008 and \u000c: the form of the values
  // kept in the cache store, which must stay byte for byte as they are.
  kUnicodeBackspaceFormFeed,
};

// Appends `s` as a JSON string literal, with its quotes.
void AppendJSONString(std::string& out, std::string_view s, JSONEscapeSet set);

// Length of the valid UTF-8 sequence of two to four bytes at p (n bytes
// readable), or 0 when the byte at p does not start one. For bytes below
// 0x80 the answer is 0 as well: callers handle ASCII themselves.
size_t Utf8SequenceLen(const unsigned char* p, size_t n);

}  // namespace site::base
