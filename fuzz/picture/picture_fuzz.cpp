// Feeds arbitrary bytes to the picture decoders, then scales and encodes
// the result at a small size taken from the first input byte. Memory stays
// bounded by the source pixel limit and the small canvas.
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

  site::base::Result<Decoded> decoded = Decode(bytes, options);
  if (decoded.err) return 0;
  const Decoded& d = decoded.value;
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
