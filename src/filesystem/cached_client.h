#pragma once
// CachedClient: an FS that keeps copies of another FS's answers (the content
// store) in the cache store and refreshes them in the background.
//
// Keys are a prefix and the path exactly as passed (no normalising, so
// "about" and "/about/" are two keys):
//   Read    "webdav:read:"    content encoding of a readFile (model.h)
//   ReadDir "webdav:readdir:" listing encoding
//   Stat    "webdav:stat:"    metadata encoding
// Every value is stored with SET ... EX s, s = ttl in whole seconds, ttl =
// 5 x refreshtime (90000 s for 5 h).
//
// Each operation is one GET, on a miss one call of the wrapped FS and at
// most one SET. The cache store never makes an operation fail: a failed,
// missing or empty GET is a miss and SET replies are ignored. Errors of the
// wrapped FS are returned as the very same Error value, and nothing is
// stored after them. Cache-store commands carry no deadline and no
// cancellation.
//
//            counters on a hit         value that does not decode
//   Read     readHits, hits (before    "cache hit", Error "could not
//            decoding)                 Unmarshal cache", then the miss path
//   ReadDir  readDirHits, hits (after) a silent miss
//   Stat     hits (after)              a silent miss
// After a miss Read returns the content store's bytes (an encoding failure
// is logged as "could not marshal file for cache"), ReadDir the content
// store's own entries (nothing stored when encoding fails), Stat the File
// made by ParseToFile (with the encoding error beside it when encoding
// fails, and nothing stored).
//
// Batches: VisitReadDirMany and VisitReadMany send the GETs of the whole
// batch pipelined on one connection (valkey::Client::VisitMany) and treat
// every key, in the order of the paths, exactly as ReadDir and Read do:
// the same counters, the same "cache hit", "cache miss" and "could not
// Unmarshal cache" records, and on a miss the same read-through, SET and
// error value. A failed pipeline is a miss for every key it did not answer.
// The read-throughs of a batch's misses run at the same time
// (base::ParallelFor).
//
// Series: the client remembers, per series name, the paths the last series
// of that name read (its listings, then its contents, each in the order of
// their batches), and StartSeries sends the GETs of all of them in one
// pipeline and keeps the replies; a batch of the series takes each key's
// reply from there (counting and logging it only then, as if it had just
// come) and sends GETs only for the keys not covered, so that a series
// that reads what the last one read takes one round trip. A path looked up
// ahead but never read costs its GET and nothing else; each kept reply is
// used at most once. At most kMaxSeriesNames names are remembered (the
// first ones seen), each with at most kMaxSeriesPaths paths (a longer
// series is not looked up ahead).
//
// Decoding: the client remembers, per key, the last listing and content
// value that decoded and the result (DecodedMemo), and answers a hit whose
// value is byte for byte the remembered one with that result instead of
// decoding again. Listings handed out so share their immutable File
// objects. Memory: listing values up to kListingMemoMaxValue bytes (a root
// of about 25,000 folders) are remembered, kListingMemoBudget bytes in all
// (each counted as key + 3 x value + 256 bytes, about what the value and
// its File records take); content values up to kContentMemoMaxValue
// (markdown texts, small pictures; the sources of photos are decoded anew),
// kContentMemoBudget in all (key + 2 x value + 256). A home page of 2,000
// folders with 2.5 KB texts needs about 5 and 13 MiB of them.
//
// Inside a base::NoWait (a request tried on an I/O thread) only what the
// cache store's client answers without a round trip (its local copies) is
// used: an operation that would need the cache store or the content store
// fails with base::ErrWouldWait before it counts or logs a miss, and
// nothing is read through or stored. The counters of hits made inside a
// scope move only when the scope commits.
//
// Revalidation: from construction on, a timer thread calls revalidate()
// once per refreshtime (the first tick one period after construction).
// revalidate() starts the three passes, each on a thread of its own, and
// returns at once; each pass walks its key namespace with SCAN and renews,
// rewrites or deletes every key from what the content store now says (see
// revalidate.cpp). A non-positive refreshtime starts no timer.
//
// Thread-safety: every method may be called from any number of threads at
// once. The destructor stops the timer and waits for the passes still
// running; it must not run concurrently with other calls.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "filesystem/decoded_memo.h"
#include "filesystem/fs.h"
#include "valkey/client.h"

namespace site::filesystem {

inline constexpr std::string_view kReadPrefix = "webdav:read:";
inline constexpr std::string_view kReadDirPrefix = "webdav:readdir:";
inline constexpr std::string_view kStatPrefix = "webdav:stat:";

class CachedClient final : public FS {
 public:
  // Borrows `impl` and `cache`, which must outlive the client; `impl_owner`
  // and `cache_owner` (may be null) keep them alive when shared. Starts the
  // revalidation timer. Use NewCachedClient.
  CachedClient(FS& impl, valkey::Client& cache,
               std::chrono::nanoseconds refreshtime,
               std::shared_ptr<FS> impl_owner = nullptr,
               std::shared_ptr<valkey::Client> cache_owner = nullptr);
  ~CachedClient() override;
  CachedClient(const CachedClient&) = delete;
  CachedClient& operator=(const CachedClient&) = delete;

