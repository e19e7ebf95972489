// The page view as the settings PAGE_CONTENT and PAGE_RAW_HTML choose it,
// with the executable over real stores: the placeholder page by default
// (and for an unknown value, which is logged), the page's own markdown with
// raw HTML escaped, or passed with PAGE_RAW_HTML=1; a picture inside the
// text served as a rendition with its size; a missing folder answered 404.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace site::e2e {
namespace {

class MarkdownViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stores_ = new Stores();
    if (!stores_->Start()) return;
    stores_->dav->WriteFile(
        "raw/index.md",
        "# Raw Page\n\nSome <b>bold</b> words.\n\n"
        "![Inside](pictures/inside.jpg)\n\n[x](javascript:alert(1))\n");
    stores_->dav->WriteFile("raw/pictures/inside.jpg", stores_->photo);
  }
  static void TearDownTestSuite() {
    delete stores_;
    stores_ = nullptr;
  }

  // A site with the stores' environment and `extra` entries.
  std::unique_ptr<SiteProcess> Start(
      const std::vector<std::pair<std::string, std::string>>& extra) {
    EXPECT_TRUE(stores_->error.empty()) << stores_->error;
    std::vector<std::string> env = SiteEnv(test::FreePort(), *stores_);
    for (const auto& [name, value] : extra) env = WithVar(env, name, value);
    auto site = SiteProcess::Start(env);
    EXPECT_TRUE(site && site->AwaitServing()) << (site ? site->Stderr() : "");
    return site;
  }

  static Stores* stores_;
};
Stores* MarkdownViewTest::stores_ = nullptr;

TEST_F(MarkdownViewTest, TheSettingsChooseWhatAPageShows) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> present, absent;
    std::string record;  // an Error record the site must write
  } cases[] = {
      {"default", {}, {"This is my page Title", "LOL"}, {"Raw Page"}, ""},
      {"placeholder",
       {{"PAGE_CONTENT", "placeholder"}, {"PAGE_RAW_HTML", "1"}},
       {"LOL"},
       {"Raw Page"},
       ""},
      {"unknown value",
       {{"PAGE_CONTENT", "Markdown"}},
       {"LOL"},
       {"Raw Page"},
       "unknown PAGE_CONTENT value"},
      {"markdown",
       {{"PAGE_CONTENT", "markdown"}},
       {"<title>Raw Page \u2013 " SITE_NAME "</title>",
        "<h1>Raw Page</h1>\n<p>Some &lt;b&gt;bold&lt;/b&gt; words.</p>",
        "<a href=\"about:invalid#unsafe-url\">x</a>",
        "alt=\"Inside\" width=\"4000\" height=\"3000\""},
       {"LOL", "<b>bold</b>"},
       ""},
      {"markdown with raw HTML",
       {{"PAGE_CONTENT", "markdown"}, {"PAGE_RAW_HTML", "1"}},
       {"<p>Some <b>bold</b> words.</p>",
        "<a href=\"about:invalid#unsafe-url\">x</a>"},
       {"&lt;b&gt;"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto site = Start(c.env);
    ASSERT_TRUE(site);
    Response r = Fetch(site->port(), "/de/raw");
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto& s : c.present)
      EXPECT_NE(r.body.find(s), std::string::npos) << s << "\n" << r.body;
    for (const auto& s : c.absent)
      EXPECT_EQ(r.body.find(s), std::string::npos) << s;
    if (!c.record.empty()) {
      EXPECT_NE(site->AwaitLine(c.record), "") << site->Stderr();
    }
  }
}

TEST_F(MarkdownViewTest, ThePictureInsideIsARenditionAndAMissingPageIs404) {
  auto site = Start({{"PAGE_CONTENT", "markdown"}});
  ASSERT_TRUE(site);
  Response page = Fetch(site->port(), "/en/raw");
  ASSERT_EQ(page.status, 200);
  std::string uid;
  ASSERT_TRUE(RE2::PartialMatch(
      page.body,
      R"re((?s)<section[^>]*>.*<img src="/images/([A-Za-z0-9_-]+)")re", &uid))
      << page.body;
  EXPECT_EQ(DecodeImageUID(uid).value_or(""), "/raw/pictures/inside.jpg");
  Response picture = Fetch(site->port(), "/en/images/" + uid + "?w=300");
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.Header("Content-Type"), "image/jpeg");

  Response missing = Fetch(site->port(), "/en/no-such-page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("There is no page at this address."),
            std::string::npos);
  EXPECT_NE(missing.body.find("<header"), std::string::npos);
  EXPECT_EQ(SecretLeak(*site), "");
}

}  // namespace
}  // namespace site::e2e
