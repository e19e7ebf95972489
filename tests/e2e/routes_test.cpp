// The request pipeline seen from a client: static files, language
// redirects, the page branch's cache headers, canonical-path redirects and
// the request log record.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/shared_site.h"

namespace site::e2e {
namespace {

enum class Cache { kNone, kPage, kStatic, kVaryOnly, kAny };

struct RouteCase {
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  long status;
  Cache cache;
  std::string location = "";      // expected Location; "" when none is expected
  std::string content_type = "";  // checked when not empty
  std::string body = "";          // checked when check_body
  bool check_body = false;
  std::string contains = "";     // a text the body must hold
  std::string logged_path = "";  // the path of the "request" record
};

std::string StaticFile(const std::string& rel) {
  return ReadFile(std::string(SITE_SOURCE_DIR) + "/web/static/" + rel);
}

std::string Robots() {
  return std::string("User-agent: *\nAllow: /\n\n# Host\nHost: ") +
         SITE_PUBLIC_URL + "\n";
}

void ExpectCache(const Response& r, Cache cache) {
  switch (cache) {
    case Cache::kPage:
      EXPECT_EQ(r.Header("Cache-Control"), kPageCache);
      EXPECT_EQ(r.Header("Vary"), kVary);
      break;
    case Cache::kStatic:
      EXPECT_EQ(r.Header("Cache-Control"), kStaticCache);
      EXPECT_EQ(r.Header("Vary"), kVary);
      break;
    case Cache::kVaryOnly:
      EXPECT_FALSE(r.Has("Cache-Control")) << r.Header("Cache-Control");
      EXPECT_EQ(r.Header("Vary"), kVary);
      break;
    case Cache::kNone:
      EXPECT_FALSE(r.Has("Cache-Control")) << r.Header("Cache-Control");
      EXPECT_FALSE(r.Has("Vary")) << r.Header("Vary");
      break;
    case Cache::kAny:
      break;
  }
}

class RoutesTest : public SharedSite {
 protected:
  void Check(const RouteCase& c) {
    SCOPED_TRACE(c.method + " " + c.target);
    size_t log_at = site_->Stderr().size();
    Response r = Send(c.method, c.target, c.headers);
    ASSERT_EQ(r.status, c.status) << r.error << "\n" << r.body;
    ExpectCache(r, c.cache);
    if (!c.location.empty()) {
      EXPECT_EQ(r.Header("Location"), c.location);
    }
    if (!c.content_type.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    }
    if (c.check_body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.contains.empty()) {
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
    }
    // Every request writes its record after the answer has gone out; wait
    // for it, so that the next case does not take it for its own.
    std::string record = "INFO request method=" + c.method + " path=";
    if (!c.logged_path.empty()) record += c.logged_path + " duration=";
    std::string line = site_->AwaitLine(record, log_at);
    EXPECT_FALSE(line.empty()) << "no record \"" << record << "\"; log:\n"
                               << site_->Stderr().substr(log_at);
  }
};

const std::string& PhotoUID() {
  static const std::string uid = EncodeImageUID("/alpha/cover.jpg");
  return uid;
}

TEST_F(RoutesTest, StaticFilesAtTheirOwnPathsWithOneDayHeaders) {
  const std::vector<RouteCase> cases = {
      {"GET",
       "/favicon.png",
       {},
       200,
       Cache::kStatic,
       "",
       "image/png",
       StaticFile("favicon.png"),
       true,
       "",
       "/favicon.png"},
      // Per-file patterns take every method.
      {"POST",
       "/robots.txt",
       {},
       200,
       Cache::kStatic,
       "",
       "text/plain; charset=utf-8",
       Robots(),
       true,
       "",
       "/robots.txt"},
      {"GET",
       "/robots.txt",
       {},
       200,
       Cache::kStatic,
       "",
       "text/plain; charset=utf-8",
       Robots(),
       true},
      {"GET",
       "/css/output.css",
       {},
       200,
       Cache::kStatic,
       "",
       "text/css; charset=utf-8",
       StaticFile("css/output.css"),
       true},
      {"GET",
       "/css/input.css",
       {},
       200,
       Cache::kStatic,
       "",
       "text/css; charset=utf-8",
       StaticFile("css/input.css"),
       true},
      {"GET",
       "/fonts/Outfit-Latin-Variable.woff2",
       {},
       200,
       Cache::kStatic,
       "",
       "font/woff2",
       StaticFile("fonts/Outfit-Latin-Variable.woff2"),
       true},
      {"GET",
       "/fonts/Outfit-LatinExt-Variable.woff2",
       {},
       200,
       Cache::kStatic,
       "",
       "font/woff2",
       StaticFile("fonts/Outfit-LatinExt-Variable.woff2"),
       true},
      {"GET",
       "/js/htmx.min.js",
       {},
       200,
       Cache::kStatic,
       "",
       "text/javascript; charset=utf-8",
       StaticFile("js/htmx.min.js"),
       true,
       "\"2.0.8\""},
      // Below a language prefix: the inner catch-all, with the page headers.
      {"GET",
       "/de/css/output.css",
       {},
       200,
       Cache::kPage,
       "",
       "text/css; charset=utf-8",
       StaticFile("css/output.css"),
       true,
       "",
       "/css/output.css"},
      // Not static files at the top router: the page branch redirects them.
      {"GET", "/css/", {}, 302, Cache::kPage, "/de/css/"},
      {"GET",
       "/static/css/output.css",
       {},
       302,
       Cache::kPage,
       "/de/static/css/output.css"},
  };
  for (const auto& c : cases) Check(c);
}

TEST_F(RoutesTest, StaticFilesAreCompleteAndWhole) {
  // The embedded files are served whole (a woff2 of its exact size), and
  // byte ranges are honoured.
  Response font = Get("/fonts/Outfit-Latin-Variable.woff2");
  ASSERT_EQ(font.status, 200);
  EXPECT_EQ(font.body.size(),
            StaticFile("fonts/Outfit-Latin-Variable.woff2").size());
  Response part = Get("/robots.txt", {"Range: bytes=0-11"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "User-agent: ");
}

TEST_F(RoutesTest, PageBranch) {
  const std::string x = PhotoUID();
  const std::vector<RouteCase> cases = {
      {"GET", "/", {}, 302, Cache::kPage, "/de/", "", "", false, "", "/"},
      {"GET", "/", {"Accept-Language: en"}, 302, Cache::kPage, "/en/"},
      {"GET",
       "/de/",
       {},
       200,
       Cache::kPage,
       "",
       "",
       "",
       false,
       "<html lang=\"de\">",
       "/"},
      {"GET",
       "/de",
       {},
       200,
       Cache::kPage,
       "",
       "",
       "",
       false,
       "<html lang=\"de\">",
       "/"},
      {"GET",
       "/en/some-page",
       {},
       200,
       Cache::kPage,
       "",
       "",
       "",
       false,
       "This is my page Title",
       "/some-page"},
      {"GET",
       "/de/images/" + x + "?w=400",
       {},
       200,
       Cache::kPage,
       "",
       "image/jpeg",
       "",
       false,
       "",
       "/images/" + x},
      {"GET",
       "/images/" + x + "?w=400",
       {},
       302,
       Cache::kPage,
       "/de/images/" + x + "?w=400",
       "",
       "",
       false,
       "",
       "/images/" + x},
      // One segment below the prefix is a page identifier, not a static file.
      {"GET",
       "/de/favicon.png",
       {},
       500,
       Cache::kPage,
       "",
       "",
       "",
       true,
       "",
       "/favicon.png"},
      {"GET", "/de/robots.txt", {}, 500, Cache::kPage, "", "", "", true},
      {"GET",
       "/de/images",
       {},
       500,
       Cache::kPage,
       "",
       "",
       "",
       true,
       "",
       "/images"},
      {"GET",
       "/de/a/b",
       {},
       404,
       Cache::kVaryOnly,
       "",
       "",
       "404 page not found\n",
       true,
       "",
       "/a/b"},
      {"POST",
       "/de/some-page",
       {},
       404,
       Cache::kVaryOnly,
       "",
       "",
       "404 page not found\n",
       true,
       "",
       "/some-page"},
      {"GET",
       "//de/",
       {},
       307,
       Cache::kNone,
       "/de/",
       "",
       "",
       false,
       "",
       "//de/"},
      {"GET", "/de/./x", {}, 307, Cache::kNone, "/de/x"},
      {"GET",
       "/xx/page",
       {},
       302,
       Cache::kPage,
       "/de/xx/page",
       "",
       "",
       false,
       "",
       "/xx/page"},
  };
  for (const auto& c : cases) Check(c);
}

TEST_F(RoutesTest, PageViewNamesTheRequestPathInItsLanguageLinks) {
  Response r = Get("/en/some-page?x=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/de/some-page\" hreflang=\"de\""),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("href=\"/en/some-page\" hreflang=\"en\""),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("x=1"), std::string::npos)
      << "the query is carried into a link";
}

TEST_F(RoutesTest, HeadIsGetWithoutBody) {
  for (const char* target : {"/de/some-page", "/de/", "/favicon.png"}) {
    SCOPED_TRACE(target);
    Response get = Get(target);
    Response head = Send("HEAD", target);
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
    EXPECT_EQ(head.Header("Cache-Control"), get.Header("Cache-Control"));
    EXPECT_EQ(head.Header("Vary"), get.Header("Vary"));
  }
}

TEST_F(RoutesTest, PostToHomeListsTheStaticRoot) {
  Response r = Send("POST", "/de/");
  ASSERT_EQ(r.status, 200) << r.body;
  ExpectCache(r, Cache::kPage);
  for (const char* entry :
       {"css/", "favicon.png", "fonts/", "js/", "robots.txt"}) {
    EXPECT_NE(r.body.find(entry), std::string::npos) << entry << " missing in\n"
                                                     << r.body;
  }
  EXPECT_EQ(r.body.find("This is my page Title"), std::string::npos);
}

TEST_F(RoutesTest, LanguageRedirects) {
  const std::vector<RouteCase> cases = {
      {"GET", "/", {}, 302, Cache::kPage, "/de/"},
      {"GET",
       "/fr/x",
       {"Accept-Language: en-GB,en;q=0.8"},
       302,
       Cache::kPage,
       "/en/fr/x"},
      {"GET",
       "/images/abc?w=200",
       {},
       302,
       Cache::kPage,
       "/de/images/abc?w=200"},
      {"GET", "/DE/x", {}, 302, Cache::kPage, "/de/DE/x"},
      {"GET",
       "/de/",
       {"Accept-Language: en"},
       200,
       Cache::kPage,
       "",
       "",
       "",
       false,
       "<html lang=\"de\">",
       "/"},
      {"HEAD", "/fr/x", {"Accept-Language: en"}, 302, Cache::kPage, "/en/fr/x"},
  };
  for (const auto& c : cases) Check(c);
}

TEST_F(RoutesTest, RedirectBodyLinksToTheTarget) {
  Response r = Get("/about");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/de/about");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("/de/about"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Found"), std::string::npos) << r.body;
}

