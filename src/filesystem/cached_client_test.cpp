#include "filesystem/cached_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/cached_client_test_peer.h"
#include "filesystem/fakes_test_util.h"
#include "filesystem/model.h"

namespace site::filesystem {
namespace {

using testing::DavEntry;
using testing::FakeCache;
using testing::FakeFS;
using testing::LogCapture;
using testing::MakeEntry;

constexpr auto kRefresh = std::chrono::hours(5);
const base::Time kOld =
    base::Time::FromUnix(1709296496);  // 2024-03-01T12:34:56Z

base::Time Year10000() { return base::Time::FromUnix(253402300800); }

// What a batch hands out, collected: one result per path, in the order the
// visitor was called (checked to be the order of the paths).
std::vector<base::Result<std::vector<Entry>>> ListAll(
    FS& fs, std::span<const std::string> paths, FS::Series* series = nullptr) {
  std::vector<base::Result<std::vector<Entry>>> out;
  fs.VisitReadDirMany(
      paths,
      [&](size_t i, const std::vector<Entry>& entries, const base::Error& err) {
        EXPECT_EQ(i, out.size());
        out.push_back({entries, err});
      },
      series);
  return out;
}
std::vector<base::Result<std::string>> ReadAll(
    FS& fs, std::span<const std::string> paths, FS::Series* series = nullptr) {
  std::vector<base::Result<std::string>> out;
  fs.VisitReadMany(
      paths,
      [&](size_t i, const base::Result<std::string_view>& text) {
        EXPECT_EQ(i, out.size());
        out.push_back({std::string(text.value), text.err});
      },
      series);
  return out;
}

class CachedClientTest : public ::testing::Test {
 protected:
  FakeFS dav_;
  FakeCache cache_;
  LogCapture logs_;
  std::unique_ptr<CachedClient> client_ =
      NewCachedClient(dav_, cache_, kRefresh);
};

TEST_F(CachedClientTest, TtlIsFiveRefreshPeriods) {
  EXPECT_EQ(client_->ttl(), std::chrono::hours(25));
  dav_.PutFile("/a.txt", "A", kOld);
  ASSERT_TRUE(client_->Read("/a.txt").ok());
  EXPECT_EQ(cache_.Peek("webdav:read:/a.txt")->ex, 90000);

  // Whole seconds, the fraction dropped.
  auto short_client =
      NewCachedClient(dav_, cache_, std::chrono::milliseconds(1500));
  ASSERT_TRUE(short_client->Stat("/a.txt").ok());
  EXPECT_EQ(cache_.Peek("webdav:stat:/a.txt")->ex, 7);
}

TEST_F(CachedClientTest, ReadMissesThenHits) {
  dav_.PutFile("/about/index.md", "# About\n", kOld);
  const base::Time before = base::Time::Now();

  auto first = client_->Read("/about/index.md");
  ASSERT_TRUE(first.ok()) << first.err.Text();
  EXPECT_EQ(first.value, "# About\n");
  EXPECT_EQ(client_->misses(), 1);
  EXPECT_EQ(client_->hits(), 0);
  auto stored = cache_.Peek("webdav:read:/about/index.md");
  ASSERT_TRUE(stored);
  readFile rf;
  ASSERT_FALSE(UnmarshalReadFile(stored->value, &rf));
  EXPECT_EQ(rf.Content, "# About\n");
  EXPECT_FALSE(before.After(rf.Age));  // taken after the read

  auto second = client_->Read("/about/index.md");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value, "# About\n");
  EXPECT_EQ(client_->readHits(), 1);
  EXPECT_EQ(client_->hits(), 1);
  EXPECT_EQ(client_->misses(), 1);
  EXPECT_EQ(dav_.Calls(), std::vector<std::string>{"Read /about/index.md"});
  EXPECT_EQ(logs_.Matching({"DEBUG cache"}),
            (std::vector<std::string>{
                "DEBUG cache miss key=webdav:read:/about/index.md",
                "DEBUG cache hit key=webdav:read:/about/index.md"}));
}

TEST_F(CachedClientTest, ReadOfAValueThatDoesNotDecode) {
  dav_.PutFile("/a.txt", "fresh", kOld);
  cache_.Put("webdav:read:/a.txt", "{\"age\":1}");
  auto got = client_->Read("/a.txt");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, "fresh");
  EXPECT_EQ(client_->readHits(), 1);
  EXPECT_EQ(client_->hits(), 1);
  EXPECT_EQ(client_->misses(), 1);
  auto lines = logs_.Matching({"DEBUG cache", "ERROR"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DEBUG cache hit key=webdav:read:/a.txt");
  EXPECT_EQ(
      lines[1].rfind(
          "ERROR could not Unmarshal cache key=webdav:read:/a.txt err=", 0),
      0u)
      << lines[1];
  EXPECT_EQ(lines[2], "DEBUG cache miss key=webdav:read:/a.txt");
  // The read-through overwrites the broken value.
  readFile rf;
  EXPECT_FALSE(
      UnmarshalReadFile(cache_.Peek("webdav:read:/a.txt")->value, &rf));
  EXPECT_EQ(rf.Content, "fresh");
}

TEST_F(CachedClientTest, EmptyValuesAndFailedGetsAreMisses) {
  dav_.PutFile("/a.txt", "A", kOld);
  dav_.PutDir("/d/", {});
  for (bool fail_get : {false, true}) {
    SCOPED_TRACE(fail_get ? "GET fails" : "empty values");
    cache_.fail_get = fail_get;
    cache_.Put("webdav:read:/a.txt", "");
    cache_.Put("webdav:readdir:/d/", "");
    cache_.Put("webdav:stat:/a.txt", "");
    const int64_t misses = client_->misses();
    EXPECT_EQ(client_->Read("/a.txt").value, "A");
    EXPECT_TRUE(client_->ReadDir("/d/").ok());
    EXPECT_TRUE(client_->Stat("/a.txt").ok());
    EXPECT_EQ(client_->misses(), misses + 3);
    EXPECT_EQ(client_->hits(), 0);
    // The read-through overwrote every empty value.
    EXPECT_NE(cache_.Peek("webdav:read:/a.txt")->value, "");
    EXPECT_EQ(cache_.Peek("webdav:readdir:/d/")->value, "[]");
    EXPECT_NE(cache_.Peek("webdav:stat:/a.txt")->value, "");
  }
  EXPECT_EQ(logs_.Count("ERROR"), 0u);
}

TEST_F(CachedClientTest, RefusedSetsStillAnswer) {
  cache_.fail_set = true;
  dav_.PutFile("/a.txt", "A", kOld);
  dav_.PutDir("/d/", {MakeEntry("a.txt", "/d/a.txt", false, kOld)});
  EXPECT_EQ(client_->Read("/a.txt").value, "A");
  auto listed = client_->ReadDir("/d/");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value.size(), 1u);
  EXPECT_TRUE(client_->Stat("/a.txt").ok());
  EXPECT_EQ(client_->misses(), 3);
  EXPECT_EQ(logs_.Count("ERROR"), 0u);
}

TEST_F(CachedClientTest, ContentStoreErrorsPassThroughUnchanged) {
  const base::Error boom =
      base::Make<PathError>("ReadStream", "/x", base::New("boom"));
  dav_.Fail("/x", boom);
  auto r = client_->Read("/x");
  auto d = client_->ReadDir("/x");
  auto s = client_->Stat("/x");
  EXPECT_TRUE(r.err == boom);
  EXPECT_TRUE(d.err == boom);
  EXPECT_TRUE(s.err == boom);
  EXPECT_EQ(client_->misses(), 3);
  EXPECT_FALSE(cache_.Peek("webdav:read:/x"));
  EXPECT_FALSE(cache_.Peek("webdav:readdir:/x"));
  EXPECT_FALSE(cache_.Peek("webdav:stat:/x"));

  // Nothing was stored, so the next call tries the content store again.
  dav_.ClearCalls();
  EXPECT_TRUE(client_->Read("/x").err == boom);
  EXPECT_EQ(dav_.Calls(), std::vector<std::string>{"Read /x"});
}

TEST_F(CachedClientTest, MissingFolderIsTheContentStoresNotFound) {
  auto got = client_->ReadDir("/missing/");
  ASSERT_TRUE(got.err);
  const auto* status = base::As<StatusError>(got.err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status(), 404);
  EXPECT_EQ(client_->misses(), 1);
  EXPECT_FALSE(cache_.Peek("webdav:readdir:/missing/"));
}

TEST_F(CachedClientTest, EncodingFailuresAfterAMiss) {
  // Read: a clock beyond year 9999 makes the age unwritable.
  dav_.PutFile("/a.txt", "A", kOld);
  client_->SetClockForTesting(&Year10000);
  auto read = client_->Read("/a.txt");
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(read.value, "A");
  EXPECT_FALSE(cache_.Peek("webdav:read:/a.txt"));
  auto errors = logs_.Matching({"ERROR"});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(
      errors[0].rfind(
          "ERROR could not marshal file for cache key=webdav:read:/a.txt err=",
          0),
      0u)
      << errors[0];
  client_->SetClockForTesting(nullptr);

  // ReadDir: the content store's entries, nothing stored, nothing logged.
  Entry late = MakeEntry("late.md", "/d/late.md", false, Year10000());
  dav_.PutDir("/d/", {late});
  auto listed = client_->ReadDir("/d/");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0], late);
  EXPECT_FALSE(cache_.Peek("webdav:readdir:/d/"));

  // Stat: the File together with the encoding error.
  dav_.PutStat("/late.md", late);
  auto stat = client_->Stat("/late.md");
  ASSERT_TRUE(stat.err);
  EXPECT_NE(stat.err.Text().find("year outside of range"), std::string::npos);
  ASSERT_NE(stat.value, nullptr);
  EXPECT_NE(dynamic_cast<const File*>(stat.value.get()), nullptr);
  EXPECT_EQ(stat.value->Name(), "late.md");
  EXPECT_FALSE(cache_.Peek("webdav:stat:/late.md"));
  EXPECT_EQ(logs_.Count("ERROR"), 1u);
}

