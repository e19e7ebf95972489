#include "templer/middleware.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/testing.h"
#include "log/log.h"

namespace site::templer {
namespace {

// Collects the log lines written while it lives, without their timestamp.
class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting(
        [this](std::string_view l) { lines_.emplace_back(l.substr(20)); });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Runs `target` through Middleware and returns what Path gives inside.
std::string PathSeenBy(std::string_view target) {
  http::testing::Recorder w;
  http::Request r = http::testing::NewRequest("GET", target);
  std::string seen = "<not called>";
  Middleware([&](http::ResponseWriter&, http::Request& inner) {
    seen = Path(inner.context());
  })(w, r);
  return seen;
}

TEST(TemplerTest, PathDropsOneLeadingSlash) {
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/de/some-page", "de/some-page"},
      {"/de/", "de/"},
      {"/", ""},
      {"//de//x/", "/de//x/"},
      {"/de/some%20page", "de/some page"},  // decoded
      {"/en/a%2Fb?x=1", "en/a/b"},          // decoded, query not part of it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(PathSeenBy(c.target), c.want);
  }
}

TEST(TemplerTest, PathWithoutLeadingSlashIsUnchanged) {
  http::testing::Recorder w;
  http::Request r = http::testing::NewRequest("GET", "/x");
  r.url->path = "de/x";
  std::string seen;
  Middleware([&](http::ResponseWriter&, http::Request& inner) {
    seen = Path(inner.context());
  })(w, r);
  EXPECT_EQ(seen, "de/x");
}

TEST(TemplerTest, StoredValueIsTakenOnEntryAndUrlIsShared) {
  http::testing::Recorder w;
  http::Request r = http::testing::NewRequest("GET", "/de/some-page");
  int calls = 0;
  std::string seen;
  auto handler =
      Middleware([&](http::ResponseWriter& iw, http::Request& inner) {
        ++calls;
        EXPECT_EQ(&iw, &w);
        inner.url->path = "/some-page";  // what the language layer does
        seen = Path(inner.context());
      });
  handler(w, r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "de/some-page");
  EXPECT_EQ(r.url->path, "/some-page");
  // The outer request's own context is left alone.
  LogCapture logs;
  EXPECT_EQ(Path(r.context()), "");
}

TEST(TemplerTest, MissingValueLogsAndGivesEmpty) {
  LogCapture logs;
  EXPECT_EQ(Path(base::Context()), "");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0],
            "ERROR could not extract request path from context\n");
}

}  // namespace
}  // namespace site::templer
