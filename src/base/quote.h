#pragma once
// Double-quoted text with Go-style escapes, as Go's strconv.Quote writes
// it: '"' and '\' as \" and \\, the control characters with a short form
// as \a \b \f \n \r \t \v, other bytes below 0x20 and DEL as \xNN, every
// byte that does not start a valid UTF-8 sequence as \xNN, valid runes that
// are not printable (IsPrintRune) as \uNNNN or \UNNNNNNNN, and everything
// else unchanged.
//
// Thread-safety: every function is reentrant.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace site::base {

// Appends `s` quoted to `out`.
void AppendQuoted(std::string& out, std::string_view s);

// `s` quoted.
std::string Quote(std::string_view s);

// The code point of the UTF-8 sequence at s[i] (i < s.size()) with its
// length in *len, or -1 with *len = 1 when the byte at s[i] does not start
// a valid sequence (overlong forms, surrogates, values above U+10FFFF and
// cut sequences are invalid). ASCII bytes are their own code points.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len);

// Whether a code point counts as printable: an approximation of Go's
// unicode.IsPrint good for log and error texts. Controls, the C1 range,
// separators other than the ASCII blank, and a few format characters are
// not printable.
bool IsPrintRune(int32_t cp);

}  // namespace site::base