TEST_F(CachedClientTest, ReadDirHitsAndMisses) {
  // An empty listing is a hit.
  cache_.Put("webdav:readdir:/empty/", "[]");
  auto empty = client_->ReadDir("/empty/");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value.empty());
  EXPECT_EQ(client_->readDirHits(), 1);
  EXPECT_EQ(client_->hits(), 1);
  EXPECT_EQ(client_->misses(), 0);

  // A miss returns the content store's own entries; the next call returns
  // File records with the same seven values.
  std::vector<Entry> entries = {
      MakeEntry("index.md", "/about/index.md", false, kOld),
      MakeEntry("gallery", "/about/gallery/", true, kOld)};
  dav_.PutDir("/about/", entries);
  auto miss = client_->ReadDir("/about/");
  ASSERT_TRUE(miss.ok());
  EXPECT_EQ(miss.value, entries);
  auto hit = client_->ReadDir("/about/");
  ASSERT_TRUE(hit.ok());
  ASSERT_EQ(hit.value.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const auto* f = dynamic_cast<const File*>(hit.value[i].get());
    ASSERT_NE(f, nullptr);
    const auto& want = static_cast<const DavEntry&>(*entries[i]).f;
    EXPECT_EQ(f->name, want.name);
    EXPECT_EQ(f->size, want.size);
    EXPECT_EQ(f->mode, want.mode);
    EXPECT_TRUE(f->mod_time.Equal(want.mod_time));
    EXPECT_EQ(f->is_dir, want.is_dir);
    EXPECT_EQ(f->content_type, want.content_type);
    EXPECT_EQ(f->path, want.path);
  }
  EXPECT_EQ(client_->readDirHits(), 2);
  EXPECT_EQ(client_->hits(), 2);
  EXPECT_EQ(client_->misses(), 1);
}

// Hits decode what the cache store holds now: a value rewritten behind the
// client's back (by a revalidation pass of another process, say) is read
// as the new value, never as what an earlier equal key held.
TEST_F(CachedClientTest, HitsFollowTheStoredValue) {
  auto listing = [](std::vector<std::string> names) {
    std::vector<File> files;
    for (const auto& n : names) {
      File f;
      f.name = n;
      f.path = "/d/" + n;
      f.mod_time = kOld;
      files.push_back(f);
    }
    return MarshalListing(files).value;
  };
  auto content = [](std::string text) {
    return MarshalReadFile(readFile{kOld, std::move(text)}).value;
  };
  auto names = [](const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e->Name());
    return out;
  };
  using Names = std::vector<std::string>;
  const std::string ls = "webdav:readdir:/d/", rd = "webdav:read:/d/a.md";
  struct Step {
    std::string listing;  // stored before the calls
    std::string text;
    Names want_names;
    std::string want_text;
  } steps[] = {
      {listing({"a.md"}), content("# A"), {"a.md"}, "# A"},
      {listing({"a.md"}), content("# A"), {"a.md"}, "# A"},
      {listing({"a.md", "b.md"}), content("# B"), {"a.md", "b.md"}, "# B"},
      {listing({"a.md"}), content("# A"), {"a.md"}, "# A"},
      {"{}", "{\"age\":1}", {}, ""},  // no longer decodes: misses
  };
  dav_.PutDir("/d/", {});
  dav_.PutFile("/d/a.md", "", kOld);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    cache_.Put(ls, s.listing);
    cache_.Put(rd, s.text);
    for (int batch = 0; batch < 2; ++batch) {
      auto dir =
          batch
              ? std::move(ListAll(*client_, std::vector<std::string>{"/d/"})[0])
              : client_->ReadDir("/d/");
      auto text = batch ? std::move(ReadAll(
                              *client_, std::vector<std::string>{"/d/a.md"})[0])
                        : client_->Read("/d/a.md");
      ASSERT_TRUE(dir.ok());
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(names(dir.value), s.want_names);
      EXPECT_EQ(text.value, s.want_text);
    }
  }
  // Two hits a call for the first four steps; in the last, the undecodable
  // content counts as a hit, and the second round hits what the first
  // round's read-throughs stored.
  EXPECT_EQ(client_->hits(), 4 * 4 + 1 + 2);
  EXPECT_EQ(client_->readDirHits(), 4 * 2 + 1);
}

// A large listing (a root of 3,000 folders, far above 64 KiB) is decoded
// once and then answered from what was decoded, the same File objects, as
// long as it stays the same; large texts come through whole, remembered or
// not.
TEST_F(CachedClientTest, LargeValuesAreDecodedOnce) {
  std::vector<File> root;
  for (int i = 0; i < 3000; ++i) {
    File f;
    f.name = std::string("page").append(std::to_string(i));
    f.path = "/remote.php/dav/files/test/website/" + f.name + "/";
    f.is_dir = true;
    f.mode = 2147484141u;
    f.mod_time = kOld;
    root.push_back(f);
  }
  const std::string listing = MarshalListing(root).value;
  ASSERT_GT(listing.size(), 400u * 1024);
  cache_.Put("webdav:readdir:/", listing);
  std::string text(200 * 1024, 'x');
  text.replace(0, 8, "# Title\n");
  cache_.Put("webdav:read:/big.md", MarshalReadFile({kOld, text}).value);
  std::string photo(CachedClient::kContentMemoMaxValue, 'p');
  cache_.Put("webdav:read:/photo.jpg", MarshalReadFile({kOld, photo}).value);

  auto first = client_->ReadDir("/"), second = client_->ReadDir("/");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first.value.size(), 3000u);
  ASSERT_EQ(second.value.size(), 3000u);
  EXPECT_EQ(second.value[2999]->Name(), "page2999");
  EXPECT_EQ(first.value[0].get(), second.value[0].get())
      << "the second hit decoded the listing again";

  const std::vector<std::string> files = {"/big.md", "/photo.jpg"};
  for (int round = 0; round < 2; ++round) {
    auto got = ReadAll(*client_, files);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value, text);
    EXPECT_EQ(got[1].value, photo);
  }
  EXPECT_EQ(client_->misses(), 0);
}

