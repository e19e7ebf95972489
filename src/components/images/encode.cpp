// Baseline JPEG encoding with libjpeg-turbo. As in decode.cpp, fatal
// libjpeg errors longjmp back into EncodeInto, whose frame holds no object
// with a destructor across libjpeg calls.

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <string>

#include <jpeglib.h>
// jerror.h needs jpeglib.h first.
#include <jerror.h>

#include "components/images/render.h"

namespace site::images {
namespace {

constexpr size_t kInitialOutputBytes = 1024;

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

void OutputMessage(j_common_ptr) {}

// A destination that grows a std::string, doubling from 1024 bytes.
struct StringDestination {
  jpeg_destination_mgr pub;
  std::string* out;
};

void InitDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDestination*>(cinfo->dest);
  try {
    d->out->resize(kInitialOutputBytes);
  } catch (const std::bad_alloc&) {
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  }
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data());
  d->pub.free_in_buffer = d->out->size();
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDestination*>(cinfo->dest);
  const size_t used = d->out->size();
  try {
    d->out->resize(used * 2);
  } catch (const std::bad_alloc&) {
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  }
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data() + used);
  d->pub.free_in_buffer = d->out->size() - used;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDestination*>(cinfo->dest);
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

// Returns false after a failure, with the text in jerr->message.
bool EncodeInto(const Picture* canvas, int quality, ErrorManager* jerr,
                StringDestination* dest) {
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&jerr->pub);
  jerr->pub.error_exit = ErrorExit;
  jerr->pub.output_message = OutputMessage;
  jerr->message[0] = '\0';
  if (setjmp(jerr->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest->pub.init_destination = InitDestination;
  dest->pub.empty_output_buffer = EmptyOutputBuffer;
  dest->pub.term_destination = TermDestination;
  cinfo.dest = &dest->pub;

  cinfo.image_width = static_cast<JDIMENSION>(canvas->width);
  cinfo.image_height = static_cast<JDIMENSION>(canvas->height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;  // the alpha byte is skipped
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  // Only the frame, tables and scan: no JFIF or Adobe application marker.
  cinfo.write_JFIF_header = FALSE;
  cinfo.write_Adobe_marker = FALSE;
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  cinfo.arith_code = FALSE;
  cinfo.dct_method = JDCT_ISLOW;

  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(canvas->width) * 4;
  // libjpeg takes non-const rows but only reads them.
  auto* base = const_cast<JSAMPLE*>(canvas->pix.data());
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[16];
    const size_t first = cinfo.next_scanline;
    const size_t n = std::min<size_t>(16, cinfo.image_height - first);
    for (size_t i = 0; i < n; ++i) rows[i] = base + (first + i) * stride;
    jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(n));
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

base::Error ErrTooLargeToEncode() {
  return base::New("jpeg: image is too large to encode");
}

base::Result<std::string> EncodeJPEG(const Picture& canvas, int64_t quality) {
  if (canvas.width >= kMaxEncodableSide || canvas.height >= kMaxEncodableSide) {
    return {{}, ErrTooLargeToEncode()};
  }
  if (canvas.width <= 0 || canvas.height <= 0) {
    return {{},
            base::New("jpeg: cannot encode an empty image of " +
                      std::to_string(canvas.width) + "x" +
                      std::to_string(canvas.height) + " pixels")};
  }
  if (canvas.pix.size() !=
      static_cast<size_t>(canvas.width * canvas.height) * 4) {
    return {{}, base::New("jpeg: canvas size does not match its pixels")};
  }
  const int q = static_cast<int>(std::clamp<int64_t>(quality, 1, 100));
  ErrorManager jerr;
  std::string out;
  StringDestination dest{};
  dest.out = &out;
  if (!EncodeInto(&canvas, q, &jerr, &dest)) {
    return {{}, base::New(std::string("jpeg: ") + jerr.message)};
  }
  return {std::move(out), {}};
}

}  // namespace site::images
