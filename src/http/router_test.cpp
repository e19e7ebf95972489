/*
 * Checks Router by sending it hand-made requests and comparing status, body and Location with
 * expected values. Stub makes handlers whose body names the route, the path they saw and their
 * captures, and the Serve helper turns one request into an Answer, so one string comparison shows
 * which pattern won. SiteRoutesTest chains two routers, the top one rewriting the path before it
 * calls the inner one; the other tests build small routers of their own. A TryHandle that must
 * succeed sits in ASSERT_FALSE or EXPECT_FALSE, because base::Error is true on failure.
 */
#include "http/router.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/testing.h"

namespace site::http {
namespace {

using testing::NewRequest;
using testing::Recorder;

// A handler that names itself, the path it saw and the captured values, so
// that a test can tell which route answered.
Handler Stub(std::string name, std::vector<std::string> keys = {}) {
  // Captures by copy, since the handler runs after Stub's arguments are gone. The path is read at
  // serving time, so behind a language prefix it is the rewritten one.
  return [name, keys](ResponseWriter& w, Request& r) {
    std::string out = name + " " + r.url->path;
    for (const std::string& k : keys)
      out += " " + k + "=" + std::string(r.PathValue(k));
    (void)w.Write(out);
  };
}

struct Answer {
  int status;
  std::string body;
  std::string location;
};

// The Recorder lives only for this call, so what the tests compare is copied into the Answer.
// Tests that need other headers use a Recorder themselves.
Answer Serve(const Router& router, const std::string& method,
             const std::string& target) {
  Recorder w;
  Request r = NewRequest(method, target);
  router.Serve(w, r);
  return {w.status(), w.body(), std::string(w.sent_header().Get("Location"))};
}

// The two routers of the site with stub handlers: the top router holds one
// literal pattern per static file and "/"; "/" strips a language prefix the
// way the language layer does and hands over to the inner router.
class SiteRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(inner_.TryHandle("GET /{$}", Stub("home")));
    ASSERT_FALSE(inner_.TryHandle("GET /{uid}", Stub("page", {"uid"})));
    ASSERT_FALSE(inner_.TryHandle("GET /images/{uid}", Stub("image", {"uid"})));
    // Without a method this takes what the GET patterns leave over: other methods and deeper
    // paths. That is why POST "/some-page" gets "inner-static" and not a 405.
    ASSERT_FALSE(inner_.TryHandle("/", Stub("inner-static")));

    for (const char* f : {"/css/input.css", "/css/output.css", "/favicon.png",
                          "/fonts/Outfit-Latin-Variable.woff2",
                          "/fonts/Outfit-LatinExt-Variable.woff2",
                          "/js/htmx.min.js", "/robots.txt"}) {
      ASSERT_FALSE(top_.TryHandle(f, Stub("static")));
    }
    // The handler keeps `this` and reaches inner_ only when it runs, so the fixture must outlive
    // any request to top_.
    ASSERT_FALSE(top_.TryHandle("/", [this](ResponseWriter& w, Request& r) {
      std::vector<std::string> segs;
      std::string_view p = r.url->path;
      size_t i = 0;
      // Empty segments are dropped, so "/de/images/" becomes {"de", "images"} and loses its
      // trailing slash. At the last segment j is p.size(), which puts i past the end and stops the
      // loop.
      while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) segs.emplace_back(p.substr(i, j - i));
        i = j + 1;
      }
      // The empty check must come first: "/" yields no segments, and segs[0] would then not exist.
      if (segs.empty() || (segs[0] != "de" && segs[0] != "en")) {
        (void)w.Write("language redirect");
        return;
      }
      // Rebuilds the path without the language. "/de/images/abc" gives "/images/abc"; "/de" has
      // nothing after the prefix and stays "/", which the inner "/{$}" answers.
      std::string rest = "/";
      for (size_t k = 1; k < segs.size(); ++k)
        rest += (k > 1 ? "/" : "") + segs[k];
      // The inner router must see the shortened path before it matches; with the prefix left in,
      // "/de/some-page" would have two segments and miss "/{uid}".
      r.url->path = rest;
      inner_.Serve(w, r);
    }));
  }

  Router top_, inner_;
};