TEST_F(RoutesTest, AcceptLanguageChoosesTheRedirectTarget) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "de"},
      {"en", "en"},
      {"en-US,de", "en"},
      {"fr-CH, fr;q=0.9, en;q=0.8", "en"},
      {"en;q=0.1, de;q=0.9", "en"},
      {"EN", "de"},
      {"*", "de"},
      {"de_CH", "de"},
      {"en ;q=0.5", "de"},
      {"de-CH", "de"},
  };
  for (const auto& [value, code] : cases) {
    SCOPED_TRACE("Accept-Language: " + value);
    std::vector<std::string> headers;
    if (!value.empty()) headers.push_back("Accept-Language: " + value);
    Response r = Get("/", headers);
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), "/" + code + "/");
    ExpectCache(r, Cache::kPage);
  }
}

TEST_F(RoutesTest, ImageRedirectIsFollowedToTheEndpoint) {
  const std::string x = PhotoUID();
  Response first = Get("/images/" + x + "?w=400", {"Accept-Language: en"});
  ASSERT_EQ(first.status, 302);
  std::string location = first.Header("Location");
  EXPECT_EQ(location, "/en/images/" + x + "?w=400");
  Response second = Get(location);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.Header("Content-Type"), "image/jpeg");
  auto info = ReadJpegInfo(second.body);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 400);
  EXPECT_EQ(info->height, 300);
}

}  // namespace
}  // namespace site::e2e
