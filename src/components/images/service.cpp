#include "components/images/service.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "base/cpu.h"
#include "base/no_wait.h"
#include "components/images/gate.h"
#include "components/images/render.h"
#include "components/images/render_pool.h"
#include "components/images/uid.h"
#include "filesystem/cached_client.h"
#include "filesystem/model.h"
#include "metrics/metrics.h"

namespace site::images {
namespace {

constexpr int64_t kRenditionTTLSeconds = 172800;  // 48 h
constexpr int64_t kDefaultQuality = 80;
constexpr std::string_view kKeyPrefix = "img:";
constexpr std::string_view kJPEG = "image/jpeg";
// Callers that may wait for a rendering slot, per slot.
constexpr int kWaitingPerSlot = 4;
// The longest wait for a slot or for budget bytes.
constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);
// The digests remembered: about 30,000 pictures with paths of 40 bytes.
constexpr size_t kDigestMemoBytes = size_t{4} << 20;

const base::Error& ErrImageInfo() {
  static const base::Error err =
      base::New("image file info could not be fetched");
  return err;
}

const base::Error& ErrImageRead() {
  static const base::Error err = base::New("image file could not be fetched");
  return err;
}

// The admission of the whole process, never destroyed: request threads may
// still be inside it while the process exits.
struct Admission {
  RenderGate gate{MaxConcurrentRenditions(),
                  kWaitingPerSlot* MaxConcurrentRenditions(), kPatience};
  ByteBudget budget{kRenditionBudgetBytes};
  RenderPool pool{MaxConcurrentRenditions()};
  std::atomic<int> sources{0}, most_sources{0};
};

Admission& Process() {
  static Admission* admission = new Admission();
  return *admission;
}

// The renditions' metrics: computed, refused by the admission (ErrBusy), and
// waiting for a slot now.
struct RenditionMetrics {
  metrics::Counter& computed = metrics::Default().Counter(
      "site_renditions_computed_total", "Renditions computed (not cached).");
  metrics::Counter& refused = metrics::Default().Counter(
      "site_renditions_refused_total",
      "Renditions refused because the admission was full (503).");
  RenditionMetrics() {
    metrics::Default().GaugeFunc(
        "site_renditions_waiting", "Renditions waiting for a slot now.", {},
        [] { return static_cast<double>(Admitted().waiting); });
  }
};
RenditionMetrics& Metrics() {
  static RenditionMetrics* const m = new RenditionMetrics();
  return *m;
}

// Hands `err` on, counting a refusal.
base::Error Counted(base::Error err) {
  if (base::Is(err, ErrBusy)) Metrics().refused.Add();
  return err;
}

// Counts a source in memory from before its read until it is dropped.
class SourceHeld {
 public:
  SourceHeld() {
    Admission& a = Process();
    const int now = a.sources.fetch_add(1) + 1;
    int most = a.most_sources.load();
    while (now > most && !a.most_sources.compare_exchange_weak(most, now)) {
    }
  }
  ~SourceHeld() { Process().sources.fetch_sub(1); }
  SourceHeld(const SourceHeld&) = delete;
  SourceHeld& operator=(const SourceHeld&) = delete;
};

// Budget bytes taken for one rendition, given back when it ends.
class BudgetHold {
 public:
  explicit BudgetHold(ByteBudget& budget) : budget_(budget) {}
  ~BudgetHold() { GiveBack(); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  base::Error Take(int64_t n, const base::Context& ctx) {
    base::Error err = budget_.Take(n, ctx, kPatience);
    if (!err) held_ += n;
    return err;
  }
  void GiveBack() {
    budget_.Give(held_);
    held_ = 0;
  }

 private:
  ByteBudget& budget_;
  int64_t held_ = 0;
};

// The bytes reading a source of `size` bytes holds at most: the cached
// client's copy is its base64 encoding, decoded in place.
int64_t SourceBytes(int64_t size) { return size < 0 ? 0 : size / 3 * 4 + 4096; }

// Decodes, fits, scales and encodes (step 4 of GetImage); the caller holds
// a rendering slot and the source's bytes in `hold`, which is charged with
// the work's estimate besides.
base::Result<std::string> Render(const base::Context& ctx,
                                 std::string_view bytes, const Options& options,
                                 BudgetHold& hold) {
  const Reserve reserve = [&](int64_t n) { return hold.Take(n, ctx); };
  base::Result<Decoded> decoded = Decode(bytes, options, reserve);
  if (decoded.err) return {{}, decoded.err};
  base::Result<Picture> canvas = scale(decoded.value, options);
  if (canvas.err) return {{}, canvas.err};
  // Give the source's memory back early (assigning {} would keep it).
  std::vector<uint8_t>().swap(decoded.value.pixels.pix);
  return EncodeJPEG(canvas.value,
                    options.Quality == 0 ? kDefaultQuality : options.Quality);
}

// The metadata a usable, decodable cache-store value holds, as the cached
// client's Stat would give it on a hit; null otherwise.
filesystem::Entry DecodedStat(
    const base::Result<std::optional<std::string>>& got) {
  if (got.err || !got.value || got.value->empty()) return nullptr;
  filesystem::File f;
  if (filesystem::UnmarshalJSON(*got.value, &f)) return nullptr;
  return std::make_shared<const filesystem::File>(std::move(f));
}

std::string KeyOf(SourceDigest digest, const Options& options) {
  return std::string(kKeyPrefix) + HashOf(digest, options);
}

}  // namespace

const base::Error ErrNotAnImage = base::New("not an image");

AdmissionState Admitted() {
  Admission& a = Process();
  return {.slots = MaxConcurrentRenditions(),
          .waiting = a.gate.Waiting(),
          .sources = a.sources.load(),
          .most_sources = a.most_sources.load(),
          .budget_used = a.budget.InUse()};
}

int MaxConcurrentRenditions() {
  static const int n = base::UsableCpus();
  return n;
}

Service::Service(fileSystem& fs, valkey::Client* cache)
    : fs_(fs),
      cache_(cache),
      cached_(dynamic_cast<filesystem::CachedClient*>(&fs)),
      digests_(kDigestMemoBytes) {
  (void)Metrics();  // the series show from the start
}

std::unique_ptr<Service> New(fileSystem& fs, valkey::Client* cache) {
  return std::make_unique<Service>(fs, cache);
}

Rendition Service::GetImage(const base::Context& ctx, std::string_view uid,
                            const Options& options) {
  base::Result<std::string> path = PathFromUID(uid);
  if (path.err) return {{}, {}, base::Wrap("could not get path: %w", path.err)};

  // The metadata and the rendition of the digest the path had last, in
  // one round trip, when both come from the cache store.
  const std::optional<DigestMemo::Remembered> last = digests_.Last(path.value);
  filesystem::Entry entry;
  std::string guess;  // the key looked up beside the metadata
  std::optional<std::string> guessed;
  if (cached_ != nullptr && cache_ != nullptr && last) {
    guess = KeyOf(last->digest, options);
    std::vector<base::Result<std::optional<std::string>>> got = cache_->GetMany(
        {std::string(filesystem::kStatPrefix) + path.value, guess}, ctx);
    if (got.size() == 2) {
      entry = DecodedStat(got[0]);
      if (!got[1].err && got[1].value) guessed = std::move(*got[1].value);
    }
  }
  if (!entry) {
    base::Result<filesystem::Entry> info = fs_.Stat(path.value);
    if (info.err) return {{}, {}, ErrImageInfo()};
    entry = std::move(info.value);
  }
  if (!entry || !MimeOf(entry).starts_with("image"))
    return {{}, {}, ErrNotAnImage};

  const std::string identity = DigestMemo::Identity(*entry);
  std::optional<SourceDigest> known;
  if (last && !identity.empty() && last->identity == identity)
    known = last->digest;
  std::string asked;  // the key already looked up
  if (known && cache_) {
    if (!guess.empty()) {
      if (guessed) return {std::move(*guessed), std::string(kJPEG), {}};
      asked = guess;
    } else {
      asked = KeyOf(*known, options);
      if (std::optional<std::string> hit = Lookup(ctx, asked))
        return {std::move(*hit), std::string(kJPEG), {}};
    }
  }
  guessed.reset();

  // The source is needed: at most as many are in memory as there are
  // slots. Reading and rendering it waits, which a NoWait does not allow.
  if (base::NoWait::Active()) return {{}, {}, base::WouldWait()};
  RenderGate& gate = Process().gate;
  bool waited = false;
  if (base::Error err = gate.Acquire(ctx, &waited))
    return {{}, {}, Counted(err)};
  std::optional<GateSlot> slot;
  slot.emplace(gate);
  if (waited && cache_ && !identity.empty()) {
    if (!known) known = digests_.Find(path.value, identity);
    if (known) {
      asked = KeyOf(*known, options);
      if (std::optional<std::string> hit = Lookup(ctx, asked))
        return {std::move(*hit), std::string(kJPEG), {}};
    }
  }

  // The source's bytes count against the budget from before they are read.
  BudgetHold hold(Process().budget);
  if (base::Error err = hold.Take(SourceBytes(entry->Size()), ctx))
    return {{}, {}, Counted(err)};
  std::optional<SourceHeld> held;
  held.emplace();
  bool fresh = false;
  base::Result<std::string> bytes = ReadSource(path.value, *entry, &fresh);
  if (bytes.err) return {{}, {}, ErrImageRead()};
  // Metadata may understate the size.
  const int64_t more = SourceBytes(static_cast<int64_t>(bytes.value.size())) -
                       SourceBytes(entry->Size());
  if (more > 0) {
    if (base::Error err = hold.Take(more, ctx)) return {{}, {}, Counted(err)};
  }
  const SourceDigest digest = DigestOf(bytes.value);
  if (fresh && !identity.empty())
    digests_.Remember(path.value, identity, digest);
  const std::string key = KeyOf(digest, options);
  if (cache_ && key != asked) {
    if (std::optional<std::string> hit = Lookup(ctx, key))
      return {std::move(*hit), std::string(kJPEG), {}};
  }

  base::Result<std::string> jpeg;
  Process().pool.Run([&] { jpeg = Render(ctx, bytes.value, options, hold); });
  if (jpeg.err) return {{}, {}, jpeg.err};
  Metrics().computed.Add();
  // The source, its budget and the slot are not needed for storing.
  std::string().swap(bytes.value);
  held.reset();
  hold.GiveBack();
  slot.reset();

  Rendition out{std::move(jpeg.value), std::string(kJPEG), {}};
  // Stored also when the request went away meanwhile: the work is done.
  if (cache_)
    out.err = cache_->Set(key, out.img, kRenditionTTLSeconds, base::Context());
  return out;
}

std::string Service::MimeOf(const filesystem::Entry& info) {
  if (const auto* fi = dynamic_cast<const filesystem::FileInfo*>(info.get()))
    return fi->ContentType();
  return {};
}

base::Result<std::string> Service::ReadSource(
    const std::string& path, const filesystem::BasicFileInfo& info,
    bool* fresh) {
  // Bytes of another size are not those the metadata describes.
  const auto matches = [&](const std::string& bytes, base::Time fetched) {
    return static_cast<int64_t>(bytes.size()) == info.Size() &&
           !info.ModTime().After(fetched);
  };
  if (auto* cached = cached_) {
    // A cached copy fetched before the metadata's modification time holds
    // older bytes than the metadata describes.
    base::Time fetched;
    base::Result<std::string> bytes = cached->ReadFetched(path, &fetched);
    *fresh = !bytes.err && matches(bytes.value, fetched);
    return bytes;
  }
  // Any other content access reads the store itself, after the Stat.
  base::Result<std::string> bytes = fs_.Read(path);
  *fresh = !bytes.err && matches(bytes.value, base::Time::Now());
  return bytes;
}

std::optional<std::string> Service::Lookup(const base::Context& ctx,
                                           const std::string& key) {
  base::Result<std::optional<std::string>> got = cache_->Get(key, ctx);
  if (got.err || !got.value) return std::nullopt;
  return std::move(*got.value);
}

}  // namespace site::images
