#include "web/layouts/layouts.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/translate/translate.h"
#include "config/config.h"
#include "html/html.h"
#include "http/testing.h"
#include "log/log.h"
#include "templer/middleware.h"

namespace site::layouts {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects the log lines written while it lives, without their timestamp.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::kInfo) {
    log::SetLevel(level);
    log::SetSinkForTesting(
        [this](std::string_view l) { lines_.emplace_back(l.substr(20)); });
  }
  ~LogCapture() {
    log::SetSinkForTesting(nullptr);
    log::SetLevel(log::Level::kInfo);
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

struct Answer {
  std::string body;
  std::string stdout_text;
  int flushes = 0;
  bool content_length = false;
};

// Runs a request through the request-path and language layers to a handler
// that renders `component` with Render.
Answer Serve(std::string_view target, const html::Component& component,
             std::vector<std::pair<std::string, std::string>> headers = {},
             std::shared_ptr<translate::Service> service = translate::New(),
             std::optional<std::string_view> title = std::nullopt) {
  http::testing::Recorder w;
  http::Request r = http::testing::NewRequest("GET", target);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  auto chain = templer::Middleware(
      service->Middleware([&](http::ResponseWriter& iw, http::Request& ir) {
        if (title) {
          Render(ir.context(), iw, ir, component, *title);
        } else {
          Render(ir.context(), iw, ir, component);
        }
      }));
  ::testing::internal::CaptureStdout();
  chain(w, r);
  log::Flush();  // the line goes through the log's writer
  Answer a;
  a.stdout_text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.status(), 200);
  a.body = w.body();
  a.flushes = w.flushes();
  a.content_length = w.sent_header().Has("Content-Length");
  return a;
}

std::string Esc(std::string_view s) {
  std::string out;
  html::AppendEscaped(out, s);
  return out;
}

// The full document for the given language, home link, language links
// (href, code) in order, and main content.
std::string Document(
    std::string_view lang, std::string_view home,
    const std::vector<std::pair<std::string, std::string>>& links,
    std::string_view main, std::string_view title = "hello") {
  std::string d =
      "<!doctype html><html lang=\"" + Esc(lang) +
      "\"><head><meta charset=\"UTF-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1.0\"><title>" +
      Esc(title) +
      "</title><link rel=\"icon\" type=\"image/png\" "
      "href=\"/favicon.png\"><link "
      "fetchpriority=\"high\" href=\"/css/output.css\" "
      "rel=\"stylesheet\"><script "
      "fetchpriority=\"low\" src=\"/js/htmx.min.js\"></script><script src=\"" +
      (config::kScriptCDN.empty()
           ? std::string("/js/htmx-ext-preload.min.js")
           : std::string(config::kScriptCDN) + "/npm/htmx-ext-preload@2.1.2") +
      "\" integrity=\"" + std::string(config::kPreloadIntegrity) +
      "\" crossorigin=\"anonymous\"></script></head><body class=\"bg-black "
      "dark\" "
      "hx-boost=\"true\" hx-target=\"main\" hx-ext=\"preload\"><header "
      "class=\"fixed "
      "z-50 mix-blend-difference p-1 w-full flex justify-between "
      "items-start\"><a "
      "class=\"text-white text-2xl\" href=\"" +
      Esc(home) + "\">" + Esc(config::kSiteName) +
      "</a><nav class=\"flex gap-2 p-2\">";
  for (const auto& [href, code] : links) {
    d +=
        "<a href=\"" + Esc(href) + "\" hreflang=\"" + Esc(code) +
        "\" data-no-translate class=\"text-white hover:underline uppercase\">" +
        Esc(code) + "</a>";
  }
  d += "</nav></header><main class=\"text-white\">";
  d += main;
  d += "</main></body></html>";
  return d;
}

TEST(LayoutsTest, SettingsAreUsable) {
  // Empty: the extension is served from the embedded files.
  EXPECT_TRUE(config::kScriptCDN.empty() ||
              config::kScriptCDN.starts_with("https://"));
  EXPECT_TRUE(config::kPreloadIntegrity.starts_with("sha384-"));
  EXPECT_EQ(config::kPreloadIntegrity.size(), 7u + 64u);
}

