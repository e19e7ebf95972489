#include "components/images/service.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/images/render.h"
#include "components/images/test_pictures.h"
#include "components/images/uid.h"

namespace site::images {
namespace {

// A content store in memory; a path listed in stat_fails or read_fails
// fails that call.
class FakeFS : public filesystem::FS {
 public:
  void Put(const std::string& path, std::string content_type, std::string bytes,
           bool is_dir = false) {
    auto f = std::make_shared<filesystem::File>();
    f->name = path.substr(path.rfind('/') + 1);
    f->size = static_cast<int64_t>(bytes.size());
    f->is_dir = is_dir;
    f->content_type = std::move(content_type);
    f->path = path;
    files_[path] = {f, std::move(bytes)};
  }
  // Replaces the metadata of `path` with a copy of another size and
  // modification time.
  void SetMeta(const std::string& path, int64_t size, base::Time mod_time) {
    auto f = std::make_shared<filesystem::File>(
        static_cast<const filesystem::File&>(*files_.at(path).info));
    f->size = size;
    f->mod_time = mod_time;
    files_[path].info = f;
  }
  base::Result<std::string> Read(std::string_view path) override {
    reads.emplace_back(path);
    auto it = files_.find(std::string(path));
    if (it == files_.end() || read_fails.count(std::string(path))) {
      return {{},
              base::New("ReadStream " + std::string(path) + ": 404 Not Found")};
    }
    return {it->second.bytes, {}};
  }
  base::Result<std::vector<filesystem::Entry>> ReadDir(
      std::string_view) override {
    return {{}, base::New("not used")};
  }
  base::Result<filesystem::Entry> Stat(std::string_view path) override {
    stats.emplace_back(path);
    auto it = files_.find(std::string(path));
    if (it == files_.end())
      return {{}, base::New("ReadDir " + std::string(path) + ": 404")};
    if (stat_fails.count(std::string(path)))
      return {it->second.info, base::New("stat failed")};
    return {it->second.info, {}};
  }

  std::set<std::string> stat_fails, read_fails;
  std::vector<std::string> stats, reads;

 private:
  struct Stored {
    filesystem::Entry info;
    std::string bytes;
  };
  std::map<std::string, Stored> files_;
};

// A cache store in memory that can fail its GETs or refuse its SETs, and
// records the contexts it was called with.
class FakeCache : public valkey::Client {
 public:
  base::Result<std::optional<std::string>> Get(
      std::string_view key, const base::Context& ctx) override {
    gets.emplace_back(key);
    get_signals.push_back(ctx.Signal().get());
    if (fail_get)
      return {{},
              base::New("WRONGTYPE Operation against a key holding the wrong "
                        "kind of value")};
    auto it = values.find(std::string(key));
    if (it == values.end()) return {std::nullopt, {}};
    return {it->second, {}};
  }
  std::vector<base::Result<std::optional<std::string>>> GetMany(
      const std::vector<std::string>&, const base::Context&) override {
    return {};
  }
  base::Error Set(std::string_view key, std::string_view value, int64_t ex,
                  const base::Context& ctx) override {
    sets.emplace_back(key);
    set_signals.push_back(ctx.Signal().get());
    ttls[std::string(key)] = ex;
    if (refuse_set) return set_error;
    values[std::string(key)] = std::string(value);
    return {};
  }
  base::Error Expire(std::string_view, int64_t) override {
    return base::New("not used");
  }
  base::Error Del(std::string_view) override { return base::New("not used"); }
  base::Result<valkey::ScanPage> Scan(uint64_t, std::string_view) override {
    return {{}, base::New("not used")};
  }

