// Local copies: the store unit on its own (budget, order of eviction, the
// stamp that keeps a raced read out), then the client keeping them coherent
// with a real redis-server that other clients change.
#include "valkey/local_copies.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "tests/support/servers.h"
#include "valkey/client.h"
#include "valkey/test_util.h"

namespace site::valkey {
namespace {

using testing::Eventually;
using testing::GetsServed;
using testing::LogRecords;

std::string Found(LocalCopies& copies, std::string_view key) {
  LocalCopies::Value v;
  if (!copies.Find(key, &v)) return "<none>";
  return v ? *v : "<missing>";
}

TEST(LocalCopiesUnitTest, KeepsWithinTheBudgetLeastRecentlyUsedOutFirst) {
  // 16 shards of 64 KiB each; values up to 16 KiB.
  LocalCopies copies(1 << 20);
  EXPECT_EQ(copies.max_value(), 16u << 10);
  const std::string value(8 << 10, 'x');
  for (int i = 0; i < 2000; ++i) {
    std::string key = "k";
    key += std::to_string(i);
    copies.Keep(key, value, copies.StampOf(key));
    EXPECT_LE(copies.bytes(), 1u << 20);
    // The first key, used after every Keep, stays.
    EXPECT_EQ(Found(copies, "k0"), value) << i;
  }
  EXPECT_GT(copies.entries(), 64u);  // about 7 per shard
  EXPECT_EQ(Found(copies, "k1"), "<none>");
  EXPECT_EQ(Found(copies, "k1999"), value);

  // Too large, and a missing key.
  copies.Keep("large", std::string(copies.max_value() + 1, 'y'),
              copies.StampOf("large"));
  EXPECT_EQ(Found(copies, "large"), "<none>");
  copies.Keep("gone", std::nullopt, copies.StampOf("gone"));
  EXPECT_EQ(Found(copies, "gone"), "<missing>");
  copies.Keep("empty", "", copies.StampOf("empty"));
  EXPECT_EQ(Found(copies, "empty"), "");
}

TEST(LocalCopiesUnitTest, AReadThatRacedAChangeIsNotKept) {
  LocalCopies copies(1 << 20);
  struct Case {
    const char* label;
    void (*change)(LocalCopies&);
    bool kept;
  };
  const Case cases[] = {
      {"no change", [](LocalCopies&) {}, true},
      {"the key dropped", [](LocalCopies& c) { c.Drop("k"); }, false},
      {"all dropped", [](LocalCopies& c) { c.DropAll(); }, false},
      {"another key dropped", [](LocalCopies& c) { c.Drop("other-key"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    copies.DropAll();
    const LocalCopies::Stamp stamp = copies.StampOf("k");
    c.change(copies);
    copies.Keep("k", "old", stamp);
    EXPECT_EQ(Found(copies, "k"), c.kept ? "old" : "<none>");
  }
  // A later read with a fresh stamp is kept again, and a drop removes it.
  copies.Keep("k", "new", copies.StampOf("k"));
  EXPECT_EQ(Found(copies, "k"), "new");
  copies.Drop("k");
  EXPECT_EQ(Found(copies, "k"), "<none>");
}

// A handed-out value stays valid when its key is dropped meanwhile.
TEST(LocalCopiesUnitTest, HandedOutValuesOutliveTheirDrop) {
  LocalCopies copies(1 << 20);
  copies.Keep("k", "value", copies.StampOf("k"));
  LocalCopies::Value v;
  ASSERT_TRUE(copies.Find("k", &v));
  copies.DropAll();
  EXPECT_EQ(*v, "value");
}

// A thread's own findings answer only while no Drop of the key and no
// DropAll came since they were made, with or without the front, and
// never a finding of another LocalCopies.
TEST(LocalCopiesUnitTest, AThreadsOwnFindingsFollowEveryDrop) {
  for (const bool front : {true, false}) {
    SCOPED_TRACE(front ? "front" : "shared only");
    auto copies = std::make_unique<LocalCopies>(1 << 20);
    auto keep = [&](std::string_view k, std::optional<std::string_view> v) {
      copies->Keep(k, v, copies->StampOf(k));
    };
    auto found = [&](std::string_view k) -> std::string {
      LocalCopies::Batch batch(*copies, front);
      const LocalCopies::Value* v = nullptr;
      LocalCopies::Stamp stamp;
      if (!batch.Find(k, &v, &stamp)) return "<none>";
      return *v ? **v : "<missing>";
    };
    keep("a", "1");
    EXPECT_EQ(found("a"), "1");
    EXPECT_EQ(found("a"), "1");  // the second from the thread's findings
    copies->Drop("a");
    EXPECT_EQ(found("a"), "<none>");
    keep("a", "2");
    EXPECT_EQ(found("a"), "2");
    copies->DropAll();
    EXPECT_EQ(found("a"), "<none>");
    keep("a", "3");
    keep("gone", std::nullopt);
    EXPECT_EQ(found("a"), "3");
    EXPECT_EQ(found("gone"), "<missing>");
    EXPECT_EQ(found("gone"), "<missing>");
    // A new instance (perhaps at the same address) starts empty.
    copies.reset();
    copies = std::make_unique<LocalCopies>(1 << 20);
    EXPECT_EQ(found("a"), "<none>");
  }
}

// Every value a Batch found stays as it was until the Batch ends, however
// many keys it looks up (more than a thread keeps findings for) and
// whatever is dropped meanwhile; a Batch opened inside it works too.
TEST(LocalCopiesUnitTest, ValuesFoundInABatchStayValidToItsEnd) {
  LocalCopies copies(64 << 20);
  const size_t n = 3 * LocalCopies::kFrontSlots;
  auto key = [](size_t i) { return "key" + std::to_string(i); };
  auto value = [](size_t i) { return std::string(100 + i % 50, 'a' + i % 26); };
  for (size_t i = 0; i < n; ++i)
    copies.Keep(key(i), value(i), copies.StampOf(key(i)));
  for (int round = 0; round < 2;
       ++round) {  // the second finds many in the front
    LocalCopies::Batch batch(copies, true);
    std::vector<const LocalCopies::Value*> got(n);
    LocalCopies::Stamp stamp;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(batch.Find(key(i), &got[i], &stamp)) << i;
      {
        LocalCopies::Batch inner(copies, true);
        const LocalCopies::Value* again = nullptr;
        ASSERT_TRUE(inner.Find(key(n - 1 - i), &again, &stamp));
        EXPECT_EQ(**again, value(n - 1 - i));
      }
    }
    // Values nothing else holds any more are freed now; fresh allocations
    // of their sizes would take their place.
    std::vector<std::string> reuse;
    if (round == 1) {
      copies.DropAll();
      for (size_t i = 0; i < n; ++i)
        reuse.push_back(std::string(value(i).size(), '#'));
    }
    for (size_t i = 0; i < n; ++i) {
      ASSERT_NE(got[i], nullptr);
      ASSERT_NE(*got[i], nullptr);
      EXPECT_EQ(**got[i], value(i)) << i;
    }
  }
}

class LocalCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = test::RedisServer::Start("pass word");
    ASSERT_TRUE(redis_);
    auto r = New(Opts());
    ASSERT_FALSE(r.err) << r.err.Text();
    client_ = std::move(r.value);
    // The report connection is up once a second read asks the store no
    // more (on a loaded machine its set-up may take a few tries).
    (void)client_->Get("warm-up");  // only the connection's set-up counts
    ASSERT_TRUE(Quiet());
  }
  // Waits until the reports of the changes made so far have been applied:
  // until then copies are not used (on a loaded machine the thread that
  // applies them may wait a while for a CPU).
  bool Quiet() {
    return Eventually([&] { return AnsweredLocally("warm-up"); });
  }
  Options Opts() const {
    Options o{.addrs = {redis_->addr()}, .password = redis_->password()};
    o.local_copies_bytes = 8 << 20;
    o.down_first = std::chrono::milliseconds(20);
    return o;
  }
  // The value the store holds, as the client gives it.
  std::optional<std::string> Stored(const std::string& key) {
    if (redis_->Command({"EXISTS", key}) == "0") return std::nullopt;
    return redis_->Command({"GET", key});
  }
  // Whether a Get of `key` is now answered without asking the store.
  bool AnsweredLocally(const std::string& key) {
    const long before = GetsServed(*redis_);
    (void)client_->Get(key);  // what counts is whether the store was asked
    return GetsServed(*redis_) == before;
  }

  std::unique_ptr<test::RedisServer> redis_;
  std::unique_ptr<Client> client_;
};

TEST_F(LocalCopiesTest, ASecondReadNeedsNoRoundTrip) {
  redis_->Command({"SET", "a", "1"});
  redis_->Command({"SET", "b", "2"});
  redis_->Command({"SET", "c", "3"});
  redis_->Command({"RPUSH", "list", "x"});
  ASSERT_TRUE(Quiet());
  const long start = GetsServed(*redis_);
  EXPECT_EQ(client_->Get("a").value, "1");
  EXPECT_FALSE(client_->Get("missing").value.has_value());
  EXPECT_EQ(GetsServed(*redis_), start + 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client_->Get("a").value, "1");
    EXPECT_FALSE(client_->Get("missing").value.has_value());
  }
  EXPECT_EQ(GetsServed(*redis_), start + 2);

