// The image endpoint over the real rendition service, a real content store
// (lighttpd with mod_webdav) and a real redis-server.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/images/render.h"
#include "components/images/service.h"
#include "components/images/test_pictures.h"
#include "components/images/uid.h"
#include "handlers/restimage/restimage.h"
#include "http/router.h"
#include "http/testing.h"
#include "tests/support/servers.h"
#include "valkey/client.h"
#include "webdav/client.h"

namespace site::restimage {
namespace {

namespace testing = images::testing;

class RestImageIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dav_ = test::DavServer::Start().release();
    redis_ = test::RedisServer::Start().release();
    if (dav_) dav_->WriteFile("covers/big.jpg", *photo_);
  }
  static void TearDownTestSuite() {
    delete dav_;
    delete redis_;
    dav_ = nullptr;
    redis_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dav_, nullptr) << "lighttpd did not start";
    ASSERT_NE(redis_, nullptr) << "redis-server did not start";
    redis_->FlushAll();
    dav_client_ = webdav::Open({.base_url = dav_->base_url(),
                                .user = dav_->user(),
                                .password = dav_->password()});
    auto cache = valkey::New({.addrs = {redis_->addr()}});
    ASSERT_TRUE(cache.ok()) << cache.err.Text();
    cache_ = std::move(cache.value);
    svc_ = images::New(*dav_client_, cache_.get());
    handler_ = New(mux_, *svc_);
  }

  http::testing::Recorder Serve(std::string_view method,
                                const std::string& target) {
    http::Request r = http::testing::NewRequest(method, target);
    http::testing::Recorder w;
    mux_.Serve(w, r);
    return w;
  }
  static std::string Key(const images::Options& o) {
    return "img:" + images::hash(*photo_, o).value;
  }

  static inline test::DavServer* dav_ = nullptr;
  static inline test::RedisServer* redis_ = nullptr;
  static inline const std::string* photo_ =
      new std::string(testing::MakeDetailedJPEG(4000, 3000));
  std::unique_ptr<webdav::Client> dav_client_;
  std::unique_ptr<valkey::Client> cache_;
  std::unique_ptr<images::Service> svc_;
  http::Router mux_;
  std::unique_ptr<Handler> handler_;
  const std::string uid_ = images::UIDFromPath("/covers/big.jpg").value;
};

TEST_F(RestImageIntegrationTest, WidthAndQualityOfARendition) {
  struct Case {
    std::string query;
    int width, height, quality;
  };
  const Case cases[] = {
      {"?w=800", 800, 600, 80},     {"?w=800&q=0", 800, 600, 80},
      {"?w=400&q=-3", 400, 300, 1}, {"?h=300&q=150", 400, 300, 100},
      {"", 4000, 3000, 80},         {"?w=&h=", 4000, 3000, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::testing::Recorder w = Serve("GET", "/images/" + uid_ + c.query);
    ASSERT_EQ(w.status(), 200);
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(w.sent_header().Get("Content-Length"),
              std::to_string(w.body().size()));
    const testing::JPEGInfo info = testing::ParseJPEG(w.body());
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.dqt[0],
              testing::ScaledTable(testing::kAnnexKLuminance, c.quality));
    EXPECT_TRUE(testing::DecodeJPEGForTest(w.body()).ok);
  }
}

TEST_F(RestImageIntegrationTest, SecondRequestComesFromTheCacheStore) {
  http::testing::Recorder first = Serve("GET", "/images/" + uid_ + "?w=800");
  ASSERT_EQ(first.status(), 200);
  const std::string key = Key(images::Options{.Width = 800});
  EXPECT_EQ(redis_->Command({"TTL", key}), "172800");
  EXPECT_EQ(redis_->Command({"GET", key}), first.body());
  redis_->Command({"SET", key, "from the cache store"});
  http::testing::Recorder second = Serve("GET", "/images/" + uid_ + "?w=800");
  EXPECT_EQ(second.status(), 200);
  EXPECT_EQ(second.sent_header().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(second.body(), "from the cache store");
}

TEST_F(RestImageIntegrationTest, HeadComputesAndStoresToo) {
  http::testing::Recorder head = Serve("HEAD", "/images/" + uid_ + "?w=640");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.sent_header().Get("Content-Type"), "image/jpeg");
  const std::string key = Key(images::Options{.Width = 640});
  const std::string stored = redis_->Command({"GET", key});
  EXPECT_EQ(testing::ParseJPEG(stored).width, 640);
  EXPECT_EQ(head.sent_header().Get("Content-Length"),
            std::to_string(stored.size()));
}

TEST_F(RestImageIntegrationTest, LargeAnswersBeyondTheirBudgetAre503) {
  // Requests that hold a large rendition each (any bytes in the cache
  // store are one) until the answer budget is full.
  const images::Options large{.Width = 3000};
  constexpr int64_t kSize = int64_t{20} << 20;
  redis_->Command({"SET", Key(large), std::string(kSize, 'j')});
  std::vector<images::Rendition> held;
  for (int i = 0; i < images::kAnswerBudgetBytes / kSize; ++i) {
    held.push_back(svc_->GetImage(base::Context(), uid_, large));
    ASSERT_FALSE(held.back().err) << held.back().err.Text();
  }
  http::testing::Recorder refused = Serve("GET", "/images/" + uid_ + "?w=3000");
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(refused.sent_header().Get("Retry-After"), "5");
  EXPECT_TRUE(refused.body().empty());
  // A small rendition is answered all the same.
  http::testing::Recorder small = Serve("GET", "/images/" + uid_ + "?w=64");
  EXPECT_EQ(small.status(), 200);
  EXPECT_EQ(testing::ParseJPEG(small.body()).width, 64);

  held.clear();
  http::testing::Recorder answered =
      Serve("GET", "/images/" + uid_ + "?w=3000");
  EXPECT_EQ(answered.status(), 200);
  EXPECT_EQ(answered.body().size(), static_cast<size_t>(kSize));
}

}  // namespace
}  // namespace site::restimage
