#include "valkey/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "tests/support/servers.h"
#include "valkey/test_util.h"

namespace site::valkey {
namespace {

using namespace std::string_literals;

Options OptionsFor(const test::RedisServer& redis, std::string password = "") {
  Options o;
  o.addrs = {redis.addr()};
  o.password = std::move(password);
  return o;
}

// prefix + a (+ ":" + b): built by appending, which keeps GCC 12's
// -Wrestrict quiet.
std::string Key(const char* prefix, int a, int b = -1) {
  std::string s(prefix);
  s += std::to_string(a);
  if (b >= 0) {
    s += ':';
    s += std::to_string(b);
  }
  return s;
}

std::unique_ptr<Client> MustNew(const Options& o) {
  auto r = New(o);
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.value);
}

class ValkeyClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    redis_ = test::RedisServer::Start(GetParam());
    ASSERT_TRUE(redis_);
    client_ = MustNew(OptionsFor(*redis_, GetParam()));
    ASSERT_TRUE(client_);
  }

  std::unique_ptr<test::RedisServer> redis_;
  std::unique_ptr<Client> client_;
};

INSTANTIATE_TEST_SUITE_P(Login, ValkeyClientTest,
                         ::testing::Values("", "pass word 1"),
                         [](const auto& info) {
                           return info.param.empty() ? "NoPassword"
                                                     : "Password";
                         });

TEST_P(ValkeyClientTest, BinaryKeysAndValuesRoundTrip) {
  const std::string key = "webdav:read:/a\0b\r\n\xff"s;
  const std::string value = "\0\x01 value \r\n$5\r\n\xff\xfe"s;
  ASSERT_FALSE(client_->Set(key, value, 90000));
  auto got = client_->Get(key);
  ASSERT_FALSE(got.err) << got.err.Text();
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(*got.value, value);
  EXPECT_EQ(redis_->Command({"GET", key}), value);
  int ttl = std::stoi(redis_->Command({"TTL", key}));
  EXPECT_GT(ttl, 89990);
  EXPECT_LE(ttl, 90000);

  ASSERT_FALSE(client_->Set("empty", "", 10));
  auto empty = client_->Get("empty");
  ASSERT_FALSE(empty.err);
  ASSERT_TRUE(empty.value.has_value());
  EXPECT_EQ(*empty.value, "");

  // The same through one pipeline, with an empty key that holds nothing.
  ASSERT_FALSE(client_->Set("\r\n*2\r\n", value + value, 10));
  auto many = client_->GetMany({key, "", "empty", "\r\n*2\r\n", key});
  ASSERT_EQ(many.size(), 5u);
  for (const auto& r : many) ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(many[0].value, value);
  EXPECT_FALSE(many[1].value.has_value());
  EXPECT_EQ(many[2].value, "");
  EXPECT_EQ(many[3].value, value + value);
  EXPECT_EQ(many[4].value, value);
}

TEST_P(ValkeyClientTest, SendsCommandsExactlyAsSpelled) {
  redisContext* monitor = redisConnect("127.0.0.1", redis_->port());
  ASSERT_TRUE(monitor && !monitor->err);
  if (!GetParam().empty()) {
    freeReplyObject(redisCommand(monitor, "AUTH %s", GetParam().c_str()));
  }
  auto* ok = static_cast<redisReply*>(redisCommand(monitor, "MONITOR"));
  ASSERT_TRUE(ok);
  freeReplyObject(ok);

  client_->Get("webdav:read:/a b");
  client_->Set("img:1", "v", 172800);
  client_->Expire("webdav:stat:/", 90000);
  client_->Del("webdav:readdir:/");
  client_->Scan(0, "webdav:*");
  client_->GetMany({"x", "y"});
  const char* want[] = {
      R"("GET" "webdav:read:/a b")",
      R"("SET" "img:1" "v" "EX" "172800")",
      R"("EXPIRE" "webdav:stat:/" "90000")",
      R"("DEL" "webdav:readdir:/")",
      R"("SCAN" "0" "MATCH" "webdav:*")",
      R"("GET" "x")",
      R"("GET" "y")",
  };
  for (const char* w : want) {
    void* reply = nullptr;
    ASSERT_EQ(redisGetReply(monitor, &reply), REDIS_OK);
    auto* r = static_cast<redisReply*>(reply);
    std::string line(r->str, r->len);
    freeReplyObject(r);
    // 1700000000.123456 [0 127.0.0.1:50000] "GET" "k"
    EXPECT_EQ(line.substr(line.find("] ") + 2), w);
  }
  redisFree(monitor);
}

