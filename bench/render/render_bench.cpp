// Renders the document frame around N picture tiles (the home page's shape)
// into a ResponseWriter that discards the bytes, and reports the throughput
// and the heap allocations per rendering, counted by the global operator
// new below. Goal: once the buffer pool is warm, a tile costs no
// allocation; the frame's own allocations (context look-ups, localized
// paths, their log records) are per page, not per tile.
//
//   build/bench/render/render_bench [--benchmark_filter=...]

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "components/translate/translate.h"
#include "html/html.h"
#include "http/http.h"
#include "log/log.h"
#include "templer/middleware.h"
#include "web/components/image_tile.h"
#include "web/layouts/layouts.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace site {
namespace {

// Counts and drops the body.
class DiscardWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int) override {}
  base::Error Write(std::string_view data) override {
    bytes_ += data.size();
    benchmark::DoNotOptimize(data.data());
    return {};
  }
  base::Error Flush() override { return {}; }
  uint64_t bytes_ = 0;

 private:
  http::Header header_;
};

struct Tile {
  std::string uid, title, cover;
};

std::vector<Tile> MakeTiles(int n) {
  std::vector<Tile> tiles;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    tiles.push_back({"page-number-" + k, "Page number " + k + " & friends",
                     "eJzLSM3JyVcozy_KSQEAGgQEXQ-cover-" + k});
  }
  return tiles;
}

// The home page's tiles: a picture tile per page with the linked title.
class Tiles final : public html::Component {
 public:
  explicit Tiles(const std::vector<Tile>& tiles) : tiles_(tiles) {}
  base::Error Render(const base::Context& ctx,
                     html::Output& out) const override {
    src_.reserve(128);
    for (const Tile& t : tiles_) {
      src_.assign("/images/").append(t.cover);
      auto link = html::Func([&t](const base::Context&, html::Output& o) {
        o.Raw("<a class=\"flex items-center justify-center h-full \" href=\"")
            .URL({"/", t.uid})
            .Raw(
                "\" preload=\"mouseover\"><h2 class=\"text-3xl font-bold "
                "text-white "
                "hover:underline text-shadow-lg\">")
            .Text(t.title)
            .Raw("</h2></a>");
      });
      out.Render(ctx, components::ImageTile(src_), link);
    }
    return out.err();
  }

 private:
  const std::vector<Tile>& tiles_;
  mutable std::string src_;  // one buffer per component, reused for every tile
};

// A request context as the middleware chain leaves it for GET /de/.
base::Context RequestContext() {
  static const auto service = translate::New();
  base::Context ctx;
  auto chain = templer::Middleware(service->Middleware(
      [&](http::ResponseWriter&, http::Request& r) { ctx = r.context(); }));
  http::Request r;
  r.method = "GET";
  r.url->path = "/de/";
  DiscardWriter w;
  chain(w, r);
  return ctx;
}

uint64_t RenderOnce(const base::Context& ctx, DiscardWriter& w,
                    const html::Component& tiles, bool frame) {
  const uint64_t before = g_allocs.load(std::memory_order_relaxed);
  base::Error err = frame ? html::Render(ctx, w, layouts::Base("hello"), tiles)
                          : html::Render(ctx, w, tiles);
  if (err) std::abort();
  return g_allocs.load(std::memory_order_relaxed) - before;
}

void Run(benchmark::State& state, bool frame) {
  log::SetSinkForTesting(
      [](std::string_view) {});  // the records are made, not written
  const base::Context ctx = RequestContext();
  const std::vector<Tile> none,
      tiles = MakeTiles(static_cast<int>(state.range(0)));
  const Tiles empty_page(none), page(tiles);
  DiscardWriter w;
  RenderOnce(ctx, w, page, frame);  // warm the pool and the tile buffers
  RenderOnce(ctx, w, empty_page, frame);
  const uint64_t base_allocs = RenderOnce(ctx, w, empty_page, frame);
  w.bytes_ = 0;

  uint64_t allocs = 0;
  for (auto _ : state) allocs += RenderOnce(ctx, w, page, frame);

  const double renders = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(w.bytes_));
  state.counters["allocs_per_render"] = static_cast<double>(allocs) / renders;
  state.counters["allocs_per_tile"] =
      tiles.empty() ? 0.0
                    : (static_cast<double>(allocs) / renders -
                       static_cast<double>(base_allocs)) /
                          static_cast<double>(tiles.size());
  state.counters["bytes_per_render"] = static_cast<double>(w.bytes_) / renders;
  log::SetSinkForTesting(nullptr);
}

void BM_Frame(benchmark::State& state) { Run(state, /*frame=*/true); }
void BM_Fragment(benchmark::State& state) { Run(state, /*frame=*/false); }

BENCHMARK(BM_Frame)->Arg(0)->Arg(1)->Arg(50)->Arg(500);
BENCHMARK(BM_Fragment)->Arg(1)->Arg(50)->Arg(500);

}  // namespace
}  // namespace site

BENCHMARK_MAIN();