  bool fail_get = false;
  bool refuse_set = false;
  base::Error set_error =
      base::New("OOM command not allowed when used memory > 'maxmemory'.");
  std::map<std::string, std::string> values;
  std::map<std::string, int64_t> ttls;
  std::vector<std::string> gets, sets;
  std::vector<const void*> get_signals, set_signals;
};

std::string UID(std::string_view path) { return UIDFromPath(path).value; }

std::string Key(const std::string& bytes, const Options& o) {
  return "img:" + hash(bytes, o).value;
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    fs.Put("/pics/photo.jpg", "image/jpeg", jpeg);
    fs.Put("/pics/copy.jpg", "image/jpeg", jpeg);
    fs.Put("/pics/photo.png", "image/png", png);
    fs.Put("/pics/jpeg-as-png.png", "image/png", jpeg);
    fs.Put("/pics/anim.gif", "image/gif", testing::MakeGIF());
    fs.Put("/pics/icon.svg", "image/svg+xml",
           "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    fs.Put("/pics/pic.webp", "image/webp", "RIFF\x10\0\0\0WEBPVP8 ");
    fs.Put("/about/index.md", "text/markdown; charset=utf-8", "# About\n");
    fs.Put("/about/notes.txt", "text/plain", "hello");
    fs.Put("/about/CAPS.PNG", "Image/png", png);
    fs.Put("/about", "", "", /*is_dir=*/true);
  }

  const std::string jpeg = testing::MakeDetailedJPEG(400, 300);
  const std::string png = testing::MakeRGBAPNG(40, 20, [](int x, int) {
    return std::array<uint8_t, 4>{255, 255, 255, uint8_t(x < 20 ? 0 : 255)};
  });
  FakeFS fs;
  FakeCache cache;
  std::unique_ptr<Service> svc = New(fs, &cache);
  base::Context ctx =
      base::Context().WithCancel(std::make_shared<base::CancelSignal>());
};

TEST_F(ServiceTest, MissComputesStoresAndReturnsTheRendition) {
  const Options opt{.Width = 80};
  Rendition r = svc->GetImage(ctx, UID("/pics/photo.jpg"), opt);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.mimeType, "image/jpeg");
  const testing::JPEGInfo info = testing::ParseJPEG(r.img);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.width, 80);
  EXPECT_EQ(info.height, 60);
  EXPECT_EQ(info.dqt[0], testing::ScaledTable(testing::kAnnexKLuminance, 80));

  const std::string key = Key(jpeg, opt);
  EXPECT_EQ(cache.gets, std::vector<std::string>{key});
  EXPECT_EQ(cache.sets, std::vector<std::string>{key});
  EXPECT_EQ(cache.ttls[key], 172800);
  EXPECT_EQ(cache.values[key], r.img);
  // The GET carries the request's context; the SET one of its own, so
  // that finished work is stored also for a request that went away.
  EXPECT_EQ(cache.get_signals, std::vector<const void*>{ctx.Signal().get()});
  EXPECT_EQ(cache.set_signals, std::vector<const void*>{nullptr});
  // Stat before Read, each once.
  EXPECT_EQ(fs.stats, std::vector<std::string>{"/pics/photo.jpg"});
  EXPECT_EQ(fs.reads, std::vector<std::string>{"/pics/photo.jpg"});
}

TEST_F(ServiceTest, HitReturnsTheStoredBytesUnchanged) {
  for (const std::string& stored :
       {std::string("not even a jpeg\0\xff", 17), std::string()}) {
    SCOPED_TRACE(stored.size());
    cache.values[Key(png, Options{.Width = 10})] = stored;
    Rendition r =
        svc->GetImage(ctx, UID("/pics/photo.png"), Options{.Width = 10});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.img, stored);
    EXPECT_EQ(r.mimeType, "image/jpeg");
    EXPECT_TRUE(cache.sets.empty());
  }
}

