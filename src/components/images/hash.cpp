#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "components/images/render.h"

namespace site::images {
namespace {

using u128 = SourceDigest;

constexpr u128 kOffsetBasis =
    (u128{0x6c62272e07bb0142ull} << 64) | 0x62b821756295c58dull;

// The FNV-1 128 prime is 2^88 + 0x13B, so the product splits into a shift
// and a small multiplication, both modulo 2^128.
inline u128 MulPrime(u128 h) { return (h << 88) + h * 0x13B; }

inline u128 Feed(u128 h, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = MulPrime(h) ^ p[i];
  return h;
}

u128 FeedInt64(u128 h, int64_t v) {
  unsigned char le[8];
  const uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(u >> (8 * i));
  return Feed(h, le, sizeof le);
}

}  // namespace

SourceDigest DigestOf(std::string_view bytes) {
  return Feed(kOffsetBasis,
              reinterpret_cast<const unsigned char*>(bytes.data()),
              bytes.size());
}

base::Result<std::string> hash(std::string_view bytes, const Options& options) {
  return {HashOf(DigestOf(bytes), options), {}};
}

std::string HashOf(SourceDigest source, const Options& options) {
  u128 h = FeedInt64(source, options.Height);
  h = FeedInt64(h, options.Width);
  h = FeedInt64(h, options.Quality);

  unsigned char digest[16];
  for (int i = 0; i < 16; ++i)
    digest[i] = static_cast<unsigned char>(h >> (8 * (15 - i)));

  std::string out;
  base::AppendBase64(
      out,
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
      base::kRawStdBase64);
  return out;
}

}  // namespace site::images
