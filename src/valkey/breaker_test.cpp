// The client against a store that stalls, goes away and comes back, and a
// peer that sends slowly: the circuit breaker and the time limits.
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/servers.h"
#include "valkey/client.h"
#include "valkey/test_util.h"

namespace site::valkey {
namespace {

using testing::Eventually;
using testing::LogRecords;

std::unique_ptr<Client> MustNew(const Options& o) {
  auto r = New(o);
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.value);
}

bool Has(const base::Error& err, std::string_view text) {
  return err && err.Text().find(text) != std::string::npos;
}

// How the store fails, and how it is made well again.
enum class Fault { kStalled, kKilled };

class BreakerTest : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    redis_ = test::RedisServer::Start();
    ASSERT_TRUE(redis_);
    Options o{.addrs = {redis_->addr()}};
    o.down_first = std::chrono::milliseconds(50);
    o.down_max = std::chrono::milliseconds(200);
    client_ = MustNew(o);
    ASSERT_TRUE(client_);
  }

  std::unique_ptr<test::RedisServer> redis_;
  std::unique_ptr<Client> client_;
};

INSTANTIATE_TEST_SUITE_P(Faults, BreakerTest,
                         ::testing::Values(Fault::kStalled, Fault::kKilled),
                         [](const auto& info) {
                           return info.param == Fault::kStalled ? "Stalled"
                                                                : "Killed";
                         });