TEST_F(ServiceTest, SecondCallIsServedFromTheCacheAndSharedAcrossPaths) {
  Rendition first =
      svc->GetImage(ctx, UID("/pics/photo.jpg"), Options{.Width = 100});
  ASSERT_FALSE(first.err);
  // Same bytes under another path: same key, a hit.
  Rendition second =
      svc->GetImage(ctx, UID("/pics/copy.jpg"), Options{.Width = 100});
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.img, first.img);
  EXPECT_EQ(cache.sets.size(), 1u);
  EXPECT_EQ(cache.gets.size(), 2u);
  // Changed bytes give a new key at once.
  fs.Put("/pics/photo.jpg", "image/jpeg",
         testing::MakeFlatJPEG(200, 100, 1, 2, 3));
  Rendition third =
      svc->GetImage(ctx, UID("/pics/photo.jpg"), Options{.Width = 100});
  ASSERT_FALSE(third.err);
  EXPECT_NE(third.img, first.img);
  EXPECT_EQ(cache.sets.size(), 2u);
}

TEST_F(ServiceTest, FailedGetIsAMiss) {
  cache.fail_get = true;
  Rendition r =
      svc->GetImage(ctx, UID("/pics/photo.jpg"), Options{.Width = 50});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(testing::ParseJPEG(r.img).width, 50);
  EXPECT_EQ(cache.sets.size(), 1u);
}

TEST_F(ServiceTest, RefusedSetComesBackBesideTheRendition) {
  cache.refuse_set = true;
  for (int i = 0; i < 2; ++i) {
    Rendition r =
        svc->GetImage(ctx, UID("/pics/photo.jpg"), Options{.Width = 50});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err, cache.set_error);
    EXPECT_EQ(r.mimeType, "image/jpeg");
    const testing::RGBImage back = testing::DecodeJPEGForTest(r.img);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.width, 50);
  }
  EXPECT_EQ(cache.sets.size(), 2u);  // computed both times
}

TEST_F(ServiceTest, WithoutCacheStoreTheRenditionIsComputed) {
  std::unique_ptr<Service> plain = New(fs, nullptr);
  Rendition r =
      plain->GetImage(ctx, UID("/pics/photo.jpg"), Options{.Height = 30});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.mimeType, "image/jpeg");
  EXPECT_EQ(testing::ParseJPEG(r.img).width, 40);
}

TEST_F(ServiceTest, FailuresBeforeTheCache) {
  fs.stat_fails.insert("/pics/photo.png");
  fs.read_fails.insert("/pics/photo.jpg");
  struct Case {
    const char* name;
    std::string uid;
    std::string error;
    bool stat, read;
  };
  const Case cases[] = {
      {"not an identifier", "not*an*identifier",
       "could not get path: illegal base64 data at input byte 3", false, false},
      {"padded identifier", UID("/pics/photo.jpg") + "=",
       "could not get path: illegal base64 data at input byte " +
           std::to_string(UID("/pics/photo.jpg").size()),
       false, false},
      {"missing file", UID("/pics/none.jpg"),
       "image file info could not be fetched", true, false},
      {"stat fails with metadata", UID("/pics/photo.png"),
       "image file info could not be fetched", true, false},
      {"markdown", UID("/about/index.md"), "not an image", true, false},
      {"text", UID("/about/notes.txt"), "not an image", true, false},
      {"capital I", UID("/about/CAPS.PNG"), "not an image", true, false},
      {"folder", UID("/about"), "not an image", true, false},
      {"read fails", UID("/pics/photo.jpg"), "image file could not be fetched",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.stats.clear();
    fs.reads.clear();
    Rendition r = svc->GetImage(ctx, c.uid, Options{});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), c.error);
    EXPECT_TRUE(r.img.empty());
    EXPECT_TRUE(r.mimeType.empty());
    EXPECT_EQ(fs.stats.size(), c.stat ? 1u : 0u);
    EXPECT_EQ(fs.reads.size(), c.read ? 1u : 0u);
  }
  EXPECT_TRUE(cache.gets.empty());
  EXPECT_TRUE(cache.sets.empty());

  Rendition md = svc->GetImage(ctx, UID("/about/index.md"), Options{});
  EXPECT_EQ(md.err, ErrNotAnImage);
  Rendition bad = svc->GetImage(ctx, "%%%", Options{});
  ASSERT_TRUE(bad.err.Unwrap());
  EXPECT_EQ(bad.err.Unwrap().Text(), "illegal base64 data at input byte 0");
}

