// CachedClient and its revalidation against a real redis-server and a real
// WebDAV server (lighttpd, Digest login), both on loopback.
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/cached_client.h"
#include "filesystem/cached_client_test_peer.h"
#include "filesystem/fakes_test_util.h"
#include "filesystem/model.h"
#include "tests/support/servers.h"
#include "valkey/client.h"
#include "webdav/client.h"

namespace site::filesystem {
namespace {

using testing::LogCapture;

// Forwards to the content store and counts the calls that reach it.
class CountingFS final : public FS {
 public:
  // Borrows the store it forwards to, which must outlive this wrapper.
  explicit CountingFS(FS& inner) : inner_(inner) {}
  base::Result<std::string> Read(std::string_view path) override {
    // Counted before forwarding, so a call that ends in an error counts as well.
    calls++;
    return inner_.Read(path);
  }
  base::Result<std::vector<Entry>> ReadDir(std::string_view path) override {
    calls++;
    return inner_.ReadDir(path);
  }
  base::Result<Entry> Stat(std::string_view path) override {
    calls++;
    return inner_.Stat(path);
  }
  // Atomic because the calls can come from several reader threads, and from the pass threads of a
  // client, at once.
  std::atomic<int> calls{0};

 private:
  FS& inner_;
};

// Waits (polling) until `cond` holds or `timeout` passes.
template <class Cond>
bool Eventually(Cond cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the clock is looked at, so it runs at least once even with a
  // zero timeout, and a slow condition can overrun the deadline by its own duration.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Starts a fresh pair of servers for every test, so keys, files and counters begin empty. The
// chain is client_ over counting_ over webdav_ over dav_, with cache_ over redis_ beside it. Each
// link borrows the one before, so the members are declared in that order and destroyed in reverse;
// logs_ comes first and outlives them all.
class CachedClientIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = test::RedisServer::Start("cache secret");
    // A failed ASSERT here leaves SetUp and gtest skips the test body, but TearDown still runs,
    // which is why resetting a null client_ there has to be harmless.
    ASSERT_TRUE(redis_) << "redis-server did not start";
    dav_ = test::DavServer::Start();
    ASSERT_TRUE(dav_) << "lighttpd did not start";
    webdav_ = webdav::Open({.base_url = dav_->base_url(),
                            .user = dav_->user(),
                            .password = dav_->password(),
                            .connect_timeout = std::chrono::milliseconds(1000),
                            .total_timeout = std::chrono::milliseconds(5000)});
    counting_ = std::make_unique<CountingFS>(*webdav_);
    auto cache =
        valkey::New({.addrs = {redis_->addr()},
                     .password = redis_->password(),
                     .connect_timeout = std::chrono::milliseconds(500),
                     .command_timeout = std::chrono::milliseconds(2000)});
    ASSERT_FALSE(cache.err) << cache.err.Text();
    cache_ = std::move(cache.value);
    // With five hours the first timer tick is far beyond any test's end, so passes run only where
    // a test starts them. The lifetime of stored values follows from it: 5 x 5 h = 25 h = 90000 s.
    client_ = NewCachedClient(*counting_, *cache_, std::chrono::hours(5));
  }
  // Ends the timer and any running pass while the stores they use are still there.
  void TearDown() override { client_.reset(); }

  // Talks to the server without going through client_, so looking at a key moves none of the
  // counters.
  std::string Redis(std::vector<std::string> args) {
    return redis_->Command(std::move(args));
  }
  int64_t TTL(const std::string& key) {
    // Redis answers -1 for a key without expiry and -2 for an absent key, so a lower bound on the
    // result also proves that the key exists and expires.
    return std::stoll(Redis({"TTL", key}));
  }
  bool Exists(const std::string& key) { return Redis({"EXISTS", key}) == "1"; }

