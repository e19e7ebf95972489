#include "web/resource.h"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include "web/embedded_files.h"

namespace site::web {
namespace {

namespace fs = std::filesystem;

const fs::path kStaticDir = fs::path(SITE_SOURCE_DIR) / "web" / "static";
constexpr std::string_view kDefaultURL = "https://www.me.example";
// A build without a script CDN embeds the preload extension of htmx.
#ifdef SITE_EMBEDDED_PRELOAD
constexpr bool kEmbeddedPreload = true;
#else
constexpr bool kEmbeddedPreload = false;
#endif

std::string ReadSourceFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string_view Embedded(std::string_view path) {
  auto entry = Static().Stat(path);
  if (!entry || entry->is_dir) {
    ADD_FAILURE() << "no embedded file " << path;
    return {};
  }
  return entry->data;
}

uint32_t BigEndian32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}

uint16_t BigEndian16(std::string_view b, size_t at) {
  return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1]));
}

TEST(StaticTest, HoldsSevenFilesBelowStatic) {
  std::vector<std::string> dirs, files;
  base::Error err = Static().Walk(
      [&](const std::string& path, const base::FileTree::Entry& e) {
        (e.is_dir ? dirs : files).push_back(path);
        return base::Error();
      });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(dirs, testing::ElementsAre("static", "static/css", "static/fonts",
                                         "static/js"));
  std::vector<std::string> want = {
      "static/css/input.css",
      "static/css/output.css",
      "static/favicon.png",
      "static/fonts/Outfit-Latin-Variable.woff2",
      "static/fonts/Outfit-LatinExt-Variable.woff2",
      "static/js/htmx.min.js",
      "static/robots.txt"};
  if (kEmbeddedPreload) {
    want.insert(want.begin() + 5, "static/js/htmx-ext-preload.min.js");
  }
  EXPECT_EQ(files, want);
  EXPECT_EQ(Static().FileCount(), want.size());
}

// Every file of web/static is embedded unchanged, and nothing else is (apart
// from robots.txt, which the build writes from the configured public URL).
TEST(StaticTest, MatchesSourceTreeByteForByte) {
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(kStaticDir)) {
    if (!e.is_regular_file()) continue;
    std::string rel =
        "static/" + fs::relative(e.path(), kStaticDir).generic_string();
    on_disk.insert(rel);
    if (rel == "static/robots.txt" &&
        std::string_view(SITE_ROBOTS_URL) != kDefaultURL)
      continue;
    // Embedded only in a build without a script CDN.
    if (rel == "static/js/htmx-ext-preload.min.js" && !kEmbeddedPreload) {
      on_disk.erase(rel);
      continue;
    }
    SCOPED_TRACE(rel);
    std::string want = ReadSourceFile(e.path());
    std::string_view got = Embedded(rel);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  std::set<std::string> embedded;
  for (const internal::EmbeddedFile& f : internal::EmbeddedFiles()) {
    embedded.insert(std::string(f.name));
  }
  EXPECT_EQ(embedded, on_disk);
}

TEST(StaticTest, RobotsTxtNamesPublicURL) {
  std::string want = "User-agent: *\nAllow: /\n\n# Host\nHost: " +
                     std::string(SITE_ROBOTS_URL) + "\n";
  EXPECT_EQ(Embedded("static/robots.txt"), want);
  if (std::string_view(SITE_ROBOTS_URL) == kDefaultURL) {
    EXPECT_EQ(Embedded("static/robots.txt").size(), 60u);
  }
  EXPECT_EQ(
      ReadSourceFile(kStaticDir / "robots.txt"),
      "User-agent: *\nAllow: /\n\n# Host\nHost: https://www.me.example\n");
}

TEST(StaticTest, HtmxIsVersion208OnOneLine) {
  std::string_view js = Embedded("static/js/htmx.min.js");
  EXPECT_EQ(js.size(), 51250u);
  EXPECT_NE(js.find("version:\"2.0.8\""), std::string_view::npos);
  EXPECT_EQ(js.find('\n'), std::string_view::npos);
}

TEST(StaticTest, FontsAreTrueTypeWoff2WithTwentyTables) {
  struct Case {
    std::string_view path;
    size_t size;
  };
  for (const Case& c :
       {Case{"static/fonts/Outfit-Latin-Variable.woff2", 32292},
        Case{"static/fonts/Outfit-LatinExt-Variable.woff2", 14808}}) {
    SCOPED_TRACE(c.path);
    std::string_view font = Embedded(c.path);
    ASSERT_EQ(font.size(), c.size);
    EXPECT_EQ(font.substr(0, 4), "wOF2");
    EXPECT_EQ(BigEndian32(font, 4), 0x00010000u);  // flavor: TrueType outlines
    EXPECT_EQ(BigEndian32(font, 8), c.size);       // length field
    EXPECT_EQ(BigEndian16(font, 12), 20u);         // numTables
  }
}