// Sends requests through both routers. A static file is matched by its whole path, so
// "/favicon.png" is static while "/de/favicon.png" becomes a page with uid "favicon.png". In the
// redirect cases the Location keeps a plain "&" where the HTML link has "&amp;", and HEAD and POST
// get no body.
TEST_F(SiteRoutesTest, RequestsReachTheirRoutes) {
  struct Case {
    std::string method, target;
    Answer want;
  };
  const Case cases[] = {
      {"GET", "/favicon.png", {200, "static /favicon.png", ""}},
      {"POST", "/robots.txt", {200, "static /robots.txt", ""}},
      {"GET", "/css/output.css", {200, "static /css/output.css", ""}},
      {"GET", "/", {200, "language redirect", ""}},
      {"GET", "/css/", {200, "language redirect", ""}},
      {"GET", "/static/css/output.css", {200, "language redirect", ""}},
      {"GET", "/de/", {200, "home /", ""}},
      {"GET", "/de", {200, "home /", ""}},
      {"HEAD", "/en/", {200, "home /", ""}},
      {"GET", "/en/some-page", {200, "page /some-page uid=some-page", ""}},
      {"HEAD", "/de/some-page", {200, "page /some-page uid=some-page", ""}},
      {"GET", "/de/images/abc?w=400", {200, "image /images/abc uid=abc", ""}},
      {"GET", "/images/abc?w=400", {200, "language redirect", ""}},
      {"GET", "/de/css/output.css", {200, "inner-static /css/output.css", ""}},
      {"GET",
       "/de/favicon.png",
       {200, "page /favicon.png uid=favicon.png", ""}},
      {"GET", "/de/robots.txt", {200, "page /robots.txt uid=robots.txt", ""}},
      {"GET", "/de/images", {200, "page /images uid=images", ""}},
      {"GET", "/de/images/", {200, "page /images uid=images", ""}},
      {"GET", "/de/a/b", {200, "inner-static /a/b", ""}},
      {"POST", "/de/some-page", {200, "inner-static /some-page", ""}},
      {"POST", "/de/", {200, "inner-static /", ""}},
      {"GET", "/xx/page", {200, "language redirect", ""}},
      // The language layer splits the decoded path, so an escaped slash
      // separates below the prefix.
      {"GET", "/de/a%2Fb", {200, "inner-static /a/b", ""}},
      {"GET", "/de/images/a%20b", {200, "image /images/a b uid=a b", ""}},
      // Non-canonical paths are redirected before any handler runs.
      {"GET",
       "//de/",
       {307, "<a href=\"/de/\">Temporary Redirect</a>.\n\n", "/de/"}},
      {"GET",
       "/de/./x",
       {307, "<a href=\"/de/x\">Temporary Redirect</a>.\n\n", "/de/x"}},
      {"GET",
       "/de//x?w=1&h=%20",
       {307, "<a href=\"/de/x?w=1&amp;h=%20\">Temporary Redirect</a>.\n\n",
        "/de/x?w=1&h=%20"}},
      {"HEAD", "/de/a/../b", {307, "", "/de/b"}},
      {"POST", "/..", {307, "", "/"}},
      {"GET",
       "/de/%C3%BC/./",
       {307, "<a href=\"/de/%C3%BC/\">Temporary Redirect</a>.\n\n",
        "/de/%C3%BC/"}},
  };
  for (const Case& c : cases) {
    // Names the request in a failure message, since all cases share the same three checks below.
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = Serve(top_, c.method, c.target);
    EXPECT_EQ(a.status, c.want.status);
    EXPECT_EQ(a.body, c.want.body);
    EXPECT_EQ(a.location, c.want.location);
  }
}

