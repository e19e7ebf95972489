// The rendition service against a real content store (lighttpd with
// mod_webdav) read through the cached client, and a real redis-server as
// the cache store.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "components/images/render.h"
#include "components/images/service.h"
#include "components/images/test_pictures.h"
#include "components/images/uid.h"
#include "filesystem/cached_client.h"
#include "filesystem/cached_client_test_peer.h"
#include "tests/support/servers.h"
#include "valkey/client.h"
#include "webdav/client.h"

namespace site::images {
namespace {

class ImagesIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dav_ = test::DavServer::Start().release();
    redis_ = test::RedisServer::Start().release();
    if (dav_) {
      dav_->WriteFile("pics/photo.jpg", *photo_);
      dav_->WriteFile(
          "pics/alpha.png", testing::MakeRGBAPNG(30, 20, [](int x, int) {
            return std::array<uint8_t, 4>{255, 0, 0, uint8_t(x < 15 ? 0 : 255)};
          }));
      dav_->WriteFile("about/index.md", "# About\n");
    }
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
    cached_ = filesystem::NewCachedClient(*dav_client_, *cache_,
                                          std::chrono::hours(5));
    svc_ = New(*cached_, cache_.get());
  }

  static std::string Key(const Options& o) {
    return "img:" + hash(*photo_, o).value;
  }

  static inline test::DavServer* dav_ = nullptr;
  static inline test::RedisServer* redis_ = nullptr;
  static inline const std::string* photo_ =
      new std::string(testing::MakeDetailedJPEG(800, 600));
  std::unique_ptr<webdav::Client> dav_client_;
  std::unique_ptr<valkey::Client> cache_;
  std::unique_ptr<filesystem::CachedClient> cached_;
  std::unique_ptr<Service> svc_;
  const std::string uid_ = UIDFromPath("/pics/photo.jpg").value;
};

TEST_F(ImagesIntegrationTest,
       RenditionIsStoredForTwoDaysAndServedFromTheCacheStore) {
  const Options opt{.Width = 200};
  Rendition first = svc_->GetImage(base::Context(), uid_, opt);
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.mimeType, "image/jpeg");
  const testing::RGBImage decoded = testing::DecodeJPEGForTest(first.img);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.width, 200);
  EXPECT_EQ(decoded.height, 150);

  const std::string key = Key(opt);
  ASSERT_EQ(key.size(), 26u);
  EXPECT_EQ(redis_->Command({"GET", key}), first.img);
  EXPECT_EQ(redis_->Command({"TTL", key}), "172800");

  // The second call takes what the cache store holds under the key.
  Rendition second = svc_->GetImage(base::Context(), uid_, opt);
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(second.img, first.img);
  redis_->Command({"SET", key, "stored bytes"});
  Rendition third = svc_->GetImage(base::Context(), uid_, opt);
  ASSERT_FALSE(third.err) << third.err.Text();
  EXPECT_EQ(third.img, "stored bytes");
  EXPECT_EQ(third.mimeType, "image/jpeg");
  // Reading does not renew the lifetime.
  EXPECT_LE(std::stoll(redis_->Command({"TTL", key})), 172800);
}

TEST_F(ImagesIntegrationTest, PNGBecomesJPEGWithTransparencyBlack) {
  Rendition r = svc_->GetImage(base::Context(),
                               UIDFromPath("/pics/alpha.png").value, Options{});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.mimeType, "image/jpeg");
  const testing::RGBImage back = testing::DecodeJPEGForTest(r.img);
  ASSERT_TRUE(back.ok);
  EXPECT_LE(back.At(3, 10)[0], 3);
  EXPECT_GE(back.At(27, 10)[0], 250);
}

TEST_F(ImagesIntegrationTest, KeyOfAnotherTypeIsAMissAndIsReplaced) {
  const Options opt{.Width = 100};
  redis_->Command({"LPUSH", Key(opt), "x"});
  Rendition r = svc_->GetImage(base::Context(), uid_, opt);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(testing::ParseJPEG(r.img).width, 100);
  EXPECT_EQ(redis_->Command({"TYPE", Key(opt)}), "string");
  EXPECT_EQ(redis_->Command({"GET", Key(opt)}), r.img);
}

TEST_F(ImagesIntegrationTest, RefusedStoreComesBackBesideTheRendition) {
  // Prime the cached client's copies of the picture first, so only the
  // rendition's SET meets the memory limit.
  ASSERT_FALSE(svc_->GetImage(base::Context(), uid_, Options{.Width = 10}).err);
  redis_->Command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
  redis_->Command({"CONFIG", "SET", "maxmemory", "1"});
  Rendition r = svc_->GetImage(base::Context(), uid_, Options{.Width = 50});
  redis_->Command({"CONFIG", "SET", "maxmemory", "0"});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("OOM"), std::string::npos) << r.err.Text();
  EXPECT_EQ(r.mimeType, "image/jpeg");
  EXPECT_EQ(testing::DecodeJPEGForTest(r.img).width, 50);
  EXPECT_EQ(redis_->Command({"EXISTS", Key(Options{.Width = 50})}), "0");
}

TEST_F(ImagesIntegrationTest,
       CacheStoreDownStillGivesTheRenditionAndTheStoreFailure) {
  // Over the plain content store client: the cache store is only asked for
  // the rendition, and is gone.
  std::unique_ptr<Service> svc = New(*dav_client_, cache_.get());
  redis_->Stop();
  Rendition r = svc->GetImage(base::Context(), uid_, Options{.Width = 64});
  ASSERT_TRUE(redis_->Restart());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.mimeType, "image/jpeg");
  EXPECT_EQ(testing::DecodeJPEGForTest(r.img).width, 64);
}

