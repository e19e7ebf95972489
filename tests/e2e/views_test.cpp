// The home page and the page views as a browser receives them: full
// documents and fragments for background requests, tiles in the content
// store's order, escaping, the placeholder page and failures.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/e2e/shared_site.h"

namespace site::e2e {
namespace {

std::string Srcset(const std::string& src) {
  std::string out;
  for (int n = 1; n <= 19; ++n) {
    out += src + "?w=" + std::to_string(100 * n) + " " +
           std::to_string(50 * n) + "w, ";
  }
  return out + src + "?w=2100 1050w";
}

std::string Tile(const std::string& src, const std::string& children) {
  return "<div class=\"grid grid-cols-1 grid-rows-1\"><img src=\"" +
         EscapeHTML(src) + "\" srcset=\"" + EscapeHTML(Srcset(src)) +
         "\" fetchpriority=\"high\" class=\"row-start-1 col-start-1 "
         "pointer-events-none w-full "
         "h-96 object-cover\"><div class=\"row-start-1 col-start-1\">" +
         children + "</div></div>";
}

std::string HomeTile(const std::string& image_uid, const std::string& page_uid,
                     const std::string& title) {
  return Tile(
      "/images/" + image_uid,
      "<a class=\"flex items-center justify-center h-full \" href=\"" +
          EscapeHTML("/" + page_uid) +
          "\" preload=\"mouseover\"><h2 class=\"text-3xl font-bold text-white "
          "hover:underline text-shadow-lg\">" +
          EscapeHTML(title) + "</h2></a>");
}

// The image identifiers of the home page's tiles, in order.
std::vector<std::string> TileImageUIDs(const std::string& body) {
  static const RE2 kImg(R"re(<img src="/images/([^"]*)")re");
  std::vector<std::string> out;
  re2::StringPiece input(body);
  std::string uid;
  while (RE2::FindAndConsume(&input, kImg, &uid)) out.push_back(uid);
  return out;
}

const Page* FindPage(const std::string& uid) {
  for (const auto& p : TestPages()) {
    if (p.uid == uid) return &p;
  }
  return nullptr;
}

class ViewsTest : public SharedSite {
 protected:
  // The pages in the content store's listing order.
  static std::vector<const Page*> PagesInRootOrder() {
    std::vector<const Page*> out;
    for (const auto& name : DavRootOrder(*stores_->dav)) {
      if (const Page* p = FindPage(name)) out.push_back(p);
    }
    return out;
  }

  // The exact fragment of the home page in `lang`, given the identifiers
  // the site chose for the covers (checked to decode to the cover paths).
  static std::string ExpectedHome(const std::string& body,
                                  const std::string& lang) {
    auto pages = PagesInRootOrder();
    auto uids = TileImageUIDs(body);
    EXPECT_EQ(uids.size(), pages.size());
    std::string out;
    for (size_t i = 0; i < pages.size() && i < uids.size(); ++i) {
      const Page& p = *pages[i];
      if (p.cover.empty()) {
        EXPECT_EQ(uids[i], "") << p.uid;
      } else {
        EXPECT_EQ(DecodeImageUID(uids[i]).value_or("<no identifier>"), p.cover)
            << p.uid;
      }
      out += HomeTile(uids[i], p.uid, lang == "de" ? p.title_de : p.title_en);
    }
    return out;
  }
};

TEST_F(ViewsTest, HomeFragmentHoldsOneTilePerPageInRootOrder) {
  ASSERT_EQ(PagesInRootOrder().size(), TestPages().size())
      << "the content store lists other pages";
  for (const std::string lang : {"de", "en"}) {
    SCOPED_TRACE(lang);
    Response r = Get("/" + lang + "/", {"HX-Request: true"});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ExpectedHome(r.body, lang));
    EXPECT_EQ(r.Header("Cache-Control"), kPageCache);
  }
}

TEST_F(ViewsTest, HiddenFoldersAndPlainFilesAreNoPages) {
  Response r = Get("/de/", {"HX-Request: true"});
  ASSERT_EQ(r.status, 200);
  for (const char* text :
       {"Hidden", "Private", "notes.txt", "/.hidden", "/_private"}) {
    EXPECT_EQ(r.body.find(text), std::string::npos) << text;
  }
  // The root file was tried as a page folder and left out with a record.
  EXPECT_FALSE(
      site_->AwaitLine("ERROR could not open path path=notes.txt").empty())
      << site_->Stderr();
}

TEST_F(ViewsTest, HomeDocumentWrapsTheTilesInTheFrame) {
  Response r = Get("/de/");
  ASSERT_EQ(r.status, 200);
  const std::string& b = r.body;
  EXPECT_EQ(
      b.rfind("<!doctype html><html lang=\"de\"><head><meta charset=\"UTF-8\">",
              0),
      0u)
      << b.substr(0, 200);
  EXPECT_NE(b.find("<title>hello</title>"), std::string::npos);
  EXPECT_NE(
      b.find("<link rel=\"icon\" type=\"image/png\" href=\"/favicon.png\">"),
      std::string::npos);
  EXPECT_NE(
      b.find("<script fetchpriority=\"low\" src=\"/js/htmx.min.js\"></script>"),
      std::string::npos);
  EXPECT_NE(b.find("/npm/htmx-ext-preload@2.1.2\" integrity=\"sha384-"),
            std::string::npos);
  EXPECT_NE(
      b.find(
          "<body class=\"bg-black dark\" hx-boost=\"true\" hx-target=\"main\" "
          "hx-ext=\"preload\">"),
      std::string::npos);
  EXPECT_NE(b.find("<a class=\"text-white text-2xl\" href=\"/de\">" +
                   EscapeHTML(SITE_NAME) + "</a>"),
            std::string::npos)
      << b;
  for (const char* code : {"de", "en"}) {
    std::string link =
        std::string("<a href=\"/") + code + "\" hreflang=\"" + code +
        "\" data-no-translate class=\"text-white hover:underline uppercase\">" +
        code + "</a>";
    EXPECT_NE(b.find(link), std::string::npos) << link;
  }
  Response fragment = Get("/de/", {"HX-Request: true"});
  EXPECT_NE(b.find("<main class=\"text-white\">" + fragment.body +
                   "</main></body></html>"),
            std::string::npos);
  EXPECT_TRUE(b.size() >= 7 && b.compare(b.size() - 7, 7, "</html>") == 0);
  // Rendered straight into the connection: no length up front.
  EXPECT_FALSE(r.Has("Content-Length"));
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(ViewsTest, OnlyExactlyTrueAsksForAFragment) {
  for (const char* value : {"True", "1", ""}) {
    SCOPED_TRACE(value);
    std::vector<std::string> headers;
    if (*value) headers.push_back(std::string("HX-Request: ") + value);
    Response r = Get("/de/some-page", headers);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind("<!doctype html>", 0), 0u);
  }
}

TEST_F(ViewsTest, PageViewShowsThePlaceholderPage) {
  Response r = Get("/de/alpha");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<html lang=\"de\">"), std::string::npos);
  const std::string placeholder =
      std::string(SITE_PLACEHOLDER_IMAGES) + "/1000/500";
  const std::string tile =
      Tile(placeholder,
           "<h2 class=\"flex items-center justify-center h-full text-3xl "
           "font-bold  text-shadow-lg\">This is my page Title</h2>");
  const std::string section =
      "<div class=\"flex items-start justify-center pt-8 bg-black min-h-screen "
      "px-12\"><section "
      "class=\"max-w-6xl w-full prose prose-invert text-justify\">";
  EXPECT_NE(r.body.find("<main class=\"text-white\">" + tile + section),
            std::string::npos)
      << r.body;
  EXPECT_NE(
      r.body.find("Lorem ipsum dolor sit amet, consectetur adipiscing elit."),
      std::string::npos);
  EXPECT_NE(r.body.find("LOL"), std::string::npos);
  for (const char* size : {"/500/1000", "/600/500", "/601/500", "/500/500"}) {
    EXPECT_NE(r.body.find("src=\"" + std::string(SITE_PLACEHOLDER_IMAGES) +
                          size + "\""),
              std::string::npos)
        << size;
  }
  EXPECT_NE(r.body.find("</section></div></main></body></html>"),
            std::string::npos);

