// The page service against a real content store (lighttpd with mod_webdav,
// Digest login), read directly and through the cached client over a real
// redis-server, in batches and path by path.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "components/images/uid.h"
#include "components/page/page.h"
#include "components/translate/translate.h"
#include "filesystem/cached_client.h"
#include "http/testing.h"
#include "log/log.h"
#include "tests/support/servers.h"
#include "valkey/client.h"
#include "webdav/client.h"

namespace site::page {
namespace {

base::Context ContextWithLanguage(const std::string& lang) {
  static const auto service = translate::New();
  base::Context out;
  http::Handler h = service->Middleware(
      [&](http::ResponseWriter&, http::Request& r) { out = r.context(); });
  http::testing::Recorder w;
  http::Request r = http::testing::NewRequest("GET", "/" + lang + "/");
  h(w, r);
  EXPECT_EQ(translate::Language(out), lang);
  return out;
}

class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::Level::kDebug);
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetSinkForTesting(nullptr);
    log::SetLevel(log::Level::kInfo);
  }
  std::vector<std::string> With(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records without their time stamps and line ends.
std::vector<std::string> Untimed(std::vector<std::string> lines) {
  for (auto& l : lines) {
    l = l.size() >= 20 ? l.substr(20) : l;
    if (!l.empty() && l.back() == '\n') l.pop_back();
  }
  return lines;
}

// An FS that forwards only the per-path calls: its batches are FS's
// per-path defaults and it starts no series, so the service goes path by
// path.
class PathByPath final : public filesystem::FS {
 public:
  explicit PathByPath(filesystem::FS& fs) : fs_(fs) {}
  base::Result<std::string> Read(std::string_view path) override {
    return fs_.Read(path);
  }
  base::Result<std::vector<filesystem::Entry>> ReadDir(
      std::string_view path) override {
    return fs_.ReadDir(path);
  }
  base::Result<filesystem::Entry> Stat(std::string_view path) override {
    return fs_.Stat(path);
  }

 private:
  filesystem::FS& fs_;
};

// A cache store client that counts the round trips (Get and GetMany calls)
// of the real one it forwards to.
class CountingCache final : public valkey::Client {
 public:
  explicit CountingCache(valkey::Client& c) : c_(c) {}
  base::Result<std::optional<std::string>> Get(
      std::string_view key, const base::Context& ctx) override {
    gets.fetch_add(1);
    return c_.Get(key, ctx);
  }
  std::vector<base::Result<std::optional<std::string>>> GetMany(
      const std::vector<std::string>& keys, const base::Context& ctx) override {
    get_manys.fetch_add(1);
    many_keys.fetch_add(static_cast<int>(keys.size()));
    return c_.GetMany(keys, ctx);
  }
  base::Error Set(std::string_view key, std::string_view value, int64_t ex,
                  const base::Context& ctx) override {
    return c_.Set(key, value, ex, ctx);
  }
  base::Error Expire(std::string_view key, int64_t s) override {
    return c_.Expire(key, s);
  }
  base::Error Del(std::string_view key) override { return c_.Del(key); }
  base::Result<valkey::ScanPage> Scan(uint64_t cursor,
                                      std::string_view match) override {
    return c_.Scan(cursor, match);
  }
  void Reset() {
    gets = 0;
    get_manys = 0;
    many_keys = 0;
  }
  std::atomic<int> gets{0}, get_manys{0}, many_keys{0};

 private:
  valkey::Client& c_;
};

enum class Store { kDirect, kCached, kCachedPathByPath };

// One content tree that shows every rule, served once for all tests.
class PageStoreTest : public ::testing::TestWithParam<Store> {
 protected:
  static void SetUpTestSuite() {
    dav_ = test::DavServer::Start({.auth = "digest"}).release();
    redis_ = test::RedisServer::Start().release();
    if (dav_ == nullptr || redis_ == nullptr) return;
    auto& d = *dav_;
    d.WriteFile(".git/HEAD", "ref: refs/heads/main\n");
    d.WriteFile(".git/index.md", "# Git\n");
    d.WriteFile("_private/index.md", "# Private\n");
    d.WriteFile(".hidden/index.md", "# Hidden\n");
    d.WriteFile("notes.txt", "# Notes\n");
    d.WriteFile("about/index.md", "# About me\n\nText.\n");
    d.WriteFile("about/portrait.jpg", "not really a jpeg");
    d.WriteFile("blog/blog.md", "Intro\n# Blog\n# Second\n");
    d.WriteFile("lang/index.md", "# English\n");
    d.WriteFile("lang/index.de.md", "# Deutsch\n");
    d.WriteFile("plain/a.md", "# A\n");
    d.WriteFile("plain/b.md", "# B\n");
    d.WriteFile("localized/a.de.md", "# A de\n");
    d.WriteFile("localized/b.de.md", "# B de\n");
    d.WriteFile("pictures/index.md", "# Pictures\n");
    d.WriteFile("pictures/one.jpg", "1");
    d.WriteFile("pictures/two.png", "2");
    d.WriteFile("nopicture/index.md", "#\tNo picture\r\n");
    d.WriteFile("notitle/index.md", "## Only level two\n### and three\n");
    d.WriteFile("nomarkdown/readme.txt", "# Not markdown\n");
    d.WriteFile("escape/index.md", "# Fish & <Chips>\n");
    d.WriteFile("with blank/index.md", "# Blank\n");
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
    fs_ = dav_client_.get();
    auto cache = valkey::New({.addrs = {redis_->addr()}});
    ASSERT_TRUE(cache.ok()) << cache.err.Text();
    cache_ = std::move(cache.value);
    if (Cached()) {
      cached_ = filesystem::NewCachedClient(*dav_client_, *cache_,
                                            std::chrono::hours(5));
      fs_ = cached_.get();
      if (GetParam() == Store::kCachedPathByPath) {
        path_by_path_ = std::make_unique<PathByPath>(*cached_);
        fs_ = path_by_path_.get();
      }
    }
  }

  bool Cached() const { return GetParam() != Store::kDirect; }

  // `client` itself, or the cached client over it for the cached variants.
  filesystem::FS& Through(webdav::Client& client) {
    if (!Cached()) return client;
    extra_cached_ =
        filesystem::NewCachedClient(client, *cache_, std::chrono::hours(5));
    if (GetParam() == Store::kCachedPathByPath) {
      extra_path_by_path_ = std::make_unique<PathByPath>(*extra_cached_);
      return *extra_path_by_path_;
    }
    return *extra_cached_;
  }

  // The content store's access log once every request made so far is in it:
  // a marker request is sent and awaited.
  std::string SettledAccessLog() {
    static int n = 0;
    const std::string marker = "/marker-" + std::to_string(++n);
    dav_client_->Stat(marker);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string log = dav_->AccessLog();
    while (log.find(marker) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the access log does not show " << marker;
        break;
      }
      std::this_thread::yield();
      log = dav_->AccessLog();
    }
    return log;
  }

  // The names of `dir` in the content store's own order.
  std::vector<std::string> Listing(std::string_view dir) {
    auto got = dav_client_->ReadDir(dir);
    EXPECT_TRUE(got.ok()) << got.err.Text();
    std::vector<std::string> names;
    for (const auto& e : got.value) names.push_back(e->Name());
    return names;
  }
  // True when `a` comes before `b` in the listing of `dir`.
  bool Before(std::string_view dir, const std::string& a,
              const std::string& b) {
    auto names = Listing(dir);
    auto ia = std::find(names.begin(), names.end(), a);
    auto ib = std::find(names.begin(), names.end(), b);
    EXPECT_NE(ia, names.end());
    EXPECT_NE(ib, names.end());
    return ia < ib;
  }

  static std::map<std::string, PageHeader> ByUID(
      const std::vector<PageHeader>& pages) {
    std::map<std::string, PageHeader> out;
    for (const auto& p : pages) out[p.UID] = p;
    return out;
  }

  static test::DavServer* dav_;
  static test::RedisServer* redis_;
  std::unique_ptr<webdav::Client> dav_client_;
  std::unique_ptr<valkey::Client> cache_;
  std::unique_ptr<filesystem::FS> cached_, extra_cached_, path_by_path_,
      extra_path_by_path_;
  filesystem::FS* fs_ = nullptr;
};