TEST(StaticTest, FaviconIs128SquareRgba8Png) {
  std::string_view png = Embedded("static/favicon.png");
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));

  // Decode it fully, so that a damaged file (CRC, zlib stream) fails too.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0),
                                                          spng_ctx_free);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(spng_set_png_buffer(ctx.get(), png.data(), png.size()), 0);
  spng_ihdr ihdr{};
  ASSERT_EQ(spng_get_ihdr(ctx.get(), &ihdr), 0);
  EXPECT_EQ(ihdr.width, 128u);
  EXPECT_EQ(ihdr.height, 128u);
  EXPECT_EQ(ihdr.bit_depth, 8);
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  size_t size = 0;
  ASSERT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size), 0);
  ASSERT_EQ(size, 128u * 128u * 4u);
  std::vector<unsigned char> pixels(size);
  EXPECT_EQ(spng_decode_image(ctx.get(), pixels.data(), pixels.size(),
                              SPNG_FMT_RGBA8, 0),
            0);
}

TEST(GetStaticFSTest, WalksFilesInRegistrationOrder) {
  base::FileTree tree = GetStaticFS();
  std::vector<std::string> files;
  base::Error err =
      tree.Walk([&](const std::string& path, const base::FileTree::Entry& e) {
        if (!e.is_dir) files.push_back(path);
        return base::Error();
      });
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> want = {"css/input.css",
                                   "css/output.css",
                                   "favicon.png",
                                   "fonts/Outfit-Latin-Variable.woff2",
                                   "fonts/Outfit-LatinExt-Variable.woff2",
                                   "js/htmx.min.js",
                                   "robots.txt"};
  if (kEmbeddedPreload)
    want.insert(want.begin() + 5, "js/htmx-ext-preload.min.js");
  EXPECT_EQ(files, want);
  auto css = tree.Stat("css/output.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->data, Embedded("static/css/output.css"));
  EXPECT_FALSE(tree.Stat("static"));
}

TEST(GetStaticFSDeathTest, MissingStaticDirectoryPanics) {
  base::FileTree tree(std::vector<std::pair<std::string, std::string_view>>{
      {"other/a.txt", "a"}});
  EXPECT_EXIT(internal::SubOrPanic(tree, "static"), testing::ExitedWithCode(2),
              "^panic: sub static: not a directory\n\n");
}

// The class names in the selectors of the stylesheet's utilities layer.
std::set<std::string> UtilityClasses(std::string_view css) {
  std::set<std::string> out;
  constexpr std::string_view kLayer = "@layer utilities{";
  size_t start = css.find(kLayer);
  if (start == std::string_view::npos) return out;
  start += kLayer.size();
  int depth = 1;
  size_t end = start;
  for (; end < css.size() && depth > 0; ++end) {
    if (css[end] == '{') ++depth;
    if (css[end] == '}') --depth;
  }
  std::string_view body = css.substr(start, end - start - 1);
  size_t prelude_start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '}' || c == ';') prelude_start = i + 1;
    if (c != '{') continue;
    std::string_view prelude = body.substr(prelude_start, i - prelude_start);
    prelude_start = i + 1;
    if (prelude.empty() || prelude.front() == '@') continue;
    for (size_t j = 0; j < prelude.size(); ++j) {
      if (prelude[j] != '.') continue;
      if (j > 0 && (std::isalnum(static_cast<unsigned char>(prelude[j - 1])) ||
                    prelude[j - 1] == '-' || prelude[j - 1] == '_' ||
                    prelude[j - 1] == '\\')) {
        continue;
      }
      std::string name;
      size_t k = j + 1;
      while (k < prelude.size()) {
        char d = prelude[k];
        if (d == '\\' && k + 1 < prelude.size()) {
          name += prelude[k + 1];
          k += 2;
        } else if (std::isalnum(static_cast<unsigned char>(d)) || d == '-' ||
                   d == '_') {
          name += d;
          ++k;
        } else {
          break;
        }
      }
      if (!name.empty()) out.insert(name);
      j = k - 1;
    }
  }
  return out;
}

TEST(StylesheetTest, UtilitiesAreExactlyTheUsedClasses) {
  const std::set<std::string> want = {"pointer-events-none",
                                      "absolute",
                                      "fixed",
                                      "static",
                                      "z-50",
                                      "col-start-1",
                                      "row-start-1",
                                      "prose",
                                      "flex",
                                      "grid",
                                      "hidden",
                                      "h-96",
                                      "h-full",
                                      "min-h-screen",
                                      "w-full",
                                      "max-w-6xl",
                                      "resize",
                                      "grid-cols-1",
                                      "grid-rows-1",
                                      "items-center",
                                      "items-start",
                                      "justify-between",
                                      "justify-center",
                                      "gap-2",
                                      "bg-black",
                                      "object-cover",
                                      "p-1",
                                      "p-2",
                                      "px-12",
                                      "pt-8",
                                      "text-justify",
                                      "text-2xl",
                                      "text-3xl",
                                      "font-bold",
                                      "text-white",
                                      "uppercase",
                                      "mix-blend-difference",
                                      "shadow",
                                      "transition",
                                      "prose-invert",
                                      "text-shadow-lg",
                                      "hover:underline"};
  ASSERT_EQ(want.size(), 42u);
  EXPECT_EQ(UtilityClasses(Embedded("static/css/output.css")), want);
}

