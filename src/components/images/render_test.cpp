#include "components/images/render.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/images/test_pictures.h"

namespace site::images {
namespace {

using testing::EncodePNG;
using testing::MakeJPEG;
using testing::ParseJPEG;
using testing::PNGRecipe;

std::string ToString(const Rect& r) {
  return std::to_string(r.Dx()) + "x" + std::to_string(r.Dy());
}

// ---- hash ------------------------------------------------------------------

TEST(HashTest, KnownValue) {
  base::Result<std::string> h =
      hash("abc", Options{.Width = 800, .Height = 0, .Quality = 0});
  ASSERT_FALSE(h.err);
  EXPECT_EQ(h.value, "EB7pYwECXghKHwL2SST7gA");
  EXPECT_EQ(("img:" + h.value).size(), 26u);
}

TEST(HashTest, EveryInputCounts) {
  const std::vector<std::pair<std::string, Options>> inputs = {
      {"abc", {800, 0, 0}},
      {"abc", {0, 800, 0}},
      {"abc", {0, 0, 800}},
      {"abc", {800, 0, 80}},
      {"abd", {800, 0, 0}},
      {"", {0, 0, 0}},
      {"abc", {-800, 0, 0}},
      {"abc", {800, -1, 0}},
      {"ab", {800, 0, 0}},
      {std::string("abc\0", 4), {800, 0, 0}},
      {"abc", {INT64_MIN, INT64_MAX, -1}}};
  std::set<std::string> seen;
  for (const auto& [bytes, opt] : inputs) {
    base::Result<std::string> h = hash(bytes, opt);
    ASSERT_FALSE(h.err);
    EXPECT_EQ(h.value.size(), 22u);
    EXPECT_EQ(h.value.find('='), std::string::npos);
    EXPECT_TRUE(seen.insert(h.value).second) << "collision for " << bytes;
    EXPECT_EQ(hash(bytes, opt).value, h.value);
  }
}

// ---- calculateFit ----------------------------------------------------------

TEST(CalculateFitTest, Table) {
  struct Row {
    int64_t x, y, w, h, want_x, want_y;
  };
  const Row rows[] = {
      {4000, 3000, 800, 0, 800, 600},
      {4000, 3000, 0, 600, 800, 600},
      {4000, 3000, 800, 800, 800, 600},
      {4000, 3000, 2000, 300, 400, 300},
      {4000, 3000, 0, 0, 4000, 3000},
      {4000, 3000, 5000, 0, 4000, 3000},
      {4000, 3000, 5000, 1500, 2000, 1500},
      {4000, 3000, -100, 0, 4000, 3000},
      {4000, 3000, -100, 600, 800, 600},
      {4000, 3000, 8000, -1, 8000, 6000},
      {4000, 3000, -1, 6000, 8000, 6000},
      {1000, 333, 500, 0, 500, 167},
      {4000, 1, 1, 0, 1, 0},
      // Beyond the table: both bounds negative, exact bounds, saturation.
      {4000, 3000, -5, -5, 4000, 3000},
      {4000, 3000, 4000, 3000, 4000, 3000},
      {1, 1, INT64_MAX, -1, INT64_MAX, INT64_MAX},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.x) + "x" + std::to_string(r.y) +
                 " w=" + std::to_string(r.w) + " h=" + std::to_string(r.h));
    const Rect got = calculateFit(Rect{0, 0, r.x, r.y},
                                  Options{.Width = r.w, .Height = r.h});
    EXPECT_EQ(got, (Rect{0, 0, r.want_x, r.want_y})) << ToString(got);
  }
}

// ---- decoding --------------------------------------------------------------

// The decoder's output for straight RGBA: colour premultiplied and rounded.
std::array<uint8_t, 4> Premultiplied(int r, int g, int b, int a) {
  auto pm = [a](int c) { return static_cast<uint8_t>((c * a + 127) / 255); };
  return {pm(r), pm(g), pm(b), static_cast<uint8_t>(a)};
}

std::array<uint8_t, 4> PixelAt(const Picture& p, int64_t x, int64_t y) {
  const uint8_t* q = &p.pix[static_cast<size_t>((y * p.width + x) * 4)];
  return {q[0], q[1], q[2], q[3]};
}