test::DavServer* PageStoreTest::dav_ = nullptr;
test::RedisServer* PageStoreTest::redis_ = nullptr;

TEST_P(PageStoreTest, GetPagesListsEveryUsableFolderInListingOrder) {
  LogCapture logs;
  auto srv = New(*fs_);
  // Twice: the second time the cached client answers from the cache store.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string before = SettledAccessLog();
    auto got = srv->GetPages(ContextWithLanguage("de"));
    ASSERT_TRUE(got.ok()) << got.err.Text();
    if (Cached() && round == 1) {
      // Everything that succeeded came from the cache store; only the
      // failed listings and reads go to the content store again.
      const std::string log = SettledAccessLog().substr(before.size());
      EXPECT_EQ(log.find("/about"), std::string::npos) << log;
      EXPECT_EQ(log.find("PROPFIND /remote.php/dav/files/test/website/ "),
                std::string::npos)
          << log;
    }

    const std::vector<std::string> failing = {"notes.txt", "notitle",
                                              "nomarkdown"};
    std::vector<std::string> want_order, want_failed;
    for (const auto& name : Listing("/")) {
      if (name.starts_with('.') || name.starts_with('_')) continue;
      bool fails =
          std::find(failing.begin(), failing.end(), name) != failing.end();
      (fails ? want_failed : want_order).push_back(name);
    }
    std::vector<std::string> order;
    for (const auto& p : got.value) order.push_back(p.UID);
    EXPECT_EQ(order, want_order);

    // Every failing entry is recorded once per call, in listing order.
    auto records = logs.With("could not open path");
    ASSERT_EQ(records.size(), want_failed.size() * (round + 1));
    for (size_t i = 0; i < want_failed.size(); ++i) {
      const std::string& line = records[round * want_failed.size() + i];
      EXPECT_NE(line.find("ERROR could not open path path=" + want_failed[i] +
                          " err="),
                std::string::npos)
          << line;
    }
    for (const auto& hidden : {".git", "_private", ".hidden"}) {
      EXPECT_TRUE(logs.With(std::string("path=") + hidden).empty()) << hidden;
    }
  }
}

