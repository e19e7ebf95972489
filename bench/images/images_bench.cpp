// Cold renditions: every call of GetImage misses the cache (each iteration
// asks with a height bound of its own that does not change the fit, so the
// key is new) and decodes, scales and encodes a 4000 x 3000 JPEG of about
// 12 megapixels down to 800 x 600, one call at a time. The same picture is
// also handed to `vipsthumbnail in.jpg -s 800x600`, timed as a whole
// process (fork, exec, wait), in the same run. Goal: a cold rendition takes
// less time than vipsthumbnail's whole run. The stages are timed on their
// own too.
//
//   build/bench/images/images_bench [--benchmark_filter=...]

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "components/images/render.h"
#include "components/images/service.h"
#include "components/images/test_pictures.h"
#include "components/images/uid.h"

namespace {

using site::base::Context;
using site::base::Error;
using site::base::Result;
namespace images = site::images;

const std::string& Picture() {
  static const std::string jpeg =
      images::testing::MakeDetailedJPEG(4000, 3000, 90);
  return jpeg;
}

class OneFileFS : public site::filesystem::FS {
 public:
  Result<std::string> Read(std::string_view) override {
    return {Picture(), {}};
  }
  Result<std::vector<site::filesystem::Entry>> ReadDir(
      std::string_view) override {
    return {{}, site::base::New("not used")};
  }
  Result<site::filesystem::Entry> Stat(std::string_view path) override {
    auto f = std::make_shared<site::filesystem::File>();
    f->path = std::string(path);
    f->content_type = "image/jpeg";
    f->size = static_cast<int64_t>(Picture().size());
    return {f, {}};
  }
};

// A cache store that holds nothing: every GET misses, every SET succeeds.
class MissingCache : public site::valkey::Client {
 public:
  Result<std::optional<std::string>> Get(std::string_view,
                                         const Context&) override {
    return {std::nullopt, {}};
  }
  std::vector<Result<std::optional<std::string>>> GetMany(
      const std::vector<std::string>&, const Context&) override {
    return {};
  }
  Error Set(std::string_view, std::string_view, int64_t,
            const Context&) override {
    return {};
  }
  Error Expire(std::string_view, int64_t) override { return {}; }
  Error Del(std::string_view) override { return {}; }
  Result<site::valkey::ScanPage> Scan(uint64_t, std::string_view) override {
    return {};
  }
};

void BM_ColdRendition(benchmark::State& state) {
  OneFileFS fs;
  MissingCache cache;
  std::unique_ptr<images::Service> svc = images::New(fs, &cache);
  const std::string uid = images::UIDFromPath("/bench/photo.jpg").value;
  int64_t height_bound = 3000;
  size_t bytes = 0;
  for (auto _ : state) {
    images::Rendition r =
        svc->GetImage(Context(), uid,
                      images::Options{.Width = 800, .Height = height_bound++});
    if (r.err || r.img.empty()) {
      state.SkipWithError("rendition failed");
      break;
    }
    bytes = r.img.size();
    benchmark::DoNotOptimize(r.img.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  state.counters["source_bytes"] = static_cast<double>(Picture().size());
}
BENCHMARK(BM_ColdRendition)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

void BM_Vipsthumbnail(benchmark::State& state) {
  const char* kVips = "/usr/bin/vipsthumbnail";
  if (access(kVips, X_OK) != 0) {
    state.SkipWithError(
        "vipsthumbnail not installed (Debian package libvips-tools)");
    return;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("images_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string in = (dir / "in.jpg").string();
  std::ofstream(in, std::ios::binary) << Picture();
  // vipsthumbnail writes 75 by default; ask for 80 like a rendition.
  const std::string out = (dir / "out.jpg").string() + "[Q=80]";
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl(kVips, kVips, in.c_str(), "-s", "800x600", "-o", out.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("vipsthumbnail failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Vipsthumbnail)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

// The stages of a cold rendition on their own.
void BM_Hash(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(images::hash(Picture(), images::Options{}).value);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * Picture().size()));
}
BENCHMARK(BM_Hash)->Unit(benchmark::kMillisecond);

void BM_DecodeDCTScaled(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        images::Decode(Picture(), images::Options{.Width = 800}).value);
  }
}
BENCHMARK(BM_DecodeDCTScaled)->Unit(benchmark::kMillisecond);

void BM_Scale(benchmark::State& state) {
  const images::Decoded src =
      images::Decode(Picture(), images::Options{.Width = 800}).value;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        images::scale(src, images::Options{.Width = 800}).value);
}
BENCHMARK(BM_Scale)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const images::Decoded src =
      images::Decode(Picture(), images::Options{.Width = 800}).value;
  const images::Picture canvas =
      images::scale(src, images::Options{.Width = 800}).value;
  for (auto _ : state)
    benchmark::DoNotOptimize(images::EncodeJPEG(canvas, 80).value);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// Prints the ratio of the two whole runs after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() {
    auto ours = times_.find("BM_ColdRendition/min_time:3.000/real_time");
    auto vips = times_.find("BM_Vipsthumbnail/min_time:3.000/real_time");
    if (ours == times_.end() || vips == times_.end()) return;
    std::printf(
        "\ncold rendition %.2f ms, vipsthumbnail %.2f ms: vipsthumbnail / ours "
        "= %.2f\n",
        ours->second, vips->second, vips->second / ours->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)Picture();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