std::string Show(const std::array<uint8_t, 4>& p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "(%d,%d,%d,%d)", p[0], p[1], p[2], p[3]);
  return buf;
}

TEST(DecodeTest, PNGOfEveryKind) {
  // 5 x 3 pictures (odd sizes exercise partial bytes and every Adam7 pass
  // that exists) with samples that cover the range of each depth.
  constexpr uint32_t kW = 5, kH = 3;
  struct Case {
    const char* name;
    int color_type, depth;
    std::string trns;
    bool palette;
  };
  const Case cases[] = {
      {"gray 1", 0, 1, "", false},
      {"gray 2", 0, 2, "", false},
      {"gray 4", 0, 4, "", false},
      {"gray 8", 0, 8, "", false},
      {"gray 16", 0, 16, "", false},
      {"gray 8 + tRNS", 0, 8, std::string("\0\x07", 2), false},
      {"gray 16 + tRNS", 0, 16, std::string("\x12\x34", 2), false},
      {"rgb 8", 2, 8, "", false},
      {"rgb 16", 2, 16, "", false},
      {"rgb 8 + tRNS", 2, 8, std::string("\0\x07\0\x07\0\x07", 6), false},
      {"palette 1", 3, 1, "\x80", true},
      {"palette 2", 3, 2, std::string("\x00\x55", 2), true},
      {"palette 4", 3, 4, "\x10\x20\x30", true},
      {"palette 8", 3, 8, "", true},
      {"gray+alpha 8", 4, 8, "", false},
      {"gray+alpha 16", 4, 16, "", false},
      {"rgba 8", 6, 8, "", false},
      {"rgba 16", 6, 16, "", false},
  };
  for (const Case& c : cases) {
    for (bool interlace : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (interlace ? " interlaced" : ""));
      PNGRecipe s;
      s.width = kW;
      s.height = kH;
      s.bit_depth = c.depth;
      s.color_type = c.color_type;
      s.interlace = interlace;
      s.trns = c.trns;
      const int max = (1 << c.depth) - 1;
      const int ch = testing::PNGChannels(c.color_type);
      if (c.palette) {
        for (int i = 0; i <= max; ++i) {
          s.palette.push_back({static_cast<uint8_t>(i * 37),
                               static_cast<uint8_t>(255 - i * 11),
                               static_cast<uint8_t>(i * 5)});
        }
      }
      std::vector<std::array<uint8_t, 4>> want;
      for (uint32_t i = 0; i < kW * kH; ++i) {
        std::vector<int> v;
        for (int k = 0; k < ch; ++k) {
          int sample = static_cast<int>((i * 7 + k * 3) % (max + 1));
          if (c.depth == 16)
            sample = static_cast<int>((i * 4099u + k * 12345u) % 65536u);
          if (i == 3 && !c.trns.empty() && !c.palette) {
            // Hit the transparent colour exactly.
            sample = c.depth == 16 ? 0x1234 : 7;
          }

          v.push_back(sample);
          s.samples.push_back(static_cast<uint16_t>(sample));
        }
        auto to8 = [&](int sample) {
          if (c.depth == 16) return sample >> 8;
          return sample * 255 / max;
        };
        // tRNS of gray and RGB pictures: samples equal to the stored
        // colour (16-bit big-endian values) are transparent.
        bool keyed = !c.trns.empty() && !c.palette;
        for (int k = 0; keyed && k < ch; ++k) {
          const int t = (static_cast<uint8_t>(c.trns[2 * k]) << 8) |
                        static_cast<uint8_t>(c.trns[2 * k + 1]);
          keyed = v[k] == t;
        }
        int r, g, b, a = 255;
        if (c.palette) {
          const auto& p = s.palette[v[0]];
          r = p[0], g = p[1], b = p[2];
          if (v[0] < static_cast<int>(c.trns.size()))
            a = static_cast<uint8_t>(c.trns[v[0]]);
        } else if (c.color_type == 0 || c.color_type == 4) {
          r = g = b = to8(v[0]);
          if (c.color_type == 4) a = to8(v[1]);
          if (keyed) a = 0;
        } else {
          r = to8(v[0]), g = to8(v[1]), b = to8(v[2]);
          if (c.color_type == 6) a = to8(v[3]);
          if (keyed) a = 0;
        }
        want.push_back(Premultiplied(r, g, b, a));
      }
      base::Result<Decoded> d = Decode(EncodePNG(s), Options{});
      ASSERT_FALSE(d.err) << d.err.Text();
      EXPECT_EQ(d.value.bounds, (Rect{0, 0, kW, kH}));
      ASSERT_EQ(d.value.pixels.width, kW);
      ASSERT_EQ(d.value.pixels.height, kH);
      for (uint32_t i = 0; i < kW * kH; ++i) {
        EXPECT_EQ(Show(PixelAt(d.value.pixels, i % kW, i / kW)), Show(want[i]))
            << "pixel " << i;
      }
    }
  }
}

