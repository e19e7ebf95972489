#include "server/server.h"

#include <limits>

#include <gtest/gtest.h>

#include "http/testing.h"
#include "log/log.h"

namespace site::server {
namespace {

TEST(ServerTest, ParsePort) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {" 8080", 0},
      {"8080 ", 0},
      {"0x1f90", 0},
      {"0", 0},
      {"+", 0},
      {"-", 0},
      {"1_000", 0},
      {"+9090", 9090},
      {"09090", 9090},
      {"65536", 65536},
      {"-1", -1},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"99999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParsePort(c.in), c.want);
  }
}

TEST(ServerTest, CacheMiddlewareReplacesHeadersBeforeTheHandler) {
  std::string seen;
  http::Handler inner = [&](http::ResponseWriter& w, http::Request&) {
    seen = std::string(w.header().Get("Cache-Control"));
    EXPECT_FALSE(w.Write("x"));
  };
  for (auto [age, want] : {std::pair{86400, "public, max-age=86400"},
                           {45, "public, max-age=45"}}) {
    http::testing::Recorder w;
    w.header().Set("Cache-Control", "no-store");
    w.header().Add("Vary", "Cookie");
    auto r = http::testing::NewRequest("GET", "/x");
    cacheMiddleware(std::chrono::seconds(age))(inner)(w, r);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(w.sent_header().Values("Cache-Control").size(), 1u);
    EXPECT_EQ(w.sent_header().Get("Vary"),
              "HX-Request,Accept-Language,Accept-Encoding");
    EXPECT_EQ(w.sent_header().Values("Vary").size(), 1u);
  }
}

TEST(ServerTest, RequestRecordShowsThePathTheChainLeftBehind) {
  std::vector<std::string> lines;
  log::SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  Server s;
  // A layer that copies the request and shortens the shared path, as the
  // language middleware does.
  http::Handler chain =
      s.loggingMiddleware([](http::ResponseWriter& w, http::Request& r) {
        http::Request copy = r.WithContext(r.context());
        copy.url->path = "/some-page";
        EXPECT_FALSE(w.Write("ok"));
      });
  http::testing::Recorder w;
  auto r = http::testing::NewRequest("GET", "/de/some-page");
  chain(w, r);
  log::SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO request method=GET path=/some-page duration="),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace site::server