TEST_F(CachedClientTest, UndecodableListingsAndStatsAreSilentMisses) {
  dav_.PutDir("/d/", {});
  dav_.PutFile("/a.txt", "A", kOld);
  cache_.Put("webdav:readdir:/d/", "{}");
  cache_.Put("webdav:stat:/a.txt", "{\"size\":\"1\"}");
  EXPECT_TRUE(client_->ReadDir("/d/").ok());
  EXPECT_TRUE(client_->Stat("/a.txt").ok());
  EXPECT_EQ(client_->hits(), 0);
  EXPECT_EQ(client_->readDirHits(), 0);
  EXPECT_EQ(client_->misses(), 2);
  EXPECT_EQ(logs_.Count("ERROR"), 0u);
  EXPECT_EQ(logs_.Count("DEBUG cache hit"), 0u);
  EXPECT_EQ(cache_.Peek("webdav:readdir:/d/")->value, "[]");
}

TEST_F(CachedClientTest, StatHitsCountOnlyHits) {
  Entry e = MakeEntry("index.md", "/about/index.md", false, kOld);
  dav_.PutStat("/about/index.md", e);
  auto miss = client_->Stat("/about/index.md");
  ASSERT_TRUE(miss.ok());
  // After a miss the result is the File made from the entry.
  EXPECT_NE(dynamic_cast<const File*>(miss.value.get()), nullptr);
  EXPECT_EQ(miss.value->Name(), "index.md");
  auto hit = client_->Stat("/about/index.md");
  ASSERT_TRUE(hit.ok());
  const auto* f = dynamic_cast<const File*>(hit.value.get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->path, "/about/index.md");
  EXPECT_EQ(f->content_type, "text/markdown; charset=utf-8");
  EXPECT_EQ(client_->hits(), 1);
  EXPECT_EQ(client_->readHits(), 0);
  EXPECT_EQ(client_->readDirHits(), 0);
  EXPECT_EQ(client_->misses(), 1);
}

TEST_F(CachedClientTest, PathsAreKeysUnchanged) {
  dav_.PutDir("about", {});
  dav_.PutDir("/about/", {});
  ASSERT_TRUE(client_->ReadDir("about").ok());
  ASSERT_TRUE(client_->ReadDir("/about/").ok());
  EXPECT_TRUE(cache_.Peek("webdav:readdir:about"));
  EXPECT_TRUE(cache_.Peek("webdav:readdir:/about/"));
  EXPECT_EQ(client_->misses(), 2);
}

TEST_F(CachedClientTest, ConcurrentCallsCountEveryCall) {
  for (int i = 0; i < 4; i++) dav_.PutFile("/f" + std::to_string(i), "x", kOld);
  constexpr int kThreads = 8, kCalls = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; i++) {
        if (client_->Read("/f" + std::to_string((t + i) % 4)).value != "x")
          failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(client_->hits() + client_->misses(), kThreads * kCalls);
  EXPECT_EQ(client_->readHits(), client_->hits());
}

// ------------------------------------------------------------------ batches

// Two clients over stores with the same content: one is asked path by path,
// the other in batches; everything they do must agree key by key.
class BatchTest : public ::testing::Test {
 protected:
  struct World {
    FakeFS dav;
    FakeCache cache;
    std::unique_ptr<CachedClient> client =
        NewCachedClient(dav, cache, kRefresh);
  };

  BatchTest() {
    for (World* w : {&per_path_, &batch_}) {
      w->client->SetClockForTesting(&FixedNow);
      Fill(*w);
    }
  }

  static base::Time FixedNow() { return base::Time::FromUnix(1717000000); }

  // Listings: a stored hit, a stored empty listing, a miss, an empty value,
  // a value that does not decode, a missing folder, a failing folder.
  // Files: a hit, a miss, a value that does not decode, an empty value, a
  // missing file, a failing read.
  void Fill(World& w) {
    const std::vector<Entry> about = {
        MakeEntry("index.md", "/about/index.md", false, kOld),
        MakeEntry("gallery", "/about/gallery/", true, kOld)};
    w.dav.PutDir("/hit/", about);
    w.cache.Put("webdav:readdir:/hit/",
                MarshalListing({ParseToFile(*about[0])}).value);
    w.cache.Put("webdav:readdir:/empty/", "[]");
    w.dav.PutDir("/miss/", about);
    w.dav.PutDir("/blank/", {about[1]});
    w.cache.Put("webdav:readdir:/blank/", "");
    w.dav.PutDir("/broken/", about);
    w.cache.Put("webdav:readdir:/broken/", "{\"not\":\"a list\"}");
    w.dav.Fail("/failing/", failure_);

    w.dav.PutFile("/a.md", "# A from the store", kOld);
    w.cache.Put("webdav:read:/a.md",
                MarshalReadFile({kOld, "# A from the cache"}).value);
    w.dav.PutFile("/b.md", "# B", kOld);
    w.dav.PutFile("/c.md", "# C", kOld);
    w.cache.Put("webdav:read:/c.md", "{\"age\":1}");
    w.dav.PutFile("/d.md", "# D", kOld);
    w.cache.Put("webdav:read:/d.md", "");
    w.dav.PutFile("/f.md", "# F", kOld);
    w.dav.FailRead("/f.md", failure_);
  }

  // The records and commands that name `key`, in order.
  static std::vector<std::string> About(const std::vector<std::string>& lines,
                                        const std::string& key) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      const size_t at = l.find(key);
      if (at == std::string::npos) continue;
      const size_t end = at + key.size();
      if (end == l.size() || l[end] == ' ') out.push_back(l);
    }
    return out;
  }

  void ExpectSameEffects(const std::vector<std::string>& keys) {
    EXPECT_EQ(per_path_.client->hits(), batch_.client->hits());
    EXPECT_EQ(per_path_.client->misses(), batch_.client->misses());
    EXPECT_EQ(per_path_.client->readHits(), batch_.client->readHits());
    EXPECT_EQ(per_path_.client->readDirHits(), batch_.client->readDirHits());
    auto calls = [](World& w) {
      auto c = w.dav.Calls();
      std::sort(c.begin(), c.end());
      return c;
    };
    EXPECT_EQ(calls(per_path_), calls(batch_));
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      EXPECT_EQ(About(per_path_logs_, "key=" + key),
                About(batch_logs_, "key=" + key));
      EXPECT_EQ(About(per_path_.cache.Commands(), key),
                About(batch_.cache.Commands(), key));
      auto a = per_path_.cache.Peek(key), b = batch_.cache.Peek(key);
      ASSERT_EQ(a.has_value(), b.has_value());
      if (a) {
        EXPECT_EQ(a->value, b->value);
        EXPECT_EQ(a->ex, b->ex);
      }
    }
  }

  // Runs `f` with the records it writes collected into `into`.
  template <typename F>
  void Logged(std::vector<std::string>& into, F f) {
    logs_.Clear();
    f();
    into = logs_.Lines();
  }

  const base::Error failure_ = base::New("content store refused");
  LogCapture logs_;
  World per_path_, batch_;
  std::vector<std::string> per_path_logs_, batch_logs_;
};