TEST(DecodeTest, JPEGKinds) {
  struct Case {
    const char* name;
    testing::JPEGRecipe recipe;
    std::array<uint8_t, 4> want;
  };
  auto rgb = [](uint8_t r, uint8_t g, uint8_t b) {
    return [=](int, int, uint8_t* o) { o[0] = r, o[1] = g, o[2] = b; };
  };
  std::vector<Case> cases;
  cases.push_back(
      {"baseline",
       {.width = 33, .height = 17, .quality = 100, .pixel = rgb(200, 40, 90)},
       {200, 40, 90, 255}});
  cases.push_back({"progressive",
                   {.width = 33,
                    .height = 17,
                    .quality = 100,
                    .progressive = true,
                    .pixel = rgb(20, 240, 90)},
                   {20, 240, 90, 255}});
  cases.push_back({"gray",
                   {.width = 9,
                    .height = 9,
                    .quality = 100,
                    .gray = true,
                    .pixel = [](int, int, uint8_t* o) { o[0] = 77; }},
                   {77, 77, 77, 255}});
  // Adobe CMYK is stored inverted: these bytes are C=0, M=255, Y=255, K=0.
  cases.push_back({"adobe cmyk",
                   {.width = 16,
                    .height = 16,
                    .quality = 100,
                    .cmyk = true,
                    .pixel =
                        [](int, int, uint8_t* o) {
                          o[0] = 255, o[1] = 0, o[2] = 0, o[3] = 255;
                        }},
                   {255, 0, 0, 255}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Decoded> d = Decode(MakeJPEG(c.recipe), Options{});
    ASSERT_FALSE(d.err) << d.err.Text();
    EXPECT_EQ(d.value.bounds, (Rect{0, 0, c.recipe.width, c.recipe.height}));
    ASSERT_EQ(d.value.pixels.width, c.recipe.width);
    const auto got =
        PixelAt(d.value.pixels, c.recipe.width / 2, c.recipe.height / 2);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.want[k], 3) << Show(got);
  }
}

TEST(DecodeTest, JPEGUsesTheSmallestDCTScaleAtLeastAsLargeAsTheFit) {
  const std::string jpeg = testing::MakeFlatJPEG(4000, 3000, 10, 20, 30, 80);
  struct Row {
    Options opt;
    int64_t want_w, want_h;
  };
  const Row rows[] = {
      {{.Width = 800}, 1000, 750},  // 2/8: 1000 >= 800, 1/8 (500) is too small
      {{.Width = 500}, 500, 375},   // exactly 1/8
      {{.Width = 501}, 1000, 750},
      {{.Width = 100}, 500, 375},
      {{.Height = 2250}, 3000, 2250},
      {{.Width = 3999}, 4000, 3000},
      {{}, 4000, 3000},
      {{.Width = 8000, .Height = -1}, 4000, 3000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.opt.Width) + "x" +
                 std::to_string(r.opt.Height));
    base::Result<Decoded> d = Decode(jpeg, r.opt);
    ASSERT_FALSE(d.err) << d.err.Text();
    EXPECT_EQ(d.value.bounds, (Rect{0, 0, 4000, 3000}));
    EXPECT_EQ(d.value.pixels.width, r.want_w);
    EXPECT_EQ(d.value.pixels.height, r.want_h);
  }
}

