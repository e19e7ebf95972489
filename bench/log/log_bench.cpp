// Run: build/bench/log/log_bench 2>/dev/null
//
// BM_CacheHitRecord  a "cache hit" Debug record with one key (the most
//                    frequent record of a home page request)
// BM_RequestRecord   the request record: method, path and duration
// BM_QuotedRecord    an error record whose text needs quoting
// BM_DisabledRecord  a Debug record below the minimum level
// Standard error should go to /dev/null (or a file) so that the numbers
// show composing and handing over, not a terminal.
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

}  // namespace

BENCHMARK_MAIN();
