#pragma once
// Image identifiers: a content-store path compressed with raw DEFLATE
// (RFC 1951, no zlib or gzip framing) and written in URL-safe base64
// (RFC 4648 section 5) without padding, so that any path becomes one URL
// path segment of the characters A-Z a-z 0-9 - _.
//
// Identifiers carry the path and nothing else (no key, signature or
// version); whoever knows a path can make its identifier, and decoding any
// well-formed identifier gives a path, unchecked.
//
// Thread-safety: both functions may be called from any number of threads at
// once. UIDFromPath remembers the identifiers it made (a bounded map of at
// most 1 MB, paths up to 1 KiB) and keeps a few reset level-9 compressors
// (about 270 KB each, at most four idle) for the next calls; neither
// changes any result.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace site::images {

// The longest path PathFromUID inflates. An identifier that inflates to
// more bytes fails instead of growing the buffer further.
inline constexpr size_t kMaxPathBytes = 64 * 1024;

// Compresses `path` (any bytes, unchanged) at level 9 and encodes it.
// Deterministic: the same path always gives the same identifier. Fails only
// when zlib fails, with an empty identifier.
base::Result<std::string> UIDFromPath(std::string_view path);

// Decodes and inflates `uid`. The base64 decoder skips CR and LF and
// accepts non-zero bits at the end of the last character; any other
// character outside the alphabet ("=", "+", "/", blanks included), or a
// length that leaves a single character over, fails with
// "illegal base64 data at input byte N". Any valid raw DEFLATE stream is
// inflated (stored, fixed and dynamic blocks); bytes after its final block
// are ignored. A stream that ends early fails with "unexpected EOF",
// corrupt data with "flate: corrupt input before offset N", and a path
// longer than kMaxPathBytes with "image path exceeds 65536 bytes". The
// errors are fresh values, not wrapped; on failure the path is empty.
base::Result<std::string> PathFromUID(std::string_view uid);

}  // namespace site::images