// Calls the inner router directly, without the prefix handler that splits the decoded path.
// "/a%2Fb" is then one segment captured as "a/b", and "a%2F..%2Fb" is no ".." segment, so it is
// captured and not redirected.
TEST_F(SiteRoutesTest, EscapedSlashDoesNotSeparateSegments) {
  EXPECT_EQ(Serve(inner_, "GET", "/a%2Fb").body, "page /a/b uid=a/b");
  EXPECT_EQ(Serve(inner_, "GET", "/images/a%2F..%2Fb").body,
            "image /images/a/../b uid=a/../b");
}

// The inner router cleans paths by itself too, not only behind the top one. The query "q" without
// "=" must survive unchanged.
TEST_F(SiteRoutesTest, InnerRouterRedirectsNonCanonicalPaths) {
  Answer a = Serve(inner_, "GET", "/a//b?q");
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.location, "/a/b?q");
}

// "/favicon.png" has the narrower path but the wider method set, "GET /{uid}" the reverse, so
// neither is more specific. In the top router the same file pattern only meets "/", which is wider
// in path and equal in method.
TEST_F(SiteRoutesTest, PerFilePatternsConflictWithThePageRoute) {
  base::Error err = inner_.TryHandle("/favicon.png", Stub("static"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("conflicts with pattern \"GET /{uid}\""),
            std::string::npos)
      << err.Text();
}

// The wildcard is registered first, so the literal must win by being more specific and not by
// order of registration.
TEST(RouterTest, LiteralBeatsWildcard) {
  Router r;
  ASSERT_FALSE(r.TryHandle("/a/{x}", Stub("wild", {"x"})));
  ASSERT_FALSE(r.TryHandle("/a/b", Stub("literal")));
  EXPECT_EQ(Serve(r, "GET", "/a/b").body, "literal /a/b");
  EXPECT_EQ(Serve(r, "GET", "/a/c").body, "wild /a/c x=c");
}

// For "/a/b/c" the literal "b" fits the second segment, but below it only "z" exists. The matcher
// has to return to "{x}" and capture "b"; stopping at the literal would give a 404.
TEST(RouterTest, BacktracksFromALiteralThatFailsDeeper) {
  Router r;
  ASSERT_FALSE(r.TryHandle("/a/b/z", Stub("z")));
  ASSERT_FALSE(r.TryHandle("/a/{x}/c", Stub("c", {"x"})));
  EXPECT_EQ(Serve(r, "GET", "/a/b/c").body, "c /a/b/c x=b");
  EXPECT_EQ(Serve(r, "GET", "/a/b/z").body, "z /a/b/z");
}

// "/foo/" ends in an empty segment, which "{x}" cannot take, so it falls to "/". Of the two
// catch-alls that cover "/a/b/c", the longer "/a/" wins.
TEST(RouterTest, CompleteMatchBeatsTrailingSlashCatchAll) {
  Router r;
  ASSERT_FALSE(r.TryHandle("/", Stub("all")));
  ASSERT_FALSE(r.TryHandle("/{x}", Stub("one", {"x"})));
  ASSERT_FALSE(r.TryHandle("/a/", Stub("tree")));
  EXPECT_EQ(Serve(r, "GET", "/foo").body, "one /foo x=foo");
  EXPECT_EQ(Serve(r, "GET", "/foo/bar").body, "all /foo/bar");
  EXPECT_EQ(Serve(r, "GET", "/foo/").body, "all /foo/");
  EXPECT_EQ(Serve(r, "GET", "/a/").body, "tree /a/");
  EXPECT_EQ(Serve(r, "GET", "/a/b/c").body, "tree /a/b/c");
  EXPECT_EQ(Serve(r, "GET", "/").body, "all /");
  // "/a" is matched completely by "/{x}", so no redirect to "/a/".
  EXPECT_EQ(Serve(r, "GET", "/a").body, "one /a x=a");
}

// Unlike a path ending in a plain "/", "{$}" covers nothing below it, so "/a/b" and "/b/" find no
// route.
TEST(RouterTest, EndMarkerMatchesOnlyTheTrailingSlash) {
  Router r;
  ASSERT_FALSE(r.TryHandle("GET /{$}", Stub("root")));
  ASSERT_FALSE(r.TryHandle("GET /a/{$}", Stub("a")));
  EXPECT_EQ(Serve(r, "GET", "/").body, "root /");
  EXPECT_EQ(Serve(r, "GET", "/a/").body, "a /a/");
  EXPECT_EQ(Serve(r, "GET", "/a").location, "/a/");  // 301, as for a subtree
  EXPECT_EQ(Serve(r, "GET", "/a/b").status, 404);
  EXPECT_EQ(Serve(r, "GET", "/b/").status, 404);
  // An escaped slash is a segment, not the end.
  EXPECT_EQ(Serve(r, "GET", "/%2F").status, 404);
}

TEST(RouterTest, WildcardsCaptureDecodedSegments) {
  Router r;
  ASSERT_FALSE(r.TryHandle("GET /{a}/{b}", Stub("two", {"a", "b"})));
  EXPECT_EQ(Serve(r, "GET", "/x%20y/%C3%BC").body,
            "two /x y/\xc3\xbc a=x y b=\xc3\xbc");
  EXPECT_EQ(Serve(r, "GET", "/x/").status,
            404);  // a wildcard needs a non-empty segment

  // A "{name...}" wildcard takes the whole rest of the path, slashes included, with its escapes
  // decoded. In contrast to "{name}" it also accepts an empty rest, as "/files/" shows.
  Router files;
  ASSERT_FALSE(files.TryHandle("/files/{rest...}", Stub("files", {"rest"})));
  EXPECT_EQ(Serve(files, "GET", "/files/a/b%2Fc%20d").body,
            "files /files/a/b/c d rest=a/b/c d");
  EXPECT_EQ(Serve(files, "GET", "/files/").body, "files /files/ rest=");
}

// A methodless pattern is reached only when no pattern for the request's method fits. POST "/a"
// misses "POST /p" and falls to "/", while GET "/p" ignores the POST literal and is captured by
// "GET /{x}".
TEST(RouterTest, MethodPatternsFirstThenMethodless) {
  Router r;
  ASSERT_FALSE(r.TryHandle("GET /{x}", Stub("get", {"x"})));
  ASSERT_FALSE(r.TryHandle("POST /p", Stub("post")));
  ASSERT_FALSE(r.TryHandle("/", Stub("any")));
  EXPECT_EQ(Serve(r, "GET", "/a").body, "get /a x=a");
  EXPECT_EQ(Serve(r, "HEAD", "/a").body, "get /a x=a");
  EXPECT_EQ(Serve(r, "POST", "/a").body, "any /a");
  EXPECT_EQ(Serve(r, "POST", "/p").body, "post /p");
  EXPECT_EQ(Serve(r, "GET", "/p").body, "get /p x=p");
  EXPECT_EQ(Serve(r, "PUT", "/a/b").body, "any /a/b");
}

TEST(RouterTest, NotFoundAndMethodNotAllowed) {
  Router r;
  ASSERT_FALSE(r.TryHandle("GET /a", Stub("a")));
  ASSERT_FALSE(r.TryHandle("POST /a", Stub("a")));
  ASSERT_FALSE(r.TryHandle("DELETE /b/", Stub("b")));

  // Uses a Recorder directly because Answer does not carry Allow or Content-Type. HEAD is listed
  // in Allow though it was not registered, as GET patterns serve it too.
  Recorder w;
  Request req = NewRequest("PUT", "/a");
  r.Serve(w, req);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.sent_header().Get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body(), "Method Not Allowed\n");

  Recorder w2;
  // "/b" would become "/b/" for DELETE, but for GET even that path has no route, so the answer is
  // 405 and not a redirect.
  Request req2 = NewRequest("GET", "/b");
  r.Serve(w2, req2);
  EXPECT_EQ(w2.status(), 405);
  EXPECT_EQ(w2.sent_header().Get("Allow"), "DELETE");

  Answer nf = Serve(r, "GET", "/c");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
}