  LogCapture logs_;
  std::unique_ptr<test::RedisServer> redis_;
  std::unique_ptr<test::DavServer> dav_;
  std::unique_ptr<webdav::Client> webdav_;
  std::unique_ptr<CountingFS> counting_;
  std::unique_ptr<valkey::Client> cache_;
  std::unique_ptr<CachedClient> client_;
};

TEST_F(CachedClientIntegrationTest, ReadMissStoresForTwentyFiveHoursThenHits) {
  dav_->WriteFile("about/index.md", "# About\n\nText.\n");
  auto first = client_->Read("/about/index.md");
  ASSERT_TRUE(first.ok()) << first.err.Text();
  EXPECT_EQ(first.value, "# About\n\nText.\n");
  EXPECT_EQ(client_->misses(), 1);
  const std::string key = "webdav:read:/about/index.md";
  // The TTL counts down from 90000 from the moment of the SET; ten seconds are allowed for a slow
  // run.
  EXPECT_GE(TTL(key), 89990);
  EXPECT_LE(TTL(key), 90000);
  readFile rf;
  ASSERT_FALSE(UnmarshalReadFile(Redis({"GET", key}), &rf));
  EXPECT_EQ(rf.Content, "# About\n\nText.\n");

  // Taken after the miss; the same count after the second read proves that the content store was
  // not asked.
  const int calls = counting_->calls;
  auto second = client_->Read("/about/index.md");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value, first.value);
  EXPECT_EQ(counting_->calls, calls);
  EXPECT_EQ(client_->readHits(), 1);
  EXPECT_EQ(client_->hits(), 1);
}

TEST_F(CachedClientIntegrationTest, BinaryContentRoundTrips) {
  std::string bytes;
  // 7 is odd, so every full run of 256 steps yields each byte value once, zero bytes and invalid
  // UTF-8 included, and i >> 8 shifts the pattern by one per run (i = 0 gives 0, i = 256 gives
  // 1793, which is 1 as a byte). At 300,000 bytes the content is also larger than
  // kContentMemoMaxValue (262,144).
  for (int i = 0; i < 300000; i++)
    bytes.push_back(static_cast<char>(i * 7 + (i >> 8)));
  dav_->WriteFile("pics/cover.jpg", bytes);
  ASSERT_EQ(client_->Read("/pics/cover.jpg").value, bytes);
  auto hit = client_->Read("/pics/cover.jpg");
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit.value, bytes);
  EXPECT_EQ(client_->readHits(), 1);
}

TEST_F(CachedClientIntegrationTest, EmptyFolderIsStoredAsAnEmptyArray) {
  dav_->MakeDir("empty");
  auto first = client_->ReadDir("/empty/");
  ASSERT_TRUE(first.ok()) << first.err.Text();
  EXPECT_TRUE(first.value.empty());
  // Two characters, not an empty value: an empty one would count as a miss, and empty folders
  // would be listed anew on each call.
  EXPECT_EQ(Redis({"GET", "webdav:readdir:/empty/"}), "[]");
  const int calls = counting_->calls;
  auto second = client_->ReadDir("/empty/");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.value.empty());
  EXPECT_EQ(counting_->calls, calls);
  EXPECT_EQ(client_->readDirHits(), 1);
}

TEST_F(CachedClientIntegrationTest, MissingFolderIsNotFoundAndNotStored) {
  auto got = client_->ReadDir("/missing/");
  ASSERT_TRUE(got.err);
  // One error has to answer to both types: the status tells 404 from other failures, and the path
  // error around it must survive the cache client unchanged.
  const auto* status = base::As<StatusError>(got.err);
  ASSERT_NE(status, nullptr) << got.err.Text();
  EXPECT_EQ(status->status(), 404);
  EXPECT_NE(base::As<PathError>(got.err), nullptr);
  EXPECT_FALSE(Exists("webdav:readdir:/missing/"));
  EXPECT_EQ(client_->misses(), 1);
  // The next call asks the content store again.
  const int calls = counting_->calls;
  EXPECT_TRUE(client_->ReadDir("/missing/").err);
  EXPECT_EQ(counting_->calls, calls + 1);
}