// The seven values of an entry, as text.
std::string Describe(const Entry& e) {
  return MarshalJSON(ParseToFile(*e)).value;
}

// got[i] holds the same error text and entries as want[i], for each path.
void ExpectSameListings(
    const std::vector<std::string>& paths,
    const std::vector<base::Result<std::vector<Entry>>>& got,
    const std::vector<base::Result<std::vector<Entry>>>& want) {
  ASSERT_EQ(got.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i] + " #" + std::to_string(i));
    ASSERT_EQ(got[i].err.Text(), want[i].err.Text());
    ASSERT_EQ(got[i].value.size(), want[i].value.size());
    for (size_t j = 0; j < got[i].value.size(); ++j) {
      EXPECT_EQ(Describe(got[i].value[j]), Describe(want[i].value[j]));
      // A miss gives the content store's own entries, a hit File records.
      const auto& got_entry = *got[i].value[j];
      const auto& want_entry = *want[i].value[j];
      EXPECT_EQ(typeid(got_entry), typeid(want_entry));
    }
  }
}

TEST_F(BatchTest, VisitReadDirManyDoesWhatReadDirDoes) {
  // (A path given twice is looked up twice before either is stored, so
  // only a hit may repeat here.)
  const std::vector<std::string> paths = {"/hit/",     "/empty/",  "/miss/",
                                          "/blank/",   "/broken/", "/gone/",
                                          "/failing/", "/hit/"};
  std::vector<base::Result<std::vector<Entry>>> want, got;
  Logged(per_path_logs_, [&] {
    for (const std::string& p : paths)
      want.push_back(per_path_.client->ReadDir(p));
  });
  Logged(batch_logs_, [&] { got = ListAll(*batch_.client, paths); });
  EXPECT_EQ(batch_.cache.get_many_calls(), 1u);

  ExpectSameListings(paths, got, want);
  if (HasFatalFailure()) return;
  // The content store's errors come through as the very same values.
  EXPECT_EQ(got[6].err, failure_);
  EXPECT_NE(base::As<StatusError>(got[5].err), nullptr);
  std::vector<std::string> keys;
  for (const std::string& p : paths) keys.push_back("webdav:readdir:" + p);
  ExpectSameEffects(keys);
}

// VisitReadDirMany hands out, in the order of the paths, what ReadDir
// gives, with the same records and effects, also on a second round answered
// from remembered listings.
TEST_F(BatchTest, VisitReadDirManyAgreesOnEveryRound) {
  const std::vector<std::string> paths = {"/hit/",     "/empty/",  "/miss/",
                                          "/blank/",   "/broken/", "/gone/",
                                          "/failing/", "/hit/"};
  std::vector<std::string> keys;
  for (const std::string& p : paths) keys.push_back("webdav:readdir:" + p);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<base::Result<std::vector<Entry>>> want, got;
    std::vector<size_t> order;
    Logged(per_path_logs_, [&] {
      for (const std::string& p : paths)
        want.push_back(per_path_.client->ReadDir(p));
    });
    Logged(batch_logs_, [&] {
      batch_.client->VisitReadDirMany(
          paths, [&](size_t i, const std::vector<Entry>& entries,
                     const base::Error& err) {
            order.push_back(i);
            got.push_back({entries, err});
          });
    });
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    ExpectSameListings(paths, got, want);
    if (HasFatalFailure()) return;
    EXPECT_EQ(got[6].err, failure_);
    ExpectSameEffects(keys);
  }
}

TEST_F(BatchTest, VisitReadManyDoesWhatReadDoes) {
  const std::vector<std::string> paths = {"/a.md", "/b.md", "/c.md", "/d.md",
                                          "/e.md", "/f.md", "/a.md"};
  std::vector<base::Result<std::string>> want, got;
  Logged(per_path_logs_, [&] {
    for (const std::string& p : paths)
      want.push_back(per_path_.client->Read(p));
  });
  Logged(batch_logs_, [&] { got = ReadAll(*batch_.client, paths); });
  EXPECT_EQ(batch_.cache.get_many_calls(), 1u);

  ASSERT_EQ(got.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i] + " #" + std::to_string(i));
    EXPECT_EQ(got[i].err.Text(), want[i].err.Text());
    EXPECT_EQ(got[i].value, want[i].value);
  }
  EXPECT_EQ(got[0].value, "# A from the cache");
  EXPECT_EQ(got[5].err, failure_);
  // The undecodable value: "cache hit", the Error record, "cache miss".
  auto c = About(batch_logs_, "key=webdav:read:/c.md");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], "DEBUG cache hit key=webdav:read:/c.md");
  EXPECT_EQ(
      c[1].rfind("ERROR could not Unmarshal cache key=webdav:read:/c.md err=",
                 0),
      0u);
  EXPECT_EQ(c[2], "DEBUG cache miss key=webdav:read:/c.md");
  std::vector<std::string> keys;
  for (const std::string& p : paths) keys.push_back("webdav:read:" + p);
  ExpectSameEffects(keys);
}

// VisitReadMany hands out, in the order of the paths, what Read gives, with
// the same records and effects, also on a second round answered from
// remembered contents.
TEST_F(BatchTest, VisitReadManyAgreesOnEveryRound) {
  const std::vector<std::string> paths = {"/a.md", "/b.md", "/c.md", "/d.md",
                                          "/e.md", "/f.md", "/a.md"};
  std::vector<std::string> keys;
  for (const std::string& p : paths) keys.push_back("webdav:read:" + p);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<base::Result<std::string>> want, got;
    std::vector<size_t> order;
    Logged(per_path_logs_, [&] {
      for (const std::string& p : paths)
        want.push_back(per_path_.client->Read(p));
    });
    Logged(batch_logs_, [&] {
      batch_.client->VisitReadMany(
          paths, [&](size_t i, const base::Result<std::string_view>& t) {
            order.push_back(i);
            got.push_back({std::string(t.value), t.err});
          });
    });
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(got.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i] + " #" + std::to_string(i));
      EXPECT_EQ(got[i].err.Text(), want[i].err.Text());
      EXPECT_EQ(got[i].value, want[i].value);
    }
    EXPECT_EQ(got[0].value, "# A from the cache");
    EXPECT_EQ(got[5].err, failure_);
    ExpectSameEffects(keys);
  }
}