TEST_P(ValkeyClientTest, MissingKeyIsNoValue) {
  auto got = client_->Get("nope");
  EXPECT_FALSE(got.err) << got.err.Text();
  EXPECT_FALSE(got.value.has_value());
}

TEST_P(ValkeyClientTest, ExpireAndDel) {
  ASSERT_FALSE(client_->Set("k", "v", 1000));
  EXPECT_FALSE(client_->Expire("k", 50));
  int ttl = std::stoi(redis_->Command({"TTL", "k"}));
  EXPECT_GT(ttl, 40);
  EXPECT_LE(ttl, 50);
  EXPECT_FALSE(client_->Expire("missing", 50));
  EXPECT_FALSE(client_->Del("k"));
  EXPECT_FALSE(client_->Del("k"));
  EXPECT_FALSE(client_->Get("k").value.has_value());
}

TEST_P(ValkeyClientTest, ErrorRepliesFailAndKeepTheConnection) {
  redis_->Command({"RPUSH", "list", "a"});
  auto got = client_->Get("list");
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err.Text().find("WRONGTYPE"), std::string::npos)
      << got.err.Text();
  EXPECT_FALSE(got.value.has_value());
  base::Error set = client_->Set("k", "v", -5);
  ASSERT_TRUE(set);
  EXPECT_NE(set.Text().find("invalid expire"), std::string::npos) << set.Text();
  // The same connection goes on working.
  EXPECT_FALSE(client_->Set("k", "v", 5));
  EXPECT_EQ(client_->Get("k").value, "v");
}

TEST_P(ValkeyClientTest, GetManyKeepsOrderAndPerKeyResults) {
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) {
    keys.push_back(Key("k", i));
    if (i % 3 == 0) {
      ASSERT_FALSE(client_->Set(keys.back(), Key("v", i), 100));
    }
  }
  redis_->Command({"RPUSH", "k7", "x"});
  // The error reply early in the pipeline, then a pipeline on the same
  // connection after it, and one without it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) redis_->Command({"DEL", "k7"});
    auto results = client_->GetMany(keys);
    ASSERT_EQ(results.size(), keys.size());
    for (int i = 0; i < 500; ++i) {
      SCOPED_TRACE(i);
      if (i == 7 && round < 2) {
        EXPECT_TRUE(results[i].err);
        EXPECT_NE(results[i].err.Text().find("GET: WRONGTYPE"),
                  std::string::npos)
            << results[i].err.Text();
      } else if (i % 3 == 0 && i != 7) {
        EXPECT_FALSE(results[i].err);
        EXPECT_EQ(results[i].value, Key("v", i));
      } else {
        EXPECT_FALSE(results[i].err);
        EXPECT_FALSE(results[i].value.has_value());
      }
    }
  }
  EXPECT_TRUE(client_->GetMany({}).empty());
}