// The first command after the fault pays for finding it (a time-out or a
// refused connection); every command after it fails at once without being
// sent, until the store answers a probe again. Each change of state is
// logged once.
TEST_P(BreakerTest, DownAfterTheFirstFailureAndBackOnceItAnswers) {
  LogRecords logs;
  ASSERT_FALSE(client_->Set("k", "v", 100));
  ASSERT_EQ(client_->Get("k").value, "v");

  std::unique_ptr<testing::Stalled> stalled;
  if (GetParam() == Fault::kStalled) {
    stalled = std::make_unique<testing::Stalled>(testing::ProcessOf(*redis_));
  } else {
    redis_->Stop();
  }
  auto first = client_->Get("k");
  ASSERT_TRUE(first.err);
  EXPECT_FALSE(Has(first.err, "not sent")) << first.err.Text();
  if (GetParam() == Fault::kStalled) {
    EXPECT_TRUE(Has(first.err, "timed out")) << first.err.Text();
  }
  // Every kind of command, single and pipelined, now fails unsent.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(Has(client_->Get("k").err, "cache store down, not sent"));
    auto many = client_->GetMany({"k", "x"});
    ASSERT_EQ(many.size(), 2u);
    EXPECT_TRUE(Has(many[0].err, "not sent"));
    EXPECT_TRUE(Has(many[1].err, "not sent"));
    EXPECT_TRUE(Has(client_->Set("k", "w", 10), "not sent"));
    EXPECT_TRUE(Has(client_->Expire("k", 10), "not sent"));
    EXPECT_TRUE(Has(client_->Del("k"), "not sent"));
    EXPECT_TRUE(Has(client_->Scan(0, "*").err, "not sent"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(logs.Count("cache store down"), 1) << logs.All();
  EXPECT_EQ(logs.Count("cache store back"), 0) << logs.All();

  if (stalled) {
    stalled->Resume();
  } else {
    ASSERT_TRUE(redis_->Restart());
    redis_->Command({"SET", "k", "v"});
  }
  EXPECT_TRUE(Eventually([&] { return !client_->Get("k").err; }));
  EXPECT_EQ(client_->Get("k").value, "v");
  EXPECT_FALSE(client_->Set("k", "after", 10));
  EXPECT_EQ(redis_->Command({"GET", "k"}), "after");
  EXPECT_EQ(logs.Count("WARN cache store down"), 1) << logs.All();
  EXPECT_EQ(logs.Count("INFO cache store back"), 1) << logs.All();
}

// Callers waiting for a connection when the store goes down are not kept
// waiting for one.
TEST_P(BreakerTest, WaitersForAConnectionFailWithTheFirst) {
  Options o{.addrs = {redis_->addr()}, .max_connections = 1};
  o.command_timeout = std::chrono::milliseconds(300);
  o.pool_timeout = std::chrono::minutes(5);  // only the breaker ends it
  o.down_first = std::chrono::minutes(5);
  auto client = MustNew(o);
  ASSERT_TRUE(client);
  std::unique_ptr<testing::Stalled> stalled;
  if (GetParam() == Fault::kStalled) {
    stalled = std::make_unique<testing::Stalled>(testing::ProcessOf(*redis_));
  } else {
    redis_->Stop();
  }
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] { failed += client->Get("k").err ? 1 : 0; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 8);
}

// A healthy store's error replies and a cancelled command do not count as
// the store going down.
TEST(BreakerHealthyTest, ErrorRepliesAndCancellationsDoNotTrip) {
  auto redis = test::RedisServer::Start();
  ASSERT_TRUE(redis);
  LogRecords logs;
  // Long enough that only the cancellation ends the slow command below.
  auto client = MustNew(
      {.addrs = {redis->addr()}, .command_timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(client);
  redis->Command({"RPUSH", "list", "a"});
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Has(client->Get("list").err, "WRONGTYPE"));
    EXPECT_TRUE(Has(client->Set("k", "v", -1), "invalid expire"));
    auto signal = std::make_shared<base::CancelSignal>();
    signal->Cancel();
    EXPECT_TRUE(Has(client->Get("k", base::Context().WithCancel(signal)).err,
                    "cancel"));
  }
  // A command cancelled while the store takes its time.
  std::thread slow([&] { redis->Command({"DEBUG", "SLEEP", "0.3"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto signal = std::make_shared<base::CancelSignal>();
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    signal->Cancel();
  });
  EXPECT_TRUE(client->Get("k", base::Context().WithCancel(signal)).err);
  cancel.join();
  slow.join();
  EXPECT_FALSE(client->Set("k", "v", 10));
  EXPECT_EQ(client->Get("k").value, "v");
  EXPECT_EQ(logs.Count("cache store down"), 0) << logs.All();
}

// Large values move although the store takes longer than the command
// time-out to copy one before its first byte and the whole transfer takes
// longer still: the time-out bounds the wait for the next bytes, not the
// whole reply. Also for a client that has never seen the value before.
TEST(BreakerHealthyTest, LargeValuesOutlastTheCommandTimeOut) {
  auto redis = test::RedisServer::Start();
  ASSERT_TRUE(redis);
  LogRecords logs;
  auto writer = MustNew({.addrs = {redis->addr()}});
  ASSERT_TRUE(writer);
  std::string big(140u << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i);
  ASSERT_FALSE(writer->Set("picture", big, 100));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The store's copy takes longer than the command time-out (about
    // 130 ms for 140 MB on an idle machine, far more on a busy one, so the
    // silence allowed here is generous; the default is 500 ms).
    auto reader = MustNew(
        {.addrs = {redis->addr()}, .stall_timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(reader);
    Client& client = round == 0 ? *reader : *writer;
    auto got = client.Get("picture");
    ASSERT_FALSE(got.err) << got.err.Text();
    ASSERT_TRUE(got.value.has_value());
    EXPECT_TRUE(*got.value == big);
  }
  EXPECT_EQ(logs.Count("cache store down"), 0) << logs.All();
}

// A peer that answers every GET with `reply`, sent in pieces of `piece`
// bytes with `pause` between them (a slow link, which loopback cannot be
// made into).
class TricklingServer {
 public:
  TricklingServer(std::string reply, size_t piece,
                  std::chrono::milliseconds pause)
      : reply_(std::move(reply)),
        piece_(piece),
        pause_(pause),
        peer_([this](int c) { Serve(c); }) {}
  ~TricklingServer() { stop_ = true; }

  std::string addr() const { return peer_.addr(); }

 private:
  void Serve(int c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      std::string_view in(buf, static_cast<size_t>(n));
      if (in.find("\r\nPING\r\n") != std::string_view::npos) {
        ::send(c, "+PONG\r\n", 7, MSG_NOSIGNAL);
        continue;
      }
      for (size_t at = 0; at < reply_.size() && !stop_; at += piece_) {
        const size_t len = std::min(piece_, reply_.size() - at);
        if (::send(c, reply_.data() + at, len, MSG_NOSIGNAL) < 0) return;
        std::this_thread::sleep_for(pause_);
      }
    }
  }

  const std::string reply_;
  const size_t piece_;
  const std::chrono::milliseconds pause_;
  std::atomic<bool> stop_{false};
  testing::FakePeer peer_;  // last: its threads use the members above
};

TEST(BreakerSlowPeerTest, ProgressKeepsAReplyGoingAndAStallEndsIt) {
  const std::string value(3000, 'v');
  const std::string reply = "$3000\r\n" + value + "\r\n";
  struct Case {
    const char* label;
    size_t piece;
    std::chrono::milliseconds pause;
    std::chrono::milliseconds call_timeout;
    const char* want;  // empty: the value arrives
  };
  const Case cases[] = {
      // 30 pieces 40 ms apart: 1.2 s in all, 12 command time-outs.
      {"steady trickle", 100, std::chrono::milliseconds(40),
       std::chrono::seconds(30), ""},
      // A pause longer than the command time-out between two pieces.
      {"stall", 2000, std::chrono::milliseconds(1000), std::chrono::seconds(30),
       "timed out"},
      // Bytes keep coming, but the whole call runs out.
      {"endless trickle", 10, std::chrono::milliseconds(40),
       std::chrono::milliseconds(300), "longer than its limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TricklingServer server(reply, c.piece, c.pause);
    Options o{.addrs = {server.addr()}};
    o.command_timeout = std::chrono::milliseconds(200);
    o.call_timeout = c.call_timeout;
    auto client = MustNew(o);
    ASSERT_TRUE(client);
    auto got = client->Get("k");
    if (*c.want == '\0') {
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(got.value, value);
    } else {
      EXPECT_TRUE(Has(got.err, c.want)) << got.err.Text();
    }
  }
}

// A store slow to answer at start (busy, or the machine is) is waited for
// longer than a command would be: the process keeps its cache store.
TEST(BreakerStartTest, ASlowFirstAnswerIsWaitedFor) {
  testing::FakePeer slow([](int c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      ::send(c, "+PONG\r\n", 7, MSG_NOSIGNAL);
    }
  });
  auto r = New({.addrs = {slow.addr()}});  // commands: 100 ms
  EXPECT_FALSE(r.err) << r.err.Text();
}

}  // namespace
}  // namespace site::valkey
