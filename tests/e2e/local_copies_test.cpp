// A site whose cache-store client keeps local copies (VALKEY_CLIENT_CACHE)
// answers warm pages and pictures where it read the request; it must give
// the same answers and the same records as a site without them, and see
// every change of the cache store at once.

#include <signal.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace site::e2e {
namespace {

using namespace std::chrono_literals;

class LocalCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stores_.Start()) << stores_.error; }

  std::unique_ptr<SiteProcess> Serve(
      const std::vector<std::pair<std::string, std::string>>& more) {
    std::string error;
    auto site = ServeSite(stores_, more, &error);
    EXPECT_TRUE(site) << error;
    return site;
  }

  static Response Get(const SiteProcess& site, const std::string& target,
                      std::vector<std::string> headers = {},
                      std::string method = "GET") {
    RequestOptions o;
    o.method = std::move(method);
    o.headers = std::move(headers);
    return Fetch(site.port(), target, o);
  }

  // The lines `site` writes for one request of `target`, from its
  // "request" record back to where they began.
  static std::vector<std::string> RecordsFor(SiteProcess& site,
                                             const std::string& target) {
    // The records of earlier requests reach standard error a little
    // later than their answers: wait until nothing more comes.
    size_t from = site.Stderr().size();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(50ms);
      const size_t now = site.Stderr().size();
      if (now == from) break;
      from = now;
    }
    EXPECT_EQ(Get(site, target).status, 200);
    EXPECT_FALSE(site.AwaitLine("INFO request ", from).empty());
    std::vector<std::string> lines;
    const std::string text = site.Stderr().substr(from);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      auto rec = ParseLogLine(text.substr(at, end - at));
      if (rec) lines.push_back(rec->level + " " + rec->rest);
      at = end + 1;
    }
    return lines;
  }

  Stores stores_;
};

TEST_F(LocalCopiesTest, AnswersAndRecordsMatchASiteWithoutThem) {
  auto plain = Serve({});
  const int admin = test::FreePort();
  auto local = Serve({{"VALKEY_CLIENT_CACHE", "64"},
                      {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  ASSERT_TRUE(plain && local);
  const std::string picture =
      "/en/images/" + EncodeImageUID("/alpha/cover.jpg") + "?w=320";
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string method = "GET";
  };
  const Case cases[] = {
      {"/en/", {}},
      {"/de/", {}},
      {"/en/", {"HX-Request: true"}},
      {"/en/", {}, "HEAD"},
      {"/en/alpha", {}},
      {"/de/alpha", {"HX-Request: true"}},
      {"/en/no-such-page", {}},
      {picture, {}},
      {"/", {"Accept-Language: de"}},
  };
  // Cold, then warm twice (the second warm one comes from local copies).
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " round " +
                   std::to_string(round));
      Response a = Get(*plain, c.target, c.headers, c.method);
      Response b = Get(*local, c.target, c.headers, c.method);
      ASSERT_NE(a.status, 0) << a.error;
      EXPECT_EQ(b.status, a.status);
      EXPECT_EQ(b.body, a.body);
      for (const char* h : {"Content-Type", "Content-Length", "Cache-Control",
                            "Vary", "Location", "Transfer-Encoding"}) {
        EXPECT_EQ(b.Header(h), a.Header(h)) << h;
      }
    }
  }
  // The same records, once each: nothing of an attempt that was dropped.
  for (const std::string& target :
       std::vector<std::string>{"/en/", "/en/alpha", picture}) {
    SCOPED_TRACE(target);
    const std::vector<std::string> a = RecordsFor(*plain, target);
    const std::vector<std::string> b = RecordsFor(*local, target);
    std::vector<std::string> a_hits, b_hits;
    for (const auto& l : a) {
      if (l.starts_with("DEBUG cache ")) a_hits.push_back(l);
    }
    for (const auto& l : b) {
      if (l.starts_with("DEBUG cache ")) b_hits.push_back(l);
    }
    EXPECT_EQ(b_hits, a_hits) << ::testing::PrintToString(b) << "\n"
                              << ::testing::PrintToString(a);
    size_t requests = 0;
    for (const auto& l : b) requests += l.starts_with("INFO request ");
    EXPECT_EQ(requests, 1u);
  }
  // Warm ones were answered where they were read.
  const std::string metrics = Fetch(admin, "/metrics").body;
  const std::string answered = "site_http_tried_total{outcome=\"answered\"} ";
  const size_t at = metrics.find(answered);
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_GT(std::stod(metrics.substr(at + answered.size())), 0) << metrics;
  EXPECT_TRUE(local->Running()) << local->Stderr();
}

// A change in the cache store reaches the local copies before the next
// request: a refreshed title, and a store emptied under the site.
TEST_F(LocalCopiesTest, ChangesInTheCacheStoreShowAtOnce) {
  auto local = Serve({{"VALKEY_CLIENT_CACHE", "64"}, {"LOG_LEVEL", "info"}});
  ASSERT_TRUE(local);
  for (int i = 0; i < 3; ++i) {
    Response r = Get(*local, "/en/");
    ASSERT_EQ(r.status, 200);
    ASSERT_NE(r.body.find(">Alpha<"), std::string::npos) << r.body;
  }
  stores_.dav->WriteFile("alpha/index.md", "# Alpha edited\n\nEnglish text.\n");
  stores_.dav->SetModTime("alpha/index.md", std::time(nullptr) + 2);
  const size_t from = local->Stderr().size();
  local->Signal(SIGHUP);
  ASSERT_FALSE(local->AwaitLine("INFO revalidation complete", from).empty())
      << local->Stderr();
  EXPECT_NE(Get(*local, "/en/").body.find("Alpha edited"), std::string::npos);

  // Emptied: the next page reads through and still shows the edit; a
  // value written by another client is seen by the next read.
  stores_.redis->Command({"FLUSHALL"});
  Response after = Get(*local, "/en/");
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("Alpha edited"), std::string::npos);
  stores_.dav->WriteFile("alpha/index.md", "# Alpha again\n\nEnglish text.\n");
  stores_.redis->Command({"FLUSHALL"});
  EXPECT_NE(Get(*local, "/en/").body.find("Alpha again"), std::string::npos);
  EXPECT_TRUE(local->Running()) << local->Stderr();
}

}  // namespace
}  // namespace site::e2e