// Lookups a series made ahead stand for the fresh ones of the batches that
// use them: the same results, counters, records, read-throughs and stored
// values as path by path, on a first round and on a second one answered
// from remembered decodings. The series looks up what the last series of
// its name read (taught here with other paths, the stores then put back as
// they were); paths not looked up ahead (and the second of a path given
// twice) are looked up by their batch in one more round trip; a path
// looked up ahead but never read leaves no trace but its GET.
TEST_F(BatchTest, SeriesLookupsStandForFreshOnes) {
  const std::vector<std::string> dirs = {"/hit/",     "/empty/",  "/miss/",
                                         "/blank/",   "/broken/", "/gone/",
                                         "/failing/", "/hit/"};
  const std::vector<std::string> files = {"/a.md", "/b.md", "/c.md",
                                          "/d.md", "/e.md", "/f.md"};
  const std::vector<std::string> ahead_dirs = {
      "/unread/", "/hit/",    "/empty/", "/miss/",
      "/blank/",  "/broken/", "/gone/"};
  const std::vector<std::string> ahead_files = {"/a.md", "/b.md", "/c.md",
                                                "/d.md", "/e.md", "/unread.md"};
  std::vector<std::string> keys;
  for (const std::string& p : dirs) keys.push_back("webdav:readdir:" + p);
  for (const std::string& p : files) keys.push_back("webdav:read:" + p);
  // Reads what the series should look up next time, in both worlds, then
  // puts the stores back as Fill leaves them.
  auto teach = [&] {
    // Only what the reads leave in the stores counts here.
    for (const std::string& p : ahead_dirs) (void)per_path_.client->ReadDir(p);
    for (const std::string& p : ahead_files) (void)per_path_.client->Read(p);
    {
      auto series = batch_.client->StartSeries("home");
      ListAll(*batch_.client, ahead_dirs, series.get());
      ReadAll(*batch_.client, ahead_files, series.get());
    }
    for (World* w : {&per_path_, &batch_}) {
      w->cache.Clear();
      Fill(*w);
      w->cache.ClearCommands();
      w->dav.ClearCalls();
    }
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    teach();
    std::vector<base::Result<std::vector<Entry>>> want_dirs, got_dirs;
    std::vector<base::Result<std::string>> want_files, got_files;
    Logged(per_path_logs_, [&] {
      for (const std::string& p : dirs)
        want_dirs.push_back(per_path_.client->ReadDir(p));
      for (const std::string& p : files)
        want_files.push_back(per_path_.client->Read(p));
    });
    const size_t pipelines = batch_.cache.get_many_calls();
    Logged(batch_logs_, [&] {
      auto series = batch_.client->StartSeries("home");
      ASSERT_NE(series, nullptr);
      got_dirs = ListAll(*batch_.client, dirs, series.get());
      got_files = ReadAll(*batch_.client, files, series.get());
    });
    // The series' lookups, then the listings and the file it did not cover.
    EXPECT_EQ(batch_.cache.get_many_calls() - pipelines, 3u);
    ExpectSameListings(dirs, got_dirs, want_dirs);
    if (HasFatalFailure()) return;
    ASSERT_EQ(got_files.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i]);
      EXPECT_EQ(got_files[i].err.Text(), want_files[i].err.Text());
      EXPECT_EQ(got_files[i].value, want_files[i].value);
    }
    EXPECT_EQ(got_dirs[6].err, failure_);
    EXPECT_EQ(got_files[5].err, failure_);
    ExpectSameEffects(keys);
    for (const char* unread :
         {"webdav:readdir:/unread/", "webdav:read:/unread.md"}) {
      EXPECT_EQ(About(batch_logs_, std::string("key=") + unread).size(), 0u)
          << unread;
      EXPECT_EQ(About(batch_.cache.Commands(), unread).size(), 1u)
          << "only the GET of " << unread;
    }
  }
}

TEST_F(BatchTest, FailedGetManyIsAMissForEveryKeyItDidNotAnswer) {
  const std::vector<std::string> paths = {"/a.md", "/b.md", "/c.md", "/a.md"};
  struct Case {
    const char* name;
    bool fail_get;
    size_t fail_from;
    int64_t hits;
  } cases[] = {
      {"every GET fails", true, static_cast<size_t>(-1), 0},
      {"the pipeline breaks before the answers", false, 0, 0},
      {"the pipeline breaks after two answers", false, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    Fill(w);
    w.cache.fail_get = c.fail_get;
    w.cache.fail_get_many_from = c.fail_from;
    auto got = ReadAll(*w.client, paths);
    ASSERT_EQ(got.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      ASSERT_TRUE(got[i].ok()) << got[i].err.Text();
    }
    // Answered before the break: the cached /a.md (a hit) and /b.md (not
    // stored, a miss).
    EXPECT_EQ(got[0].value,
              c.fail_from == 2 ? "# A from the cache" : "# A from the store");
    EXPECT_EQ(got[3].value, "# A from the store");
    EXPECT_EQ(w.client->readHits(), c.hits);
    EXPECT_EQ(w.client->misses(), static_cast<int64_t>(paths.size()) - c.hits);
    // Every miss read through and stored what it read.
    w.cache.fail_get = false;
    w.cache.fail_get_many_from = static_cast<size_t>(-1);
    readFile rf;
    ASSERT_FALSE(
        UnmarshalReadFile(w.cache.Peek("webdav:read:/b.md")->value, &rf));
    EXPECT_EQ(rf.Content, "# B");
    EXPECT_EQ(w.cache.Peek("webdav:read:/b.md")->ex, 90000);
    ASSERT_FALSE(
        UnmarshalReadFile(w.cache.Peek("webdav:read:/c.md")->value, &rf));
    EXPECT_EQ(rf.Content, "# C");
  }
}

// An FS that holds every ReadDir until `want` of them are under way at the
// same time (at most 10 s), and notes the threads they ran on.
class Gathering final : public FS {
 public:
  Gathering(FS& fs, size_t want) : fs_(fs), want_(want) {}
  base::Result<std::string> Read(std::string_view path) override {
    return fs_.Read(path);
  }
  base::Result<std::vector<Entry>> ReadDir(std::string_view path) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      threads_.push_back(std::this_thread::get_id());
      ++waiting_;
      cv_.notify_all();
      if (!cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return waiting_ >= want_; }))
        stalled_ = true;
    }
    return fs_.ReadDir(path);
  }
  base::Result<Entry> Stat(std::string_view path) override {
    return fs_.Stat(path);
  }
  void Expect(size_t want) {
    std::lock_guard<std::mutex> lock(mu_);
    want_ = want;
    waiting_ = 0;
    threads_.clear();
  }
  bool stalled() {
    std::lock_guard<std::mutex> lock(mu_);
    return stalled_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  FS& fs_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t want_, waiting_ = 0;
  bool stalled_ = false;
  std::vector<std::thread::id> threads_;
};

TEST_F(BatchTest, MissesAreReadThroughAtTheSameTime) {
  Gathering gathering(batch_.dav, 3);
  auto client = NewCachedClient(gathering, batch_.cache, kRefresh);
  const std::vector<std::string> dirs = {"/hit/", "/miss/", "/blank/",
                                         "/gone/"};
  auto listed = ListAll(*client, dirs);
  EXPECT_FALSE(gathering.stalled()) << "the three misses ran one by one";
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[1].value.size(), 2u);
  EXPECT_EQ(listed[2].value.size(), 1u);
  EXPECT_TRUE(listed[3].err);
  EXPECT_EQ(gathering.threads().size(), 3u);  // the three misses
  EXPECT_EQ(batch_.cache.Peek("webdav:readdir:/miss/")->ex, 90000);

  // A batch of hits reads nothing through; one miss alone is read on the
  // calling thread.
  gathering.Expect(1);
  auto again = ListAll(*client, dirs);
  EXPECT_EQ(again[1].value.size(), 2u);
  EXPECT_TRUE(again[3].err);
  EXPECT_EQ(gathering.threads(),
            std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(client->misses(), 4);
}

TEST_F(BatchTest, EmptyBatchesSendNothing) {
  auto series = batch_.client->StartSeries("empty");
  for (FS::Series* s : {static_cast<FS::Series*>(nullptr), series.get()}) {
    EXPECT_TRUE(ListAll(*batch_.client, {}, s).empty());
    EXPECT_TRUE(ReadAll(*batch_.client, {}, s).empty());
  }
  series.reset();
  EXPECT_EQ(batch_.cache.get_many_calls(), 0u);
  EXPECT_TRUE(batch_.cache.Commands().empty());
  EXPECT_NE(batch_.client->StartSeries("empty"), nullptr);
  EXPECT_EQ(batch_.cache.get_many_calls(), 0u) << "nothing to look up ahead";
}

