// The home and page handlers behind the request-path and language layers,
// over a fake page service.

#include "handlers/resthome/resthome.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/images/uid.h"
#include "components/translate/translate.h"
#include "fs/fs.h"
#include "http/router.h"
#include "http/testing.h"
#include "log/log.h"
#include "templer/middleware.h"

namespace site::resthome {
namespace {

class FakePages : public pageService {
 public:
  base::Result<std::vector<page::PageHeader>> list;
  base::Error page_err;
  std::vector<std::string> asked;  // identifiers given to GetPage

  base::Result<std::vector<page::PageHeader>> GetPages(
      const base::Context&) override {
    return list;
  }
  base::Result<page::Page> GetPage(const base::Context&,
                                   std::string_view uid) override {
    asked.emplace_back(uid);
    page::Page p;
    p.UID = std::string(uid);
    p.Title = "This is my page Title";
    p.CoverImageUID = "uid";
    p.Content = "<p>content</p>";
    return {p, page_err};
  }
  base::Result<page::PageSource> source;
  base::Result<page::PageSource> GetPageSource(const base::Context&,
                                               std::string_view uid) override {
    asked.emplace_back(uid);
    return source;
  }
};

// The chain the views run in: request path, then a layer that sets the
// cache headers, then the language middleware, then the inner router.
class ResthomeTest : public ::testing::Test {
 protected:
  explicit ResthomeTest(Options options = {})
      : handler_(New(mux_, fake_, options)) {
    http::Handler inner = translate_->Middleware(mux_.AsHandler());
    chain_ =
        templer::Middleware([inner](http::ResponseWriter& w, http::Request& r) {
          w.header().Set("Cache-Control", "public, max-age=45");
          inner(w, r);
        });
  }

  std::unique_ptr<http::testing::Recorder> Get(std::string target,
                                               bool fragment = false) {
    auto w = std::make_unique<http::testing::Recorder>();
    http::Request r = http::testing::NewRequest("GET", target);
    if (fragment) r.header.Set("HX-Request", "true");
    chain_(*w, r);
    return w;
  }

  FakePages fake_;
  http::Router mux_;
  std::unique_ptr<Handler> handler_;
  std::shared_ptr<translate::Service> translate_ = translate::New();
  http::Handler chain_;
};

const std::string kTileStart =
    "<div class=\"grid grid-cols-1 grid-rows-1\"><img src=\"";

TEST_F(ResthomeTest, HomeShowsOneTilePerPageInListOrder) {
  fake_.list.value = {{"blog", "Blog", "b1"}, {"about", "About", "a1"}};
  auto w = Get("/de/");
  EXPECT_EQ(w->status(), 200);
  const std::string& body = w->body();
  EXPECT_TRUE(body.starts_with("<!doctype html><html lang=\"de\">"))
      << body.substr(0, 80);
  const size_t blog = body.find("href=\"/blog\"");
  const size_t about = body.find("href=\"/about\"");
  ASSERT_NE(blog, std::string::npos);
  ASSERT_NE(about, std::string::npos);
  EXPECT_LT(blog, about);
  EXPECT_NE(body.find(kTileStart + "/images/b1\""), std::string::npos);
  EXPECT_NE(body.find(kTileStart + "/images/a1\""), std::string::npos);
}

TEST_F(ResthomeTest, HomeWithoutPages) {
  auto full = Get("/de/");
  EXPECT_EQ(full->status(), 200);
  EXPECT_NE(full->body().find("<main class=\"text-white\"></main>"),
            std::string::npos);

  auto fragment = Get("/en/", true);
  EXPECT_EQ(fragment->status(), 200);
  EXPECT_EQ(fragment->body(), "");
}

TEST_F(ResthomeTest, PageShowsItsHeading) {
  auto w = Get("/de/about");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(fake_.asked, std::vector<std::string>{"about"});
  EXPECT_NE(w->body().find(">This is my page Title</h2>"), std::string::npos);
  EXPECT_NE(w->body().find("<p>content</p></section></div>"),
            std::string::npos);
  EXPECT_TRUE(w->body().starts_with("<!doctype html>"));

  auto fragment = Get("/de/about", true);
  EXPECT_TRUE(fragment->body().starts_with(kTileStart))
      << fragment->body().substr(0, 80);
  EXPECT_EQ(fragment->body().find("<!doctype"), std::string::npos);
  EXPECT_EQ(fragment->body().find("<header"), std::string::npos);
}

TEST_F(ResthomeTest, PageIdentifierIsTheDecodedSegment) {
  Get("/de/with%20blank");
  EXPECT_EQ(fake_.asked, std::vector<std::string>{"with blank"});
}

TEST_F(ResthomeTest, FailuresAnswer500WithAnEmptyBody) {
  struct Case {
    std::string name, target;
  } cases[] = {{"home", "/de/"}, {"page", "/de/missing"}};
  fake_.list.err = base::New("root down");
  fake_.page_err = base::New("not found");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fragment : {false, true}) {
      auto w = Get(c.target, fragment);
      EXPECT_EQ(w->status(), 500);
      EXPECT_EQ(w->body(), "");
      EXPECT_EQ(w->sent_header().Get("Cache-Control"), "public, max-age=45");
    }
  }
}

