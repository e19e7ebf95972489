#pragma once
// A small metrics registry written out in the Prometheus text exposition
// format (version 0.0.4).
//
// Counters, gauges and histograms are plain atomics: updating one never
// takes a lock, allocates or waits, so they can sit on every request's path.
// A series (a family name and one set of label values) is made once by
// Registry::Counter, Gauge or Histogram, which lock the registry; callers
// keep the returned reference (it stays valid as long as the registry) and
// update it from then on. Values that live elsewhere (a connection count, a
// queue length) are read when the text is written through CounterFunc and
// GaugeFunc.
//
//   metrics::Counter& hits = metrics::Default().Counter(
//       "site_cache_hits_total", "Cache hits.", {{"namespace", "read"}});
//   hits.Add();
//   std::string text = metrics::Default().Expose();
//
// Families are written in the order of their first registration, their
// series in the order of theirs. Names must match [a-zA-Z_:][a-zA-Z0-9_:]*
// and label names [a-zA-Z_][a-zA-Z0-9_]*; a name used again with another
// type or another set of label names, or a histogram registered again with
// other bounds, is a programming error and aborts the process (so does a
// malformed name).
//
// Thread-safety: every method of every class may be called from any thread
// at once. Registration and Expose take the registry's lock; updates of a
// series never do. Callbacks given to CounterFunc and GaugeFunc run inside
// Expose with that lock held: they must be quick and must not register.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/no_wait.h"

namespace site::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Grows only.
class Counter {
 public:
  // Inside a base::NoWait the addition waits for the scope's Commit.
  void Add(uint64_t n = 1) noexcept { base::Count(v_, n); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Goes up and down.
class Gauge {
 public:
  void Set(int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Counts observations into fixed buckets (each bucket counts the values at
// most its upper bound and above the previous one; the last, +Inf, all
// others) and keeps their count and sum. A concurrent Expose may see an
// observation in its bucket before it sees it in the sum and count.
class Histogram {
 public:
  // `upper_bounds` strictly increasing and finite (else the process
  // aborts); +Inf is added.
  explicit Histogram(std::span<const double> upper_bounds);

  void Observe(double v) noexcept;
  // Observes the duration in seconds.
  void ObserveDuration(std::chrono::nanoseconds d) noexcept {
    Observe(std::chrono::duration<double>(d).count());
  }

  const std::vector<double>& bounds() const { return bounds_; }
  // Per-bucket (not cumulative) counts, the +Inf bucket last.
  std::vector<uint64_t> BucketCounts() const;
  uint64_t Count() const noexcept {
    return count_.load(std::memory_order_relaxed);
  }
  double Sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// Bounds for durations of requests and store calls, in seconds (0.5 ms to
// 30 s).
std::span<const double> DurationBuckets();

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The series of family `name` with `labels` (label names in the same
  // order for every series of a family), made on first use; `help` is kept
  // from the first registration of the family.
  metrics::Counter& Counter(std::string_view name, std::string_view help,
                            const Labels& labels = {});
  metrics::Gauge& Gauge(std::string_view name, std::string_view help,
                        const Labels& labels = {});
  metrics::Histogram& Histogram(std::string_view name, std::string_view help,
                                std::span<const double> upper_bounds,
                                const Labels& labels = {});
  // A series whose value `read` gives when the text is written. Registering
  // the same series again replaces its callback.
  void CounterFunc(std::string_view name, std::string_view help,
                   const Labels& labels, std::function<double()> read);
  void GaugeFunc(std::string_view name, std::string_view help,
                 const Labels& labels, std::function<double()> read);

  // Every family with its HELP and TYPE lines and its series; families
  // without series are left out.
  std::string Expose() const;

 private:
  struct Family;
  struct Series;
  Series& Find(std::string_view name, std::string_view help, int type,
               const Labels& labels, std::span<const double> bounds);

  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Family>> families_;  // guarded by mu_
};

// The process's registry (never destroyed).
Registry& Default();

// The content type of Expose's text.
inline constexpr std::string_view kContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace site::metrics
