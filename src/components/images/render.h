#pragma once
// The steps of a rendition, below the service: format detection and
// decoding, fitting, scaling, JPEG encoding and the cache key hash. Used by
// service.cpp, the tests, the fuzz target and the benchmark; not meant for
// other packages.
//
// Pictures are 8-bit RGBA with the colour channels premultiplied by alpha,
// rows packed (stride width * 4).
//
// Thread-safety: every function is stateless and may run on any number of
// threads at once.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "components/images/service.h"

namespace site::images {

// Source pictures with more pixels than this are refused from their header,
// before any pixel is decoded (a 50-megapixel camera picture passes).
inline constexpr int64_t kMaxSourcePixels = int64_t{64} << 20;
// Renditions with more pixels than this are refused before the canvas is
// made (8000 x 6000 passes).
inline constexpr int64_t kMaxCanvasPixels = int64_t{64} << 20;
// Canvas sides from this size on cannot be written as JPEG.
inline constexpr int64_t kMaxEncodableSide = 65536;
// Progressive JPEGs with more scans than this are refused while decoding.
// Encoders write about 10 (libjpeg's progression: 10 for colour, 6 for
// grey; mozjpeg's searched scripts stay near that); 64 leaves room for any
// real picture while a hostile file of tiny scans, each of which costs a
// pass over the whole coefficient buffer, is stopped early.
inline constexpr int kMaxJPEGScans = 64;

struct Rect {
  int64_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  int64_t Dx() const { return max_x - min_x; }
  int64_t Dy() const { return max_y - min_y; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Picture {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> pix;  // width * height * 4 bytes, premultiplied RGBA
};

// A decoded source: the picture's own bounds as its header gives them, and
// its pixels, which a JPEG decoded with DCT scaling holds at a reduced size
// (never below the size calculateFit asks for).
struct Decoded {
  Rect bounds;
  Picture pixels;
};

// The rectangle of the rendition of a picture with `bounds` for `opt`:
// unchanged when no bound is below the picture's size; otherwise scaled by
// the ratio of the positive bound(s) (the smaller one when both are
// positive), each side rounded half away from zero. A negative bound counts
// as "smaller than the picture" for the first test but is ignored when the
// factor is chosen, so together with a large bound it enlarges the picture.
// Sides too large for int64 saturate.
Rect calculateFit(Rect bounds, const Options& opt);

// Fails when a canvas of `fit` would exceed kMaxCanvasPixels, or has a side
// of kMaxEncodableSide or more (with the encoder's own error).
base::Error CheckCanvas(const Rect& fit);

// "jpeg: image is too large to encode".
base::Error ErrTooLargeToEncode();

// Decodes `bytes` by their leading bytes: FF D8 as JPEG (libjpeg-turbo),
// 89 50 4E 47 0D 0A 1A 0A as PNG (libspng: every bit depth and colour type,
// tRNS, 16 bits, interlaced). Anything else fails with
// "image: unknown format". The header's size is checked against
// kMaxSourcePixels and the fit for `options` against kMaxCanvasPixels
// (CheckCanvas) before any pixel is decoded. A JPEG is decoded with the
// smallest DCT scaling (n/8) that keeps it at least as large as the fit.
// Damaged data fails ("jpeg: ..." or "png: ..."); metadata (orientation, colour
// profiles) is ignored.
//
// `reserve`, when set, is called once before any pixel is decoded with the
// bytes the decoding will hold (the decoded pixels at their scaled size,
// the canvas of the fit, and libjpeg's coefficient buffer for progressive
// or multi-scan files); an error it returns ends the decoding with that
// error.
using Reserve = std::function<base::Error(int64_t bytes)>;
base::Result<Decoded> Decode(std::string_view bytes, const Options& options,
                             const Reserve& reserve = {});

// A new canvas of calculateFit(src.bounds, options), filled with the whole
// of src.pixels scaled with a bilinear (triangle) filter whose support
// widens with the reduction factor, in premultiplied space. Fails when
// CheckCanvas refuses the canvas.
base::Result<Picture> scale(const Decoded& src, const Options& options);

// Baseline JPEG of `canvas`: YCbCr 4:2:0, the Annex K quantisation tables
// scaled for `quality` as libjpeg does (clamped to 1..100; 0 is not
// replaced here), standard Huffman tables, no application markers; the
// alpha channel is dropped. The output buffer starts at 1024 bytes. Fails
// for a side of 0 or of 65536 and more, and (libjpeg's own limit) for a
// side above 65500.
base::Result<std::string> EncodeJPEG(const Picture& canvas, int64_t quality);

// The options hash: FNV-1 128 over `bytes`, then Height, Width and Quality
// as 8-byte little-endian two's complement; the 16 bytes of the digest,
// most significant first, in standard base64 unpadded (22 characters).
base::Result<std::string> hash(std::string_view bytes, const Options& options);

// The FNV-1 128 state after the picture's bytes: the part of the options
// hash that depends on the source (SourceDigest, digest_memo.h).
// hash(b, o) == HashOf(DigestOf(b), o).
SourceDigest DigestOf(std::string_view bytes);
// The options hash from a source digest (the options are fed after it).
std::string HashOf(SourceDigest source, const Options& options);

}  // namespace site::images