TEST_F(ServiceTest, ContentTypeDoesNotChooseTheDecoder) {
  struct Case {
    const char* path;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"/pics/anim.gif", "image: unknown format"},
      {"/pics/icon.svg", "image: unknown format"},
      {"/pics/pic.webp", "image: unknown format"},
      {"/pics/jpeg-as-png.png", ""},
      {"/pics/photo.png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    cache.sets.clear();
    Rendition r = svc->GetImage(ctx, UID(c.path), Options{.Width = 20});
    if (c.error.empty()) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.mimeType, "image/jpeg");
      EXPECT_TRUE(testing::DecodeJPEGForTest(r.img).ok);
      EXPECT_EQ(cache.sets.size(), 1u);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Text(), c.error);
      EXPECT_TRUE(r.img.empty());
      EXPECT_TRUE(cache.sets.empty());
    }
  }
}

TEST_F(ServiceTest, TransparentAreasComeOutBlack) {
  // Left half transparent white, right half opaque white; a column of
  // half-transparent white in a second picture comes out mid grey.
  Rendition r =
      svc->GetImage(ctx, UID("/pics/photo.png"), Options{.Quality = 100});
  ASSERT_FALSE(r.err) << r.err.Text();
  testing::RGBImage back = testing::DecodeJPEGForTest(r.img);
  ASSERT_TRUE(back.ok);
  ASSERT_EQ(back.width, 40);
  for (int c = 0; c < 3; ++c) {
    EXPECT_LE(back.At(5, 10)[c], 3);
    EXPECT_GE(back.At(35, 10)[c], 252);
  }
  fs.Put("/pics/half.png", "image/png",
         testing::MakeRGBAPNG(16, 16, [](int, int) {
           return std::array<uint8_t, 4>{255, 255, 255, 128};
         }));
  back = testing::DecodeJPEGForTest(
      svc->GetImage(ctx, UID("/pics/half.png"), Options{.Quality = 100}).img);
  ASSERT_TRUE(back.ok);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(back.At(8, 8)[c], 128, 2);
}

TEST_F(ServiceTest, QualityDefaultsAndClamps) {
  struct Row {
    int64_t quality;
    int effective;
  };
  const Row rows[] = {{0, 80}, {80, 80},   {-5, 1}, {500, 100},
                      {1, 1},  {100, 100}, {37, 37}};
  std::set<std::string> keys;
  std::map<int, std::string> by_effective;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.quality);
    Rendition got = svc->GetImage(ctx, UID("/pics/photo.jpg"),
                                  Options{.Width = 64, .Quality = r.quality});
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(testing::ParseJPEG(got.img).dqt[0],
              testing::ScaledTable(testing::kAnnexKLuminance, r.effective));
    keys.insert(cache.sets.back());
    if (by_effective.count(r.effective)) {
      EXPECT_EQ(by_effective[r.effective], got.img);
    }
    by_effective[r.effective] = got.img;
  }
  EXPECT_EQ(keys.size(), std::size(rows));  // each under its own key
}

TEST_F(ServiceTest, MetadataIsNeitherAppliedNorCopied) {
  // An Exif segment saying "rotate 90 degrees" (orientation 6).
  std::string exif(
      "Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0"
      "\0",
      32);
  testing::JPEGRecipe recipe{
      .width = 60, .height = 20, .quality = 90, .app1 = exif};
  recipe.pixel = [](int, int, uint8_t* o) { o[0] = 9, o[1] = 99, o[2] = 199; };
  const std::string with_exif = testing::MakeJPEG(recipe);
  ASSERT_TRUE(testing::ParseJPEG(with_exif).HasAPPn());
  fs.Put("/pics/rotated.jpg", "image/jpeg", with_exif);
  Rendition r = svc->GetImage(ctx, UID("/pics/rotated.jpg"), Options{});
  ASSERT_FALSE(r.err) << r.err.Text();
  const testing::JPEGInfo info = testing::ParseJPEG(r.img);
  EXPECT_FALSE(info.HasAPPn());
  EXPECT_EQ(info.width, 60);
  EXPECT_EQ(info.height, 20);
}

