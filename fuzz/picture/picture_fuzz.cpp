// Feeds arbitrary bytes to the picture decoders, then scales and encodes
// the result at a small size taken from the first input byte. Memory stays
// bounded by the source pixel limit and the small canvas. The estimate of
// the decoding's bytes must cover the decoded pixels and the canvas.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "components/images/render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  using namespace site::images;
  const Options options{.Width = 1 + data[0] % 64,
                        .Height = 1 + (data[0] >> 6) * 20,
                        .Quality = 75};
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1),
                               size - 1);

  // The estimate handed to the admission covers what the decoding holds.
  int reserve_calls = 0;
  int64_t reserved = 0;
  const Reserve reserve = [&](int64_t n) {
    ++reserve_calls;
    reserved = n;
    return site::base::Error();
  };
  site::base::Result<Decoded> decoded = Decode(bytes, options, reserve);
  if (decoded.err) return 0;
  const Decoded& d = decoded.value;
  const Rect fit = calculateFit(d.bounds, options);
  if (reserve_calls != 1 ||
      reserved <
          static_cast<int64_t>(d.pixels.pix.size()) + fit.Dx() * fit.Dy() * 4) {
    std::abort();
  }
  if (d.bounds.Dx() <= 0 || d.bounds.Dy() <= 0 ||
      d.pixels.width > d.bounds.Dx() || d.pixels.height > d.bounds.Dy() ||
      d.pixels.pix.size() !=
          static_cast<size_t>(d.pixels.width * d.pixels.height * 4)) {
    std::abort();
  }
  site::base::Result<Picture> canvas = scale(d, options);
  if (canvas.err) std::abort();  // the fit is at most 64 x 61 pixels
  const Picture& c = canvas.value;
  for (size_t i = 0; i < c.pix.size(); i += 4) {
    if (c.pix[i] > c.pix[i + 3] || c.pix[i + 1] > c.pix[i + 3] ||
        c.pix[i + 2] > c.pix[i + 3]) {
      std::abort();  // premultiplied colour above alpha
    }
  }
  site::base::Result<std::string> jpeg = EncodeJPEG(c, options.Quality);
  if (jpeg.err && c.width > 0 && c.height > 0) std::abort();
  return 0;
}