TEST_P(PageStoreTest, HeadersFollowTheRules) {
  auto srv = New(*fs_);
  auto de = srv->GetPages(ContextWithLanguage("de"));
  auto en = srv->GetPages(ContextWithLanguage("en"));
  ASSERT_TRUE(de.ok()) << de.err.Text();
  ASSERT_TRUE(en.ok()) << en.err.Text();
  auto pages_de = ByUID(de.value);
  auto pages_en = ByUID(en.value);

  auto uid = [](std::string path) { return images::UIDFromPath(path).value; };
  EXPECT_EQ(pages_de["about"],
            (PageHeader{"about", "About me", uid("/about/portrait.jpg")}));
  EXPECT_EQ(pages_de["blog"].Title, "Blog");
  EXPECT_EQ(pages_de["lang"].Title, "Deutsch");
  EXPECT_EQ(pages_en["lang"].Title, "English");
  EXPECT_EQ(pages_de["plain"].Title,
            Before("/plain/", "a.md", "b.md") ? "A" : "B");
  EXPECT_EQ(pages_de["localized"].Title,
            Before("/localized/", "a.de.md", "b.de.md") ? "B de" : "A de");
  EXPECT_EQ(pages_en.count("localized"), 0u);  // no markdown for en
  EXPECT_EQ(pages_de["pictures"].CoverImageUID,
            Before("/pictures/", "one.jpg", "two.png")
                ? uid("/pictures/two.png")
                : uid("/pictures/one.jpg"));
  EXPECT_EQ(pages_de["nopicture"],
            (PageHeader{"nopicture", "No picture\r", ""}));
  EXPECT_EQ(pages_de["escape"].Title, "Fish & <Chips>");
  EXPECT_EQ(pages_de["with blank"], (PageHeader{"with blank", "Blank", ""}));
}

TEST_P(PageStoreTest, GetPageValidatesTheFolder) {
  auto srv = New(*fs_);
  const base::Context ctx = ContextWithLanguage("de");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto missing = srv->GetPage(ctx, "missing");
    EXPECT_EQ(missing.err, ErrNotFound) << missing.err.Text();
    EXPECT_EQ(missing.value.UID, "missing");

    auto about = srv->GetPage(ctx, "about");
    EXPECT_FALSE(about.err) << about.err.Text();
    EXPECT_EQ(about.value.UID, "about");
    EXPECT_EQ(about.value.Title, "This is my page Title");
    EXPECT_EQ(about.value.CoverImageUID, "uid");
    EXPECT_EQ(about.value.Content, PlaceholderContent());

    // The hiding rule belongs to GetPages alone.
    EXPECT_FALSE(srv->GetPage(ctx, "_private").err);

    auto notitle = srv->GetPage(ctx, "notitle");
    EXPECT_EQ(notitle.err.Text(), "mal formed input: no matches for title");
    EXPECT_EQ(notitle.err.Unwrap(), ErrMalFormedInput);

    auto nomd = srv->GetPage(ctx, "nomarkdown");
    EXPECT_EQ(nomd.err.Text(), "no markdown file in nomarkdown");

    auto file = srv->GetPage(ctx, "notes.txt");
    EXPECT_TRUE(file.err);
    EXPECT_NE(file.err, ErrNotFound);
  }
}