TEST_F(ServiceTest, SizeEdges) {
  fs.Put("/pics/wide.png", "image/png",
         testing::EncodePNG(
             testing::PNGRecipe{.width = 70000,
                                .height = 1,
                                .bit_depth = 8,
                                .color_type = 0,
                                .samples = std::vector<uint16_t>(70000, 50)}));
  fs.Put("/pics/line.jpg", "image/jpeg",
         testing::MakeFlatJPEG(4000, 1, 9, 9, 9));
  struct Case {
    const char* path;
    Options opt;
    std::string error;
    int64_t w, h;
  };
  const Case cases[] = {
      {"/pics/wide.png", {}, "jpeg: image is too large to encode", 0, 0},
      {"/pics/wide.png",
       {.Width = 700},
       "jpeg: cannot encode an empty image of 700x0 pixels",
       0,
       0},
      {"/pics/line.jpg",
       {.Width = 1},
       "jpeg: cannot encode an empty image of 1x0 pixels",
       0,
       0},
      {"/pics/line.jpg", {.Width = 2000}, "", 2000, 1},
      {"/pics/photo.jpg",
       {.Width = -1, .Height = 30000},
       "image: a rendition of 40000x30000 pixels exceeds the limit of "
       "67108864 pixels",
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.opt.Width));
    cache.sets.clear();
    Rendition r = svc->GetImage(ctx, UID(c.path), c.opt);
    if (!c.error.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Text(), c.error);
      EXPECT_TRUE(r.img.empty());
      EXPECT_TRUE(cache.sets.empty());
    } else {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(testing::ParseJPEG(r.img).width, c.w);
      EXPECT_EQ(testing::ParseJPEG(r.img).height, c.h);
    }
  }
}

TEST_F(ServiceTest, EnlargementWithANegativeBound) {
  fs.Put("/pics/big.jpg", "image/jpeg", testing::MakeDetailedJPEG(4000, 3000));
  Rendition r = svc->GetImage(ctx, UID("/pics/big.jpg"),
                              Options{.Width = 8000, .Height = -1});
  ASSERT_FALSE(r.err) << r.err.Text();
  const testing::JPEGInfo info = testing::ParseJPEG(r.img);
  EXPECT_EQ(info.width, 8000);
  EXPECT_EQ(info.height, 6000);
}

// `bytes` padded at the end (after the JPEG's end marker, which the
// decoder never reaches) to `size` bytes.
std::string PaddedTo(std::string bytes, size_t size) {
  bytes.resize(std::max(bytes.size(), size), '\0');
  return bytes;
}