TEST_P(ValkeyClientTest, VisitManyHandsEachKeyOnceInOrder) {
  const std::string big(200000, 'b');  // larger than one socket read
  ASSERT_FALSE(client_->Set("a", "1", 100));
  ASSERT_FALSE(client_->Set("big", big, 100));
  redis_->Command({"RPUSH", "list", "x"});
  const std::vector<std::string> keys = {"a", "missing", "big", "list", "a"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<size_t> order;
    std::vector<std::string> seen;
    client_->VisitMany(keys, [&](size_t i, const Client::GotView& got) {
      order.push_back(i);
      seen.push_back(got.err     ? "error"
                     : got.value ? std::string(*got.value)
                                 : "none");
    });
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "1");
    EXPECT_EQ(seen[1], "none");
    EXPECT_TRUE(seen[2] == big);
    EXPECT_EQ(seen[3], "error");
    EXPECT_EQ(seen[4], "1");
  }
}

TEST_P(ValkeyClientTest, LargeValuesInAPipeline) {
  // Values far larger than one socket read, between small ones and misses,
  // so that replies end and begin in the middle of reads.
  std::vector<std::string> keys, values;
  for (int i = 0; i < 12; ++i) {
    keys.push_back(Key("big", i));
    std::string v;
    if (i % 4 != 3) {
      const size_t n = i % 4 == 0 ? 5 : (size_t{1} << (10 + i));  // up to 1 MB
      for (size_t k = 0; v.size() < n; ++k)
        v += Key("\r\n$", static_cast<int>(k));
      v.resize(n);
      ASSERT_FALSE(client_->Set(keys.back(), v, 100));
    }
    values.push_back(v);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto many = client_->GetMany(keys);
    ASSERT_EQ(many.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_FALSE(many[i].err) << many[i].err.Text();
      if (i % 4 == 3) {
        EXPECT_FALSE(many[i].value.has_value());
      } else {
        ASSERT_TRUE(many[i].value.has_value());
        EXPECT_EQ(many[i].value->size(), values[i].size());
        EXPECT_TRUE(*many[i].value == values[i]);
      }
    }
    auto one = client_->Get(keys[10]);
    ASSERT_TRUE(one.value.has_value());
    EXPECT_TRUE(*one.value == values[10]);
  }
}

TEST_P(ValkeyClientTest, ScanWalksEveryMatchingKeyInPages) {
  std::set<std::string> want;
  for (int i = 0; i < 1200; ++i) {
    std::string k = Key("webdav:stat:/p", i);
    want.insert(k);
    redis_->Command({"SET", k, "x"});
    redis_->Command({"SET", Key("img:", i), "x"});
  }
  std::set<std::string> got;
  int pages = 0;
  uint64_t cursor = 0;
  do {
    auto page = client_->Scan(cursor, "webdav:stat:*");
    ASSERT_FALSE(page.err) << page.err.Text();
    for (auto& k : page.value.keys) got.insert(k);
    cursor = page.value.cursor;
    ++pages;
  } while (cursor != 0 && pages < 100000);
  EXPECT_EQ(got, want);
  EXPECT_GT(pages, 1);
}

TEST_P(ValkeyClientTest, ConcurrentCallersShareTheBoundedPool) {
  Options o = OptionsFor(*redis_, GetParam());
  o.max_connections = 3;
  auto client = MustNew(o);
  ASSERT_TRUE(client);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string k = Key("t", t, i);
        if (client->Set(k, k, 100)) ++failures;
        auto g = client->Get(k);
        if (g.err || g.value != k) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // One line per client: client_'s one, the pool's three, and the one
  // asking.
  std::string clients = redis_->Command({"CLIENT", "LIST"});
  int lines = 0;
  for (char c : clients) lines += c == '\n';
  EXPECT_LE(lines, 1 + 3 + 1)
      << clients;  // client_'s one, the pool's three, this one
}