TEST(DecodeTest, OtherFormatsAndDamageFail) {
  const std::string good = testing::MakeDetailedJPEG(64, 48);
  std::string corrupt = good;
  for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i)
    corrupt[i] = '\xff';
  std::string bad_png = EncodePNG(PNGRecipe{
      .width = 4, .height = 4, .samples = std::vector<uint16_t>(64, 9)});
  bad_png[bad_png.size() - 20] ^=
      0x55;  // inside IDAT: the checksum no longer matches
  struct Case {
    const char* name;
    std::string bytes;
    std::string prefix;
  };
  const Case cases[] = {
      {"empty", "", "image: unknown format"},
      {"gif", testing::MakeGIF(), "image: unknown format"},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
       "image: unknown format"},
      {"text", "# A markdown page\n", "image: unknown format"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 ", "image: unknown format"},
      {"half a png signature", "\x89PNG", "image: unknown format"},
      {"jpeg signature only", "\xff\xd8", "jpeg: "},
      {"truncated jpeg", good.substr(0, good.size() / 2), "jpeg: "},
      {"corrupt jpeg", corrupt, "jpeg: "},
      {"png signature only", std::string("\x89PNG\r\n\x1a\n", 8), "png: "},
      {"truncated png", bad_png.substr(0, 40), "png: "},
      {"png with a bad checksum", bad_png, "png: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Decoded> d = Decode(c.bytes, Options{});
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err.Text().rfind(c.prefix, 0), 0u) << d.err.Text();
  }
}

TEST(DecodeTest, JPEGWithTooManyScansFails) {
  testing::JPEGRecipe recipe{.width = 16, .height = 16, .quality = 90};
  recipe.pixel = [](int x, int y, uint8_t* o) {
    o[0] = x * 16, o[1] = y * 16, o[2] = 7;
  };
  recipe.scans.push_back({3, {0, 1, 2, 0}, 0, 0, 0, 0});
  // Every AC coefficient of every component on its own, refined bit by bit.
  for (int c = 0; c < 3; ++c) {
    for (int k = 1; k < 64; ++k) {
      recipe.scans.push_back({1, {c, 0, 0, 0}, k, k, 0, 6});
      for (int al = 5; al >= 0; --al)
        recipe.scans.push_back({1, {c, 0, 0, 0}, k, k, al + 1, al});
    }
  }
  ASSERT_GT(recipe.scans.size(), static_cast<size_t>(kMaxJPEGScans));
  base::Result<Decoded> d = Decode(MakeJPEG(recipe), Options{});
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.Text(),
            "jpeg: more than " + std::to_string(kMaxJPEGScans) + " scans");
}

long PeakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A JPEG whose frame header claims width x height (the data is for 16x16).
std::string JPEGClaiming(uint16_t width, uint16_t height) {
  std::string j = testing::MakeFlatJPEG(16, 16, 1, 2, 3);
  const size_t sof = j.find("\xff\xc0");
  j[sof + 5] = static_cast<char>(height >> 8);
  j[sof + 6] = static_cast<char>(height);
  j[sof + 7] = static_cast<char>(width >> 8);
  j[sof + 8] = static_cast<char>(width);
  return j;
}

