#pragma once
// Test and benchmark helpers: pictures made on the spot (JPEG with
// libjpeg, PNG with a small writer of its own over zlib, so the decoder is
// checked against an independent encoder), a JPEG decoder for checking
// renditions, and a reader of JPEG marker segments.
//
// Not part of the library; included by tests, the fuzz target's seed
// maker and the benchmark only. Failures abort the test process.
//
// Thread-safety: the helpers keep no shared state (DecodeJPEGForTest uses
// a thread-local) and may be called from several threads.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

namespace site::images::testing {

// ---- JPEG ------------------------------------------------------------------

struct JPEGRecipe {
  int width = 0, height = 0;
  int quality = 90;
  bool progressive = false;
  bool gray = false;
  bool cmyk =
      false;         // Adobe CMYK; `pixel` then gives 4 stored (inverted) bytes
  std::string app1;  // payload of an APP1 segment to write (e.g. Exif)
  // Fills the 3 (or 1, or 4) samples of (x, y).
  std::function<void(int x, int y, uint8_t* out)> pixel;
  // A custom progressive scan script (overrides `progressive`).
  std::vector<jpeg_scan_info> scans;
};

inline std::string MakeJPEG(const JPEGRecipe& recipe) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  const int comps = recipe.gray ? 1 : recipe.cmyk ? 4 : 3;
  cinfo.image_width = recipe.width;
  cinfo.image_height = recipe.height;
  cinfo.input_components = comps;
  cinfo.in_color_space = recipe.gray   ? JCS_GRAYSCALE
                         : recipe.cmyk ? JCS_CMYK
                                       : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  if (recipe.cmyk) jpeg_set_colorspace(&cinfo, JCS_YCCK);
  jpeg_set_quality(&cinfo, recipe.quality, TRUE);
  if (!recipe.scans.empty()) {
    cinfo.scan_info = recipe.scans.data();
    cinfo.num_scans = static_cast<int>(recipe.scans.size());
  } else if (recipe.progressive) {
    jpeg_simple_progression(&cinfo);
  }
  jpeg_start_compress(&cinfo, TRUE);
  if (!recipe.app1.empty()) {
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1,
                      reinterpret_cast<const JOCTET*>(recipe.app1.data()),
                      static_cast<unsigned>(recipe.app1.size()));
  }
  std::vector<uint8_t> row(static_cast<size_t>(recipe.width) * comps);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < recipe.width; ++x)
      recipe.pixel(x, y, &row[static_cast<size_t>(x) * comps]);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

// A photo-like picture: smooth waves and gradients with fine texture and
// noise, so it compresses like a camera picture and any shortcut in
// scaling shows.
inline std::string MakeDetailedJPEG(int width, int height, int quality = 90) {
  JPEGRecipe recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.quality = quality;
  uint32_t seed = 12345;
  recipe.pixel = [&seed, width, height](int x, int y, uint8_t* out) {
    seed = seed * 1664525u + 1013904223u;
    const int noise = static_cast<int>((seed >> 24) % 41) - 20;
    const int wave = ((x * 7 + y * 3) / 5) % 64 < 32 ? 40 : -40;
    const int stripes = ((x / 3) % 2) * 30;
    auto clamp = [](int v) {
      return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    };
    out[0] = clamp(x * 255 / width + noise + stripes - 15);
    out[1] = clamp(y * 255 / height + wave + noise);
    out[2] = clamp(128 + wave - stripes + noise / 2 + ((x ^ y) & 31));
  };
  return MakeJPEG(recipe);
}

// A plain RGB JPEG of one colour.
inline std::string MakeFlatJPEG(int width, int height, uint8_t r, uint8_t g,
                                uint8_t b, int quality = 95) {
  JPEGRecipe recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.quality = quality;
  recipe.pixel = [r, g, b](int, int, uint8_t* out) {
    out[0] = r;
    out[1] = g;
    out[2] = b;
  };
  return MakeJPEG(recipe);
}

struct RGBImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  bool ok = false;
  const uint8_t* At(int x, int y) const {
    return &rgb[(static_cast<size_t>(y) * width + x) * 3];
  }
};