  base::Result<std::string> Read(std::string_view path) override;
  base::Result<std::vector<Entry>> ReadDir(std::string_view path) override;
  base::Result<Entry> Stat(std::string_view path) override;
  // Read, and in *fetched when its bytes came from the content store: the
  // age stored beside a hit, the time after the read-through on a miss.
  // The same GET, counters, log records and read-through as Read, without
  // the decoded-value memo (callers use it for values they read seldom).
  base::Result<std::string> ReadFetched(std::string_view path,
                                        base::Time* fetched);

  // Hand out remembered listings and contents without copying them.
  void VisitReadDirMany(std::span<const std::string> paths,
                        const DirVisitor& fn,
                        Series* series = nullptr) override;
  void VisitReadMany(std::span<const std::string> paths, const TextVisitor& fn,
                     Series* series = nullptr) override;
  // Sends the GETs of what the last series of `name` read in one pipeline
  // (none for a name not seen yet). A value whose decoding is remembered
  // is kept as that record, any other as a copy. Never null.
  std::unique_ptr<Series> StartSeries(std::string_view name) override;

  static constexpr size_t kMaxSeriesNames = 8;
  static constexpr size_t kMaxSeriesPaths = 16384;
  static constexpr size_t kListingMemoMaxValue = size_t{4} << 20;
  static constexpr size_t kListingMemoBudget = size_t{16} << 20;
  static constexpr size_t kContentMemoMaxValue = size_t{256} << 10;
  static constexpr size_t kContentMemoBudget = size_t{32} << 20;

  // Lifetime of every stored value: five refresh periods.
  std::chrono::nanoseconds ttl() const { return ttl_; }
  // The counters; they only ever grow.
  int64_t hits() const { return hits_.load(); }
  int64_t misses() const { return misses_.load(); }
  int64_t readDirHits() const { return readDirHits_.load(); }
  int64_t readHits() const { return readHits_.load(); }
  int64_t readDirMisses() const { return readDirMisses_.load(); }
  int64_t readMisses() const { return readMisses_.load(); }

  // Asks the timer thread for one round of the three passes now, the same
  // as a tick's; logged at Info ("revalidation requested", and "revalidation
  // complete" with the keys refreshed and deleted when its passes have
  // ended). Rounds run one at a time: a request while one runs is kept
  // (several as one) and served when it ends. False when there is no timer
  // (a non-positive refreshtime, or after StopRevalidation).
  bool RefreshNow() SITE_EXCLUDES(mu_);
  // Ends the timer; running passes stop after the key they are at. Returns
  // when the timer and the passes have ended.
  void StopRevalidation() SITE_EXCLUDES(mu_);
  // Rounds started, and keys renewed or rewritten (SET, EXPIRE) and deleted
  // by the passes; they only ever grow.
  int64_t revalidations() const { return revalidations_.load(); }
  int64_t keysRefreshed() const { return keysRefreshed_.load(); }
  int64_t keysDeleted() const { return keysDeleted_.load(); }

  // Replaces the clock that gives a readFile its Age (base::Time::Now by
  // default). Not to be called while other calls run.
  void SetClockForTesting(base::Time (*now)()) {
    now_ = now ? now : &base::Time::Now;
  }

 private:
  friend class CachedClientTestPeer;
  using Got = base::Result<std::optional<std::string>>;

  // The part of ReadDir and Read after the GET: on a hit, counts it, logs
  // "cache hit", fills *out and gives true; otherwise counts and logs the
  // miss and gives false. ReadHit decodes inside got's value.
  bool ReadDirHit(const std::string& key, const Got& got,
                  std::vector<Entry>* out);
  bool ReadHit(const std::string& key, Got& got, std::string* out);
  // The same after the usable-GET check: a content value (not empty) that
  // `owned` (may be null: copied when needed) holds as a string the call may
  // take apart, a listing value or none.
  // With `memo_out`, a remembered content is handed back there instead of
  // being copied into *out.
  bool ContentHit(const std::string& key, std::string_view value,
                  std::string* owned, std::string* out,
                  std::shared_ptr<const DecodedMemo<std::string>::Record>*
                      memo_out = nullptr);
  bool ContentMiss(const std::string& key);
  // A miss inside a base::NoWait: not counted, not logged, not read
  // through; the scope is marked failed.
  static bool WaitedMiss();
  // Count and log a hit.
  void ListingHitSeen(const std::string& key);
  void ContentHitSeen(const std::string& key);
  bool ListingHit(
      const std::string& key, std::optional<std::string_view> value,
      std::vector<Entry>* out,
      std::shared_ptr<const DecodedMemo<std::vector<Entry>>::Record>* memo_out =
          nullptr);
  // The read-through after a miss: the wrapped FS, then SET.
  base::Result<std::vector<Entry>> ReadDirThrough(std::string_view path,
                                                  const std::string& key);
  base::Result<std::string> ReadThrough(std::string_view path,
                                        const std::string& key);