TEST(DecodeTest, BombsAreRefusedFromTheHeader) {
  std::string png_bomb =
      EncodePNG(PNGRecipe{.width = 1, .height = 1, .samples = {0, 0, 0, 0}});
  // Patch the IHDR size (and its CRC) to 30000 x 30000.
  {
    std::string ihdr = png_bomb.substr(12, 17);
    for (int k = 0; k < 2; ++k) {
      ihdr[4 + k * 4 + 0] = 0, ihdr[4 + k * 4 + 1] = 0;
      ihdr[4 + k * 4 + 2] = static_cast<char>(30000 >> 8),
                       ihdr[4 + k * 4 + 3] = static_cast<char>(30000 & 0xFF);
    }
    const uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), ihdr.size());
    png_bomb.replace(12, 17, ihdr);
    for (int k = 0; k < 4; ++k)
      png_bomb[29 + k] = static_cast<char>(crc >> (24 - 8 * k));
  }
  const long before = PeakRSSKiB();
  for (const auto& [name, bytes] :
       {std::pair<std::string, std::string>{"png", png_bomb},
        {"jpeg", JPEGClaiming(30000, 30000)}}) {
    SCOPED_TRACE(name);
    for (Options opt : {Options{}, Options{.Width = 100}}) {
      base::Result<Decoded> d = Decode(bytes, opt);
      ASSERT_TRUE(d.err);
      EXPECT_EQ(d.err.Text(),
                "image: a picture of 30000x30000 pixels exceeds the limit of "
                "67108864 pixels");
    }
  }
  // 900 megapixels would need 3.6 GB as RGBA.
  EXPECT_LT(PeakRSSKiB() - before, 64 * 1024);
}

TEST(DecodeTest, LargeEnlargementsAreRefusedBeforeDecoding) {
  for (const auto& [name, bytes] :
       {std::pair<std::string, std::string>{
            "jpeg", testing::MakeFlatJPEG(100, 100, 1, 2, 3)},
        {"png", testing::MakeRGBAPNG(100, 100, [](int, int) {
           return std::array<uint8_t, 4>{1, 2, 3, 4};
         })}}) {
    SCOPED_TRACE(name);
    base::Result<Decoded> d =
        Decode(bytes, Options{.Width = -1, .Height = 10000});
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err.Text(),
              "image: a rendition of 10000x10000 pixels exceeds the limit "
              "of 67108864 pixels");
    d = Decode(bytes, Options{.Width = -1, .Height = 70000});
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err.Text(), "jpeg: image is too large to encode");
  }
}

// ---- scaling ---------------------------------------------------------------

Decoded FromRGBA(int64_t w, int64_t h, std::vector<uint8_t> pix) {
  Decoded d;
  d.bounds = Rect{0, 0, w, h};
  d.pixels.width = w;
  d.pixels.height = h;
  d.pixels.pix = std::move(pix);
  return d;
}

TEST(ScaleTest, TriangleFilterWeights) {
  struct Case {
    const char* name;
    int64_t sw, sh;
    std::vector<int> row;  // every source row
    Options opt;
    int64_t dh;
    std::vector<int> want;  // every destination row
  };
  // Reduction by 2 widens the triangle to +-2 source pixels around the
  // centres 0.5 and 2.5: weights 3/7, 3/7, 1/7 and 1/7, 3/7, 3/7.
  // Reduction by 4 to one pixel: 5/24, 7/24, 7/24, 5/24 around 1.5.
  // Enlargement by 2 interpolates between neighbours at 1/4 and 3/4.
  const Case cases[] = {
      {"halve", 4, 2, {0, 0, 255, 255}, {.Width = 2}, 1, {36, 219}},
      {"to one", 4, 4, {0, 100, 200, 255}, {.Width = 1}, 1, {141}},
      {"double",
       2,
       1,
       {0, 255},
       {.Width = 4, .Height = -1},
       2,
       {0, 64, 191, 255}},
      {"same size", 3, 2, {1, 128, 254}, {}, 2, {1, 128, 254}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> src, want;
    for (int64_t y = 0; y < c.sh; ++y) {
      for (int v : c.row)
        src.insert(src.end(), {uint8_t(v), uint8_t(v), uint8_t(v), 255});
    }
    for (int64_t y = 0; y < c.dh; ++y) {
      for (int v : c.want)
        want.insert(want.end(), {uint8_t(v), uint8_t(v), uint8_t(v), 255});
    }
    base::Result<Picture> got = scale(FromRGBA(c.sw, c.sh, src), c.opt);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.height, c.dh);
    EXPECT_EQ(got.value.pix, want);
  }
}

