#include "server/observed.h"

#include "base/no_wait.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace site::server {
namespace {

using Clock = std::chrono::steady_clock;

// While a store keeps failing, one record a minute says how often.
constexpr std::chrono::seconds kRecordEvery{60};

}  // namespace

void StoreHealth::Answered() {
  if (!failing_.load(std::memory_order_relaxed)) return;
  uint64_t failures = 0;
  {
    std::lock_guard lock(mu_);
    if (!failing_.load(std::memory_order_relaxed)) return;
    failing_.store(false, std::memory_order_relaxed);
    failures = failures_;
    failures_ = 0;
    unrecorded_ = 0;
  }
  if (quiet_) return;
  log::Info(store_ + " answers again", {{"failures", failures}});
}

void StoreHealth::Failed(const base::Error& err, bool refused) {
  uint64_t unrecorded = 0;
  {
    std::lock_guard lock(mu_);
    ++failures_;
    const Clock::time_point now = Clock::now();
    if (failing_.load(std::memory_order_relaxed) &&
        now - last_record_ < kRecordEvery) {
      ++unrecorded_;
      return;
    }
    failing_.store(true, std::memory_order_relaxed);
    last_record_ = now;
    unrecorded = unrecorded_;
    unrecorded_ = 0;
  }
  if (quiet_) return;
  if (refused) {
    log::Error(store_ + " refused the login",
               {{"err", err}, {"failures_since_last_record", unrecorded}});
  } else {
    log::Warn(store_ + " failing",
              {{"err", err}, {"failures_since_last_record", unrecorded}});
  }
}

struct ObservedContentStore::Op {
  metrics::Counter& requests;
  metrics::Histogram& duration;
  metrics::Counter& not_found;
  metrics::Counter& refused;
  metrics::Counter& status;
  metrics::Counter& transport;

  explicit Op(const std::string& op)
      : requests(metrics::Default().Counter(
            "site_content_store_requests_total",
            "Requests to the content store, by operation.", {{"op", op}})),
        duration(metrics::Default().Histogram(
            "site_content_store_request_duration_seconds",
            "Time of content store requests, by operation.",
            metrics::DurationBuckets(), {{"op", op}})),
        not_found(Error(op, "not_found")),
        refused(Error(op, "refused")),
        status(Error(op, "status")),
        transport(Error(op, "transport")) {}

  static metrics::Counter& Error(const std::string& op,
                                 const std::string& kind) {
    return metrics::Default().Counter(
        "site_content_store_errors_total",
        "Failed content store requests, by operation and kind (not_found: "
        "404; refused: 401 or 403; status: any other unexpected status; "
        "transport: no usable answer).",
        {{"op", op}, {"kind", kind}});
  }
};

ObservedContentStore::ObservedContentStore(filesystem::FS& store)
    : store_(store),
      read_(std::make_unique<Op>("read")),
      readdir_(std::make_unique<Op>("readdir")),
      stat_(std::make_unique<Op>("stat")) {}

ObservedContentStore::~ObservedContentStore() = default;

void ObservedContentStore::Done(Op& op, Clock::time_point start,
                                const base::Error& err) {
  if (base::Is(err, base::ErrWouldWait)) return;  // never sent
  op.requests.Add();
  op.duration.ObserveDuration(Clock::now() - start);
  if (!err) {
    health_.Answered();
    return;
  }
  const auto* status = base::As<filesystem::StatusError>(err);
  if (status != nullptr && status->status() == 404) {
    op.not_found.Add();
    health_.Answered();
  } else if (status != nullptr &&
             (status->status() == 401 || status->status() == 403)) {
    op.refused.Add();
    health_.Failed(err, true);
  } else if (status != nullptr && status->status() < 500) {
    // Some other answer about this path (405 for a file listed as a
    // folder, ...): the store works.
    op.status.Add();
    health_.Answered();
  } else {
    (status != nullptr ? op.status : op.transport).Add();
    health_.Failed(err);
  }
}

base::Result<std::string> ObservedContentStore::Read(std::string_view path) {
  const Clock::time_point start = Clock::now();
  base::Result<std::string> r = store_.Read(path);
  Done(*read_, start, r.err);
  return r;
}

