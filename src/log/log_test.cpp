#include "log/log.h"

#include <cctype>

#include <gtest/gtest.h>

namespace site::log {
namespace {

using std::chrono::nanoseconds;

TEST(LogTest, DurationsAsGoWritesThem) {
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {250300, "250.3\xC2\xB5s"},
      {1500000, "1.5ms"},
      {1000000000, "1s"},
      {2000417000, "2.000417s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {5 * 3600000000000LL + 1, "5h0m0.000000001s"},
      {-1500000, "-1.5ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

TEST(LogTest, TextIsQuotedOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {":8080", ":8080"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"back\\slash", "back\\slash"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"bad\xFF", "\"bad\\xff\""},
      {"/de/images/abc", "/de/images/abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendText(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogTest, LineShapeAndLevelFilter) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::kInfo);
  Debug("hidden");
  Info("Server started", {{"addr", ":8080"}});
  Error(
      "request",
      {{"err", base::New("boom here")}, {"n", 3}, {"d", nanoseconds(1500000)}});
  SetLevel(Level::kDebug);
  Debug("cache hit", {{"key", "webdav:read:/a b"}});
  Plain("http: Accept error: too many open files; retrying in 5ms");
  SetSinkForTesting(nullptr);
  SetLevel(Level::kInfo);
  ASSERT_EQ(lines.size(), 4u);
  // "2025/03/14 09:26:53 ": digits everywhere but the separators.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  for (auto& l : lines) {
    ASSERT_GE(l.size(), shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd') {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(l[i]))) << l;
      } else {
        EXPECT_EQ(l[i], shape[i]) << l;
      }
    }
  }
  EXPECT_EQ(lines[0].substr(20), "INFO Server started addr=:8080\n");
  EXPECT_EQ(lines[1].substr(20),
            "ERROR request err=\"boom here\" n=3 d=1.5ms\n");
  EXPECT_EQ(lines[2].substr(20), "DEBUG cache hit key=\"webdav:read:/a b\"\n");
  EXPECT_EQ(lines[3].substr(20),
            "http: Accept error: too many open files; retrying in 5ms\n");
}

}  // namespace
}  // namespace site::log
