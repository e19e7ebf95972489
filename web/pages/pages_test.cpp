// Golden markup of the page components, rendered alone.

#include "web/pages/pages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "html/html.h"
#include "http/testing.h"

namespace site::pages {
namespace {

// The tile markup around `children` for the picture address `src` (already
// escaped), with its 20 srcset entries.
std::string Tile(const std::string& src, const std::string& children) {
  std::string srcset;
  for (int n = 1; n <= 20; ++n) {
    const int w = n < 20 ? 100 * n : 2100;
    if (n > 1) srcset += ", ";
    srcset +=
        src + "?w=" + std::to_string(w) + " " + std::to_string(w / 2) + "w";
  }
  return "<div class=\"grid grid-cols-1 grid-rows-1\"><img src=\"" + src +
         "\" srcset=\"" + srcset +
         "\" fetchpriority=\"high\" class=\"row-start-1 col-start-1 "
         "pointer-events-none w-full "
         "h-96 object-cover\"><div class=\"row-start-1 col-start-1\">" +
         children + "</div></div>";
}

std::string Link(const std::string& href, const std::string& title) {
  return "<a class=\"flex items-center justify-center h-full \" href=\"" +
         href +
         "\" preload=\"mouseover\"><h2 class=\"text-3xl font-bold text-white "
         "hover:underline "
         "text-shadow-lg\">" +
         title + "</h2></a>";
}

std::string RenderAlone(const html::Component& c) {
  http::testing::Recorder w;
  base::Error err = html::Render(base::Context(), w, c);
  EXPECT_FALSE(err) << err.Text();
  return w.body();
}

TEST(HomeTest, OneTilePerPageInOrder) {
  const std::vector<page::PageHeader> pages = {
      {"about", "About me", "abc-_1"},
      {"with blank", "Fish & <Chips> \"q\" 'a'", ""},
      {"blog", "Blog", "xyz"},
  };
  EXPECT_EQ(RenderAlone(Home(pages)),
            Tile("/images/abc-_1", Link("/about", "About me")) +
                Tile("/images/",
                     Link("/with blank",
                          "Fish &amp; &lt;Chips&gt; &#34;q&#34; &#39;a&#39;")) +
                Tile("/images/xyz", Link("/blog", "Blog")));
}

TEST(HomeTest, EmptyListWritesNothing) {
  const std::vector<page::PageHeader> none;
  EXPECT_EQ(RenderAlone(Home(none)), "");
}

TEST(HomeTest, ValuesAreEscapedWhereInserted) {
  const std::vector<page::PageHeader> pages = {{"a&b<c>\"", "T", "u\"<&"}};
  EXPECT_EQ(
      RenderAlone(Home(pages)),
      Tile("/images/u&#34;&lt;&amp;", Link("/a&amp;b&lt;c&gt;&#34;", "T")));
}

TEST(ContentPageTest, PlaceholderTileHeadingAndRawContent) {
  page::Page p;
  p.UID = "about";
  p.Title = "A < B & C";
  p.CoverImageUID = "not used";
  p.Content = "\n<h1>LOL</h1>\n\t<p> & raw <b>markup</b></p>";
  const std::string tile =
      std::string(config::kPlaceholderImages) + "/1000/500";
  EXPECT_EQ(RenderAlone(ContentPage(p)),
            Tile(tile,
                 "<h2 class=\"flex items-center justify-center h-full text-3xl "
                 "font-bold  "
                 "text-shadow-lg\">A &lt; B &amp; C</h2>") +
                "<div class=\"flex items-start justify-center pt-8 bg-black "
                "min-h-screen "
                "px-12\"><section class=\"max-w-6xl w-full prose prose-invert "
                "text-justify\">\n<h1>LOL</h1>\n\t<p> & raw "
                "<b>markup</b></p></section></div>");
}

TEST(ContentPageTest, PlaceholderPageContentIsInsertedUnchanged) {
  page::Page p;
  p.Title = "This is my page Title";
  p.Content = page::PlaceholderContent();
  const std::string body = RenderAlone(ContentPage(p));
  EXPECT_NE(body.find(p.Content), std::string::npos);
}

}  // namespace
}  // namespace site::pages