TEST(ScaleTest, LargeReductionsDoNotAlias) {
  // A one-pixel checkerboard of black and white: any filter that samples
  // only a few source pixels per output pixel gives patterns or noise; a
  // filter over the whole footprint gives even grey.
  const int64_t w = 4000, h = 3000;
  std::vector<uint8_t> pix(static_cast<size_t>(w * h * 4));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t v = ((x + y) & 1) ? 255 : 0;
      uint8_t* p = &pix[static_cast<size_t>((y * w + x) * 4)];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  base::Result<Picture> got =
      scale(FromRGBA(w, h, std::move(pix)), Options{.Width = 777});
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.value.width, 777);
  ASSERT_EQ(got.value.height, 583);
  int lo = 255, hi = 0;
  for (size_t i = 0; i < got.value.pix.size(); i += 4) {
    lo = std::min<int>(lo, got.value.pix[i]);
    hi = std::max<int>(hi, got.value.pix[i]);
    ASSERT_EQ(got.value.pix[i + 3], 255);
  }
  EXPECT_GE(lo, 120);
  EXPECT_LE(hi, 136);
}

TEST(ScaleTest, PremultipliedAlphaIsKept) {
  // Transparent stays transparent black; half-transparent white is grey
  // with half alpha; colour never exceeds alpha.
  std::vector<uint8_t> pix;
  for (int i = 0; i < 64; ++i) {
    const auto p = i < 32 ? std::array<uint8_t, 4>{0, 0, 0, 0}
                          : std::array<uint8_t, 4>{128, 128, 128, 128};
    pix.insert(pix.end(), p.begin(), p.end());
  }
  base::Result<Picture> got = scale(FromRGBA(8, 8, pix), Options{.Width = 3});
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.value.width, 3);
  ASSERT_EQ(got.value.height, 3);
  EXPECT_EQ(Show(PixelAt(got.value, 1, 0)), "(0,0,0,0)");
  EXPECT_EQ(Show(PixelAt(got.value, 1, 2)), "(128,128,128,128)");
  for (size_t i = 0; i < got.value.pix.size(); i += 4) {
    EXPECT_LE(got.value.pix[i], got.value.pix[i + 3]);
  }
}

TEST(ScaleTest, CanvasLimit) {
  const Decoded src =
      FromRGBA(2, 2, {9, 9, 9, 255, 9, 9, 9, 255, 9, 9, 9, 255, 9, 9, 9, 255});
  base::Result<Picture> big =
      scale(src, Options{.Width = -1, .Height = 8193});  // 8193^2 > 64 Mi
  ASSERT_TRUE(big.err);
  EXPECT_EQ(big.err.Text(),
            "image: a rendition of 8193x8193 pixels exceeds the limit of "
            "67108864 pixels");
  base::Result<Picture> huge =
      scale(src, Options{.Width = INT64_MAX, .Height = -1});
  ASSERT_TRUE(huge.err);
}

TEST(ScaleTest, EmptyFitGivesAnEmptyCanvas) {
  base::Result<Picture> got = scale(
      FromRGBA(4000, 1, std::vector<uint8_t>(16000, 255)), Options{.Width = 1});
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value.width, 1);
  EXPECT_EQ(got.value.height, 0);
  EXPECT_TRUE(got.value.pix.empty());
}

// ---- encoding --------------------------------------------------------------

Picture Canvas(int64_t w, int64_t h, std::array<uint8_t, 4> px) {
  Picture p;
  p.width = w;
  p.height = h;
  for (int64_t i = 0; i < w * h; ++i)
    p.pix.insert(p.pix.end(), px.begin(), px.end());
  return p;
}

