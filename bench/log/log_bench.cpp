// Run: build/bench/log/log_bench 2>/tmp/site.log
//
// BM_CacheHitRecord  a "cache hit" Debug record with one key (the most
//                    frequent record of a home page request)
// BM_RequestRecord   the request record: method, path and duration
// BM_QuotedRecord    an error record whose text needs quoting
// BM_DisabledRecord  a Debug record below the minimum level
// BM_HeldRequest     a request's records under a Held (a Debug record
//                    below the level, the request record), committed
// BM_HeldNothing     a Held with only a record below the level, dropped
// Standard error should go to a file, as a site's log does, so that the
// numbers show composing, handing over and writing, not a terminal.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "log/log.h"

namespace {

using namespace site;

void BM_CacheHitRecord(benchmark::State& state) {
  log::SetLevel(log::Level::kDebug);
  std::string key = "webdav:read:/de/pages/about/index.md";
  for (auto _ : state) log::Debug("cache hit", {{"key", key}});
  log::Flush();
}
BENCHMARK(BM_CacheHitRecord)->ThreadRange(1, 4);

void BM_RequestRecord(benchmark::State& state) {
  log::SetLevel(log::Level::kDebug);
  std::string method = "GET", path = "/de/images/holidays/beach.jpg";
  for (auto _ : state) {
    log::Info("request", {{"method", method},
                          {"path", path},
                          {"duration", std::chrono::nanoseconds(1234567)}});
  }
  log::Flush();
}
BENCHMARK(BM_RequestRecord);

void BM_QuotedRecord(benchmark::State& state) {
  log::SetLevel(log::Level::kDebug);
  base::Error err = base::New("dial tcp 127.0.0.1:6379: connection refused");
  for (auto _ : state) {
    log::Error("could not read", {{"key", "webdav:read:/a b"}, {"err", err}});
  }
  log::Flush();
}
BENCHMARK(BM_QuotedRecord);

void BM_DisabledRecord(benchmark::State& state) {
  log::SetLevel(log::Level::kInfo);
  std::string key = "webdav:read:/de/pages/about/index.md";
  for (auto _ : state) log::Debug("cache hit", {{"key", key}});
}
BENCHMARK(BM_DisabledRecord);

void BM_HeldRequest(benchmark::State& state) {
  log::SetLevel(log::Level::kInfo);
  std::string key = "webdav:read:/de/pages/about/index.md";
  std::string method = "GET", path = "/de/images/holidays/beach.jpg";
  for (auto _ : state) {
    log::Held held;
    log::Debug("cache hit", {{"key", key}});
    log::Info("request", {{"method", method},
                          {"path", path},
                          {"duration", std::chrono::nanoseconds(1234567)}});
    held.Commit();
  }
  log::Flush();
}
BENCHMARK(BM_HeldRequest);

void BM_HeldNothing(benchmark::State& state) {
  log::SetLevel(log::Level::kInfo);
  std::string key = "webdav:read:/de/pages/about/index.md";
  for (auto _ : state) {
    log::Held held;
    log::Debug("cache hit", {{"key", key}});
  }
}
BENCHMARK(BM_HeldNothing);

}  // namespace

BENCHMARK_MAIN();