TEST_F(CachedClientIntegrationTest, ListingHitGivesTheSameSevenValues) {
  dav_->WriteFile("about/index.md", "# About\n");
  dav_->MakeDir("about/gallery");
  auto miss = client_->ReadDir("/about/");
  ASSERT_TRUE(miss.ok()) << miss.err.Text();
  ASSERT_EQ(miss.value.size(), 2u);
  auto hit = client_->ReadDir("/about/");
  ASSERT_TRUE(hit.ok());
  ASSERT_EQ(hit.value.size(), miss.value.size());
  for (size_t i = 0; i < hit.value.size(); i++) {
    // The two listings hold different classes: a miss hands on the content store's own FileInfo
    // entries, a hit gives File objects decoded from the stored value. Comparing by index also
    // checks that the order survives encoding.
    const auto* a = dynamic_cast<const FileInfo*>(miss.value[i].get());
    const auto* b = dynamic_cast<const File*>(hit.value[i].get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    SCOPED_TRACE(a->Path());
    EXPECT_EQ(b->Name(), a->Name());
    EXPECT_EQ(b->Size(), a->Size());
    EXPECT_EQ(b->Mode(), a->Mode());
    EXPECT_TRUE(b->ModTime().Equal(a->ModTime()));
    EXPECT_EQ(b->IsDir(), a->IsDir());
    EXPECT_EQ(b->ContentType(), a->ContentType());
    EXPECT_EQ(b->Path(), a->Path());
  }
  EXPECT_EQ(client_->readDirHits(), 1);
}

TEST_F(CachedClientIntegrationTest, StatHitsAndPathsAreKeysUnchanged) {
  dav_->WriteFile("about/index.md", "# About\n");
  ASSERT_TRUE(client_->Stat("/about/index.md").ok());
  // Names the same file without the leading slash. The path goes into the key as passed, so this
  // is a second miss with a second key, not a hit on the first.
  ASSERT_TRUE(client_->Stat("about/index.md").ok());
  EXPECT_TRUE(Exists("webdav:stat:/about/index.md"));
  EXPECT_TRUE(Exists("webdav:stat:about/index.md"));
  EXPECT_EQ(client_->misses(), 2);
  auto hit = client_->Stat("/about/index.md");
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit.value->Name(), "index.md");
  // "# About\n" is 2 + 5 + 1 = 8 bytes.
  EXPECT_EQ(hit.value->Size(), 8);
  EXPECT_EQ(client_->hits(), 1);
  // Stat has no hit counter of its own; its hits show in hits() alone.
  EXPECT_EQ(client_->readHits() + client_->readDirHits(), 0);
}

TEST_F(CachedClientIntegrationTest, EmptyValueIsAMissAndOverwritten) {
  dav_->WriteFile("a.txt", "A");
  // The key exists but holds nothing, which GET reports differently from an absent key; both must
  // lead to the content store.
  Redis({"SET", "webdav:read:/a.txt", ""});
  EXPECT_EQ(client_->Read("/a.txt").value, "A");
  EXPECT_EQ(client_->misses(), 1);
  EXPECT_EQ(client_->hits(), 0);
  EXPECT_NE(Redis({"GET", "webdav:read:/a.txt"}), "");
}

TEST_F(CachedClientIntegrationTest, UnchangedContentIsRenewedByExpire) {
  dav_->WriteFile("a.txt", "A");
  // Puts the modification time an hour before the Age that the read below stores, so the pass
  // finds the file unchanged since then.
  dav_->SetModTime("a.txt", std::time(nullptr) - 3600);
  ASSERT_TRUE(client_->Read("/a.txt").ok());
  const std::string before = Redis({"GET", "webdav:read:/a.txt"});
  // Shortens the lifetime so that a renewal is visible: without one, the TTL would still be 100 or
  // less after the pass.
  Redis({"EXPIRE", "webdav:read:/a.txt", "100"});
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  EXPECT_GE(TTL("webdav:read:/a.txt"), 89990);
  // Identical bytes mean that the value was not stored again, since a rewrite would carry a new
  // Age.
  EXPECT_EQ(Redis({"GET", "webdav:read:/a.txt"}), before);
  EXPECT_EQ(logs_.Count("DEBUG process failed"), 0u);
}

TEST_F(CachedClientIntegrationTest, ChangedContentIsRewrittenWithANewAge) {
  dav_->WriteFile("a.txt", "old");
  ASSERT_TRUE(client_->Read("/a.txt").ok());
  readFile old;
  ASSERT_FALSE(UnmarshalReadFile(Redis({"GET", "webdav:read:/a.txt"}), &old));
  Redis({"EXPIRE", "webdav:read:/a.txt", "100"});

  dav_->WriteFile("a.txt", "new content");
  // WebDAV gives modification times in whole seconds, so a write in the same second as the first
  // read might not count as newer without this shift.
  dav_->SetModTime("a.txt", std::time(nullptr) + 3600);  // after the stored age
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  readFile fresh;
  ASSERT_FALSE(UnmarshalReadFile(Redis({"GET", "webdav:read:/a.txt"}), &fresh));
  EXPECT_EQ(fresh.Content, "new content");
  EXPECT_TRUE(fresh.Age.After(old.Age));
  EXPECT_GE(TTL("webdav:read:/a.txt"), 89990);
  // Requests see the new content, as a hit.
  EXPECT_EQ(client_->Read("/a.txt").value, "new content");
  // The first read was a miss and the pass counts nothing, so this total comes from the one read
  // after the pass.
  EXPECT_EQ(client_->readHits(), 1);
}

