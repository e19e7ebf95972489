#pragma once
// Standard base64 (RFC 4648 alphabet "A-Za-z0-9+/", "=" padding) for the
// "content" field of the cached file encoding.
//
// Decoding follows the rules of the reference decoder the stored values were
// written for: the input must be whole padded quanta; the bits that padding
// leaves over are not checked; "\r" and "\n" anywhere are skipped. Inputs
// without line breaks are decoded by a vectorised decoder (AVX2, chosen at
// run time) at several GB/s; everything else by a plain one.
//
// Thread-safety: every function is reentrant.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace site::filesystem {

// Length of the encoding of `n` bytes.
constexpr size_t Base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

// Appends the padded standard encoding of `in` to `out`.
void AppendBase64(std::string& out, std::string_view in);

// Decodes `in` into `out` (replacing its content). Returns -1 on success,
// otherwise the offset of the first byte of `in` found illegal; `out` is
// then unspecified.
int64_t DecodeBase64(std::string_view in, std::string* out);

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

}  // namespace site::filesystem