// Decodes a JPEG to RGB with libjpeg's defaults; ok is false when libjpeg
// fails or warns.
inline RGBImage DecodeJPEGForTest(const std::string& bytes) {
  struct Err {
    jpeg_error_mgr pub;
    bool bad = false;
  };
  static thread_local Err* current = nullptr;
  jpeg_decompress_struct cinfo;
  Err err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr) {
    current->bad = true;
    std::fprintf(stderr, "DecodeJPEGForTest: fatal libjpeg error\n");
    std::abort();
  };
  err.pub.emit_message = [](j_common_ptr, int level) {
    if (level < 0) current->bad = true;
  };
  current = &err;
  RGBImage img;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  img.width = static_cast<int>(cinfo.output_width);
  img.height = static_cast<int>(cinfo.output_height);
  img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r =
        &img.rgb[static_cast<size_t>(cinfo.output_scanline) * img.width * 3];
    jpeg_read_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  img.ok = !err.bad;
  return img;
}

// The marker segments of a JPEG stream, up to EOI.
struct JPEGComponent {
  int id = 0, h = 0, v = 0, tq = 0;
};
struct JPEGInfo {
  bool ok = false;
  std::vector<int>
      markers;   // second byte of each marker, in order (0xD8 first)
  int sof = -1;  // the frame marker (0xC0 for baseline)
  int precision = 0, width = 0, height = 0;
  std::vector<JPEGComponent> components;
  std::array<std::vector<int>, 4> dqt;  // tables as stored (zig-zag order)
  std::vector<std::string> dht;  // each table's payload (class/id byte first)
  bool HasAPPn() const {
    for (int m : markers) {
      if (m >= 0xE0 && m <= 0xEF) return true;
    }
    return false;
  }
};