TEST_F(ImagesIntegrationTest, WithoutCacheStore) {
  std::unique_ptr<Service> svc = New(*dav_client_, nullptr);
  Rendition r = svc->GetImage(base::Context(), uid_, Options{.Height = 60});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(testing::ParseJPEG(r.img).width, 80);
  EXPECT_EQ(redis_->Command({"DBSIZE"}), "0");
}

TEST_F(ImagesIntegrationTest, ContentStoreFailures) {
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"/pics/missing.jpg", "image file info could not be fetched"},
      {"/about/index.md", "not an image"},
      {"/about", "not an image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Rendition r =
        svc_->GetImage(base::Context(), UIDFromPath(c.path).value, Options{});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), c.error);
    EXPECT_TRUE(r.img.empty());
  }
}

TEST_F(ImagesIntegrationTest, ChangedPictureNeverGetsTheOldRendition) {
  // Two pictures of the same size: only the metadata's modification time
  // tells them apart.
  std::string v1 = testing::MakeFlatJPEG(64, 48, 220, 20, 20);
  std::string v2 = testing::MakeFlatJPEG(64, 48, 20, 20, 220);
  const size_t size = std::max(v1.size(), v2.size());
  v1.resize(size, '\0');
  v2.resize(size, '\0');
  const std::string uid = UIDFromPath("/pics/change.jpg").value;
  const std::time_t now = std::time(nullptr);
  dav_->WriteFile("pics/change.jpg", v1);
  dav_->SetModTime("pics/change.jpg", now - 3600);
  const Options opt{.Width = 32};
  const Rendition first = svc_->GetImage(base::Context(), uid, opt);
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_GE(testing::DecodeJPEGForTest(first.img).At(10, 10)[0], 200);

  // A warm hit reads no source: without its cached copy nothing fetches
  // it again.
  redis_->Command({"DEL", "webdav:read:/pics/change.jpg"});
  const Rendition warm = svc_->GetImage(base::Context(), uid, opt);
  ASSERT_FALSE(warm.err) << warm.err.Text();
  EXPECT_EQ(warm.img, first.img);
  EXPECT_EQ(redis_->Command({"EXISTS", "webdav:read:/pics/change.jpg"}), "0");
  ASSERT_FALSE(svc_->GetImage(base::Context(), uid, Options{.Width = 8}).err);
  ASSERT_EQ(redis_->Command({"EXISTS", "webdav:read:/pics/change.jpg"}), "1");

  // The picture changes; its cached metadata is refreshed before its
  // cached copy. The copy is older than the metadata: what is answered
  // then is not remembered for the new metadata.
  dav_->WriteFile("pics/change.jpg", v2);
  dav_->SetModTime("pics/change.jpg", now + 5);
  filesystem::CachedClientTestPeer(*cached_).RevalidateStat(base::Context());
  const Rendition between = svc_->GetImage(base::Context(), uid, opt);
  ASSERT_FALSE(between.err) << between.err.Text();
  filesystem::CachedClientTestPeer(*cached_).RevalidateRead(base::Context());
  const Rendition after = svc_->GetImage(base::Context(), uid, opt);
  ASSERT_FALSE(after.err) << after.err.Text();
  EXPECT_NE(after.img, first.img);
  const testing::RGBImage back = testing::DecodeJPEGForTest(after.img);
  EXPECT_LE(back.At(10, 10)[0], 60);
  EXPECT_GE(back.At(10, 10)[2], 200);
  EXPECT_EQ(redis_->Command({"GET", "img:" + hash(v2, opt).value}), after.img);
}

TEST_F(ImagesIntegrationTest, BurstIsAdmittedUpToTheQueueAndTheRestIsBusy) {
  // Renditions slow enough that every caller arrives while the first
  // ones still work: each asks for its own width near the full size.
  static const std::string* big =
      new std::string(testing::MakeDetailedJPEG(2400, 1800));
  dav_->WriteFile("pics/big.jpg", *big);
  const std::string uid = UIDFromPath("/pics/big.jpg").value;
  const int slots = MaxConcurrentRenditions();
  const int admitted_at_most = slots * 5;  // running plus waiting
  const int callers = admitted_at_most + 8;
  std::vector<Rendition> got(callers);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < callers) std::this_thread::yield();
      got[i] = svc_->GetImage(base::Context(), uid, Options{.Width = 2399 - i});
    });
  }
  for (std::thread& t : threads) t.join();
  int busy = 0;
  for (int i = 0; i < callers; ++i) {
    SCOPED_TRACE(i);
    if (got[i].err == ErrBusy) {
      ++busy;
      EXPECT_TRUE(got[i].img.empty());
      continue;
    }
    // Nothing lost for an admitted caller: its rendition, also stored.
    ASSERT_FALSE(got[i].err) << got[i].err.Text();
    EXPECT_EQ(testing::ParseJPEG(got[i].img).width, 2399 - i);
    EXPECT_EQ(
        redis_->Command(
            {"GET", "img:" + hash(*big, Options{.Width = 2399 - i}).value}),
        got[i].img);
  }
  EXPECT_GE(busy, callers - admitted_at_most);
  EXPECT_LE(busy, callers - slots);
  const AdmissionState state = Admitted();
  EXPECT_LE(state.most_sources, slots);
  EXPECT_EQ(state.sources, 0);
  EXPECT_EQ(state.waiting, 0);
  EXPECT_EQ(state.budget_used, 0);
}

}  // namespace
}  // namespace site::images