TEST_F(CachedClientIntegrationTest, ListingsAreRewrittenOnEveryPass) {
  dav_->WriteFile("d/a.md", "a");
  ASSERT_EQ(client_->ReadDir("/d/").value.size(), 1u);
  // No modification time is set here, unlike for contents: a listing is rewritten whatever the
  // times say.
  dav_->WriteFile("d/b.md", "b");
  CachedClientTestPeer(*client_).RevalidateReadDir(base::Context());
  auto hit = client_->ReadDir("/d/");
  ASSERT_TRUE(hit.ok());
  // The second entry can come only from the rewritten value, as the counter below shows that this
  // call was a hit.
  EXPECT_EQ(hit.value.size(), 2u);
  EXPECT_EQ(client_->readDirHits(), 1);
  EXPECT_GE(TTL("webdav:readdir:/d/"), 89990);
}

TEST_F(CachedClientIntegrationTest, VanishedPathsAreDeleted) {
  dav_->WriteFile("gone/a.txt", "A");
  ASSERT_TRUE(client_->Read("/gone/a.txt").ok());
  ASSERT_TRUE(client_->ReadDir("/gone/").ok());
  ASSERT_TRUE(client_->Stat("/gone/a.txt").ok());
  dav_->Remove("gone");
  // Drops the records of the setup, so that what is matched below comes from the three passes.
  logs_.Clear();
  // The passes run one after another on this thread, which fixes the order of their records: the
  // listing's before the metadata's.
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  CachedClientTestPeer(*client_).RevalidateReadDir(base::Context());
  CachedClientTestPeer(*client_).RevalidateStat(base::Context());
  EXPECT_FALSE(Exists("webdav:read:/gone/a.txt"));
  EXPECT_FALSE(Exists("webdav:readdir:/gone/"));
  EXPECT_FALSE(Exists("webdav:stat:/gone/a.txt"));
  // Only the listing and metadata rules report their key.
  auto failed = logs_.Matching({"DEBUG process failed"});
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(
      failed[0].rfind("DEBUG process failed key=webdav:readdir:/gone/ err=", 0),
      0u);
  EXPECT_EQ(failed[1].rfind(
                "DEBUG process failed key=webdav:stat:/gone/a.txt err=", 0),
            0u);
}

TEST_F(CachedClientIntegrationTest, EmptyContentValueIsDeletedAndReported) {
  // No file x exists either, but the empty value is what counts here: it is deleted with a
  // "process failed" record, whereas a content key whose path has vanished goes without one.
  Redis({"SET", "webdav:read:/x", ""});
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  EXPECT_FALSE(Exists("webdav:read:/x"));
  EXPECT_EQ(logs_.Count("DEBUG process failed key=webdav:read:/x err="), 1u);
}

TEST_F(CachedClientIntegrationTest, RenditionsAreNotTouched) {
  // A key of another user of the same Redis, outside the three prefixes that the passes scan.
  Redis({"SET", "img:abc", "jpeg", "EX", "1000"});
  CachedClientTestPeer(*client_).Revalidate(base::Context());
  // Revalidate returns as soon as the pass threads are started; without this wait the checks could
  // run before any key was scanned.
  CachedClientTestPeer(*client_).WaitForPasses();
  EXPECT_EQ(Redis({"GET", "img:abc"}), "jpeg");
  EXPECT_GT(TTL("img:abc"), 900);
}

TEST_F(CachedClientIntegrationTest, TimerRevalidatesPeriodically) {
  // A listing key of a path the content store does not have: the first
  // tick deletes it.
  Redis({"SET", "webdav:readdir:/nowhere/", "[]", "EX", "1000"});
  // A second client over the same stores. The fixture's own timer is hours away, so the deletion
  // below is this one's work.
  auto ticking =
      NewCachedClient(*counting_, *cache_, std::chrono::milliseconds(100));
  EXPECT_TRUE(Eventually([&] { return !Exists("webdav:readdir:/nowhere/"); }));
  // A second completed Stat pass shows that the timer goes on after its first tick.
  EXPECT_TRUE(Eventually(
      [&] { return logs_.Count("DEBUG revalidation of Stat complete") >= 2; }));
  // Waits for the timer and its passes, so the log count below can no longer change.
  ticking.reset();
  // Once deleted, the key is not found by later scans, so further ticks do not report it again.
  EXPECT_EQ(
      logs_.Count("DEBUG process failed key=webdav:readdir:/nowhere/ err="),
      1u);
}