  // A pipeline of copies and keys not yet read: only those are sent, and
  // every key is answered once, in order.
  const std::vector<std::string> keys = {"a", "b", "missing", "c", "a", "b"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const long before = GetsServed(*redis_);
    std::vector<size_t> order;
    std::vector<std::string> seen;
    client_->VisitMany(keys, [&](size_t i, const Client::GotView& got) {
      order.push_back(i);
      seen.push_back(got.err     ? "error"
                     : got.value ? std::string(*got.value)
                                 : "none");
    });
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(seen,
              (std::vector<std::string>{"1", "2", "none", "3", "1", "2"}));
    // b, c and the second b in the first round; nothing in the second.
    EXPECT_EQ(GetsServed(*redis_) - before, round == 0 ? 3 : 0);
  }
  // An error reply is not kept.
  EXPECT_TRUE(client_->Get("list").err);
  EXPECT_TRUE(client_->Get("list").err);
  EXPECT_FALSE(AnsweredLocally("list"));
}

// Every way the store's value can change under a copy, made by another
// client, reaches the copy before the next read.
TEST_F(LocalCopiesTest, ChangesByOthersReachTheNextRead) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* label;
    std::vector<Args> change;
  };
  const Case cases[] = {
      {"rewritten", {{"SET", "k", "new"}}},
      {"appended", {{"APPEND", "k", "+more"}}},
      {"deleted", {{"DEL", "k"}}},
      {"renamed away", {{"RENAME", "k", "k2"}}},
      {"renamed onto", {{"SET", "k2", "moved"}, {"RENAME", "k2", "k"}}},
      {"flushed", {{"FLUSHALL"}}},
      {"flushed async", {{"FLUSHDB", "ASYNC"}}},
      {"in a transaction",
       {{"EVAL", "redis.call('SET', KEYS[1], 'lua')", "1", "k"}}},
      {"expired", {{"PEXPIRE", "k", "1"}}},
      {"written by this client", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    redis_->Command({"SET", "k", "old"});
    redis_->Command({"DEL", "k2"});
    ASSERT_TRUE(Eventually([&] {
      return client_->Get("k").value == "old" && AnsweredLocally("k");
    }));
    if (c.change.empty()) {
      ASSERT_FALSE(client_->Set("k", "mine", 100));
    }
    for (const Args& a : c.change) redis_->Command(a);
    if (std::string(c.label) == "expired") {
      // Gone from the store by itself, not by a read of it.
      ASSERT_TRUE(
          Eventually([&] { return redis_->Command({"DBSIZE"}) == "0"; }));
    }
    const auto want = Stored("k");
    EXPECT_EQ(client_->Get("k").value, want);
    auto many = client_->GetMany({"k"});
    EXPECT_EQ(many[0].value, want);
  }
}