  Response fragment = Get("/de/alpha", {"HX-Request: true"});
  ASSERT_EQ(fragment.status, 200);
  EXPECT_EQ(fragment.body.rfind(tile + section, 0), 0u)
      << fragment.body.substr(0, 300);
  EXPECT_EQ(fragment.body.find("<!doctype"), std::string::npos);
  EXPECT_EQ(fragment.body.find("<head>"), std::string::npos);
  EXPECT_EQ(fragment.body.find("<header"), std::string::npos);
  EXPECT_TRUE(fragment.body.size() >= 16 &&
              fragment.body.compare(fragment.body.size() - 16, 16,
                                    "</section></div>") == 0);
}

TEST_F(ViewsTest, PageViewOfEveryPage) {
  for (const auto& p : TestPages()) {
    SCOPED_TRACE(p.uid);
    std::string target = "/en/" + p.uid;
    // A blank in the identifier is sent percent-encoded.
    if (auto at = target.find(' '); at != std::string::npos)
      target.replace(at, 1, "%20");
    Response r = Get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("This is my page Title"), std::string::npos);
  }
}

TEST_F(ViewsTest, FailingPageViewsAnswer500WithEmptyBody) {
  for (const char* target :
       {"/de/missing", "/en/missing", "/de/notes.txt", "/de/.hidden-not"}) {
    SCOPED_TRACE(target);
    Response r = Get(target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Cache-Control"), kPageCache);
    EXPECT_EQ(r.Header("Vary"), kVary);
  }
  // Hidden folders are left out of the home page only; a page view serves them.
  EXPECT_EQ(Get("/de/_private").status, 200);
}

TEST_F(ViewsTest, TitlesAndIdentifiersAreEscaped) {
  Response r = Get("/de/", {"HX-Request: true"});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("text-shadow-lg\">Fish &amp; &#34;Chips&#34; "
                        "&lt;today&gt; &#39;n&#39; "
                        "more</h2>"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("<today>"), std::string::npos);
  // Text escaping does not percent-encode: the blank stays as it is.
  EXPECT_NE(r.body.find("href=\"/two words\""), std::string::npos);
}

TEST_F(ViewsTest, EveryViewWritesOneStdoutLine) {
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos;
         at = s.find(what, at + 1))
      ++n;
    return n;
  };
  // The lines go out through a writer of their own, a moment after the
  // answer: waits until there are `trues` and `falses` of them.
  auto await_lines = [&](size_t trues, size_t falses) {
    std::string out;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      out = site_->Stdout();
      if (count(out, "layout:  true\n") >= trues &&
          count(out, "layout:  false\n") >= falses)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  };
  std::string before = site_->Stdout();
  size_t true_before = count(before, "layout:  true\n");
  size_t false_before = count(before, "layout:  false\n");
  Response plain = Get("/de/");
  Response with_c = Get("/de/?c");
  Response with_c_value = Get("/de/some-page?c=1", {"HX-Request: true"});
  ASSERT_EQ(plain.status, 200);
  ASSERT_EQ(with_c.status, 200);
  ASSERT_EQ(with_c_value.status, 200);
  // c changes the line only, never the markup.
  EXPECT_EQ(plain.body, with_c.body);
  std::string after = await_lines(true_before + 1, false_before + 2);
  EXPECT_EQ(count(after, "layout:  true\n"), true_before + 1) << after;
  EXPECT_EQ(count(after, "layout:  false\n"), false_before + 2) << after;
  // Failing views render nothing and write no line: once the line of the
  // view after it is out, only that one has come.
  Get("/de/missing");
  Get("/de/");
  std::string last = await_lines(true_before + 2, false_before + 2);
  EXPECT_EQ(last.substr(after.size()), "layout:  true\n");
}

TEST_F(ViewsTest, DebugRecordsAppearAfterStart) {
  size_t at = site_->Stderr().size();
  Get("/de/", {"HX-Request: true"});
  EXPECT_FALSE(site_->AwaitLine("DEBUG HX-Request value=true", at).empty())
      << site_->Stderr();
}

}  // namespace
}  // namespace site::e2e