TEST_F(ServiceTest, WarmHitsReadNoSourceUntilTheMetadataChanges) {
  const base::Time t0 = base::Time::FromUnix(1700000000);
  const std::string a = testing::MakeFlatJPEG(64, 48, 200, 10, 10);
  const std::string b0 = testing::MakeFlatJPEG(64, 48, 10, 10, 200);
  const size_t size = std::max(a.size(), b0.size());
  const std::string v1 = PaddedTo(a, size), v2 = PaddedTo(b0, size);
  ASSERT_NE(v1, v2);
  const Options opt{.Width = 32};
  fs.Put("/pics/p.jpg", "image/jpeg", v1);
  fs.SetMeta("/pics/p.jpg", static_cast<int64_t>(size), t0);
  const Rendition first = svc->GetImage(ctx, UID("/pics/p.jpg"), opt);
  ASSERT_FALSE(first.err) << first.err.Text();
  for (int i = 0; i < 3; ++i) {
    const Rendition again = svc->GetImage(ctx, UID("/pics/p.jpg"), opt);
    ASSERT_FALSE(again.err) << again.err.Text();
    EXPECT_EQ(again.img, first.img);
  }
  // One read for four answers; every answer a Stat and one GET of the key.
  EXPECT_EQ(fs.reads.size(), 1u);
  EXPECT_EQ(fs.stats.size(), 4u);
  EXPECT_EQ(cache.gets, std::vector<std::string>(4, Key(v1, opt)));
  // A stored rendition of another option set needs no read either.
  cache.values[Key(v1, Options{.Width = 16})] = "stored";
  EXPECT_EQ(svc->GetImage(ctx, UID("/pics/p.jpg"), Options{.Width = 16}).img,
            "stored");
  EXPECT_EQ(fs.reads.size(), 1u);

  // New bytes of the same size: any change of the metadata reads them.
  struct Change {
    const char* name;
    const std::string* bytes;
    base::Time mod_time;
  };
  const Change changes[] = {
      {"new modification time", &v2, base::Time::FromUnix(1700000060)},
      {"back, nanoseconds later", &v1, base::Time::FromUnix(1700000060, 1)},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    fs.Put("/pics/p.jpg", "image/jpeg", *c.bytes);
    fs.SetMeta("/pics/p.jpg", static_cast<int64_t>(size), c.mod_time);
    const size_t reads = fs.reads.size();
    const Rendition r = svc->GetImage(ctx, UID("/pics/p.jpg"), opt);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(fs.reads.size(), reads + 1);
    EXPECT_EQ(cache.gets.back(), Key(*c.bytes, opt));
    EXPECT_EQ(r.img == first.img, c.bytes == &v1);
  }
}

TEST_F(ServiceTest, DigestIsRememberedOnlyUnderMetadataThatDescribesTheBytes) {
  struct Case {
    const char* name;
    int64_t size_delta;
    base::Time mod_time;
  };
  const Case cases[] = {
      {"no modification time", 0, base::Time()},
      {"metadata of another size", 1, base::Time::FromUnix(1700000000)},
      // A copy read before the modification time holds older bytes.
      {"modified after the read", 0,
       base::Time::FromUnix(base::Time::Now().unix_seconds + 3600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.SetMeta("/pics/photo.jpg",
               static_cast<int64_t>(jpeg.size()) + c.size_delta, c.mod_time);
    fs.reads.clear();
    for (int i = 0; i < 2; ++i) {
      const Rendition r =
          svc->GetImage(ctx, UID("/pics/photo.jpg"), Options{.Width = 20});
      ASSERT_FALSE(r.err) << r.err.Text();
    }
    EXPECT_EQ(fs.reads.size(), 2u);
  }
}

TEST_F(ServiceTest, WorkBeyondTheMemoryBudgetFailsBeforeDecoding) {
  // 64 megapixels: at full size the decoded picture and the canvas need
  // 512 MiB; at half size a quarter of that each.
  fs.Put("/pics/huge.jpg", "image/jpeg",
         testing::MakeFlatJPEG(8000, 8000, 1, 2, 3));
  struct Case {
    Options options;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {Options{},
       "image: the rendition needs 512000000 bytes of memory, more than the "
       "budget of " +
           std::to_string(kRenditionBudgetBytes)},
      {Options{.Width = 4000}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.Width);
    const Rendition r = svc->GetImage(ctx, UID("/pics/huge.jpg"), c.options);
    EXPECT_EQ(r.err ? r.err.Text() : "", c.error);
    EXPECT_EQ(r.img.empty(), !c.error.empty());
  }
  EXPECT_EQ(Admitted().budget_used, 0);
}

TEST_F(ServiceTest, CancelledContextStillServesWhenASlotIsFree) {
  // Cancellation only ends a wait for a slot; with slots free the call
  // goes on, and the cache store client sees the cancelled context.
  ctx.Signal()->Cancel();
  Rendition r =
      svc->GetImage(ctx, UID("/pics/photo.jpg"), Options{.Width = 10});
  ASSERT_FALSE(r.err) << r.err.Text();
}

}  // namespace
}  // namespace site::images