TEST(LayoutsTest, AGivenTitleNamesTheDocumentAndLeadsTheFragment) {
  auto content = html::Raw("<p>x</p>");
  const Answer full =
      Serve("/en/about", content, {}, translate::New(), "A & <B>");
  EXPECT_EQ(full.body,
            Document("en", "/en", {{"/de/about", "de"}, {"/en/about", "en"}},
                     "<p>x</p>", "A & <B>"));
  const Answer fragment = Serve("/en/about", content, {{"HX-Request", "true"}},
                                translate::New(), "A & <B>");
  EXPECT_EQ(fragment.body, "<title>A &amp; &lt;B&gt;</title><p>x</p>");
}

TEST(LayoutsTest, FullPageBelowALanguage) {
  struct Case {
    std::string target, lang, home, de, en;
  } cases[] = {
      {"/de/", "de", "/de", "/de", "/en"},
      {"/de", "de", "/de", "/de", "/en"},
      {"/en/about", "en", "/en", "/de/about", "/en/about"},
      {"/en/about?x=1", "en", "/en", "/de/about",
       "/en/about"},  // no query carried
      {"/de/some%20page", "de", "/de", "/de/some page", "/en/some page"},
      {"/en/a/b/", "en", "/en", "/de/a/b", "/en/a/b"},
      {"/de/en/x", "de", "/de", "/de/en/x", "/en/en/x"},  // one code dropped
  };
  const auto content = html::Raw("<p>content</p>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    LogCapture logs;
    const Answer a = Serve(c.target, content);
    EXPECT_THAT(a.body,
                AnyOf(Document(c.lang, c.home, {{c.de, "de"}, {c.en, "en"}},
                               "<p>content</p>"),
                      Document(c.lang, c.home, {{c.en, "en"}, {c.de, "de"}},
                               "<p>content</p>")));
    EXPECT_EQ(a.flushes, 1);  // pushed at once: chunked, no Content-Length
    EXPECT_FALSE(a.content_length);
    // One record for the home link and one per language.
    int path_records = 0;
    for (const auto& l : logs.lines())
      path_records += l.starts_with("INFO path for lang ");
    EXPECT_EQ(path_records, 3);
  }
}

TEST(LayoutsTest, FragmentOnlyForExactlyTrue) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool fragment;
  } cases[] = {
      {"true", {{"HX-Request", "true"}}, true},
      {"lower-case name", {{"hx-request", "true"}}, true},
      {"True", {{"HX-Request", "True"}}, false},
      {"TRUE", {{"HX-Request", "TRUE"}}, false},
      {"1", {{"HX-Request", "1"}}, false},
      {"empty", {{"HX-Request", ""}}, false},
      {"absent", {}, false},
      {"first value counts",
       {{"HX-Request", "false"}, {"HX-Request", "true"}},
       false},
  };
  const auto tile = html::Raw("<div>tile</div>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const Answer a = Serve("/de/", tile, c.headers);
    if (c.fragment) {
      EXPECT_EQ(a.body, "<div>tile</div>");
    } else {
      EXPECT_TRUE(a.body.starts_with("<!doctype html><html lang=\"de\">"))
          << a.body;
      EXPECT_THAT(a.body, HasSubstr("<title>hello</title>"));
      EXPECT_TRUE(a.body.ends_with(
          "<main class=\"text-white\"><div>tile</div></main></body></html>"));
    }
    EXPECT_EQ(a.flushes, 1);
  }
}

TEST(LayoutsTest, EmptyFragment) {
  const Answer a = Serve("/de/", html::Raw(""), {{"HX-Request", "true"}});
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.flushes, 1);
}

TEST(LayoutsTest, StdoutLineNamesTheCParameter) {
  struct Case {
    std::string target, line;
  } cases[] = {
      {"/de/", "layout:  true\n"},
      {"/de/?x=1", "layout:  true\n"},
      {"/de/?c", "layout:  false\n"},
      {"/de/?c=", "layout:  false\n"},
      {"/de/?c=1", "layout:  false\n"},
      {"/de/?x=1&c=2", "layout:  false\n"},
      {"/de/?C=1", "layout:  true\n"},
      {"/de/?c;x", "layout:  true\n"},  // pair dropped
      {"/de/?cc=1", "layout:  true\n"},
      {"/de/?%63=1", "layout:  false\n"},
  };
  const auto content = html::Raw("<p>x</p>");
  LogCapture logs;
  const std::string plain = Serve("/de/", content).body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer a = Serve(c.target, content);
    EXPECT_EQ(a.stdout_text, c.line);
    EXPECT_EQ(a.body, plain);  // the markup does not change
  }
}