inline JPEGInfo ParseJPEG(const std::string& s) {
  JPEGInfo info;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if (s.size() < 4 || u8(0) != 0xFF || u8(1) != 0xD8) return info;
  info.markers.push_back(0xD8);
  size_t i = 2;
  while (i + 1 < s.size()) {
    if (u8(i) != 0xFF) return info;
    const int m = u8(i + 1);
    i += 2;
    if (m == 0xFF) {  // fill byte
      --i;
      continue;
    }
    info.markers.push_back(m);
    if (m == 0xD9) {
      info.ok = true;
      return info;
    }
    if (m >= 0xD0 && m <= 0xD7) continue;
    if (i + 2 > s.size()) return info;
    const size_t len = (u8(i) << 8) | u8(i + 1);
    if (len < 2 || i + len > s.size()) return info;
    const size_t p = i + 2, end = i + len;
    if (m == 0xDB) {
      for (size_t q = p; q + 65 <= end; q += 65) {
        const int id = u8(q) & 15;
        if ((u8(q) >> 4) != 0 || id > 3) return info;
        info.dqt[id].clear();
        for (int k = 0; k < 64; ++k) info.dqt[id].push_back(u8(q + 1 + k));
      }
    } else if (m == 0xC4) {
      size_t q = p;
      while (q + 17 <= end) {
        size_t n = 0;
        for (int k = 0; k < 16; ++k) n += u8(q + 1 + k);
        info.dht.push_back(s.substr(q, 17 + n));
        q += 17 + n;
      }
    } else if ((m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 &&
               m != 0xCC) {
      info.sof = m;
      info.precision = u8(p);
      info.height = (u8(p + 1) << 8) | u8(p + 2);
      info.width = (u8(p + 3) << 8) | u8(p + 4);
      const int n = u8(p + 5);
      for (int c = 0; c < n; ++c) {
        const size_t q = p + 6 + c * 3;
        info.components.push_back(
            {u8(q), u8(q + 1) >> 4, u8(q + 1) & 15, u8(q + 2)});
      }
    }
    i = end;
    if (m == 0xDA) {  // entropy-coded data up to the next marker
      while (i + 1 < s.size() && !(u8(i) == 0xFF && u8(i + 1) != 0 &&
                                   !(u8(i + 1) >= 0xD0 && u8(i + 1) <= 0xD7))) {
        ++i;
      }
    }
  }
  return info;
}

// The example tables of the JPEG standard (ITU-T T.81 Annex K), natural order.
inline constexpr int kAnnexKLuminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
inline constexpr int kAnnexKChrominance[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Zig-zag position k holds the coefficient at natural index kZigZag[k].
inline constexpr int kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// An Annex K table scaled for `quality` (1..100) as stored in a baseline
// DQT segment (zig-zag order, entries 1..255).
inline std::vector<int> ScaledTable(const int* natural, int quality) {
  const int factor = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<int> out;
  for (int k = 0; k < 64; ++k) {
    int v = (natural[kZigZag[k]] * factor + 50) / 100;
    out.push_back(v < 1 ? 1 : v > 255 ? 255 : v);
  }
  return out;
}

// ---- PNG -------------------------------------------------------------------

struct PNGRecipe {
  uint32_t width = 0, height = 0;
  int bit_depth = 8;
  int color_type = 6;  // 0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA
  bool interlace = false;
  std::vector<std::array<uint8_t, 3>> palette;
  std::string trns;               // tRNS payload as stored
  std::vector<uint16_t> samples;  // width * height * channels, at bit_depth
};

inline int PNGChannels(int color_type) {
  switch (color_type) {
    case 0:
    case 3:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    default:
      return 4;
  }
}

inline void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

inline void PutChunk(std::string& out, const char* type,
                     const std::string& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutU32(out,
         static_cast<uint32_t>(crc32(
             0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// Raw (filter type 0) scanlines of the pixels at x0 + i*dx, y0 + j*dy.
inline void AppendScanlines(const PNGRecipe& s, uint32_t x0, uint32_t y0,
                            uint32_t dx, uint32_t dy, std::string& raw) {
  const int ch = PNGChannels(s.color_type);
  for (uint32_t y = y0; y < s.height; y += dy) {
    raw += '\0';
    uint32_t acc = 0;
    int bits = 0;
    for (uint32_t x = x0; x < s.width; x += dx) {
      for (int c = 0; c < ch; ++c) {
        const uint16_t v =
            s.samples[(static_cast<size_t>(y) * s.width + x) * ch + c];
        if (s.bit_depth == 16) {
          raw += static_cast<char>(v >> 8);
          raw += static_cast<char>(v);
        } else if (s.bit_depth == 8) {
          raw += static_cast<char>(v);
        } else {
          acc = (acc << s.bit_depth) | v;
          bits += s.bit_depth;
          if (bits == 8) {
            raw += static_cast<char>(acc);
            acc = 0;
            bits = 0;
          }
        }
      }
    }
    if (bits > 0) raw += static_cast<char>(acc << (8 - bits));
  }
}

inline std::string EncodePNG(const PNGRecipe& s) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutU32(ihdr, s.width);
  PutU32(ihdr, s.height);
  ihdr += static_cast<char>(s.bit_depth);
  ihdr += static_cast<char>(s.color_type);
  ihdr += '\0';
  ihdr += '\0';
  ihdr += static_cast<char>(s.interlace ? 1 : 0);
  PutChunk(out, "IHDR", ihdr);
  if (!s.palette.empty()) {
    std::string plte;
    for (const auto& p : s.palette)
      plte.append(reinterpret_cast<const char*>(p.data()), 3);
    PutChunk(out, "PLTE", plte);
  }
  if (!s.trns.empty()) PutChunk(out, "tRNS", s.trns);
  std::string raw;
  if (!s.interlace) {
    AppendScanlines(s, 0, 0, 1, 1, raw);
  } else {
    static constexpr uint32_t kPasses[7][4] = {
        {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : kPasses) {
      if (p[0] >= s.width || p[1] >= s.height) continue;  // empty pass
      AppendScanlines(s, p[0], p[1], p[2], p[3], raw);
    }
  }
  uLongf zlen = compressBound(raw.size());
  std::string z(zlen, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &zlen,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  z.resize(zlen);
  PutChunk(out, "IDAT", z);
  PutChunk(out, "IEND", "");
  return out;
}

// An 8-bit RGBA PNG from straight (not premultiplied) RGBA bytes.
inline std::string MakeRGBAPNG(
    uint32_t width, uint32_t height,
    const std::function<std::array<uint8_t, 4>(int, int)>& px) {
  PNGRecipe s;
  s.width = width;
  s.height = height;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto p = px(static_cast<int>(x), static_cast<int>(y));
      s.samples.insert(s.samples.end(), p.begin(), p.end());
    }
  }
  return EncodePNG(s);
}

// The first bytes of a GIF picture (a 1x1 GIF89a).
inline std::string MakeGIF() {
  static const unsigned char kGIF[] = {
      0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
      0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  return std::string(reinterpret_cast<const char*>(kGIF), sizeof kGIF);
}

}  // namespace site::images::testing