// A quiet store is PINGed on the report connection; its answers neither
// stop the copies from being used nor keep later reports out.
TEST_F(LocalCopiesTest, ThePingsOfAQuietStoreKeepTheCopiesInUse) {
  redis_->Command({"SET", "k", "old"});
  ASSERT_TRUE(Eventually([&] {
    return client_->Get("k").value == "old" && AnsweredLocally("k");
  }));
  const std::string before = redis_->Command({"INFO", "commandstats"});
  // Through a few PINGs (one after each half second of quiet).
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  const std::string after = redis_->Command({"INFO", "commandstats"});
  auto pings = [](const std::string& info) {
    const size_t at = info.find("cmdstat_ping:calls=");
    return at == std::string::npos ? 0L : std::stol(info.substr(at + 19));
  };
  EXPECT_GE(pings(after) - pings(before), 2) << after;
  EXPECT_TRUE(AnsweredLocally("k"));
  redis_->Command({"SET", "k", "new"});
  EXPECT_EQ(client_->Get("k").value, "new");
  EXPECT_TRUE(Eventually([&] { return AnsweredLocally("k"); }));
}

TEST_F(LocalCopiesTest, OwnWritesAreSeenAtOnce) {
  for (int i = 0; i < 50; ++i) {
    const std::string v = std::to_string(i);
    ASSERT_FALSE(client_->Set("k", v, 100));
    EXPECT_EQ(client_->Get("k").value, v);
    EXPECT_EQ(client_->Get("k").value, v);
  }
  ASSERT_FALSE(client_->Del("k"));
  EXPECT_FALSE(client_->Get("k").value.has_value());
  ASSERT_FALSE(client_->Set("k", "v", 100));
  EXPECT_EQ(client_->Get("k").value, "v");
  ASSERT_FALSE(client_->Expire("k", 0));  // deletes it
  EXPECT_FALSE(client_->Get("k").value.has_value());
}