TEST_P(ValkeyClientTest, ReconnectsAfterTheServerComesBack) {
  Options o = OptionsFor(*redis_, GetParam());
  o.max_connections = 4;
  auto client = MustNew(o);
  ASSERT_TRUE(client);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        std::string k = Key("r", t, i % 50);
        (client->Set(k, "v", 100) ? failed : ok)++;
        (client->Get(k).err ? failed : ok)++;
      }
    });
  }
  auto await = [](std::atomic<int>& counter, int at_least) {
    while (counter < at_least) std::this_thread::yield();
  };
  await(ok, 200);
  redis_->Stop();
  await(failed, 50);
  ASSERT_TRUE(redis_->Restart());
  int ok_before = ok;
  await(ok, ok_before + 200);
  stop = true;
  for (auto& t : threads) t.join();

  // With the callers quiet, every stale connection is gone: the next
  // command succeeds at once.
  redis_->Stop();
  ASSERT_TRUE(redis_->Restart());
  EXPECT_FALSE(client->Set("after", "restart", 10));
  EXPECT_EQ(client->Get("after").value, "restart");
  std::vector<std::string> keys = {"after", "x"};
  auto many = client->GetMany(keys);
  EXPECT_FALSE(many[0].err);
  EXPECT_EQ(many[0].value, "restart");
}

TEST_P(ValkeyClientTest, FailsWhileTheServerIsDown) {
  redis_->Stop();
  for (int i = 0; i < 3; ++i) {
    base::Error err = client_->Set("k", "v", 10);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("valkey: ", 0), 0u) << err.Text();
    EXPECT_TRUE(client_->Get("k").err);
    EXPECT_TRUE(client_->Scan(0, "*").err);
    EXPECT_TRUE(client_->Del("k"));
    EXPECT_TRUE(client_->Expire("k", 1));
  }
}

TEST(ValkeyNewTest, FailsWhenUnreachableOrRefused) {
  auto redis = test::RedisServer::Start("right pass");
  ASSERT_TRUE(redis);
  int free_port = test::FreePort();
  struct Case {
    std::string label;
    std::vector<std::string> addrs;
    std::string password;
    std::string want;
  };
  const Case cases[] = {
      {"nothing listening",
       {"127.0.0.1:" + std::to_string(free_port)},
       "",
       "onnection refused"},
      {"wrong password", {redis->addr()}, "wrong secret", "login refused"},
      {"no password", {redis->addr()}, "", "NOAUTH"},
      {"no address", {}, "", "no address"},
      {"bad address", {"localhost"}, "", "bad address"},
      {"bad port", {"127.0.0.1:99999"}, "", "bad address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Options o;
    o.addrs = c.addrs;
    o.password = c.password;
    auto r = New(o);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_NE(r.err.Text().find(c.want), std::string::npos) << r.err.Text();
    EXPECT_EQ(r.err.Text().find("secret"), std::string::npos) << r.err.Text();
    EXPECT_EQ(r.err.Text().find("right pass"), std::string::npos)
        << r.err.Text();
  }
  Options o;
  o.addrs = {redis->addr(), "ignored:1"};
  o.password = "right pass";
  EXPECT_TRUE(MustNew(o));
}

// A RESP peer that answers AUTH and PING and never answers anything else.
class SilentServer {
 public:
  // With `answer`, every command other than PING and AUTH gets `answer`,
  // after which the server stops sending on that connection.
  explicit SilentServer(std::string answer = "")
      : answer_(std::move(answer)), peer_([this](int c) { Serve(c); }) {}

  std::string addr() const { return peer_.addr(); }

  // Waits until `n` unanswered commands have arrived.
  void AwaitUnanswered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return unanswered_ >= n; });
  }
  int unanswered() {
    std::lock_guard lock(mu_);
    return unanswered_;
  }

 private:
  void Serve(int c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      std::string_view in(buf, static_cast<size_t>(n));
      if (in.find("\r\nPING\r\n") != std::string_view::npos) {
        ::send(c, "+PONG\r\n", 7, MSG_NOSIGNAL);
      } else if (in.find("\r\nAUTH\r\n") != std::string_view::npos) {
        ::send(c, "+OK\r\n", 5, MSG_NOSIGNAL);
      } else if (!answer_.empty()) {
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
      } else {
        std::lock_guard lock(mu_);
        ++unanswered_;
        cv_.notify_all();
      }
    }
  }

  const std::string answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  int unanswered_ = 0;
  testing::FakePeer peer_;  // last: its threads use the members above
};

