#include "server/observed.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "metrics/metrics.h"

namespace site::server {
namespace {

// Answers every call with `err` (none: an empty success).
class FakeStore final : public filesystem::FS {
 public:
  base::Error err;
  base::Result<std::string> Read(std::string_view) override {
    return {"", err};
  }
  base::Result<std::vector<filesystem::Entry>> ReadDir(
      std::string_view) override {
    return {{}, err};
  }
  base::Result<filesystem::Entry> Stat(std::string_view) override {
    return {nullptr, err};
  }
};

base::Error Status(int code, const char* text) {
  return base::Make<filesystem::PathError>(
      "ReadStream", "/a", base::Make<filesystem::StatusError>(code, text));
}

double Value(const std::string& series) {
  // The registry's text holds "name{labels} value" lines.
  const std::string text = metrics::Default().Expose();
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + series.size() + 2));
}

struct Captured {
  std::vector<std::string> lines;
  Captured() {
    log::SetSinkForTesting(
        [this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Captured() { log::SetSinkForTesting(nullptr); }
  // The lines holding `text`.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

// A wrong password shows at Error as soon as a request fails because of
// it, once however many fail; the recovery once at Info; a missing path
// (404) is an answer and no failure.
TEST(ObservedTest, ContentStoreFailuresAreRecordedOnceAndCounted) {
  FakeStore fake;
  ObservedContentStore store(fake);
  const std::string refused =
      "site_content_store_errors_total{op=\"read\",kind=\"refused\"}";
  const std::string not_found =
      "site_content_store_errors_total{op=\"stat\",kind=\"not_found\"}";
  const std::string requests = "site_content_store_requests_total{op=\"read\"}";
  const double refused_before = Value(refused);
  const double requests_before = Value(requests);
  const double not_found_before = Value(not_found);

  Captured log;
  fake.err = Status(404, "404 Not Found");
  EXPECT_TRUE(store.Stat("/missing").err);
  EXPECT_FALSE(store.health().failing());

  fake.err = Status(401, "401 Unauthorized");
  for (int i = 0; i < 5; ++i) {
    base::Result<std::string> r = store.Read("/a");
    EXPECT_EQ(r.err.get(), fake.err.get());  // the same error, unchanged
  }
  EXPECT_TRUE(store.health().failing());
  EXPECT_EQ(log.Count("ERROR content store refused the login"), 1u);
  EXPECT_EQ(log.Count("401 Unauthorized"), 1u);

  fake.err = base::New("connect: connection refused");
  (void)store.ReadDir("/");
  // Still failing, within the minute: no new record.
  EXPECT_EQ(log.Count("content store failing"), 0u);

  fake.err = base::Error();
  EXPECT_FALSE(store.Read("/a").err);
  EXPECT_FALSE(store.health().failing());
  EXPECT_EQ(log.Count("INFO content store answers again failures=6"), 1u)
      << (log.lines.empty() ? "" : log.lines.back());

  fake.err = base::New("connect: connection refused");
  (void)store.Read("/a");
  EXPECT_EQ(log.Count("WARN content store failing"), 1u);
  EXPECT_EQ(log.lines.size(), 3u);

  EXPECT_EQ(Value(refused) - refused_before, 5);
  EXPECT_EQ(Value(not_found) - not_found_before, 1);
  EXPECT_EQ(Value(requests) - requests_before, 7);
}

// Answers every command with `err`.
class FakeCache final : public valkey::Client {
 public:
  base::Error err;
  base::Result<std::optional<std::string>> Get(std::string_view,
                                               const base::Context&) override {
    return {std::nullopt, err};
  }
  std::vector<base::Result<std::optional<std::string>>> GetMany(
      const std::vector<std::string>& keys, const base::Context&) override {
    return std::vector<base::Result<std::optional<std::string>>>(
        keys.size(), {std::nullopt, err});
  }
  base::Error Set(std::string_view, std::string_view, int64_t,
                  const base::Context&) override {
    return err;
  }
  base::Error Expire(std::string_view, int64_t) override { return err; }
  base::Error Del(std::string_view) override { return err; }
  base::Result<valkey::ScanPage> Scan(uint64_t, std::string_view) override {
    return {{}, err};
  }
};

// A command given up because the visitor went away says nothing about the
// store; a missing key is no error; a failed pipeline counts every key.
TEST(ObservedTest, CacheStoreErrorsLeaveCancellationsOut) {
  FakeCache fake;
  ObservedCacheStore cache(fake);
  const std::string errors = "site_cache_store_errors_total{op=\"get\"}";
  const std::string commands = "site_cache_store_commands_total{op=\"get\"}";
  const double errors_before = Value(errors);
  const double commands_before = Value(commands);
  Captured log;

  EXPECT_FALSE(cache.Get("k", base::Context()).err);  // missing key
  fake.err = base::New("valkey: context canceled");
  auto signal = std::make_shared<base::CancelSignal>();
  signal->Cancel();
  EXPECT_TRUE(cache.Get("k", base::Context().WithCancel(signal)).err);
  EXPECT_EQ(Value(errors) - errors_before, 0);
  EXPECT_TRUE(log.lines.empty());

  fake.err = base::New("valkey: i/o timeout");
  size_t visited = 0;
  cache.VisitMany(
      {"a", "b", "c"},
      [&](size_t, const valkey::Client::GotView& got) {
        EXPECT_TRUE(got.err);
        ++visited;
      },
      base::Context());
  EXPECT_EQ(visited, 3u);
  EXPECT_EQ(Value(errors) - errors_before, 3);
  EXPECT_EQ(Value(commands) - commands_before, 5);
  // The cache store client writes the records of its own state.
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(cache.health().failing());
}

}  // namespace
}  // namespace site::server