TEST(LayoutsTest, DebugRecordCarriesTheHeaderValue) {
  LogCapture logs(log::Level::kDebug);
  Serve("/de/", html::Raw(""), {{"HX-Request", "true"}});
  Serve("/de/", html::Raw(""), {{"HX-Request", "True"}});
  Serve("/de/", html::Raw(""));
  std::vector<std::string> hx;
  for (const auto& l : logs.lines()) {
    if (l.starts_with("DEBUG HX-Request")) hx.push_back(l);
  }
  EXPECT_THAT(hx, ElementsAre("DEBUG HX-Request value=true\n",
                              "DEBUG HX-Request value=True\n",
                              "DEBUG HX-Request value=\"\"\n"));
}

TEST(LayoutsTest, TitleIsEscaped) {
  LogCapture logs;
  auto page = html::Func([](const base::Context& ctx, html::Output& o) {
    o.Render(ctx, Base("<b>Tom & Jerry's \"show\"</b>"), html::Raw("m"));
  });
  const Answer a = Serve("/de/", page, {{"HX-Request", "true"}});
  EXPECT_THAT(
      a.body,
      HasSubstr("<title>&lt;b&gt;Tom &amp; Jerry&#39;s &#34;show&#34;&lt;/b&gt;"
                "</title>"));
  EXPECT_THAT(a.body,
              AnyOf(Document("de", "/de", {{"/de", "de"}, {"/en", "en"}}, "m",
                             "<b>Tom & Jerry's \"show\"</b>"),
                    Document("de", "/de", {{"/en", "en"}, {"/de", "de"}}, "m",
                             "<b>Tom & Jerry's \"show\"</b>")));
}

TEST(LayoutsTest, LanguageCodesAreEscaped) {
  LogCapture logs;
  const std::string odd = "x\"<>&'";
  auto service = std::make_shared<translate::Service>(
      translate::Service::Table{{odd, {}}, {"de", {}}}, "de");
  const Answer a = Serve("/x%22%3C%3E%26'/about", html::Raw("m"), {}, service);
  EXPECT_THAT(a.body, HasSubstr("<html lang=\"x&#34;&lt;&gt;&amp;&#39;\">"));
  EXPECT_THAT(a.body,
              HasSubstr("href=\"/x&#34;&lt;&gt;&amp;&#39;\">"));  // home link
  EXPECT_THAT(
      a.body,
      HasSubstr("<a href=\"/x&#34;&lt;&gt;&amp;&#39;/about\" "
                "hreflang=\"x&#34;&lt;&gt;&amp;&#39;\" data-no-translate "
                "class=\"text-white hover:underline uppercase\">"
                "x&#34;&lt;&gt;&amp;&#39;</a>"));
  EXPECT_THAT(a.body, HasSubstr("<a href=\"/de/about\" hreflang=\"de\""));
  EXPECT_EQ(a.body.find(odd), std::string::npos);
}

TEST(LayoutsTest, WithoutRequestValuesTheFrameDegrades) {
  LogCapture logs;
  http::testing::Recorder w;
  ASSERT_FALSE(html::Render(base::Context(), w, Base("hello"), html::Raw("m")));
  EXPECT_EQ(w.body(), Document("", "/", {}, "m"));
  EXPECT_THAT(
      logs.lines(),
      testing::Contains("ERROR could not extract request path from context\n"));
  EXPECT_THAT(
      logs.lines(),
      testing::Contains(
          "ERROR could not extract translation service from context for "
          "getting supported languages\n"));
}

TEST(LayoutsTest, FailedWriteIsLogged) {
  LogCapture logs;
  http::testing::Recorder w;
  w.FailWrites();
  http::Request r = http::testing::NewRequest("GET", "/about");
  const base::Context ctx;
  ::testing::internal::CaptureStdout();
  Render(ctx, w, r, html::Raw(std::string(5000, 'x')));
  log::Flush();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "layout:  true\n");
  EXPECT_THAT(logs.lines(),
              testing::Contains("ERROR error while rendering component "
                                "err=\"write: broken pipe\" ctx=" +
                                ctx.String() + "\n"));
}

}  // namespace
}  // namespace site::layouts
