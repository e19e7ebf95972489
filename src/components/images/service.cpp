#include "components/images/service.h"

#include <thread>

#include "components/images/gate.h"
#include "components/images/render.h"
#include "components/images/uid.h"
#include "metrics/metrics.h"

namespace site::images {
namespace {

constexpr int64_t kRenditionTTLSeconds = 172800;  // 48 h
constexpr int64_t kDefaultQuality = 80;
constexpr std::string_view kKeyPrefix = "img:";
constexpr std::string_view kJPEG = "image/jpeg";

const base::Error& ErrImageInfo() {
  static const base::Error err =
      base::New("image file info could not be fetched");
  return err;
}

const base::Error& ErrImageRead() {
  static const base::Error err = base::New("image file could not be fetched");
  return err;
}

// One gate for the whole process, never destroyed: request threads may
// still be inside it while the process exits.
RenderGate& ProcessGate() {
  static RenderGate* gate = new RenderGate(MaxConcurrentRenditions());
  return *gate;
}

// The renditions' metrics: computed, waiting for a slot, and given up
// without one.
struct RenditionMetrics {
  metrics::Counter& computed = metrics::Default().Counter(
      "site_renditions_computed_total", "Renditions computed (not cached).");
  metrics::Gauge& waiting = metrics::Default().Gauge(
      "site_renditions_waiting", "Renditions waiting for a slot now.");
  metrics::Counter& refused = metrics::Default().Counter(
      "site_renditions_refused_total",
      "Renditions that got no slot (their wait was given up).");
};
RenditionMetrics& Metrics() {
  static RenditionMetrics* const m = new RenditionMetrics();
  return *m;
}

// Decodes, fits, scales and encodes: step 3 of GetImage.
base::Result<std::string> Render(const base::Context& ctx,
                                 std::string_view bytes,
                                 const Options& options) {
  Metrics().waiting.Add(1);
  base::Error waited = ProcessGate().Acquire(ctx);
  Metrics().waiting.Add(-1);
  if (waited) {
    Metrics().refused.Add();
    return {{}, waited};
  }
  GateSlot slot(ProcessGate());
  base::Result<Decoded> decoded = Decode(bytes, options);
  if (decoded.err) return {{}, decoded.err};
  base::Result<Picture> canvas = scale(decoded.value, options);
  if (canvas.err) return {{}, canvas.err};
  decoded.value.pixels.pix = {};  // give the source's memory back early
  base::Result<std::string> jpeg = EncodeJPEG(
      canvas.value, options.Quality == 0 ? kDefaultQuality : options.Quality);
  if (!jpeg.err) Metrics().computed.Add();
  return jpeg;
}

}  // namespace

const base::Error ErrNotAnImage = base::New("not an image");

int MaxConcurrentRenditions() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

Service::Service(fileSystem& fs, valkey::Client* cache)
    : fs_(fs), cache_(cache) {}

std::unique_ptr<Service> New(fileSystem& fs, valkey::Client* cache) {
  return std::make_unique<Service>(fs, cache);
}

Rendition Service::GetImage(const base::Context& ctx, std::string_view uid,
                            const Options& options) {
  Source src = getImage(uid);
  if (src.err) return {{}, {}, src.err};

  base::Result<std::string> digest = hash(src.bytes, options);
  if (digest.err) return {{}, {}, digest.err};
  std::string key = std::string(kKeyPrefix) + digest.value;

  if (cache_) {
    base::Result<std::optional<std::string>> hit = cache_->Get(key, ctx);
    if (!hit.err && hit.value)
      return {std::move(*hit.value), std::string(kJPEG), {}};
  }

  base::Result<std::string> jpeg = Render(ctx, src.bytes, options);
  if (jpeg.err) return {{}, {}, jpeg.err};

  Rendition out{std::move(jpeg.value), std::string(kJPEG), {}};
  if (cache_) out.err = cache_->Set(key, out.img, kRenditionTTLSeconds, ctx);
  return out;
}

Service::Source Service::getImage(std::string_view uid) {
  base::Result<std::string> path = PathFromUID(uid);
  if (path.err) return {{}, {}, base::Wrap("could not get path: %w", path.err)};

  base::Result<std::string> mime = getMime(path.value);
  if (mime.err) return {{}, {}, mime.err};
  if (!mime.value.starts_with("image")) return {{}, {}, ErrNotAnImage};

  base::Result<std::string> bytes = fs_.Read(path.value);
  if (bytes.err) return {{}, {}, ErrImageRead()};
  return {std::move(bytes.value), std::move(mime.value), {}};
}

base::Result<std::string> Service::getMime(std::string_view path) {
  base::Result<filesystem::Entry> info = fs_.Stat(path);
  std::string content_type;
  if (const auto* fi =
          dynamic_cast<const filesystem::FileInfo*>(info.value.get())) {
    content_type = fi->ContentType();
  }
  if (info.err) return {std::move(content_type), ErrImageInfo()};
  return {std::move(content_type), {}};
}

}  // namespace site::images
