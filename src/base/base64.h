#pragma once
// Base64 (RFC 4648) in the alphabets and padding forms the site uses: the
// standard alphabet "A-Za-z0-9+/" with "=" padding (cached file contents),
// the same unpadded (rendition hashes) and the URL-safe alphabet
// "A-Za-z0-9-_" unpadded (image identifiers).
//
// Decoding follows the rules of the reference decoder the stored values and
// identifiers were written for: a padded encoding needs whole padded
// quanta, an unpadded one takes a last quantum of two or three characters
// and refuses "="; the bits that the last quantum leaves over are not
// checked; "\r" and "\n" anywhere are skipped. Errors name the offset of the
// first byte found illegal, as that decoder does. Padded standard inputs
// without line breaks are decoded by a vectorised decoder (AVX2, chosen at
// run time) at several GB/s; everything else by a plain one.
//
// Thread-safety: every function is reentrant.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace site::base {

enum class Base64Alphabet { kStandard, kURL };

// An alphabet and whether the encoding pads its last quantum with "=".
struct Base64Encoding {
  Base64Alphabet alphabet;
  bool padded;
  constexpr bool operator==(const Base64Encoding&) const = default;
};

inline constexpr Base64Encoding kStdBase64{Base64Alphabet::kStandard, true};
inline constexpr Base64Encoding kRawStdBase64{Base64Alphabet::kStandard, false};
inline constexpr Base64Encoding kRawURLBase64{Base64Alphabet::kURL, false};

// Length of the encoding of `n` bytes.
constexpr size_t Base64EncodedLen(size_t n, Base64Encoding enc) {
  return enc.padded ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6;
}

// Appends the encoding of `in` to `out`.
void AppendBase64(std::string& out, std::string_view in, Base64Encoding enc);

// Decodes `in` into `out` (replacing its content). Returns -1 on success,
// otherwise the offset of the first byte of `in` found illegal; `out` is
// then unspecified.
int64_t DecodeBase64(std::string_view in, std::string* out, Base64Encoding enc);

// The functions below read the padded standard encoding only.

// Decodes `in` only when it is in the exact form: whole quanta of alphabet
// characters, "=" only as padding of the last one (no line breaks). False
// otherwise; `out` is then unspecified.
bool DecodeBase64Exact(std::string_view in, std::string* out);

// DecodeBase64Exact within one buffer: decodes buf[start, start + len) into
// buf[0, *n). The output never overtakes the input, so no second buffer is
// needed (no allocation, no page faults for a fresh one). On failure returns
// false and buf[0, start + len) is restored exactly (the decoded quanta are
// encoded back). Needs start >= 8.
bool DecodeBase64ExactInPlace(char* buf, size_t start, size_t len, size_t* n);

// DecodeBase64Exact without the vectorised decoder; for tests and
// benchmarks.
bool DecodeBase64ExactPlain(std::string_view in, std::string* out);

}  // namespace site::base
