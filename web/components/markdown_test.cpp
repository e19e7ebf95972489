// The markdown component: golden markup of a small page, raw HTML with and
// without PAGE_RAW_HTML, link sanitizing and picture references.

#include "web/components/markdown.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/images/uid.h"
#include "filesystem/fs.h"
#include "http/testing.h"
#include "web/components/image_tile.h"

namespace site::components {
namespace {

std::string RenderMarkdown(std::string_view text, MarkdownOptions options) {
  http::testing::Recorder w;
  base::Error err = html::Render(base::Context(), w, Markdown(text, options));
  EXPECT_FALSE(err) << err.Text();
  return w.body();
}

// `s` with every "{name}" of `vars` replaced.
std::string Fill(std::string s,
                 const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) {
    const std::string key = "{" + name + "}";
    for (size_t at = s.find(key); at != std::string::npos;
         at = s.find(key, at + value.size())) {
      s.replace(at, key.size(), value);
    }
  }
  return s;
}

std::string ImagesAddress(std::string_view path) {
  base::Result<std::string> uid = images::UIDFromPath(path);
  EXPECT_TRUE(uid.ok());
  return "/images/" + uid.value;
}

// A content store holding one listed picture whose header says 2400x1600.
class OnePicture : public filesystem::FS {
 public:
  OnePicture() {
    auto f = std::make_shared<filesystem::File>();
    f->name = "harbour.jpg";
    f->size = 24;
    f->content_type = "image/jpeg";
    f->path = "/coast/harbour.jpg";
    entries.push_back(f);
  }
  base::Result<std::string> Read(std::string_view path) override {
    if (path != "/coast/harbour.jpg") return {{}, base::New("no such file")};
    // A JPEG start and a baseline frame header: `height` rows of 2400.
    std::string jpeg(
        "\xFF\xD8\xFF\xC0\x00\x0b\x08\x06\x40\x09\x60\x01"
        "\x01\x11\x00",
        15);
    jpeg[7] = static_cast<char>(height >> 8);
    jpeg[8] = static_cast<char>(height & 0xff);
    return {jpeg, {}};
  }
  base::Result<std::vector<filesystem::Entry>> ReadDir(
      std::string_view) override {
    return {{}, base::New("no such folder")};
  }
  base::Result<filesystem::Entry> Stat(std::string_view) override {
    return {nullptr, base::New("not used")};
  }
  std::vector<filesystem::Entry> entries;
  int height = 1600;
};

constexpr std::string_view kPage = R"(# Along the Coast

Some *emphasis*, **strong** and ~~struck~~ words.

- boats
- nets

| Harbour | Boats |
|:--|--:|
| north | 3 |

![The harbour](harbour.jpg "At dawn")

[Click me](javascript:alert(1)) or [the map](https://example.org/map?a=1&b=2).

Inline <b>bold</b> here.

<script>alert("x")</script>
)";

constexpr std::string_view kPageHead = R"(<h1>Along the Coast</h1>
<p>Some <em>emphasis</em>, <strong>strong</strong> and <del>struck</del> words.</p>
<ul>
<li>boats</li>
<li>nets</li>
</ul>
<table>
<thead>
<tr>
<th align="left">Harbour</th>
<th align="right">Boats</th>
</tr>
</thead>
<tbody>
<tr>
<td align="left">north</td>
<td align="right">3</td>
</tr>
</tbody>
</table>
<p><img src="{src}" srcset="{srcset}" alt="The harbour" title="At dawn" width="2400" height="1600" style="object-fit:contain" loading="lazy" decoding="async"></p>
<p><a href="about:invalid#unsafe-url">Click me</a> or <a href="https://example.org/map?a=1&amp;b=2">the map</a>.</p>
)";

TEST(MarkdownTest, GoldenPageWithRawHTMLEscaped) {
  OnePicture fs;
  markdown::PictureSizes sizes(fs);
  markdown::PictureSizes::View view(sizes, "/coast", fs.entries);
  MarkdownOptions o;
  o.folder = "/coast";
  o.sizes = &view;
  const std::string src = ImagesAddress("/coast/harbour.jpg");
  const std::string want =
      Fill(std::string(kPageHead) +
               "<p>Inline &lt;b&gt;bold&lt;/b&gt; here.</p>\n"
               "<p>&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;</p>\n",
           {{"src", src}, {"srcset", makeSrcset(src)}});
  EXPECT_EQ(RenderMarkdown(kPage, o), want);
}