// What a series looks up at its start: the listings, then the contents,
// that the last series of its name read, in the order they were read,
// whichever way it ended; a name not seen yet, nothing. Each name on its
// own; a change shows in the series after the one that saw it.
TEST_F(BatchTest, SeriesLookUpWhatTheLastSeriesOfTheirNameRead) {
  using Paths = std::vector<std::string>;
  CachedClient& client = *batch_.client;
  // The GETs StartSeries(name) sends.
  auto ahead = [&](const std::string& name) {
    batch_.cache.ClearCommands();
    const size_t pipelines = batch_.cache.get_many_calls();
    auto series = client.StartSeries(name);
    Paths gets = batch_.cache.Commands();
    EXPECT_EQ(batch_.cache.get_many_calls() - pipelines,
              gets.empty() ? 0u : 1u);
    return std::make_pair(std::move(series), gets);
  };
  auto run = [&](FS::Series* s, const Paths& root, const Paths& dirs,
                 const Paths& files) {
    ListAll(client, root, s);
    ListAll(client, dirs, s);
    ReadAll(client, files, s);
  };
  struct Step {
    std::string name;
    Paths root, dirs, files;
    Paths want_ahead;  // the GETs at the start of the step's series
  } steps[] = {
      {"de", {"/hit/"}, {"/miss/", "/blank/"}, {"/a.md"}, {}},
      {"de",
       {"/hit/"},
       {"/miss/", "/blank/"},
       {"/a.md"},
       {"GET webdav:readdir:/hit/", "GET webdav:readdir:/miss/",
        "GET webdav:readdir:/blank/", "GET webdav:read:/a.md"}},
      {"en", {"/hit/"}, {"/miss/"}, {"/b.md"}, {}},
      // Changed: one folder less, a file more, a file other.
      {"de",
       {"/hit/"},
       {"/blank/"},
       {"/c.md", "/a.md"},
       {"GET webdav:readdir:/hit/", "GET webdav:readdir:/miss/",
        "GET webdav:readdir:/blank/", "GET webdav:read:/a.md"}},
      {"de",
       {"/hit/"},
       {},
       {},
       {"GET webdav:readdir:/hit/", "GET webdav:readdir:/blank/",
        "GET webdav:read:/c.md", "GET webdav:read:/a.md"}},
      {"de", {"/hit/"}, {}, {}, {"GET webdav:readdir:/hit/"}},
      {"en",
       {"/hit/"},
       {"/miss/"},
       {"/b.md"},
       {"GET webdav:readdir:/hit/", "GET webdav:readdir:/miss/",
        "GET webdav:read:/b.md"}},
  };
  for (size_t k = 0; k < std::size(steps); ++k) {
    SCOPED_TRACE(k);
    const Step& st = steps[k];
    auto [series, gets] = ahead(st.name);
    EXPECT_EQ(gets, st.want_ahead);
    run(series.get(), st.root, st.dirs, st.files);
  }

  // A series of another client leaves this one's alone: its batches look
  // everything up themselves, and its name's plan is not touched.
  auto other = NewCachedClient(batch_.dav, batch_.cache, kRefresh);
  auto foreign = other->StartSeries("de");
  const size_t pipelines = batch_.cache.get_many_calls();
  run(foreign.get(), {"/hit/"}, {"/empty/"}, {"/d.md"});
  EXPECT_EQ(batch_.cache.get_many_calls() - pipelines, 3u);
  foreign.reset();
  EXPECT_EQ(ahead("de").second, Paths{"GET webdav:readdir:/hit/"});
}

// At most kMaxSeriesNames names are remembered, the first ones seen; a
// series longer than kMaxSeriesPaths is not looked up ahead and its name's
// earlier plan is forgotten.
TEST_F(BatchTest, SeriesMemoryIsBounded) {
  CachedClient& client = *batch_.client;
  const std::vector<std::string> root = {"/hit/"};
  auto looks_ahead = [&](const std::string& name) {
    const size_t pipelines = batch_.cache.get_many_calls();
    auto series = client.StartSeries(name);
    const bool did = batch_.cache.get_many_calls() > pipelines;
    ListAll(client, root, series.get());
    return did;
  };
  for (size_t i = 0; i <= CachedClient::kMaxSeriesNames; ++i)
    looks_ahead("name " + std::to_string(i));
  for (size_t i = 0; i < CachedClient::kMaxSeriesNames; ++i)
    EXPECT_TRUE(looks_ahead("name " + std::to_string(i))) << i;
  EXPECT_FALSE(
      looks_ahead("name " + std::to_string(CachedClient::kMaxSeriesNames)));

  std::vector<std::string> many(CachedClient::kMaxSeriesPaths, "/hit/");
  {
    auto series = client.StartSeries("name 0");
    ListAll(client, root, series.get());
    ReadAll(client, many, series.get());  // one path more than the bound
  }
  EXPECT_FALSE(looks_ahead("name 0"));
  EXPECT_TRUE(looks_ahead("name 0"));  // remembered again, short this time
}

// ------------------------------------------------------------ revalidation

class RevalidateTest : public CachedClientTest {
 protected:
  void Store(const std::string& key, const std::string& value) {
    cache_.Put(key, value, 100);
  }
  std::string Content(base::Time age, std::string content) {
    return MarshalReadFile(readFile{age, std::move(content)}).value;
  }
  // Commands other than the passes' SCANs.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (auto& c : cache_.Commands()) {
      if (c.rfind("SCAN", 0) != 0 && c.rfind("GET", 0) != 0) out.push_back(c);
    }
    return out;
  }
};

TEST_F(RevalidateTest, EmptyNamespacesSendOneScanEach) {
  CachedClientTestPeer(*client_).RevalidateReadDir(base::Context());
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  CachedClientTestPeer(*client_).RevalidateStat(base::Context());
  EXPECT_EQ(cache_.Commands(),
            (std::vector<std::string>{"SCAN 0 webdav:readdir:*",
                                      "SCAN 0 webdav:read:*",
                                      "SCAN 0 webdav:stat:*"}));
  auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0].rfind("DEBUG revalidation of readDir complete duration=", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("DEBUG revalidation of read complete duration=", 0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2].rfind("DEBUG revalidation of Stat complete duration=", 0),
            0u)
      << lines[2];
}

TEST_F(RevalidateTest, UnchangedContentIsRenewed) {
  const base::Time age = base::Time::Now();
  dav_.PutFile("/a.txt", "A", kOld);
  const std::string value = Content(age, "A");
  Store("webdav:read:/a.txt", value);
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  EXPECT_EQ(Writes(),
            std::vector<std::string>{"EXPIRE webdav:read:/a.txt 90000"});
  EXPECT_EQ(cache_.Peek("webdav:read:/a.txt")->value, value);
  EXPECT_EQ(dav_.Calls(), std::vector<std::string>{"Stat /a.txt"});
}

TEST_F(RevalidateTest, ChangedContentIsReadAgain) {
  const base::Time age = kOld;
  dav_.PutFile("/a.txt", "new",
               base::Time::FromUnix(kOld.unix_seconds, 1));  // 1 ns later
  Store("webdav:read:/a.txt", Content(age, "old"));
  const base::Time before = base::Time::Now();
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  EXPECT_EQ(Writes(),
            std::vector<std::string>{"SET webdav:read:/a.txt EX 90000"});
  readFile rf;
  ASSERT_FALSE(
      UnmarshalReadFile(cache_.Peek("webdav:read:/a.txt")->value, &rf));
  EXPECT_EQ(rf.Content, "new");
  EXPECT_FALSE(before.After(rf.Age));
  EXPECT_EQ(dav_.Calls(),
            (std::vector<std::string>{"Stat /a.txt", "Read /a.txt"}));
}

TEST_F(RevalidateTest, ContentWithTheSameModTimeIsNotReadAgain) {
  dav_.PutFile("/a.txt", "A", kOld);
  Store("webdav:read:/a.txt", Content(kOld, "A"));  // equal, not later
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  EXPECT_EQ(Writes(),
            std::vector<std::string>{"EXPIRE webdav:read:/a.txt 90000"});
}

