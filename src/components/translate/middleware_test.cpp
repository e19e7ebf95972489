/*
 * Runs requests through the middleware and checks both outcomes: a redirect with its Location, or
 * a call of the next handler with a shortened path and a filled context. Serve covers the usual
 * case and returns the response, the request and what the handler saw. Tests that need repeated
 * headers or the context itself build the request by hand.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/translate/translate.h"
#include "http/testing.h"

namespace site::translate {
namespace {

// Filled in by the handler in Serve. After a redirect it keeps its defaults, so calls == 0 shows
// that the request was not passed on.
struct Seen {
  int calls = 0;
  std::string path, language;
  std::vector<std::string> supported;
  const http::ResponseWriter* writer = nullptr;
};

// Kept behind a unique_ptr by Serve: seen.writer holds the address of w, which must not change
// when the result is returned.
struct Result {
  http::testing::Recorder w;
  http::Request r;
  Seen seen;
};

// Sends `target` with an optional Accept-Language value through the
// middleware of `service` to a handler that records what it sees.
std::unique_ptr<Result> Serve(std::string_view target,
                              const char* accept = nullptr,
                              std::string_view method = "GET",
                              std::shared_ptr<Service> service = New()) {
  auto res = std::make_unique<Result>();
  res->r = http::testing::NewRequest(method, target);
  // A null accept leaves the header out, while "" adds an empty one; the tables below test both.
  if (accept != nullptr) res->r.header.Add("Accept-Language", accept);
  Seen& seen = res->seen;
  auto handler =
      service->Middleware([&seen](http::ResponseWriter& w, http::Request& r) {
        ++seen.calls;
        seen.path = r.url->path;
        // Language and supported codes are read through the public context functions, so these
        // values also prove that the middleware stored both keys.
        seen.language = Language(r.context());
        seen.supported = SupportedLanguages(r.context());
        seen.writer = &w;
      });
  handler(res->w, res->r);
  return res;
}

// Covers how the target is put together. For "/fr/x" with "en-GB,en;q=0.8", "fr" is not in the
// table and stays as an ordinary segment; "en-GB" is not there either, but its part before the
// dash is, which gives "/en/fr/x".
TEST(MiddlewareTest, RedirectsWithoutALanguagePrefix) {
  struct Case {
    std::string target;
    const char* accept;
    std::string location;
  } cases[] = {
      {"/", nullptr, "/de/"},
      {"/", "", "/de/"},
      {"/fr/x", "en-GB,en;q=0.8", "/en/fr/x"},
      {"/images/abc?w=200", nullptr,
       "/de/images/abc?w=200"},  // query kept verbatim
      {"/images/abc?w=200&h=%41+b", "en", "/en/images/abc?w=200&h=%41+b"},
      {"/DE/x", nullptr, "/de/DE/x"},   // codes are case-sensitive
      {"/about/", "en", "/en/about/"},  // trailing slash kept
      {"/xx/page", "fr-CH, fr;q=0.9, en;q=0.8", "/en/xx/page"},
      {"/a?", nullptr, "/de/a"},  // empty query: no "?"
      {"/deutsch", nullptr, "/de/deutsch"},
      {"/de-CH/x", nullptr, "/de/de-CH/x"},
      // The decoded path; Location escapes only bytes above 0x7F and
      // control bytes, so no header can be injected.
      {"/a%20b", nullptr, "/de/a b"},
      {"/caf%C3%A9", nullptr, "/de/caf%c3%a9"},
      {"/a%0D%0ASet-Cookie:%20x", nullptr, "/de/a%0d%0aSet-Cookie: x"},
      {"/%2F%2Fevil.example", nullptr,
       "/de/evil.example"},  // stays below the prefix
      {"/a/../../b", nullptr,
       "/b"},  // cleaned after the prefix is put in front
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Serve(c.target, c.accept);
    EXPECT_EQ(res->seen.calls, 0);
    EXPECT_EQ(res->w.status(), 302);
    EXPECT_EQ(res->w.sent_header().Get("Location"), c.location);
    // Compared with a freshly parsed request: a redirect must leave the path of the shared Url as
    // it was, unlike the pass-through case.
    EXPECT_EQ(res->r.url->path,
              http::testing::NewRequest("GET", c.target).url->path);
  }
}

// The first listed entry that matches wins and q values are not weighed, so "en;q=0.1, de;q=0.9"
// gives "en". Matching is exact: "EN" is not found, and "en ;q=0.5" yields the tag "en " with its
// blank, so both fall back to the default "de".
TEST(MiddlewareTest, RedirectChoosesFromAcceptLanguage) {
  struct Case {
    const char* accept;
    std::string lang;
  } cases[] = {
      {nullptr, "de"},
      {"", "de"},
      {"en", "en"},
      {"en-US,de", "en"},
      {"fr-CH, fr;q=0.9, en;q=0.8", "en"},
      {"en;q=0.1, de;q=0.9", "en"},
      {"EN", "de"},
      {"*", "de"},
      {"de_CH", "de"},
      {"en ;q=0.5", "de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "<absent>");
    auto res = Serve("/x", c.accept);
    EXPECT_EQ(res->w.sent_header().Get("Location"), "/" + c.lang + "/x");
  }
}

// The first line, "fr", matches nothing and leads to the default. Had the second line been read as
// well, the target would be "/en/x".
TEST(MiddlewareTest, OnlyTheFirstAcceptLanguageLineCounts) {
  http::testing::Recorder w;
  http::Request r = http::testing::NewRequest("GET", "/x");
  r.header.Add("Accept-Language", "fr");
  r.header.Add("Accept-Language", "en");
  New()->Middleware([](http::ResponseWriter&, http::Request&) {})(w, r);
  EXPECT_EQ(w.sent_header().Get("Location"), "/de/x");
}

// The middleware writes no body itself, so this pins what http::Redirect adds: a short HTML text
// for GET and an empty body for POST, with the same status and target.
TEST(MiddlewareTest, RedirectBodyAndHeaders) {
  auto get = Serve("/x", nullptr, "GET");
  EXPECT_EQ(get->w.sent_header().Get("Content-Type"),
            "text/html; charset=utf-8");
  EXPECT_THAT(get->w.body(), testing::HasSubstr("Found"));
  auto post = Serve("/x", nullptr, "POST");
  EXPECT_EQ(post->w.status(), 302);
  EXPECT_EQ(post->w.sent_header().Get("Location"), "/de/x");
  EXPECT_EQ(post->w.body(), "");
}

// One leading code is removed and the remainder is rebuilt from its non-empty segments.
// "//en//a//b//" splits into "en" and "//a//b//", which becomes "/a/b". In "/en/de/x" the second
// code is left in the path.
TEST(MiddlewareTest, ShortensThePathOfTheSharedUrl) {
  struct Case {
    std::string target, lang, path;
  } cases[] = {
      {"/de", "de", "/"},
      {"/de/", "de", "/"},
      {"/de/a/", "de", "/a"},
      {"/de/a/b", "de", "/a/b"},
      {"/en/de/x", "en", "/de/x"},
      {"/de//a/", "de", "/a"},
      {"//en//a//b//", "en", "/a/b"},
      {"/en/images/abc?w=1", "en", "/images/abc"},
      {"/de/a%2Fb", "de", "/a/b"},  // decoded path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The header asks for "en" throughout, so the "de" cases show that the path prefix decides and
    // the header is not consulted.
    auto res = Serve(c.target, "en");
    EXPECT_EQ(res->seen.calls, 1);
    // The handler must get the caller's own writer, not a wrapper around it.
    EXPECT_EQ(res->seen.writer, &res->w);
    EXPECT_EQ(res->seen.path, c.path);
    EXPECT_EQ(res->r.url->path, c.path);  // the caller sees it too
    EXPECT_EQ(res->seen.language, c.lang);
    EXPECT_THAT(res->seen.supported, testing::UnorderedElementsAre("de", "en"));
    EXPECT_FALSE(res->w.sent_header().Has("Location"));
  }
}

// Only the path of the Url is rewritten; the query lives in its own field and must survive.
TEST(MiddlewareTest, QueryIsLeftAlone) {
  auto res = Serve("/de/images/abc?w=200", nullptr);
  EXPECT_EQ(res->r.url->raw_query, "w=200");
}

TEST(MiddlewareTest, ContextHoldsTheSharedService) {
  auto service = New();
  http::testing::Recorder w;
  http::Request r = http::testing::NewRequest("GET", "/en/about");
  // Takes a copy of the handler's context, so it can be examined after the call has returned.
  base::Context inner;
  service->Middleware([&](http::ResponseWriter&, http::Request& ir) {
    inner = ir.context();
  })(w, r);
  EXPECT_EQ(Language(inner), "en");
  EXPECT_EQ(Language(r.context()), "");  // the caller's context is unchanged
  // The text depends on the key names and on the order of the With calls, service first and
  // language second.
  EXPECT_EQ(inner.String(),
            "context.Background.WithValue(translationService, "
            "<value>).WithValue(language, en)");
  // Paths for other languages use the stored table.
  EXPECT_EQ(PathForLang(inner, "de", {"en", "about"}), "de/about");
  // The empty part is no language code and is skipped in the join, which leaves the language alone
  // without a slash.
  EXPECT_EQ(Path(inner, {""}), "en");
}

// With "fr" as the sole entry, "de" is an ordinary segment and an Accept-Language of "de" falls
// back to "fr". Both the supported codes and the default thus come from the service instance.
TEST(MiddlewareTest, CustomTable) {
  auto service = std::make_shared<Service>(Service::Table{{"fr", {}}}, "fr");
  auto res = Serve("/de/x", "de", "GET", service);
  EXPECT_EQ(res->w.sent_header().Get("Location"), "/fr/de/x");
  auto passed = Serve("/fr/x", nullptr, "GET", service);
  EXPECT_EQ(passed->seen.path, "/x");
  EXPECT_THAT(passed->seen.supported, testing::ElementsAre("fr"));
}

}  // namespace
}  // namespace site::translate