TEST(MarkdownTest, GoldenPageWithRawHTMLPassed) {
  OnePicture fs;
  markdown::PictureSizes sizes(fs);
  markdown::PictureSizes::View view(sizes, "/coast", fs.entries);
  MarkdownOptions o;
  o.folder = "/coast";
  o.sizes = &view;
  o.raw_html = true;
  const std::string src = ImagesAddress("/coast/harbour.jpg");
  const std::string want = Fill(std::string(kPageHead) +
                                    "<p>Inline <b>bold</b> here.</p>\n"
                                    "<script>alert(\"x\")</script>\n",
                                {{"src", src}, {"srcset", makeSrcset(src)}});
  EXPECT_EQ(RenderMarkdown(kPage, o), want);
}

TEST(MarkdownTest, LinkAddresses) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"[a](javascript:alert(1))",
       "<a href=\"about:invalid#unsafe-url\">a</a>"},
      {"[a](JaVaScRiPt:alert(1))",
       "<a href=\"about:invalid#unsafe-url\">a</a>"},
      {"[a](java&#x73;cript:alert(1))",
       "<a href=\"about:invalid#unsafe-url\">a</a>"},
      {"[a](javascript&colon;alert(1))",
       "<a href=\"about:invalid#unsafe-url\">a</a>"},
      {"[a](data:text/html,x)", "<a href=\"about:invalid#unsafe-url\">a</a>"},
      {"[a](vbscript:x)", "<a href=\"about:invalid#unsafe-url\">a</a>"},
      {"<javascript:alert(1)>",
       "<a href=\"about:invalid#unsafe-url\">javascript:alert(1)</a>"},
      {"[a](<java script:x>)", "<a href=\"about:invalid#unsafe-url\">a</a>"},
      {"[a](/x:y)", "<a href=\"/x:y\">a</a>"},
      {"[a](HTTPS://x.org/)", "<a href=\"HTTPS://x.org/\">a</a>"},
      {"[a](mailto:me@x.org)", "<a href=\"mailto:me@x.org\">a</a>"},
      {"[a](<other page.md>)", "<a href=\"other%20page.md\">a</a>"},
      {"[a](caf\xC3\xA9)", "<a href=\"caf%C3%A9\">a</a>"},
      {"[a](x \"say \\\"hi\\\" <b>\")",
       "<a href=\"x\" title=\"say &#34;hi&#34; &lt;b&gt;\">a</a>"},
      {"[a](x?q='1')", "<a href=\"x?q=&#39;1&#39;\">a</a>"},
      {"www.example.org",
       "<a href=\"http://www.example.org\">www.example.org</a>"},
      {"me@example.org",
       "<a href=\"mailto:me@example.org\">me@example.org</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RenderMarkdown(c.text, {}),
              "<p>" + std::string(c.want) + "</p>\n");
  }
}

TEST(MarkdownTest, PictureReferences) {
  const std::string inside = ImagesAddress("/coast/pictures/boat.png");
  struct Case {
    std::string_view text, want;
  } cases[] = {
      // Inside the folder, without a known size.
      {"![a *b* `c`](pictures/boat.png)",
       "<img src=\"{in}\" srcset=\"{inset}\" alt=\"a b c\" loading=\"lazy\" "
       "decoding=\"async\">"},
      {"![say \"hi\" & <x>](pictures/boat.png)",
       "<img src=\"{in}\" srcset=\"{inset}\" alt=\"say &#34;hi&#34; &amp; "
       "&lt;x&gt;\" loading=\"lazy\" decoding=\"async\">"},
      // A picture inside a description adds only its text.
      {"![a ![b](x.png) c](pictures/boat.png)",
       "<img src=\"{in}\" srcset=\"{inset}\" alt=\"a b c\" loading=\"lazy\" "
       "decoding=\"async\">"},
      // Absolute http(s) addresses stay as they are.
      {"![r](https://example.org/r.jpg)",
       "<img src=\"https://example.org/r.jpg\" alt=\"r\" loading=\"lazy\" "
       "decoding=\"async\">"},
      // Everything else keeps only its description, as text.
      {"![up](../forest/tree.jpg)", "up"},
      {"![abs](/coast/boat.png)", "abs"},
      {"![host](//example.org/x.png)", "host"},
      {"![js *x*](javascript:alert(1))", "js x"},
      {"![d](data:image/png;base64,AAAA)", "d"},
      {"![<b>](../x.png)", "&lt;b&gt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RenderMarkdown(c.text, {"/coast", false, nullptr}),
              Fill("<p>" + std::string(c.want) + "</p>\n",
                   {{"in", inside}, {"inset", makeSrcset(inside)}}));
  }
}

