#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "components/images/render.h"

namespace site::images {
namespace {

int64_t SaturatingInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The contributions of the source pixels to each destination pixel along
// one axis: a triangle filter with support 1, widened by the reduction
// factor when shrinking so that every source pixel is visited. Centres and
// weights follow golang.org/x/image/draw's BiLinear kernel. The
// contributing source pixels of a destination pixel are contiguous.
struct Axis {
  std::vector<int32_t> first;  // first source index per destination index
  std::vector<int32_t> count;  // number of source indexes
  std::vector<size_t> offset;  // start of its weights in `weights`
  std::vector<float> weights;  // normalised, summing to 1 per destination
  int32_t max_count = 0;
};

Axis MakeAxis(int64_t dst, int64_t src) {
  Axis a;
  a.first.resize(dst);
  a.count.resize(dst);
  a.offset.resize(dst);
  const double scale = static_cast<double>(src) / static_cast<double>(dst);
  double half_width = 1.0, arg_scale = 1.0;
  if (scale > 1) {
    half_width *= scale;
    arg_scale = 1 / scale;
  }
  a.weights.reserve(static_cast<size_t>(
      std::min<double>(static_cast<double>(dst) * (2 * half_width + 2), 1e9)));
  std::vector<double> w;
  for (int64_t x = 0; x < dst; ++x) {
    const double center = (static_cast<double>(x) + 0.5) * scale - 0.5;
    int64_t i = static_cast<int64_t>(std::floor(center - half_width));
    if (i < 0) i = 0;
    int64_t j = static_cast<int64_t>(std::ceil(center + half_width));
    if (j > src) j = src;
    if (j < i) j = i;
    w.clear();
    int64_t first = -1;
    double total = 0;
    for (int64_t c = i; c < j; ++c) {
      const double t = std::abs((center - static_cast<double>(c)) * arg_scale);
      if (t >= 1) {
        if (first >= 0) break;  // past the run
        continue;
      }
      const double k = 1 - t;
      if (first < 0) first = c;
      w.push_back(k);
      total += k;
    }
    if (first < 0) {  // cannot happen for src >= 1; keep a defined result
      first = std::clamp<int64_t>(static_cast<int64_t>(std::llround(center)), 0,
                                  src - 1);
      w.assign(1, 1.0);
      total = 1;
    }
    a.first[x] = static_cast<int32_t>(first);
    a.count[x] = static_cast<int32_t>(w.size());
    a.offset[x] = a.weights.size();
    for (double k : w) a.weights.push_back(static_cast<float>(k / total));
    a.max_count = std::max(a.max_count, a.count[x]);
  }
  return a;
}

// Four float channels in one vector register (SSE on x86-64, NEON on ARM).
typedef float Pixel4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

// Separable resampling: each needed source row is filtered horizontally
// into a ring of float rows, and each destination row is the weighted sum
// of the ring rows it needs. The ring holds only as many rows as one
// destination row draws from.
void Resample(const Picture& src, Picture& dst) {
  const int64_t sw = src.width, sh = src.height, dw = dst.width,
                dh = dst.height;
  const Axis hx = MakeAxis(dw, sw);
  const Axis vy = MakeAxis(dh, sh);
  const size_t row_pixels = static_cast<size_t>(dw);
  const int64_t ring_rows = vy.max_count;
  std::vector<Pixel4> ring(row_pixels * static_cast<size_t>(ring_rows));
  std::vector<Pixel4> acc(row_pixels);
  std::vector<Pixel4> in(static_cast<size_t>(sw));

  auto filter_row = [&](int64_t r) {
    const uint8_t* p =
        src.pix.data() + static_cast<size_t>(r) * static_cast<size_t>(sw) * 4;
    for (int64_t x = 0; x < sw; ++x, p += 4) {
      in[x] = Pixel4{static_cast<float>(p[0]), static_cast<float>(p[1]),
                     static_cast<float>(p[2]), static_cast<float>(p[3])};
    }
    Pixel4* out = ring.data() + static_cast<size_t>(r % ring_rows) * row_pixels;
    for (int64_t x = 0; x < dw; ++x) {
      const Pixel4* q = in.data() + hx.first[x];
      const float* w = hx.weights.data() + hx.offset[x];
      Pixel4 sum = {0, 0, 0, 0};
      for (int32_t k = 0; k < hx.count[x]; ++k) sum += w[k] * q[k];
      out[x] = sum;
    }
  };

  int64_t next_row = 0;
  for (int64_t y = 0; y < dh; ++y) {
    const int64_t first = vy.first[y], count = vy.count[y];
    next_row = std::max(next_row, first);
    for (; next_row < first + count; ++next_row) filter_row(next_row);

    const float* w = vy.weights.data() + vy.offset[y];
    const Pixel4* row0 =
        ring.data() + static_cast<size_t>(first % ring_rows) * row_pixels;
    for (size_t i = 0; i < row_pixels; ++i) acc[i] = w[0] * row0[i];
    for (int64_t k = 1; k < count; ++k) {
      const Pixel4* row =
          ring.data() +
          static_cast<size_t>((first + k) % ring_rows) * row_pixels;
      const float wk = w[k];
      for (size_t i = 0; i < row_pixels; ++i) acc[i] += wk * row[i];
    }
    uint8_t* out = dst.pix.data() + static_cast<size_t>(y) * row_pixels * 4;
    const Pixel4 zero = {0, 0, 0, 0}, half = {0.5f, 0.5f, 0.5f, 0.5f};
    const Pixel4 top = {255, 255, 255, 255};
    for (size_t i = 0; i < row_pixels; ++i) {
      Pixel4 v = acc[i] + half;
      v = v < zero ? zero : v;
      v = v > top ? top : v;
      // Premultiplied colour never exceeds alpha.
      const Pixel4 alpha = {v[3], v[3], v[3], v[3]};
      v = v > alpha ? alpha : v;
      const Int4 c = __builtin_convertvector(v, Int4);
      out[i * 4 + 0] = static_cast<uint8_t>(c[0]);
      out[i * 4 + 1] = static_cast<uint8_t>(c[1]);
      out[i * 4 + 2] = static_cast<uint8_t>(c[2]);
      out[i * 4 + 3] = static_cast<uint8_t>(c[3]);
    }
  }
}

}  // namespace

Rect calculateFit(Rect bounds, const Options& opt) {
  const int64_t x = bounds.max_x, y = bounds.max_y;
  const int64_t w = opt.Width, h = opt.Height;
  if ((w == 0 || w >= x) && (h == 0 || h >= y)) return bounds;
  const double width_ratio = static_cast<double>(w) / static_cast<double>(x);
  const double height_ratio = static_cast<double>(h) / static_cast<double>(y);
  double factor;
  if (w <= 0 && h <= 0) {
    return bounds;
  } else if (w <= 0) {
    factor = height_ratio;
  } else if (h <= 0) {
    factor = width_ratio;
  } else {
    factor = std::min(width_ratio, height_ratio);
  }
  const double nw = std::round(static_cast<double>(x) * factor);
  const double nh = std::round(factor * static_cast<double>(y));
  return Rect{0, 0, SaturatingInt64(nw), SaturatingInt64(nh)};
}

base::Error CheckCanvas(const Rect& r) {
  const int64_t w = r.Dx(), h = r.Dy();
  // The encoder refuses such sides anyway; refusing them here keeps a wide
  // but short canvas from being made and filled first.
  if (w >= kMaxEncodableSide || h >= kMaxEncodableSide)
    return ErrTooLargeToEncode();
  if (w < 0 || h < 0 || (w > 0 && h > kMaxCanvasPixels / w)) {
    return base::New("image: a rendition of " + std::to_string(w) + "x" +
                     std::to_string(h) + " pixels exceeds the limit of " +
                     std::to_string(kMaxCanvasPixels) + " pixels");
  }
  return {};
}

base::Result<Picture> scale(const Decoded& src, const Options& options) {
  const Rect fit = calculateFit(src.bounds, options);
  if (base::Error err = CheckCanvas(fit)) return {{}, err};
  Picture dst;
  dst.width = fit.Dx();
  dst.height = fit.Dy();
  dst.pix.assign(static_cast<size_t>(dst.width * dst.height) * 4, 0);
  if (dst.width == 0 || dst.height == 0 || src.pixels.width == 0 ||
      src.pixels.height == 0) {
    return {std::move(dst), {}};
  }
  Resample(src.pixels, dst);
  return {std::move(dst), {}};
}

}  // namespace site::images
