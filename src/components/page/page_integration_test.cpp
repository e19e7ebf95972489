// The page service against a real content store (lighttpd with mod_webdav,
// Digest login), read directly and through the cached client over a real
// redis-server.

#include <algorithm>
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

// One content tree that shows every rule, served once for all tests.
class PageStoreTest : public ::testing::TestWithParam<bool> {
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
    if (GetParam()) {
      auto cache = valkey::New({.addrs = {redis_->addr()}});
      ASSERT_TRUE(cache.ok()) << cache.err.Text();
      cache_ = std::move(cache.value);
      cached_ = filesystem::NewCachedClient(*dav_client_, *cache_,
                                            std::chrono::hours(5));
      fs_ = cached_.get();
    }
  }

  // `client` itself, or the cached client over it for the cached variant.
  filesystem::FS& Through(webdav::Client& client) {
    if (!GetParam()) return client;
    extra_cached_ =
        filesystem::NewCachedClient(client, *cache_, std::chrono::hours(5));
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
  std::unique_ptr<filesystem::FS> cached_, extra_cached_;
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
    if (GetParam() && round == 1) {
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

INSTANTIATE_TEST_SUITE_P(Stores, PageStoreTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "Cached" : "Direct";
                         });

}  // namespace
}  // namespace site::page
