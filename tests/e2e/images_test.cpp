// The image endpoint: renditions fitted to the query, quality, parameter
// errors, failures of the service, and the rendition cache in the cache
// store.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/shared_site.h"

namespace site::e2e {
namespace {

class ImagesTest : public SharedSite {
 protected:
  static std::string Photo() {
    return "/de/images/" + EncodeImageUID("/alpha/cover.jpg");
  }
};

TEST_F(ImagesTest, RenditionsFitTheRequestedBounds) {
  struct Case {
    std::string query;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"?w=800", 800, 600},           {"?h=600", 800, 600},
      {"?w=800&h=800", 800, 600},     {"?w=2000&h=300", 400, 300},
      {"?w=5000&h=1500", 2000, 1500}, {"?w=-100&h=600", 800, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = Get(Photo() + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.Header("Cache-Control"), kPageCache);
    EXPECT_EQ(r.Header("Vary"), kVary);
    auto info = ReadJpegInfo(r.body);
    ASSERT_TRUE(info) << "not a JPEG";
    EXPECT_TRUE(info->baseline);
    EXPECT_EQ(info->components, 3);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
  }
}

TEST_F(ImagesTest, WithoutBoundsTheWholePicture) {
  for (const char* query : {"", "?w=&h=", "?w=5000"}) {
    SCOPED_TRACE(query);
    Response r = Get(Photo() + query);
    ASSERT_EQ(r.status, 200);
    auto info = ReadJpegInfo(r.body);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 4000);
    EXPECT_EQ(info->height, 3000);
    EXPECT_EQ(info->luma_dc_quant, 6) << "quality 80";
  }
}

TEST_F(ImagesTest, QualityIsDefaultedAndClamped) {
  // The first luminance quantiser of libjpeg's scaled standard table:
  // quality 80 gives 6, quality 1 gives 255 (clamped), quality 100 gives 1.
  struct Case {
    std::string query;
    int dc;
  };
  const std::vector<Case> cases = {
      {"?w=200", 6},        {"?w=200&q=0", 6},   {"?w=200&q=80", 6},
      {"?w=200&q=-3", 255}, {"?w=200&q=1", 255}, {"?w=200&q=150", 1},
      {"?w=200&q=100", 1},  {"?w=200&q=50", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = Get(Photo() + c.query);
    ASSERT_EQ(r.status, 200);
    auto info = ReadJpegInfo(r.body);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->luma_dc_quant, c.dc);
    EXPECT_EQ(info->width, 200);
  }
}

TEST_F(ImagesTest, MalformedParametersAnswer400) {
  struct Case {
    std::string query;
    std::string param;
  };
  const std::vector<Case> cases = {
      {"?h=abc&w=abc", "h"},
      {"?w=abc&q=200", "w"},
      {"?w=5.0", "w"},
      {"?q=1e3", "q"},
      {"?w=0x10", "w"},
      {"?w=%2B5", ""},
      {"?w=1+2", "w"},
      {"?w=100&w=abc", ""},
      {"?w=9223372036854775808", "w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    size_t log_at = site_->Stderr().size();
    Response r = Get(Photo() + c.query);
    if (c.param.empty()) {
      EXPECT_EQ(r.status, 200);
      continue;
    }
    ASSERT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Cache-Control"), kPageCache);
    EXPECT_EQ(r.body,
              "{\"type\":\"VALIDATION\",\"message\":\"failed to parse query "
              "parameter '" +
                  c.param + "': not an int\"}\n");
    // Not logged beyond the request record.
    EXPECT_FALSE(site_->AwaitLine("INFO request method=GET", log_at).empty());
    EXPECT_EQ(site_->Stderr().find(" ERROR ", log_at), std::string::npos)
        << site_->Stderr().substr(log_at);
  }
}

TEST_F(ImagesTest, UndecodableIdentifierAnswers500) {
  size_t log_at = site_->Stderr().size();
  Response r = Get("/de/images/bad!uid?w=100");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.Has("Content-Type")) << r.Header("Content-Type");
  std::string line = site_->AwaitLine("ERROR error wile serving image", log_at);
  EXPECT_NE(line.find(" err=\"could not get path: "), std::string::npos)
      << line;
  EXPECT_NE(line.find(" uid=bad!uid"), std::string::npos) << line;
  EXPECT_LT(line.find(" err="), line.find(" uid=")) << line;
}

TEST_F(ImagesTest, NonPicturesAnswer500) {
  struct Case {
    std::string path;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"/alpha/index.md", "err=\"not an image\""},
      {"/alpha", "err=\"not an image\""},
      {"/alpha/missing.jpg", "err=\"image file info could not be fetched\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    size_t log_at = site_->Stderr().size();
    std::string uid = EncodeImageUID(c.path);
    Response r = Get("/de/images/" + uid);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    std::string line =
        site_->AwaitLine("ERROR error wile serving image", log_at);
    EXPECT_NE(line.find(c.err), std::string::npos) << line;
    EXPECT_NE(line.find(" uid=" + uid), std::string::npos) << line;
  }
}

TEST_F(ImagesTest, SecondRequestIsServedFromTheCacheStore) {
  const std::string key = RenditionKey(stores_->photo, 640, 0, 0);
  ASSERT_EQ(stores_->redis->Command({"EXISTS", key}), "0");
  Response first = Get(Photo() + "?w=640");
  ASSERT_EQ(first.status, 200);
  // Stored under the key made from the picture's bytes and the options, for 48
  // h.
  EXPECT_EQ(stores_->redis->Command({"GET", key}), first.body);
  int ttl = std::stoi(stores_->redis->Command({"TTL", key}));
  EXPECT_GT(ttl, 172700);
  EXPECT_LE(ttl, 172800);

  Response second = Get(Photo() + "?w=640");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(second.body, first.body);

  // Proof that the answer comes from the cache store: replace the value.
  ASSERT_EQ(stores_->redis->Command({"SET", key, "cached bytes"}), "OK");
  Response third = Get(Photo() + "?w=640");
  ASSERT_EQ(third.status, 200);
  EXPECT_EQ(third.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(third.body, "cached bytes");

  // The same picture under another language prefix shares the rendition.
  Response english =
      Get("/en/images/" + EncodeImageUID("/alpha/cover.jpg") + "?w=640");
  EXPECT_EQ(english.body, "cached bytes");
}

TEST_F(ImagesTest, HeadDoesTheWorkWithoutBody) {
  const std::string key = RenditionKey(stores_->photo, 300, 0, 0);
  ASSERT_EQ(stores_->redis->Command({"EXISTS", key}), "0");
  Response head = Send("HEAD", Photo() + "?w=300");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(stores_->redis->Command({"EXISTS", key}), "1");
  Response get = Get(Photo() + "?w=300");
  EXPECT_EQ(get.body, stores_->redis->Command({"GET", key}));
}

TEST_F(ImagesTest, ContentStoreEntriesAreCached) {
  // Reading a picture goes through the cache store's copies of the
  // content store.
  ASSERT_EQ(Get(Photo() + "?w=100").status, 200);
  std::string keys = stores_->redis->Command({"KEYS", "webdav:*"});
  EXPECT_NE(keys.find("webdav:read:/alpha/cover.jpg"), std::string::npos)
      << keys;
  EXPECT_NE(keys.find("webdav:stat:/alpha/cover.jpg"), std::string::npos)
      << keys;
}

}  // namespace
}  // namespace site::e2e