TEST(StylesheetTest, OutputIsOneMinifiedLineInLayerOrder) {
  std::string_view css = Embedded("static/css/output.css");
  EXPECT_EQ(css.rfind("/*! tailwindcss v4.1.18 | MIT License | "
                      "https://tailwindcss.com */\n",
                      0),
            0u);
  EXPECT_EQ(css.find('\n', css.find('\n') + 1), std::string_view::npos)
      << "more than two lines";
  size_t last = 0;
  for (std::string_view part :
       {"@layer properties{", "@layer theme{", "@layer base{",
        "@layer components{.prose img{", "@layer utilities{", "@font-face{",
        "@property "}) {
    SCOPED_TRACE(part);
    size_t at = css.find(part);
    ASSERT_NE(at, std::string_view::npos);
    EXPECT_GT(at, last);
    last = at;
  }
  for (std::string_view theme :
       {"--font-sans:\"Outfit\",\"outfit\",sans-serif;", "--color-black:#000;",
        "--color-white:#fff;", "--spacing:.25rem;", "--container-6xl:72rem;",
        "--text-2xl:1.5rem;", "--text-3xl:1.875rem;", "--font-weight-bold:700;",
        "--text-shadow-lg:0px 0px 20px #000;",
        "--default-transition-duration:.15s;",
        "--default-transition-timing-function:cubic-bezier(.4,0,.2,1);"}) {
    SCOPED_TRACE(theme);
    EXPECT_NE(css.find(theme), std::string_view::npos);
  }
  EXPECT_NE(css.find(".prose "
                     "img{max-height:90vh;margin-left:auto;margin-right:auto;"
                     "display:block}"),
            std::string_view::npos);
}

TEST(StylesheetTest, DeclaresBothFontFaces) {
  std::string_view css = Embedded("static/css/output.css");
  std::vector<std::string> bodies;
  constexpr std::string_view kFace = "@font-face{";
  for (size_t at = css.find(kFace); at != std::string_view::npos;
       at = css.find(kFace, at + 1)) {
    size_t start = at + kFace.size();
    size_t end = css.find('}', start);
    ASSERT_NE(end, std::string_view::npos);
    bodies.emplace_back(css.substr(start, end - start));
  }
  ASSERT_EQ(bodies.size(), 2u);
  const std::string_view files[] = {"../fonts/Outfit-LatinExt-Variable.woff2",
                                    "../fonts/Outfit-Latin-Variable.woff2"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(files[i]);
    const std::string& b = bodies[i];
    for (std::string part :
         {std::string("font-family:Outfit;"), std::string("font-style:normal;"),
          std::string("font-weight:100 900;"),
          std::string("font-display:swap;"),
          "src:url(" + std::string(files[i]) + ")format(\"woff2\");",
          std::string("unicode-range:U+")}) {
      EXPECT_NE(b.find(part), std::string::npos) << part << " in " << b;
    }
  }
}

TEST(StylesheetTest, InputNamesFrameworkSourcesAndFontRanges) {
  std::string_view css = Embedded("static/css/input.css");
  EXPECT_EQ(css.rfind("@import \"tailwindcss\" source(none);\n", 0), 0u);
  for (std::string_view part : {
           "@plugin \"@tailwindcss/typography\";",
           "@source \"../../layouts\";",
           "@source \"../../components\";",
           "@source \"../../pages\";",
           "@custom-variant dark (&:where(.dark, .dark *));",
           "src: url(\"../fonts/Outfit-LatinExt-Variable.woff2\") "
           "format(\"woff2\");\n"
           "  unicode-range: U+0100-02BA, U+02BD-02C5, U+02C7-02CC, "
           "U+02CE-02D7, U+02DD-02FF, "
           "U+0304, U+0308, U+0329, U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, "
           "U+2020, U+20A0-20AB, "
           "U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF;",
           "src: url(\"../fonts/Outfit-Latin-Variable.woff2\") "
           "format(\"woff2\");\n"
           "  unicode-range: U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, "
           "U+02C6, U+02DA, "
           "U+02DC, U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, "
           "U+2191, U+2193, U+2212, "
           "U+2215, U+FEFF, U+FFFD;",
           "--font-sans: \"Outfit\", \"outfit\", sans-serif;",
           "--text-shadow-sm: 0 1px 2px #000;",
           "--text-shadow: 0 2px 4px #000;",
           "--text-shadow-lg: 0px 0px 20px #000;",
           "@utility text-shadow-* {",
       }) {
    SCOPED_TRACE(part);
    EXPECT_NE(css.find(part), std::string_view::npos);
  }
}

}  // namespace
}  // namespace site::web