// No pattern matches "/dir" itself, so the request is sent to the subtree with its query kept.
// This redirect is a 301, while cleaning a path gives 307.
TEST(RouterTest, SubtreeWithoutSlashIsRedirected) {
  Router r;
  ASSERT_FALSE(r.TryHandle("/dir/", Stub("dir")));
  Answer a = Serve(r, "GET", "/dir?x=1");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.location, "/dir/?x=1");
  EXPECT_EQ(Serve(r, "GET", "/dir/x").body, "dir /dir/x");
}

TEST(RouterTest, ConflictingRegistrationsFail) {
  struct Case {
    std::string first, second;
    bool conflict;
  };
  // Two patterns conflict when they overlap and neither is narrower. "/a/{x}" and "/{y}/b" both
  // match "/a/b", yet each also matches paths the other does not, such as "/a/c" and "/c/b". "GET
  // /a" and "HEAD /a" may coexist because HEAD is the narrower method.
  const Case cases[] = {
      {"GET /{uid}", "/favicon.png", true},
      {"/favicon.png", "GET /{uid}", true},
      {"/a", "/a", true},
      {"GET /a", "GET /a", true},
      {"/{x}", "/{y}", true},
      {"/a/{x}", "/{y}/b", true},
      {"/{x...}", "/", true},
      {"GET /{$}", "GET /{uid}", false},
      {"GET /{uid}", "GET /images/{uid}", false},
      {"GET /{uid}", "/", false},
      {"/css/output.css", "/", false},
      {"GET /a", "HEAD /a", false},
      {"GET /a", "POST /a", false},
      {"/a/{x}", "/a/b", false},
      {"/a/", "/a/{x...}", true},
      {"/a/{$}", "/a/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    // A new router for each pair keeps earlier cases from causing the conflict.
    Router r;
    ASSERT_FALSE(r.TryHandle(c.first, Stub("1")));
    base::Error err = r.TryHandle(c.second, Stub("2"));
    EXPECT_EQ(static_cast<bool>(err), c.conflict) << err.Text();
    if (err) {
      EXPECT_NE(err.Text().find("conflicts with"), std::string::npos)
          << err.Text();
    }
  }
}

// Among the rules shown: a path must start with "/", a wildcard fills a whole segment, "{$}" and
// "{x...}" stand last, and names are valid identifiers used once. Uncleaned paths such as
// "/a/../b" are refused too; requests for them are redirected before matching.
TEST(RouterTest, MalformedPatternsFail) {
  for (const char* p :
       {"", "GET", "GET a", "host/a", "/a{x}", "/{x", "/{$}/a", "/{x...}/a",
        "/{}", "/{1x}", "/{x}/{x}", "GE(T /a", "/a/../b", "GET /a//b", "/./"}) {
    SCOPED_TRACE(p);
    Router r;
    EXPECT_TRUE(r.TryHandle(p, Stub("x")));
  }
  Router r;
  // A null handler is refused even though the pattern is valid.
  EXPECT_TRUE(r.TryHandle("/a", nullptr));
  EXPECT_FALSE(r.TryHandle("GET  /a",
                           Stub("x")));  // blanks after the method are skipped
}

TEST(RouterDeathTest, HandleAbortsOnConflict) {
  // The threadsafe style runs the test binary anew for the child process instead of continuing
  // after a bare fork, so threads of the parent cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Router r;
  r.Handle("GET /{uid}", Stub("page"));
  // Handle exits in the child process only. The expected text is a regular expression, hence the
  // escaped braces.
  EXPECT_EXIT(r.Handle("/favicon.png", Stub("static")),
              ::testing::ExitedWithCode(2),
              "panic: pattern \"/favicon.png\" conflicts with pattern \"GET "
              "/\\{uid\\}\"");
}

TEST(RouterTest, AsHandlerServesThroughTheRouter) {
  Router r;
  r.Handle("GET /x", Stub("x"));
  // The handler refers to r and does not own it; r is declared first and so outlives h.
  Handler h = r.AsHandler();
  Recorder w;
  Request req = NewRequest("GET", "/x");
  h(w, req);
  EXPECT_EQ(w.body(), "x /x");
}

}  // namespace
}  // namespace site::http
