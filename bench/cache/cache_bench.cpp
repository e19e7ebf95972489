// Run: build/bench/cache/cache_bench
//
// BM_RawGet          GET of the stored content value (the floor)
// BM_CachedReadHit   CachedClient::Read of the same key: GET + decoding
// BM_DecodeContent   decoding alone (vector and plain base64)
// BM_ReadDirHit      CachedClient::ReadDir of a stored 50-entry listing
// BM_RawGetListing   GET of that listing value
// The goal: a Read hit costs at most 1.5x the raw GET.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "filesystem/cached_client.h"
#include "filesystem/model.h"
#include "tests/support/servers.h"
#include "valkey/client.h"

namespace fs = site::filesystem;

namespace {

constexpr size_t kPictureBytes = 5 << 20;
constexpr char kPicture[] = "/pictures/cover.jpg";
constexpr char kFolder[] = "/gallery/";

// The content store behind the cache: only asked on misses, which the
// benchmarks never cause after set-up.
class Store final : public fs::FS {
 public:
  site::base::Result<std::string> Read(std::string_view) override {
    return {picture, {}};
  }
  site::base::Result<std::vector<fs::Entry>> ReadDir(
      std::string_view) override {
    return {listing, {}};
  }
  site::base::Result<fs::Entry> Stat(std::string_view) override {
    return {nullptr, site::base::New("not used")};
  }
  std::string picture;
  std::vector<fs::Entry> listing;
};

struct World {
  std::unique_ptr<site::test::RedisServer> redis;
  std::unique_ptr<site::valkey::Client> cache;
  Store store;
  std::unique_ptr<fs::CachedClient> client;
  std::string content_value;
};

World* world = nullptr;

bool SetUp() {
  world = new World;
  world->redis = site::test::RedisServer::Start();
  if (!world->redis) return false;
  auto cache = site::valkey::New({.addrs = {world->redis->addr()}});
  if (cache.err) return false;
  world->cache = std::move(cache.value);

  std::mt19937_64 rng(1);
  world->store.picture.resize(kPictureBytes);
  for (auto& c : world->store.picture) c = static_cast<char>(rng());
  for (int i = 0; i < 50; i++) {
    auto f = std::make_shared<fs::File>();
    f->name = "picture-" + std::to_string(i) + ".jpg";
    f->size = 1000000 + i;
    f->mode = 436;
    f->mod_time = site::base::Time::FromUnix(1709296496 + i);
    f->content_type = "image/jpeg";
    f->path = std::string(kFolder) + f->name;
    world->store.listing.push_back(f);
  }
  world->client =
      fs::NewCachedClient(world->store, *world->cache, std::chrono::hours(5));
  // The misses that store both values.
  if (world->client->Read(kPicture).value.size() != kPictureBytes) return false;
  if (world->client->ReadDir(kFolder).value.size() != 50) return false;
  auto got = world->cache->Get(std::string(fs::kReadPrefix) + kPicture);
  if (got.err || !got.value) return false;
  world->content_value = *got.value;
  return true;
}

void BM_RawGet(benchmark::State& state) {
  const std::string key = std::string(fs::kReadPrefix) + kPicture;
  for (auto _ : state) {
    auto got = world->cache->Get(key);
    benchmark::DoNotOptimize(got.value->data());
  }
  state.SetBytesProcessed(state.iterations() * world->content_value.size());
}

void BM_CachedReadHit(benchmark::State& state) {
  for (auto _ : state) {
    auto got = world->client->Read(kPicture);
    if (got.value.size() != kPictureBytes) state.SkipWithError("not a hit");
    benchmark::DoNotOptimize(got.value.data());
  }
  state.SetBytesProcessed(state.iterations() * world->content_value.size());
}

void BM_DecodeContent(benchmark::State& state) {
  for (auto _ : state) {
    fs::readFile rf;
    if (fs::UnmarshalReadFile(world->content_value, &rf))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rf.Content.data());
  }
  state.SetBytesProcessed(state.iterations() * world->content_value.size());
}

void BM_DecodeBase64Plain(benchmark::State& state) {
  std::string text;
  site::base::AppendBase64(text, world->store.picture, site::base::kStdBase64);
  for (auto _ : state) {
    std::string out;
    if (!site::base::DecodeBase64ExactPlain(text, &out))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_ReadDirHit(benchmark::State& state) {
  for (auto _ : state) {
    auto got = world->client->ReadDir(kFolder);
    if (got.value.size() != 50) state.SkipWithError("not a hit");
    benchmark::DoNotOptimize(got.value.data());
  }
}

void BM_RawGetListing(benchmark::State& state) {
  const std::string key = std::string(fs::kReadDirPrefix) + kFolder;
  for (auto _ : state) {
    auto got = world->cache->Get(key);
    benchmark::DoNotOptimize(got.value->data());
  }
}

void BM_DecodeListing(benchmark::State& state) {
  auto value = world->cache->Get(std::string(fs::kReadDirPrefix) + kFolder)
                   .value.value();
  for (auto _ : state) {
    std::vector<fs::File> files;
    if (fs::UnmarshalListing(value, &files))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(files.data());
  }
}

BENCHMARK(BM_RawGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CachedReadHit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeContent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBase64Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawGetListing)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadDirHit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DecodeListing)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!SetUp()) {
    fprintf(stderr, "set-up failed (redis-server?)\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete world;
  return 0;
}