TEST_F(ResthomeTest, UnreachableContentStoreAnswers503) {
  struct Case {
    std::string name, target;
  } cases[] = {{"home", "/de/"}, {"page", "/de/about"}};
  const base::Error down =
      base::Wrap("could not open path: %w",
                 base::Wrap("content store unavailable (stalled): %w",
                            fs::ErrUnavailable));
  fake_.list.err = down;
  fake_.page_err = down;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Get(c.target);
    EXPECT_EQ(w->status(), 503);
    EXPECT_EQ(w->body(), "");
    EXPECT_EQ(w->sent_header().Get("Retry-After"), "5");
  }
}

TEST_F(ResthomeTest, TitlesAreEscapedAndIdentifiersKeepBlanks) {
  fake_.list.value = {{"with blank", "Fish & <Chips>", ""}};
  auto w = Get("/de/", true);
  EXPECT_EQ(w->status(), 200);
  EXPECT_NE(w->body().find("href=\"/with blank\""), std::string::npos)
      << w->body();
  EXPECT_NE(w->body().find(">Fish &amp; &lt;Chips&gt;</h2>"), std::string::npos)
      << w->body();
  EXPECT_NE(w->body().find(kTileStart + "/images/\""), std::string::npos);
}

TEST_F(ResthomeTest, DeeperPathsAreNotViews) {
  auto w = Get("/de/about/more");
  EXPECT_EQ(w->status(), 404);
  EXPECT_TRUE(fake_.asked.empty());
}

// The markdown view over the same fake.
class MarkdownViewTest : public ResthomeTest {
 protected:
  static Options Markdown() {
    Options o;
    o.markdown = true;
    return o;
  }
  MarkdownViewTest() : ResthomeTest(Markdown()) {
    fake_.source.value.UID = "coast";
    fake_.source.value.Title = "Along <the> Coast";
    fake_.source.value.CoverImageUID = "c1";
    fake_.source.value.Markdown =
        "# Along the Coast\n\nNets & "
        "<b>boats</b>.\n\n![Harbour](harbour.jpg)\n";
  }
};