// Losing the connection that brings the change reports drops every copy
// before the next read; a change made meanwhile is never missed. The copies
// are used again once the connection is back.
TEST_F(LocalCopiesTest, LosingTheReportsNeverServesAStaleValue) {
  struct Case {
    const char* label;
    std::vector<std::string> kill;
  };
  const Case cases[] = {
      {"pubsub clients killed", {"CLIENT", "KILL", "TYPE", "pubsub"}},
      {"every client killed", {"CLIENT", "KILL", "TYPE", "normal"}},
  };
  LogRecords logs;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string old = "old";
    old += std::to_string(round);
    redis_->Command({"SET", "k", old});
    ASSERT_TRUE(Eventually([&] {
      return client_->Get("k").value == old && AnsweredLocally("k");
    }));
    redis_->Command(c.kill);
    redis_->Command({"SET", "k", "new"});
    EXPECT_EQ(client_->Get("k").value, "new");
    ASSERT_TRUE(Eventually([&] {
      return client_->Get("k").value == "new" && AnsweredLocally("k");
    }));
    ++round;
  }
  EXPECT_GE(logs.Count("WARN cache store change reports lost"), 1)
      << logs.All();
  EXPECT_GE(logs.Count("INFO cache store change reports back"), 1)
      << logs.All();

  // The store restarted: its old values are gone.
  ASSERT_TRUE(redis_->Restart());
  EXPECT_FALSE(client_->Get("k").value.has_value());
}

// Readers never see a value older than the last write that had completed
// when their read began, while another client keeps rewriting the key and
// this client keeps copies of it.
TEST_F(LocalCopiesTest, ConcurrentReadsNeverGoBackInTime) {
  redisContext* writer = redisConnect("127.0.0.1", redis_->port());
  ASSERT_TRUE(writer && !writer->err);
  freeReplyObject(redisCommand(writer, "AUTH %s", "pass word"));
  std::atomic<long> written{0};
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0}, failed{0};
  freeReplyObject(redisCommand(writer, "SET k 0"));
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const std::vector<std::string> keys = {"other", "k"};
      while (!stop) {
        const long before = written.load();
        long seen = -1;
        if (t % 2 == 0) {
          auto got = client_->Get("k");
          if (got.err || !got.value) {
            ++failed;
            continue;
          }
          seen = std::stol(*got.value);
        } else {
          auto got = client_->GetMany(keys);
          if (got[1].err || !got[1].value) {
            ++failed;
            continue;
          }
          seen = std::stol(*got[1].value);
        }
        if (seen < before) ++stale;
      }
    });
  }
  for (long i = 1; i <= 3000; ++i) {
    redisReply* r = static_cast<redisReply*>(
        redisCommand(writer, "SET k %s", std::to_string(i).c_str()));
    ASSERT_TRUE(r);
    freeReplyObject(r);
    written.store(i);
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& t : readers) t.join();
  redisFree(writer);
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(client_->Get("k").value, "3000");
}

// A stalled store: copies stay usable while the report connection answers,
// are dropped once it does not, and reads then fail at once.
TEST_F(LocalCopiesTest, AStalledStoreDropsTheCopies) {
  redis_->Command({"SET", "k", "v"});
  ASSERT_TRUE(Eventually(
      [&] { return client_->Get("k").value == "v" && AnsweredLocally("k"); }));
  LogRecords logs;
  {
    testing::Stalled stalled(testing::ProcessOf(*redis_));
    EXPECT_TRUE(Eventually(
        [&] { return logs.Count("cache store change reports lost") > 0; }));
    EXPECT_TRUE(client_->Get("k").err);
    EXPECT_TRUE(client_->Get("k").err);
  }
  EXPECT_TRUE(Eventually(
      [&] { return client_->Get("k").value == "v" && AnsweredLocally("k"); }));
}

TEST(LocalCopiesSettingTest, WholeMebibytesOrAClearError) {
  struct Case {
    std::string text;
    size_t bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", 0, true},           {"0", 0, true},
      {"64", 64u << 20, true}, {"65536", size_t{65536} << 20, true},
      {"65537", 0, false},     {"-1", 0, false},
      {"64MB", 0, false},      {" 64", 0, false},
      {"on", 0, false},        {"99999999999999999999999", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = LocalCopiesSetting(c.text);
    EXPECT_EQ(!got.err, c.ok) << got.err.Text();
    EXPECT_EQ(got.value, c.bytes);
    if (!c.ok) {
      EXPECT_NE(got.err.Text().find("whole number of MiB"), std::string::npos);
    }
  }
}

TEST(LocalCopiesOffTest, EveryReadAsksTheStore) {
  auto redis = test::RedisServer::Start();
  ASSERT_TRUE(redis);
  auto client = New({.addrs = {redis->addr()}});
  ASSERT_FALSE(client.err);
  redis->Command({"SET", "k", "v"});
  const long before = GetsServed(*redis);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.value->Get("k").value, "v");
  EXPECT_EQ(GetsServed(*redis) - before, 3);
  EXPECT_EQ(redis->Command({"CLIENT", "LIST", "TYPE", "pubsub"}), "");
}

}  // namespace
}  // namespace site::valkey