TEST(EncodeTest, BaselineYCbCr420WithoutApplicationMarkers) {
  base::Result<std::string> jpeg =
      EncodeJPEG(Canvas(37, 21, {10, 200, 30, 255}), 80);
  ASSERT_FALSE(jpeg.err) << jpeg.err.Text();
  const testing::JPEGInfo info = ParseJPEG(jpeg.value);
  ASSERT_TRUE(info.ok);
  EXPECT_FALSE(info.HasAPPn());
  EXPECT_EQ(info.markers.front(), 0xD8);
  EXPECT_EQ(info.markers.back(), 0xD9);
  EXPECT_EQ(info.sof, 0xC0);
  EXPECT_EQ(info.precision, 8);
  EXPECT_EQ(info.width, 37);
  EXPECT_EQ(info.height, 21);
  ASSERT_EQ(info.components.size(), 3u);
  EXPECT_EQ(info.components[0].h, 2);
  EXPECT_EQ(info.components[0].v, 2);
  for (int c = 1; c < 3; ++c) {
    EXPECT_EQ(info.components[c].h, 1);
    EXPECT_EQ(info.components[c].v, 1);
  }
  EXPECT_EQ(std::count(info.markers.begin(), info.markers.end(), 0xDA),
            1);  // one scan
  // The standard DC luminance table (Annex K.3), as written, not optimised.
  ASSERT_FALSE(info.dht.empty());
  const std::string dc_lum(
      "\x00\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00",
      17);
  EXPECT_EQ(info.dht[0].substr(0, 17), dc_lum);
  // The same tables for another picture.
  const testing::JPEGInfo other =
      ParseJPEG(EncodeJPEG(Canvas(8, 8, {0, 0, 0, 0}), 80).value);
  EXPECT_EQ(other.dht, info.dht);

  const testing::RGBImage back = testing::DecodeJPEGForTest(jpeg.value);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.width, 37);
  EXPECT_NEAR(back.At(18, 10)[0], 10, 4);
  EXPECT_NEAR(back.At(18, 10)[1], 200, 4);
  EXPECT_NEAR(back.At(18, 10)[2], 30, 4);
}

TEST(EncodeTest, QuantisationTablesFollowQuality) {
  const Picture canvas = Canvas(16, 16, {1, 2, 3, 255});
  struct Row {
    int64_t quality;
    int effective;
  };
  const Row rows[] = {{1, 1},   {5, 5},   {25, 25},  {50, 50},
                      {75, 75}, {80, 80}, {90, 90},  {100, 100},
                      {-5, 1},  {0, 1},   {500, 100}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.quality);
    const testing::JPEGInfo info =
        ParseJPEG(EncodeJPEG(canvas, r.quality).value);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.dqt[0],
              testing::ScaledTable(testing::kAnnexKLuminance, r.effective));
    EXPECT_EQ(info.dqt[1],
              testing::ScaledTable(testing::kAnnexKChrominance, r.effective));
    EXPECT_EQ(info.components[0].tq, 0);
    EXPECT_EQ(info.components[1].tq, 1);
    EXPECT_EQ(info.components[2].tq, 1);
  }
}

TEST(EncodeTest, SizeLimits) {
  struct Row {
    int64_t w, h;
    std::string error;  // empty: success
  };
  const Row rows[] = {
      {1, 0, "jpeg: cannot encode an empty image of 1x0 pixels"},
      {0, 5, "jpeg: cannot encode an empty image of 0x5 pixels"},
      {65536, 1, "jpeg: image is too large to encode"},
      {1, 70000, "jpeg: image is too large to encode"},
      {65501, 1, "jpeg: Maximum supported image dimension is 65500 pixels"},
      {65500, 1, ""},
      {1, 1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
    base::Result<std::string> got =
        EncodeJPEG(Canvas(r.w, r.h, {5, 5, 5, 255}), 80);
    if (r.error.empty()) {
      ASSERT_FALSE(got.err) << got.err.Text();
      const testing::JPEGInfo info = ParseJPEG(got.value);
      EXPECT_EQ(info.width, r.w);
      EXPECT_EQ(info.height, r.h);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.Text(), r.error);
      EXPECT_TRUE(got.value.empty());
    }
  }
}

TEST(EncodeTest, AlphaIsDroppedFromPremultipliedPixels) {
  // Premultiplied transparent pixels are black; half-transparent white is
  // mid grey.
  for (const auto& [px, want] :
       {std::pair<std::array<uint8_t, 4>, int>{{0, 0, 0, 0}, 0},
        {{128, 128, 128, 128}, 128},
        {{255, 255, 255, 255}, 255}}) {
    SCOPED_TRACE(want);
    const testing::RGBImage back =
        testing::DecodeJPEGForTest(EncodeJPEG(Canvas(16, 16, px), 95).value);
    ASSERT_TRUE(back.ok);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(back.At(8, 8)[c], want, 2);
  }
}

}  // namespace
}  // namespace site::images