TEST_F(MarkdownViewTest, PageShowsItsTextUnderItsCover) {
  auto w = Get("/en/coast");
  EXPECT_EQ(w->status(), 200);
  const std::string& body = w->body();
  EXPECT_EQ(fake_.asked, std::vector<std::string>{"coast"});
  EXPECT_NE(body.find("<title>Along &lt;the&gt; Coast \u2013 " SITE_NAME_TEXT
                      "</title>"),
            std::string::npos)
      << body.substr(0, 400);
  EXPECT_NE(body.find(kTileStart + "/images/c1\""), std::string::npos);
  EXPECT_NE(body.find(">Along &lt;the&gt; Coast</h2>"), std::string::npos);
  EXPECT_NE(body.find("<h1>Along the Coast</h1>\n<p>Nets &amp; "
                      "&lt;b&gt;boats&lt;/b&gt;.</p>"),
            std::string::npos)
      << body;
  const std::string picture =
      "/images/" + images::UIDFromPath("/coast/harbour.jpg").value;
  EXPECT_NE(body.find("<img src=\"" + picture + "\" srcset=\""),
            std::string::npos);
  EXPECT_EQ(body.find("LOL"), std::string::npos);

  // Home: the site name as title.
  auto home = Get("/en/");
  EXPECT_NE(home->body().find("<title>" SITE_NAME_TEXT "</title>"),
            std::string::npos);
}

TEST_F(MarkdownViewTest, APageWithoutCoverHasNoPicture) {
  fake_.source.value.CoverImageUID.clear();
  fake_.source.value.Markdown = "# T\n";
  auto w = Get("/en/coast", true);
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body().find("<img"), std::string::npos) << w->body();
  EXPECT_TRUE(w->body().starts_with(
      "<title>Along &lt;the&gt; Coast \u2013 " SITE_NAME_TEXT
      "</title><div class=\"h-96\"><h2 "))
      << w->body();
}

TEST_F(MarkdownViewTest, AMissingFolderIs404InTheRequestLanguage) {
  fake_.source.err = page::ErrNotFound;
  struct Case {
    std::string target, title, text;
  } cases[] = {
      {"/de/missing", "Nicht gefunden", "Diese Seite gibt es nicht."},
      {"/en/missing", "Not found", "There is no page at this address."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Get(c.target);
    EXPECT_EQ(w->status(), 404);
    EXPECT_NE(w->body().find("<title>" + c.title +
                             " \u2013 " SITE_NAME_TEXT "</title>"),
              std::string::npos)
        << w->body();
    EXPECT_NE(w->body().find("<p>" + c.text + "</p>"), std::string::npos);
    EXPECT_NE(w->body().find("<header"), std::string::npos);
    EXPECT_EQ(w->sent_header().Get("Cache-Control"), "public, max-age=45");
  }
}

TEST_F(MarkdownViewTest, OtherFailuresAre500WithAnEmptyBody) {
  const base::Error errs[] = {
      base::New("store down"),
      base::Wrap("%w: no matches for title", page::ErrMalFormedInput),
      base::New("no markdown file in coast")};
  for (const base::Error& err : errs) {
    SCOPED_TRACE(err.Text());
    fake_.source.err = err;
    auto w = Get("/de/coast");
    EXPECT_EQ(w->status(), 500);
    EXPECT_EQ(w->body(), "");
  }
}

TEST(ParseOptionsTest, Values) {
  struct Case {
    const char* content;
    const char* raw;
    bool markdown, raw_html;
  } cases[] = {
      {nullptr, nullptr, false, false},   {"", "", false, false},
      {"placeholder", "0", false, false}, {"markdown", nullptr, true, false},
      {"markdown", "1", true, true},      {"Markdown", "yes", false, false},
      {"md", "true", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content ? c.content : "(unset)") + " " +
                 (c.raw ? c.raw : "(unset)"));
    Options o = ParseOptions(c.content, c.raw);
    EXPECT_EQ(o.markdown, c.markdown);
    EXPECT_EQ(o.raw_html, c.raw_html);
  }
}

TEST(ParseOptionsTest, UnknownValuesAreLogged) {
  std::vector<std::string> lines;
  log::SetSinkForTesting(
      [&](std::string_view line) { lines.emplace_back(line); });
  ParseOptions("Markdown", "yes");
  log::SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("unknown PAGE_CONTENT value"), std::string::npos);
  EXPECT_NE(lines[0].find("Markdown"), std::string::npos);
  EXPECT_NE(lines[1].find("unknown PAGE_RAW_HTML value"), std::string::npos);
}

}  // namespace
}  // namespace site::resthome