TEST(MarkdownTest, RawHTMLInsideADescriptionStaysEscaped) {
  const std::string src = ImagesAddress("/p/x.png");
  EXPECT_EQ(
      RenderMarkdown("![a <b onclick=\"x\">](x.png)", {"/p", true, nullptr}),
      Fill("<p><img src=\"{src}\" srcset=\"{set}\" alt=\"a &lt;b "
           "onclick=&#34;x&#34;&gt;\" loading=\"lazy\" "
           "decoding=\"async\"></p>\n",
           {{"src", src}, {"set", makeSrcset(src)}}));
}

TEST(MarkdownTest, OtherBlocks) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"> quoted", "<blockquote>\n<p>quoted</p>\n</blockquote>\n"},
      {"3. three\n4. four",
       "<ol start=\"3\">\n<li>three</li>\n<li>four</li>\n</ol>\n"},
      {"- [x] done\n- [ ] open",
       "<ul>\n<li class=\"task-list-item\"><input type=\"checkbox\" "
       "class=\"task-list-item-checkbox\" disabled checked>done</li>\n"
       "<li class=\"task-list-item\"><input type=\"checkbox\" "
       "class=\"task-list-item-checkbox\" disabled>open</li>\n</ul>\n"},
      {"```c\"x\nint a < b;\n```",
       "<pre><code class=\"language-c&#34;x\">int a &lt; b;\n</code></pre>\n"},
      {"a  \nb &amp; &copy; &#65;", "<p>a<br>\nb &amp; &copy; &#65;</p>\n"},
      {"---", "<hr>\n"},
      {std::string_view("a\0b", 3),
       "<p>a\xEF\xBF\xBD"
       "b</p>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RenderMarkdown(c.text, {}), c.want);
  }
}

// md4c 0.4.8 leaves a picture here that it never entered (the outer one);
// the markup stays whole.
TEST(MarkdownTest, AnUnbalancedPictureOfTheParserIsIgnored) {
  const std::string out =
      RenderMarkdown("![q](![)r](h)", {"/p", false, nullptr});
  EXPECT_TRUE(out.starts_with("<p><img src=\"/images/")) << out;
  EXPECT_TRUE(
      out.ends_with("\" alt=\"q\" loading=\"lazy\" decoding=\"async\">r</p>\n"))
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '<'), 3);
}

TEST(MarkdownTest, TheMemoReusesMarkupOnlyForTheSameInputs) {
  OnePicture fs;
  markdown::PictureSizes sizes(fs);
  MarkdownMemo memo;
  auto render = [&](std::string_view text, bool raw) {
    markdown::PictureSizes::View view(sizes, "/coast", fs.entries);
    MarkdownOptions o;
    o.folder = "/coast";
    o.sizes = &view;
    o.raw_html = raw;
    o.memo = &memo;
    return RenderMarkdown(text, o);
  };
  const std::string first = render(kPage, false);
  EXPECT_EQ(memo.reuses(), 0);
  EXPECT_EQ(render(kPage, false), first);
  EXPECT_EQ(memo.reuses(), 1);
  // Another choice of raw HTML, another text: rendered anew.
  EXPECT_NE(render(kPage, true), first);
  EXPECT_NE(render(std::string(kPage) + "x", false), first);
  EXPECT_EQ(memo.reuses(), 1);

  // The picture changed (another size in the listing, another header): its
  // new size is written, not the remembered markup.
  auto f = std::make_shared<filesystem::File>(
      static_cast<const filesystem::File&>(*fs.entries[0]));
  f->size = 25;
  fs.entries[0] = f;
  fs.height = 800;
  const std::string changed = render(kPage, false);
  EXPECT_NE(changed.find("width=\"2400\" height=\"800\""), std::string::npos);
  EXPECT_EQ(memo.reuses(), 1);
  EXPECT_EQ(render(kPage, false), changed);
  EXPECT_EQ(memo.reuses(), 2);

  // A rendering whose writing failed is not remembered.
  MarkdownMemo fresh;
  http::testing::Recorder w;
  w.FailWrites();
  MarkdownOptions o;
  o.memo = &fresh;
  const std::string big(3 * html::kBufferSize, 'a');
  EXPECT_TRUE(html::Render(base::Context(), w, Markdown(big, o)));
  http::testing::Recorder ok;
  EXPECT_FALSE(html::Render(base::Context(), ok, Markdown(big, o)));
  EXPECT_EQ(fresh.reuses(), 0);
  EXPECT_EQ(ok.body(), "<p>" + big + "</p>\n");
}

TEST(MarkdownTest, AFailedWriteStopsTheParser) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "Paragraph " + std::to_string(i) + "\n\n";
  http::testing::Recorder w;
  w.FailWrites();
  base::Error err = html::Render(base::Context(), w, Markdown(text, {}));
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace site::components