TEST_F(RevalidateTest, EpochModTimeIsRenewedOnEveryPass) {
  dav_.PutFile("/a.txt", "A", base::Time::FromUnix(0));
  Store("webdav:read:/a.txt", Content(kOld, "A"));
  for (int pass = 0; pass < 3; pass++)
    CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  EXPECT_EQ(Writes(),
            std::vector<std::string>(3, "EXPIRE webdav:read:/a.txt 90000"));
  EXPECT_EQ(dav_.Calls(), std::vector<std::string>(3, "Stat /a.txt"));
}

TEST_F(RevalidateTest, VanishedPaths) {
  Store("webdav:read:/gone.txt", Content(kOld, "x"));
  Store("webdav:readdir:/gone/", "[]");
  Store("webdav:stat:/gone.txt", MarshalJSON(File{}).value);
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  CachedClientTestPeer(*client_).RevalidateReadDir(base::Context());
  CachedClientTestPeer(*client_).RevalidateStat(base::Context());
  EXPECT_EQ(Writes(), (std::vector<std::string>{"DEL webdav:read:/gone.txt",
                                                "DEL webdav:readdir:/gone/",
                                                "DEL webdav:stat:/gone.txt"}));
  // The content rule deletes silently; listing and metadata rules fail.
  auto failed = logs_.Matching({"DEBUG process failed"});
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(
      failed[0].rfind("DEBUG process failed key=webdav:readdir:/gone/ err=", 0),
      0u)
      << failed[0];
  EXPECT_EQ(
      failed[1].rfind("DEBUG process failed key=webdav:stat:/gone.txt err=", 0),
      0u)
      << failed[1];
  EXPECT_NE(failed[1].find("404 Not Found"), std::string::npos);
}