TEST_F(CachedClientIntegrationTest, ReadsSurviveTheCacheStoreGoingAway) {
  constexpr int kFiles = 8;
  auto name = [](int i) {
    return std::string("/f") + std::to_string(i) + ".txt";
  };
  auto content = [](int i) {
    return std::string("content ") + std::to_string(i);
  };
  // The test server takes paths without the leading slash: "/f0.txt" is written as "f0.txt".
  for (int i = 0; i < kFiles; i++)
    dav_->WriteFile(name(i).substr(1), content(i));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // lives until the joins below.
    readers.emplace_back([&, t] {
      // Each reader starts at a different file and then cycles through all eight, so several keys
      // are in use at any moment.
      for (int i = t; !stop; i++) {
        const int n = i % kFiles;
        auto got = client_->Read(name(n));
        // A wrong content counts like an error, so a mixed-up or cut-off reply during the outage
        // would show too.
        if (!got.ok() || got.value != content(n)) failures++;
        reads++;
      }
    });
  }
  auto await_reads = [&](int more) {
    // Relative to the reads made so far, so each phase waits for progress of its own. The long
    // timeout leaves room for reads that first run into the cache store's connect or command
    // timeout.
    const int target = reads + more;
    return Eventually([&] { return reads >= target; },
                      std::chrono::seconds(30));
  };
  EXPECT_TRUE(await_reads(50));
  redis_->Stop();
  EXPECT_TRUE(await_reads(50));  // every read goes to the content store now
  ASSERT_TRUE(redis_->Restart());
  EXPECT_TRUE(await_reads(50));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);

  // The pool is connected again: a read stores its value once more.
  dav_->WriteFile("after.txt", "after");
  EXPECT_TRUE(Eventually([&] {
    (void)client_->Read("/after.txt");  // what counts is the stored value
    // The read succeeds with or without the cache store, so only the stored key proves that SET
    // gets through again.
    return Exists("webdav:read:/after.txt");
  }));
}

TEST_F(CachedClientIntegrationTest,
       CachedReadsSurviveTheContentStoreGoingAway) {
  dav_->WriteFile("a.txt", "A");
  dav_->WriteFile("d/b.txt", "B");
  ASSERT_TRUE(client_->Read("/a.txt").ok());
  ASSERT_TRUE(client_->ReadDir("/d/").ok());
  ASSERT_TRUE(client_->Stat("/a.txt").ok());
  dav_->Stop();

  EXPECT_EQ(client_->Read("/a.txt").value, "A");
  EXPECT_EQ(client_->ReadDir("/d/").value.size(), 1u);
  EXPECT_TRUE(client_->Stat("/a.txt").ok());

  // The cached listing of /d/ names this file, but its content was never read, so this is a miss
  // that meets the stopped server.
  auto read = client_->Read("/d/b.txt");
  ASSERT_TRUE(read.err);
  const auto* pe = base::As<PathError>(read.err);
  ASSERT_NE(pe, nullptr) << read.err.Text();
  EXPECT_EQ(pe->op(), "ReadStream");
  EXPECT_EQ(pe->path(), "/d/b.txt");
  auto listed = client_->ReadDir("/other/");
  ASSERT_NE(base::As<PathError>(listed.err), nullptr);
  auto stat = client_->Stat("/d/b.txt");
  ASSERT_NE(base::As<PathError>(stat.err), nullptr);
  // A failed read-through must leave no key behind, or the failure would outlast the outage.
  EXPECT_FALSE(Exists("webdav:read:/d/b.txt"));

  // A pass while the content store is unreachable keeps what it checks:
  // the copies go on serving.
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  CachedClientTestPeer(*client_).RevalidateReadDir(base::Context());
  CachedClientTestPeer(*client_).RevalidateStat(base::Context());
  // Only an answer that the path is gone may delete a key; no answer at all says nothing about the
  // path.
  EXPECT_TRUE(Exists("webdav:read:/a.txt"));
  EXPECT_TRUE(Exists("webdav:readdir:/d/"));
  EXPECT_TRUE(Exists("webdav:stat:/a.txt"));
  EXPECT_EQ(client_->Read("/a.txt").value, "A");

  ASSERT_TRUE(dav_->Restart());
  // Once the content store client's breaker lets a request through again.
  EXPECT_TRUE(
      Eventually([&] { return client_->Read("/d/b.txt").value == "B"; }));
  // Once it answers again, a path it no longer has is deleted.
  dav_->Remove("a.txt");
  // The successful read above has to come first: while requests still fail, a pass would keep
  // these keys just as it did during the outage.
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  CachedClientTestPeer(*client_).RevalidateStat(base::Context());
  EXPECT_FALSE(Exists("webdav:read:/a.txt"));
  EXPECT_FALSE(Exists("webdav:stat:/a.txt"));
}

}  // namespace
}  // namespace site::filesystem
