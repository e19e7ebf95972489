// Picture decoding with libjpeg-turbo and libspng.
//
// libjpeg reports fatal errors through error_exit, which must not return;
// it longjmps back to the setjmp in the function that drives the decoder.
// Those functions keep no object with a destructor in their own frame
// across libjpeg calls: everything they fill lives in the caller's frame.

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <jpeglib.h>
// jerror.h needs jpeglib.h first.
#include <jerror.h>

#include <spng.h>

#include "components/images/render.h"

namespace site::images {
namespace {

constexpr unsigned char kPNGSignature[8] = {0x89, 'P',  'N',  'G',
                                            '\r', '\n', 0x1A, '\n'};

// Ancillary chunk data (text, ICC profiles...) libspng may hold.
constexpr size_t kMaxPNGChunkBytes = size_t{64} << 20;
constexpr size_t kMaxPNGChunkCache = size_t{64} << 20;

base::Error TooManyPixels(int64_t w, int64_t h) {
  return base::New("image: a picture of " + std::to_string(w) + "x" +
                   std::to_string(h) + " pixels exceeds the limit of " +
                   std::to_string(kMaxSourcePixels) + " pixels");
}

base::Error CheckSource(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) {
    return base::New("image: a picture of " + std::to_string(w) + "x" +
                     std::to_string(h) + " pixels has no pixels");
  }
  if (h > kMaxSourcePixels / w) return TooManyPixels(w, h);
  return {};
}

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings about damaged entropy-coded data or a cut-off file fail the
// decoding: libjpeg would fill the rest of the picture with grey.
// Warnings about harmless oddities (extraneous bytes between markers, an
// unknown JFIF version, a bogus ICC marker) are ignored, like trace
// messages.
void JpegEmitMessage(j_common_ptr cinfo, int msg_level) {
  if (msg_level != -1) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      JpegErrorExit(cinfo);
    default:
      return;
  }
}

void JpegOutputMessage(j_common_ptr) {}

struct JpegProgress {
  jpeg_progress_mgr pub;
  JpegErrorManager* err;
};

void JpegOnProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJPEGScans) {
    auto* e = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans",
                  kMaxJPEGScans);
    std::longjmp(e->jump, 1);
  }
}

// What the JPEG decoding function hands back besides the pixels.
struct JpegOutcome {
  bool failed = false;
  bool too_many_pixels = false;
  bool canvas_refused = false;
  int64_t width = 0, height = 0;
  Rect fit;
  base::Error reserve_err;  // the refusal of `reserve`
};

// The bytes libjpeg holds for the whole picture's DCT coefficients when it
// must buffer them (progressive or non-interleaved files): 64 coefficients
// of 2 bytes per block of every component.
int64_t CoefficientBytes(const jpeg_decompress_struct& cinfo) {
  if (!cinfo.progressive_mode && cinfo.comps_in_scan >= cinfo.num_components)
    return 0;
  int64_t blocks = 0;
  for (int i = 0; i < cinfo.num_components; ++i) {
    const jpeg_component_info& c = cinfo.comp_info[i];
    blocks += int64_t{c.width_in_blocks} * c.height_in_blocks;
  }
  return blocks * 64 * 2;
}