base::Result<std::vector<filesystem::Entry>> ObservedContentStore::ReadDir(
    std::string_view path) {
  const Clock::time_point start = Clock::now();
  base::Result<std::vector<filesystem::Entry>> r = store_.ReadDir(path);
  Done(*readdir_, start, r.err);
  return r;
}

base::Result<filesystem::Entry> ObservedContentStore::Stat(
    std::string_view path) {
  const Clock::time_point start = Clock::now();
  base::Result<filesystem::Entry> r = store_.Stat(path);
  Done(*stat_, start, r.err);
  return r;
}

struct ObservedCacheStore::Op {
  metrics::Counter& commands;
  metrics::Counter& errors;

  explicit Op(const std::string& op)
      : commands(metrics::Default().Counter(
            "site_cache_store_commands_total",
            "Commands sent to the cache store, by command.", {{"op", op}})),
        errors(metrics::Default().Counter(
            "site_cache_store_errors_total",
            "Cache store commands that failed (no answer, or an error "
            "reply), by command.",
            {{"op", op}})) {}
};

ObservedCacheStore::ObservedCacheStore(valkey::Client& store)
    : store_(store),
      get_(std::make_unique<Op>("get")),
      set_(std::make_unique<Op>("set")),
      expire_(std::make_unique<Op>("expire")),
      del_(std::make_unique<Op>("del")),
      scan_(std::make_unique<Op>("scan")) {}

ObservedCacheStore::~ObservedCacheStore() = default;

void ObservedCacheStore::Done(Op& op, const base::Error& err,
                              const base::Context* ctx) {
  // A command a NoWait kept from being sent is none.
  if (base::Is(err, base::ErrWouldWait)) return;
  op.commands.Add();
  if (!err) {
    health_.Answered();
  } else if (ctx == nullptr || !ctx->Cancelled()) {
    op.errors.Add();
    health_.Failed(err);
  }
}

void ObservedCacheStore::DoneMany(size_t keys, uint64_t errors,
                                  const base::Error& failed,
                                  const base::Context& ctx) {
  if (base::Is(failed, base::ErrWouldWait)) return;
  get_->commands.Add(keys);
  if (!failed) {
    if (keys > 0) health_.Answered();
  } else if (!ctx.Cancelled()) {
    get_->errors.Add(errors);
    health_.Failed(failed);
  }
}

base::Result<std::optional<std::string>> ObservedCacheStore::Get(
    std::string_view key, const base::Context& ctx) {
  auto r = store_.Get(key, ctx);
  Done(*get_, r.err, &ctx);
  return r;
}

std::vector<base::Result<std::optional<std::string>>>
ObservedCacheStore::GetMany(const std::vector<std::string>& keys,
                            const base::Context& ctx) {
  auto r = store_.GetMany(keys, ctx);
  base::Error failed;
  uint64_t errors = 0;
  for (const auto& one : r) {
    if (one.err) {
      ++errors;
      failed = one.err;
    }
  }
  DoneMany(keys.size(), errors, failed, ctx);
  return r;
}

void ObservedCacheStore::VisitMany(const std::vector<std::string>& keys,
                                   const GetVisitor& fn,
                                   const base::Context& ctx) {
  base::Error failed;
  uint64_t errors = 0;
  store_.VisitMany(
      keys,
      [&](size_t i, const GotView& got) {
        if (got.err) {
          ++errors;
          failed = got.err;
        }
        fn(i, got);
      },
      ctx);
  DoneMany(keys.size(), errors, failed, ctx);
}

base::Error ObservedCacheStore::Set(std::string_view key,
                                    std::string_view value, int64_t ex_seconds,
                                    const base::Context& ctx) {
  base::Error err = store_.Set(key, value, ex_seconds, ctx);
  Done(*set_, err, &ctx);
  return err;
}

base::Error ObservedCacheStore::Expire(std::string_view key, int64_t seconds) {
  base::Error err = store_.Expire(key, seconds);
  Done(*expire_, err);
  return err;
}

base::Error ObservedCacheStore::Del(std::string_view key) {
  base::Error err = store_.Del(key);
  Done(*del_, err);
  return err;
}

base::Result<valkey::ScanPage> ObservedCacheStore::Scan(
    uint64_t cursor, std::string_view match) {
  auto r = store_.Scan(cursor, match);
  Done(*scan_, r.err);
  return r;
}

}  // namespace site::server