TEST_P(PageStoreTest, EmptyRootGivesAnEmptyList) {
  auto empty = test::DavServer::Start({.auth = "digest"});
  ASSERT_TRUE(empty);
  auto client = webdav::Open({.base_url = empty->base_url(),
                              .user = empty->user(),
                              .password = empty->password()});
  auto srv = New(Through(*client));
  auto got = srv->GetPages(ContextWithLanguage("de"));
  EXPECT_TRUE(got.ok()) << got.err.Text();
  EXPECT_TRUE(got.value.empty());
}

TEST_P(PageStoreTest, RootFailureIsGivenOnUnchanged) {
  auto client = webdav::Open({.base_url = dav_->base_url(),
                              .user = dav_->user(),
                              .password = "wrong"});
  auto srv = New(Through(*client));
  auto got = srv->GetPages(ContextWithLanguage("de"));
  EXPECT_TRUE(got.err);
  EXPECT_TRUE(got.value.empty());
}

// Cold and warm, the batch over the cache store does what path by path does:
// the same pages, records, counters and stored keys, in fewer round trips.
TEST_P(PageStoreTest, BatchesAgreeWithPathByPath) {
  if (GetParam() != Store::kCached) GTEST_SKIP() << "compares the variants";
  CountingCache counting(*cache_);
  auto batch_client = filesystem::NewCachedClient(*dav_client_, counting,
                                                  std::chrono::hours(5));
  auto per_path_client = filesystem::NewCachedClient(*dav_client_, counting,
                                                     std::chrono::hours(5));
  PathByPath per_path_fs(*per_path_client);
  auto batch = New(*batch_client);
  auto per_path = New(per_path_fs);
  const base::Context ctx = ContextWithLanguage("de");
  size_t folders = 0, markdown = 0;  // of the content tree
  for (const auto& name : Listing("/")) {
    if (name.starts_with('.') || name.starts_with('_')) continue;
    ++folders;
    if (name != "notes.txt" && name != "nomarkdown") ++markdown;
  }

  struct Run {
    std::vector<PageHeader> pages;
    std::vector<std::string> failed, records;
    int64_t hits, misses, read_hits, read_dir_hits;
    int gets, get_manys, many_keys;
    std::vector<std::string> keys;
  };
  auto run = [&](Service& srv, filesystem::CachedClient& client) {
    LogCapture logs;
    const int64_t hits = client.hits(), misses = client.misses(),
                  read_hits = client.readHits(),
                  read_dir_hits = client.readDirHits();
    counting.Reset();
    auto got = srv.GetPages(ctx);
    EXPECT_TRUE(got.ok()) << got.err.Text();
    Run r{got.value,
          Untimed(logs.With("could not open path")),
          {},
          client.hits() - hits,
          client.misses() - misses,
          client.readHits() - read_hits,
          client.readDirHits() - read_dir_hits,
          counting.gets.load(),
          counting.get_manys.load(),
          counting.many_keys.load(),
          {}};
    for (const char* kind : {"cache hit", "cache miss", "loaded page infos",
                             "could not Unmarshal cache"}) {
      for (auto& l : Untimed(logs.With(kind))) r.records.push_back(l);
    }
    std::sort(r.records.begin(), r.records.end());
    std::string keys = redis_->Command({"KEYS", "webdav:*"});
    for (size_t pos = 0; pos <= keys.size();) {
      size_t end = keys.find('\n', pos);
      if (end == std::string::npos) end = keys.size();
      if (end > pos) r.keys.push_back(keys.substr(pos, end - pos));
      pos = end + 1;
    }
    std::sort(r.keys.begin(), r.keys.end());
    return r;
  };
  auto expect_same = [](const Run& a, const Run& b) {
    EXPECT_EQ(a.pages, b.pages);
    EXPECT_EQ(a.failed, b.failed);
    EXPECT_EQ(a.records, b.records);
    EXPECT_EQ(a.hits, b.hits);
    EXPECT_EQ(a.misses, b.misses);
    EXPECT_EQ(a.read_hits, b.read_hits);
    EXPECT_EQ(a.read_dir_hits, b.read_dir_hits);
    EXPECT_EQ(a.keys, b.keys);
  };

  // Cold: every key misses, is read through and stored.
  redis_->FlushAll();
  const Run cold_batch = run(*batch, *batch_client);
  redis_->FlushAll();
  const Run cold_path = run(*per_path, *per_path_client);
  {
    SCOPED_TRACE("cold");
    expect_same(cold_batch, cold_path);
    EXPECT_EQ(cold_batch.hits, 0);
    EXPECT_EQ(cold_batch.misses, static_cast<int64_t>(1 + folders + markdown));
    EXPECT_EQ(redis_->Command({"TTL", "webdav:readdir:about"}), "90000");
    EXPECT_EQ(redis_->Command({"TTL", "webdav:read:/about/index.md"}), "90000");
  }
  // Warm: hits, except for what failed and so was never stored.
  const Run warm_path = run(*per_path, *per_path_client);
  const Run warm_batch = run(*batch, *batch_client);
  {
    SCOPED_TRACE("warm");
    expect_same(warm_batch, warm_path);
    EXPECT_GT(warm_batch.hits, static_cast<int64_t>(folders));
  }
  // Round trips: first the root, all listings, all markdown files; then,
  // with what the first call read looked up together with the root, one,
  // with the same GETs.
  EXPECT_EQ(cold_batch.gets + cold_batch.get_manys, 3);
  EXPECT_EQ(warm_batch.gets, 0);
  EXPECT_EQ(warm_batch.get_manys, 1);
  EXPECT_EQ(warm_batch.many_keys, static_cast<int>(1 + folders + markdown));
  EXPECT_EQ(warm_path.gets, static_cast<int>(1 + folders + markdown));
  EXPECT_EQ(warm_path.get_manys, 0);

  // The root changes: a new folder (not looked up ahead: its listing and
  // markdown file cost a round trip each), then a folder gone (looked up
  // ahead for nothing: neither counted nor logged). Each time the batch,
  // from the same cache contents, still does what path by path does, and
  // the call after it is back to one round trip.
  auto forget_root = [&](std::initializer_list<const char*> more) {
    redis_->Command({"DEL", "webdav:readdir:/"});
    for (const char* key : more) redis_->Command({"DEL", key});
  };
  dav_->WriteFile("zeta/index.md", "# Zeta\n");
  const std::initializer_list<const char*> zeta_keys = {
      "webdav:readdir:zeta", "webdav:read:/zeta/index.md"};
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(step == 0 ? "a folder added" : "a folder removed");
    forget_root(zeta_keys);
    const Run changed_path = run(*per_path, *per_path_client);
    forget_root(zeta_keys);
    const Run changed_batch = run(*batch, *batch_client);
    expect_same(changed_batch, changed_path);
    if (step == 0) {
      EXPECT_EQ(changed_batch.pages.size(), warm_batch.pages.size() + 1);
      EXPECT_EQ(changed_batch.get_manys, 3);
    } else {
      EXPECT_EQ(changed_batch.pages.size(), warm_batch.pages.size());
      EXPECT_EQ(changed_batch.get_manys, 1);
    }
    const Run again = run(*batch, *batch_client);
    EXPECT_EQ(again.pages, changed_batch.pages);
    EXPECT_EQ(again.gets + again.get_manys, 1);
    EXPECT_EQ(again.misses, warm_batch.misses);
    dav_->Remove("zeta");
  }

  // With the cache store gone every GET of a batch fails: every key is a
  // miss and the pages come from the content store all the same.
  redis_->Stop();
  const Run down = run(*batch, *batch_client);
  ASSERT_TRUE(redis_->Restart());
  EXPECT_EQ(down.pages, warm_batch.pages);
  EXPECT_EQ(down.failed, warm_batch.failed);
  EXPECT_EQ(down.hits, 0);
  EXPECT_EQ(down.misses, static_cast<int64_t>(1 + folders + markdown));
}

INSTANTIATE_TEST_SUITE_P(Stores, PageStoreTest,
                         ::testing::Values(Store::kDirect, Store::kCached,
                                           Store::kCachedPathByPath),
                         [](const auto& info) {
                           switch (info.param) {
                             case Store::kDirect:
                               return "Direct";
                             case Store::kCached:
                               return "Cached";
                             case Store::kCachedPathByPath:
                               return "CachedPathByPath";
                           }
                           return "";
                         });

}  // namespace
}  // namespace site::page
