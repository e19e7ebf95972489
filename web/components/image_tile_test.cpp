#include "web/components/image_tile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/testing.h"

namespace site::components {
namespace {

std::vector<std::string> Entries(const std::string& srcset) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t sep = srcset.find(", ", start);
    out.push_back(srcset.substr(start, sep - start));
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  return out;
}

TEST(MakeSrcsetTest, TwentyWidths) {
  const std::vector<std::string> e = Entries(makeSrcset("/images/abc"));
  ASSERT_EQ(e.size(), 20u);
  EXPECT_EQ(e[0], "/images/abc?w=100 50w");
  EXPECT_EQ(e[1], "/images/abc?w=200 100w");
  EXPECT_EQ(e[9], "/images/abc?w=1000 500w");
  EXPECT_EQ(e[18], "/images/abc?w=1900 950w");
  EXPECT_EQ(e[19], "/images/abc?w=2100 1050w");
  for (size_t i = 0; i < 19; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i], "/images/abc?w=" + std::to_string(100 * (i + 1)) + " " +
                        std::to_string(50 * (i + 1)) + "w");
  }
}

TEST(MakeSrcsetTest, QueryIsNotMerged) {
  EXPECT_EQ(Entries(makeSrcset("https://picsum.photos/1000/500?x=1"))[0],
            "https://picsum.photos/1000/500?x=1?w=100 50w");
  EXPECT_EQ(Entries(makeSrcset(""))[19], "?w=2100 1050w");
}

std::string RenderTile(std::string_view src, const html::Component* children) {
  http::testing::Recorder w;
  EXPECT_FALSE(html::Render(base::Context(), w, ImageTile(src), children));
  return w.body();
}

std::string Golden(const std::string& src_escaped,
                   const std::string& srcset_escaped,
                   const std::string& children) {
  return "<div class=\"grid grid-cols-1 grid-rows-1\"><img src=\"" +
         src_escaped + "\" srcset=\"" + srcset_escaped +
         "\" fetchpriority=\"high\" class=\"row-start-1 col-start-1 "
         "pointer-events-none w-full "
         "h-96 object-cover\"><div class=\"row-start-1 col-start-1\">" +
         children + "</div></div>";
}

TEST(ImageTileTest, Markup) {
  const auto kids = html::Raw("<h2>Title</h2>");
  EXPECT_EQ(RenderTile("/images/abc", &kids),
            Golden("/images/abc", makeSrcset("/images/abc"), "<h2>Title</h2>"));
  EXPECT_EQ(RenderTile("/images/abc", nullptr),
            Golden("/images/abc", makeSrcset("/images/abc"), ""));
  EXPECT_EQ(RenderTile("/images/", nullptr),
            Golden("/images/", makeSrcset("/images/"), ""));
}

TEST(ImageTileTest, SourceIsEscapedNotSanitized) {
  const std::string src = "javascript:x\"<&'>";
  const std::string esc = "javascript:x&#34;&lt;&amp;&#39;&gt;";
  std::string srcset;
  html::AppendEscaped(srcset, makeSrcset(src));
  const std::string got = RenderTile(src, nullptr);
  EXPECT_EQ(got, Golden(esc, srcset, ""));
  EXPECT_NE(got.find(esc + "?w=2100 1050w\""), std::string::npos);
}

TEST(ImageTileTest, ChildrenAreNotHandedFurther) {
  // A tile rendered inside a tile's children receives no children itself.
  const auto inner = html::Func([](const base::Context& ctx, html::Output& o) {
    o.Render(ctx, ImageTile("/i"));
  });
  const std::string got = RenderTile("/o", &inner);
  EXPECT_EQ(got,
            Golden("/o", makeSrcset("/o"), Golden("/i", makeSrcset("/i"), "")));
}

}  // namespace
}  // namespace site::components

namespace site::components {
namespace {

// The srcset written piece by piece matches makeSrcset for addresses of
// every length up to well past the lengths copied in fixed-size moves, and
// when the tile is rendered near the end of a full buffer.
TEST(ImageTileTest, SrcsetOfEveryAddressLength) {
  for (size_t len = 0; len <= 80; ++len) {
    for (size_t before : {size_t{0}, html::kBufferSize - 100}) {
      SCOPED_TRACE(std::to_string(len) + " " + std::to_string(before));
      std::string src;
      for (size_t i = 0; i < len; ++i) src += static_cast<char>('a' + i % 26);
      http::testing::Recorder w;
      auto page = html::Func([&](const base::Context&, html::Output& o) {
        o.Raw(std::string(before, '.'));
        WriteSrcset(o, src);
      });
      ASSERT_FALSE(html::Render(base::Context(), w, page));
      EXPECT_EQ(w.body(), std::string(before, '.') + makeSrcset(src));
    }
  }
}

}  // namespace
}  // namespace site::components