  // A series' lookups made ahead (cached_client.cpp), and the hit or miss
  // that one of them stands for, as ListingHit and ContentHit give it.
  struct Ahead;
  class Lookahead;
  struct Plan;
  class KeptSeries;
  void LookUp(Lookahead& kept, size_t dirs);
  // The lookups of a batch's keys (listings or contents): those `series`
  // (one of this client's, else ignored) holds and, looked up now in one
  // pipeline into `more`, the others. Empty without such a series or when
  // it looked nothing up ahead. Notes the batch's paths in the series.
  std::vector<Ahead*> Covered(Series* series,
                              std::span<const std::string> paths,
                              const std::vector<std::string>& keys,
                              bool listings, Lookahead& more);
  bool ListingFrom(
      const std::string& key, Ahead& a, std::vector<Entry>* out,
      std::shared_ptr<const DecodedMemo<std::vector<Entry>>::Record>* memo_out);
  bool ContentFrom(
      const std::string& key, Ahead& a, std::string* out,
      std::shared_ptr<const DecodedMemo<std::string>::Record>* memo_out);
  // What the last series of `name` read, or null.
  std::shared_ptr<const Plan> PlanFor(std::string_view name) const;
  // Remembers `plan` for `name` (null: forgets the name's plan).
  void RememberPlan(std::string_view name, std::shared_ptr<const Plan> plan);

  // Revalidation (revalidate.cpp). The timer calls revalidate with a
  // context that is never cancelled; tests reach these through
  // CachedClientTestPeer (cached_client_test_peer.h).
  //
  // Starts revalidateReadDir, revalidateRead and revalidateStat, in that
  // order, each on a thread of its own, and returns at once.
  void revalidate(const base::Context& ctx) SITE_EXCLUDES(mu_);
  // One pass each, on the calling thread. They send their cache-store
  // commands under `ctx`, use the wrapped FS and cache store directly
  // (never Read/ReadDir/Stat of this client), count nothing and log
  // neither "cache hit" nor "cache miss".
  void revalidateReadDir(const base::Context& ctx);
  void revalidateRead(const base::Context& ctx);
  void revalidateStat(const base::Context& ctx);
  // Walks every key matching `match` with SCAN (cursor paging, no COUNT)
  // and calls `process` for each key in the order received. A failing SCAN
  // logs Error "scan failed" and ends the walk; a failing `process` logs
  // Debug "process failed" and the walk goes on.
  void scanAndProcess(
      const base::Context& ctx, std::string_view match,
      const std::function<base::Error(const std::string& key)>& process);
  // Waits until every pass started by revalidate so far has ended.
  void WaitForPasses() SITE_EXCLUDES(mu_);

  int64_t TTLSeconds() const;
  void RunTimer(std::chrono::nanoseconds period) SITE_EXCLUDES(mu_);
  void StartPass(void (CachedClient::*pass)(const base::Context&),
                 const base::Context& ctx) SITE_EXCLUDES(mu_);

  std::shared_ptr<FS> impl_owner_;
  std::shared_ptr<valkey::Client> cache_owner_;
  FS& impl_;
  valkey::Client& cache_;
  const std::chrono::nanoseconds ttl_;
  std::atomic<int64_t> hits_{0};
  std::atomic<int64_t> misses_{0};
  std::atomic<int64_t> readDirHits_{0};
  std::atomic<int64_t> readHits_{0};
  std::atomic<int64_t> readDirMisses_{0};
  std::atomic<int64_t> readMisses_{0};
  base::Time (*now_)() = &base::Time::Now;
  DecodedMemo<std::vector<Entry>> listings_;
  DecodedMemo<std::string> contents_;
  mutable base::Mutex plans_mu_;
  std::vector<std::pair<std::string, std::shared_ptr<const Plan>>> plans_
      SITE_GUARDED_BY(plans_mu_);

  // The timer and the pass threads.
  struct Pass {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex mu_;
  base::CondVar wake_;
  bool stopping_ SITE_GUARDED_BY(mu_) = false;
  bool refresh_requested_ SITE_GUARDED_BY(mu_) = false;
  std::atomic<bool> passes_stop_{false};
  std::atomic<int64_t> revalidations_{0};
  std::atomic<int64_t> keysRefreshed_{0};
  std::atomic<int64_t> keysDeleted_{0};
  std::list<Pass> passes_ SITE_GUARDED_BY(mu_);
  std::thread timer_;
};

// Wraps `impl` (the content store) with `cache`; both must not be null and
// are kept alive by the client. Sends nothing to either store.
std::shared_ptr<CachedClient> NewCachedClient(
    std::shared_ptr<FS> impl, std::shared_ptr<valkey::Client> cache,
    std::chrono::nanoseconds refreshtime);

// The same over borrowed stores, which must outlive the client.
std::unique_ptr<CachedClient> NewCachedClient(
    FS& impl, valkey::Client& cache, std::chrono::nanoseconds refreshtime);

}  // namespace site::filesystem