// Only the content store's answer that a path is gone deletes its key: no
// answer, a refused login or a server error leave every key as it is (and
// fail, logged at Debug).
TEST_F(RevalidateTest, FailuresOtherThanGoneKeepTheKeys) {
  struct Case {
    const char* name;
    base::Error err;
  } cases[] = {
      {"transport", base::New("connect: connection refused")},
      {"login",
       base::Make<PathError>("ReadDir", "/p",
                             base::Make<StatusError>(401, "401 Unauthorized"))},
      {"server", base::Make<PathError>(
                     "ReadDir", "/p",
                     base::Make<StatusError>(503, "503 Service Unavailable"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.ClearCommands();
    Store("webdav:read:/p.txt", Content(kOld, "x"));
    Store("webdav:readdir:/p/", "[]");
    Store("webdav:stat:/p.txt", MarshalJSON(File{}).value);
    dav_.Fail("/p.txt", c.err);
    dav_.Fail("/p/", c.err);
    CachedClientTestPeer(*client_).RevalidateRead(base::Context());
    CachedClientTestPeer(*client_).RevalidateReadDir(base::Context());
    CachedClientTestPeer(*client_).RevalidateStat(base::Context());
    EXPECT_EQ(Writes(), std::vector<std::string>{});
  }
  EXPECT_EQ(client_->keysDeleted(), 0);
  EXPECT_EQ(logs_.Count("DEBUG process failed key=webdav:read:/p.txt"), 3u);
}

// A store that cannot be reached says nothing about the paths: the keys
// stay as they are (to serve while it is away), where an answer such as 404
// deletes them (above).
TEST_F(RevalidateTest, UnreachableStoreKeepsTheKeys) {
  const base::Error down = base::Wrap(
      "content store unavailable (connect failed): %w", ErrUnavailable);
  const std::string content = Content(kOld, "x");
  Store("webdav:read:/a.txt", content);
  Store("webdav:readdir:/a/", "[]");
  Store("webdav:stat:/a.txt", MarshalJSON(File{}).value);
  dav_.Fail("/a.txt", down);
  dav_.Fail("/a/", down);
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  CachedClientTestPeer(*client_).RevalidateReadDir(base::Context());
  CachedClientTestPeer(*client_).RevalidateStat(base::Context());
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(cache_.Peek("webdav:read:/a.txt")->value, content);
  EXPECT_EQ(cache_.Peek("webdav:readdir:/a/")->value, "[]");
  EXPECT_EQ(logs_.Count("DEBUG process failed"), 3u);
}

TEST_F(RevalidateTest, UndecodableContentIsDeleted) {
  Store("webdav:read:/empty", "");
  Store("webdav:read:/broken", "{\"content\":\"!\"}");
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  EXPECT_EQ(Writes(), (std::vector<std::string>{"DEL webdav:read:/broken",
                                                "DEL webdav:read:/empty"}));
  EXPECT_EQ(logs_.Count("DEBUG process failed key=webdav:read:/broken err="),
            1u);
  EXPECT_EQ(logs_.Count("DEBUG process failed key=webdav:read:/empty err="),
            1u);
  EXPECT_TRUE(dav_.Calls().empty());
}

TEST_F(RevalidateTest, KeysGoneSinceTheScanAreSkipped) {
  cache_.phantom_keys = {"webdav:read:/phantom"};
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  EXPECT_TRUE(Writes().empty());
  EXPECT_TRUE(dav_.Calls().empty());
  EXPECT_EQ(logs_.Count("DEBUG process failed"), 0u);

  // A failing GET is skipped the same way.
  Store("webdav:read:/a.txt", Content(kOld, "A"));
  cache_.fail_get = true;
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(logs_.Count("DEBUG process failed"), 0u);
}

TEST_F(RevalidateTest, FailedReReadLeavesTheKey) {
  const base::Error boom = base::New("read failed");
  dav_.PutFile("/a.txt", "new", base::Time::Now());
  dav_.FailRead("/a.txt", boom);
  const std::string value = Content(kOld, "old");
  Store("webdav:read:/a.txt", value);
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(cache_.Peek("webdav:read:/a.txt")->value, value);
  EXPECT_EQ(
      logs_.Count(
          "DEBUG process failed key=webdav:read:/a.txt err=\"read failed\""),
      1u);
}

TEST_F(RevalidateTest, ListingsAndMetadataAreRewrittenEveryPass) {
  dav_.PutDir("/d/", {MakeEntry("a.md", "/d/a.md", false, kOld)});
  Store("webdav:readdir:/d/", "[]");
  Store("webdav:stat:/d/", "{}");
  CachedClientTestPeer(*client_).RevalidateReadDir(base::Context());
  CachedClientTestPeer(*client_).RevalidateStat(base::Context());
  EXPECT_EQ(Writes(),
            (std::vector<std::string>{"SET webdav:readdir:/d/ EX 90000",
                                      "SET webdav:stat:/d/ EX 90000"}));
  std::vector<File> files;
  ASSERT_FALSE(
      UnmarshalListing(cache_.Peek("webdav:readdir:/d/")->value, &files));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "/d/a.md");
  File f;
  ASSERT_FALSE(UnmarshalJSON(cache_.Peek("webdav:stat:/d/")->value, &f));
  EXPECT_TRUE(f.is_dir);
  EXPECT_EQ(f.path, "/d/");
}

TEST_F(RevalidateTest, EncodingFailuresWriteNothing) {
  Entry late = MakeEntry("late.md", "/late.md", false, Year10000());
  dav_.PutDir("/d/", {late});
  dav_.PutStat("/late.md", late);
  Store("webdav:readdir:/d/", "[]");
  Store("webdav:stat:/late.md", "{}");
  CachedClientTestPeer(*client_).RevalidateReadDir(base::Context());
  CachedClientTestPeer(*client_).RevalidateStat(base::Context());
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(logs_.Count("DEBUG process failed"), 0u);

  // The content rule fails when the new age cannot be written.
  dav_.PutFile("/a.txt", "new", base::Time::Now());
  Store("webdav:read:/a.txt", Content(kOld, "old"));
  client_->SetClockForTesting(&Year10000);
  CachedClientTestPeer(*client_).RevalidateRead(base::Context());
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(logs_.Count("DEBUG process failed key=webdav:read:/a.txt err="),
            1u);
}

TEST_F(RevalidateTest, PagesAreWalkedUntilCursorZero) {
  cache_.page_size = 2;
  for (const char* p : {"/a", "/b", "/c", "/d", "/e"}) {
    dav_.PutStat(p, MakeEntry("x", p, false, kOld));
    Store(std::string("webdav:stat:") + p, "{}");
  }
  CachedClientTestPeer(*client_).RevalidateStat(base::Context());
  std::vector<std::string> scans;
  for (auto& c : cache_.Commands()) {
    if (c.rfind("SCAN", 0) == 0) scans.push_back(c);
  }
  EXPECT_EQ(scans, (std::vector<std::string>{"SCAN 0 webdav:stat:*",
                                             "SCAN 2 webdav:stat:*",
                                             "SCAN 4 webdav:stat:*"}));
  EXPECT_EQ(Writes().size(), 5u);
}

TEST_F(RevalidateTest, ScanFailingOnTheSecondPage) {
  cache_.page_size = 2;
  cache_.fail_scan_at = 1;
  for (const char* p : {"/a", "/b", "/c"}) {
    dav_.PutStat(p, MakeEntry("x", p, false, kOld));
    Store(std::string("webdav:stat:") + p, "{}");
  }
  CachedClientTestPeer(*client_).RevalidateStat(base::Context());
  EXPECT_EQ(Writes(),
            (std::vector<std::string>{"SET webdav:stat:/a EX 90000",
                                      "SET webdav:stat:/b EX 90000"}));
  auto lines = logs_.Matching({"ERROR", "DEBUG revalidation"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "ERROR scan failed match=webdav:stat:* err=\"SCAN refused\"");
  EXPECT_EQ(lines[1].rfind("DEBUG revalidation of Stat complete duration=", 0),
            0u);
}

TEST_F(RevalidateTest, ScanAndProcessGoesOnAfterAFailure) {
  Store("k:1", "");
  Store("k:2", "");
  Store("k:3", "");
  std::vector<std::string> seen;
  CachedClientTestPeer(*client_).ScanAndProcess(
      base::Context(), "k:*", [&](const std::string& key) {
        seen.push_back(key);
        return key == "k:2" ? base::New("bad key") : base::Error();
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"k:1", "k:2", "k:3"}));
  EXPECT_EQ(logs_.Lines(), std::vector<std::string>{
                               "DEBUG process failed key=k:2 err=\"bad key\""});
}

TEST_F(RevalidateTest, PassesNeitherCountNorLogHits) {
  dav_.PutFile("/a.txt", "A", kOld);
  dav_.PutDir("/d/", {});
  Store("webdav:read:/a.txt", Content(base::Time::Now(), "A"));
  Store("webdav:readdir:/d/", "[]");
  Store("webdav:stat:/a.txt", "{}");
  CachedClientTestPeer(*client_).Revalidate(base::Context());
  CachedClientTestPeer(*client_).WaitForPasses();
  EXPECT_EQ(client_->hits() + client_->misses(), 0);
  EXPECT_EQ(logs_.Count("DEBUG cache"), 0u);
  EXPECT_EQ(logs_.Count("DEBUG revalidation of"), 3u);
}

TEST_F(RevalidateTest, RevalidateReturnsBeforeThePassesEnd) {
  cache_.HoldScans();
  CachedClientTestPeer(*client_).Revalidate(base::Context());
  cache_.AwaitScans(3);  // all three passes are running, each held in its SCAN
  EXPECT_EQ(logs_.Count("DEBUG revalidation of"), 0u);
  cache_.ReleaseScans();
  CachedClientTestPeer(*client_).WaitForPasses();
  EXPECT_EQ(logs_.Count("DEBUG revalidation of"), 3u);
}

TEST_F(RevalidateTest, ManyTicksKeepNoFinishedThreads) {
  for (int i = 0; i < 50; i++)
    CachedClientTestPeer(*client_).Revalidate(base::Context());
  CachedClientTestPeer(*client_).WaitForPasses();
  EXPECT_EQ(cache_.scans(), 150u);
}

TEST(RevalidateTimerTest, TicksOncePerPeriodStartingOnePeriodLater) {
  FakeFS dav;
  FakeCache cache;
  LogCapture logs;
  constexpr auto kPeriod = std::chrono::milliseconds(30);
  const auto start = std::chrono::steady_clock::now();
  auto client = NewCachedClient(dav, cache, kPeriod);
  cache.AwaitScans(6);  // two ticks
  EXPECT_GE(cache.first_scan() - start, kPeriod);
  client.reset();  // stops the timer and waits for its passes
  const uint64_t scans = cache.scans();
  EXPECT_EQ(scans % 3, 0u);
}

// A refresh asked for while a round runs is kept and served after it, once
// however often it was asked for; rounds never run side by side.
TEST(RevalidateTimerTest, RefreshNowRunsOneRoundAtATime) {
  FakeFS dav;
  FakeCache cache;
  LogCapture logs;
  auto client = NewCachedClient(dav, cache, std::chrono::hours(5));
  cache.HoldScans();
  ASSERT_TRUE(client->RefreshNow());
  cache.AwaitScans(3);  // the round's three passes wait in their SCANs
  EXPECT_TRUE(client->RefreshNow());
  EXPECT_TRUE(client->RefreshNow());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cache.scans(), 3u);
  cache.ReleaseScans();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logs.Count("INFO revalidation complete") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(logs.Count("INFO revalidation requested"), 3u);
  EXPECT_EQ(logs.Count("INFO revalidation complete refreshed=0 deleted=0"), 2u);
  EXPECT_EQ(cache.scans(), 6u);
  EXPECT_EQ(client->revalidations(), 2);
}

// Stopping ends the passes at the next key and the timer for good.
TEST(RevalidateTimerTest, StopRevalidationEndsPassesAtTheNextKey) {
  FakeFS dav;
  FakeCache cache;
  LogCapture logs;
  dav.PutFile("/a.txt", "A", kOld);
  cache.Put("webdav:stat:/a.txt", "{}");
  cache.Put("webdav:readdir:/", "[]");
  auto client = NewCachedClient(dav, cache, std::chrono::hours(5));
  cache.HoldScans();
  ASSERT_TRUE(client->RefreshNow());
  cache.AwaitScans(3);
  dav.ClearCalls();
  std::thread stopper([&] { client->StopRevalidation(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cache.ReleaseScans();
  stopper.join();
  EXPECT_TRUE(dav.Calls().empty());  // no key was processed
  EXPECT_EQ(client->keysRefreshed() + client->keysDeleted(), 0);
  EXPECT_FALSE(client->RefreshNow());
  EXPECT_EQ(cache.scans(), 3u);
}

TEST(RevalidateTimerTest, NonPositivePeriodStartsNoTimer) {
  FakeFS dav;
  FakeCache cache;
  auto client = NewCachedClient(dav, cache, std::chrono::nanoseconds(0));
  EXPECT_EQ(client->ttl(), std::chrono::nanoseconds(0));
  client.reset();
  EXPECT_EQ(cache.scans(), 0u);
}

TEST(NewCachedClientTest, SharedOwnershipKeepsTheStoresAlive) {
  auto dav = std::make_shared<FakeFS>();
  auto cache = std::make_shared<FakeCache>();
  dav->PutFile("/a.txt", "A", kOld);
  std::weak_ptr<FakeCache> weak = cache;
  std::shared_ptr<FS> client = NewCachedClient(dav, cache, kRefresh);
  dav.reset();
  cache.reset();
  EXPECT_EQ(client->Read("/a.txt").value, "A");
  EXPECT_FALSE(weak.expired());
  client.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace site::filesystem