// Fills `out` (already empty) and `outcome`. Returns after a failure with
// outcome->failed and the text in jerr->message.
void DecodeJPEGInto(std::string_view bytes, const Options* options,
                    const Reserve* reserve, JpegErrorManager* jerr,
                    Decoded* out, JpegOutcome* outcome) {
  jpeg_decompress_struct cinfo;
  JpegProgress progress;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&jerr->pub);
  jerr->pub.error_exit = JpegErrorExit;
  jerr->pub.emit_message = JpegEmitMessage;
  jerr->pub.output_message = JpegOutputMessage;
  jerr->message[0] = '\0';
  if (setjmp(jerr->jump)) {
    jpeg_destroy_decompress(&cinfo);
    outcome->failed = true;
    return;
  }
  jpeg_create_decompress(&cinfo);
  progress.pub.progress_monitor = JpegOnProgress;
  progress.err = jerr;
  cinfo.progress = &progress.pub;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);

  outcome->width = cinfo.image_width;
  outcome->height = cinfo.image_height;
  if (CheckSource(outcome->width, outcome->height)) {
    outcome->too_many_pixels = true;
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  out->bounds = Rect{0, 0, outcome->width, outcome->height};
  outcome->fit = calculateFit(out->bounds, *options);
  if (CheckCanvas(outcome->fit)) {
    outcome->canvas_refused = true;
    jpeg_destroy_decompress(&cinfo);
    return;
  }

  const bool cmyk =
      cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo.dct_method = JDCT_ISLOW;
  // The smallest n/8 that keeps the decoded picture at least as large as
  // the rendition; the bilinear filter then does the rest.
  cinfo.scale_denom = 8;
  for (unsigned n = 1; n <= 8; ++n) {
    cinfo.scale_num = n;
    jpeg_calc_output_dimensions(&cinfo);
    if (cinfo.output_width >= outcome->fit.Dx() &&
        cinfo.output_height >= outcome->fit.Dy())
      break;
  }
  if (reserve != nullptr && *reserve) {
    const int64_t pixels = (int64_t{cinfo.output_width} * cinfo.output_height +
                            outcome->fit.Dx() * outcome->fit.Dy()) *
                           4;
    outcome->reserve_err = (*reserve)(pixels + CoefficientBytes(cinfo));
    if (outcome->reserve_err) {
      jpeg_destroy_decompress(&cinfo);
      return;
    }
  }
  jpeg_start_decompress(&cinfo);
  const size_t w = cinfo.output_width, h = cinfo.output_height;
  out->pixels.width = static_cast<int64_t>(w);
  out->pixels.height = static_cast<int64_t>(h);
  try {
    out->pixels.pix.resize(w * h * 4);
  } catch (const std::bad_alloc&) {
    std::snprintf(jerr->message, sizeof jerr->message, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    outcome->failed = true;
    return;
  }
  unsigned char* base = out->pixels.pix.data();
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[16];
    const size_t first = cinfo.output_scanline;
    size_t n = std::min<size_t>(16, h - first);
    for (size_t i = 0; i < n; ++i) rows[i] = base + (first + i) * w * 4;
    jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(n));
  }
  if (cmyk) {
    // Adobe writes CMYK inverted; others store it plainly.
    const bool inverted = cinfo.saw_Adobe_marker;
    for (size_t i = 0; i < w * h * 4; i += 4) {
      unsigned c = base[i], m = base[i + 1], y = base[i + 2], k = base[i + 3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      base[i] = static_cast<unsigned char>((c * k + 127) / 255);
      base[i + 1] = static_cast<unsigned char>((m * k + 127) / 255);
      base[i + 2] = static_cast<unsigned char>((y * k + 127) / 255);
      base[i + 3] = 255;
    }
  }
  // The pixels are complete; a missing end marker after them is no loss,
  // so jpeg_finish_decompress (which reads up to it) is not called.
  jpeg_destroy_decompress(&cinfo);
}

base::Result<Decoded> DecodeJPEG(std::string_view bytes, const Options& options,
                                 const Reserve* reserve) {
  JpegErrorManager jerr;
  Decoded out;
  JpegOutcome outcome;
  DecodeJPEGInto(bytes, &options, reserve, &jerr, &out, &outcome);
  if (outcome.reserve_err) return {{}, outcome.reserve_err};
  if (outcome.failed)
    return {{}, base::New(std::string("jpeg: ") + jerr.message)};
  if (outcome.too_many_pixels)
    return {{}, CheckSource(outcome.width, outcome.height)};
  if (outcome.canvas_refused) return {{}, CheckCanvas(outcome.fit)};
  return {std::move(out), {}};
}

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

base::Error PNGError(int rc) {
  return base::New(std::string("png: ") + spng_strerror(rc));
}

base::Result<Decoded> DecodePNG(std::string_view bytes, const Options& options,
                                const Reserve* reserve) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return {{}, base::New("png: out of memory")};
  if (int rc = spng_set_chunk_limits(ctx.get(), kMaxPNGChunkBytes,
                                     kMaxPNGChunkCache)) {
    return {{}, PNGError(rc)};
  }
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()))
    return {{}, PNGError(rc)};
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return {{}, PNGError(rc)};
  if (base::Error err = CheckSource(ihdr.width, ihdr.height)) return {{}, err};
  Decoded out;
  out.bounds = Rect{0, 0, ihdr.width, ihdr.height};
  const Rect fit = calculateFit(out.bounds, options);
  if (base::Error err = CheckCanvas(fit)) return {{}, err};

  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size))
    return {{}, PNGError(rc)};
  if (reserve != nullptr && *reserve) {
    if (base::Error err =
            (*reserve)(static_cast<int64_t>(size) + fit.Dx() * fit.Dy() * 4))
      return {{}, err};
  }
  out.pixels.width = ihdr.width;
  out.pixels.height = ihdr.height;
  out.pixels.pix.resize(size);
  if (int rc = spng_decode_image(ctx.get(), out.pixels.pix.data(), size,
                                 SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
    return {{}, PNGError(rc)};
  }
  uint8_t* p = out.pixels.pix.data();
  for (size_t i = 0; i < size; i += 4) {
    const unsigned a = p[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      const unsigned t = p[i + c] * a + 128;
      p[i + c] =
          static_cast<uint8_t>((t + (t >> 8)) >> 8);  // round(v * a / 255)
    }
  }
  return {std::move(out), {}};
}

}  // namespace

base::Result<Decoded> Decode(std::string_view bytes, const Options& options,
                             const Reserve& reserve) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8)
    return DecodeJPEG(bytes, options, &reserve);
  if (bytes.size() >= 8 && std::memcmp(b, kPNGSignature, 8) == 0)
    return DecodePNG(bytes, options, &reserve);
  return {{}, base::New("image: unknown format")};
}

}  // namespace site::images