TEST(ValkeyCancelTest, CancellingStopsABlockedCommand) {
  SilentServer server;
  Options o;
  o.addrs = {server.addr()};
  o.command_timeout =
      std::chrono::minutes(5);  // only the cancellation can end the wait
  o.max_connections = 1;
  auto client = MustNew(o);
  ASSERT_TRUE(client);

  auto signal = std::make_shared<base::CancelSignal>();
  base::Context ctx = base::Context().WithCancel(signal);
  base::Result<std::optional<std::string>> got;
  std::thread t([&] { got = client->Get("k", ctx); });
  server.AwaitUnanswered(1);

  // A second caller waits for the one connection; its own cancel ends that.
  auto signal2 = std::make_shared<base::CancelSignal>();
  base::Error set;
  std::thread t2([&] {
    set = client->Set("k", "v", 1, base::Context().WithCancel(signal2));
  });
  signal2->Cancel();
  t2.join();
  ASSERT_TRUE(set);
  EXPECT_NE(set.Text().find("canceled"), std::string::npos) << set.Text();

  signal->Cancel();
  t.join();
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err.Text().find("canceled"), std::string::npos)
      << got.err.Text();

  // Already cancelled: fails without sending.
  auto many = client->GetMany({"a", "b"}, ctx);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_TRUE(many[0].err);
  EXPECT_TRUE(many[1].err);
  EXPECT_EQ(server.unanswered(), 1);
}

TEST(ValkeyCancelTest, CancellingAPipelineFailsEveryKey) {
  SilentServer server;
  Options o;
  o.addrs = {server.addr()};
  o.command_timeout = std::chrono::minutes(5);
  auto client = MustNew(o);
  ASSERT_TRUE(client);
  auto signal = std::make_shared<base::CancelSignal>();
  std::vector<base::Result<std::optional<std::string>>> got;
  std::thread t([&] {
    got = client->GetMany({"a", "b", "c"}, base::Context().WithCancel(signal));
  });
  server.AwaitUnanswered(1);
  signal->Cancel();
  t.join();
  ASSERT_EQ(got.size(), 3u);
  for (auto& r : got) EXPECT_TRUE(r.err);
}

TEST(ValkeyTimeoutTest, CommandsAndLoginAreBounded) {
  SilentServer server;
  Options o;
  o.addrs = {server.addr()};
  o.command_timeout = std::chrono::milliseconds(200);
  auto client = MustNew(o);
  ASSERT_TRUE(client);
  auto got = client->Get("k");
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err.Text().find("timed out"), std::string::npos)
      << got.err.Text();
  EXPECT_TRUE(client->Scan(0, "*").err);

  // A peer that accepts but never speaks fails New within the time-out.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Options mute = o;
  mute.addrs = {"127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  auto r = New(mute);
  EXPECT_TRUE(r.err);
  ::close(fd);
}

// A damaged stream may announce a value far longer than what follows; the
// client must not set aside the announced size before the bytes come.
TEST(ValkeyDamageTest, AnAnnouncedLengthThatNeverComesCostsNoMemory) {
  SilentServer server("$400000000\r\n" + std::string(1000, 'x'));
  Options o;
  o.addrs = {server.addr()};
  o.command_timeout = std::chrono::seconds(10);
  auto client = MustNew(o);
  ASSERT_TRUE(client);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto got = client->Get("k");
  EXPECT_TRUE(got.err);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024)  // KiB
      << "peak resident size grew by " << after.ru_maxrss - before.ru_maxrss
      << " KiB";
}

}  // namespace
}  // namespace site::valkey
