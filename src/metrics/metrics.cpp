#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace site::metrics {
namespace {

enum Type { kCounter, kGauge, kHistogram };

[[noreturn]] void Misuse(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(name.size()), name.data());
  std::abort();
}

bool ValidName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (colon && c == ':') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// HELP text escapes backslash and line feed; label values also the double
// quote.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// `{a="x",b="y"}` with an extra label (le) when not empty; nothing when
// there are no labels at all.
void AppendLabels(std::string& out, const Labels& labels,
                  std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    AppendEscaped(out, v, true);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

constexpr double kDurationBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                       0.025,  0.05,  0.1,    0.25,  0.5,
                                       1,      2.5,   5,      10,    30};

}  // namespace

std::span<const double> DurationBuckets() { return kDurationBuckets; }

Histogram::Histogram(std::span<const double> upper_bounds)
    : bounds_(upper_bounds.begin(), upper_bounds.end()),
      buckets_(new std::atomic<uint64_t>[upper_bounds.size() + 1]) {
  for (size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1]))
      Misuse("histogram bounds must be finite and increasing", "");
  }
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0);
}

void Histogram::Observe(double v) noexcept {
  // A NaN lands in +Inf (no bound holds it) and makes the sum NaN, as
  // Prometheus's own clients do.
  size_t i = static_cast<size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::BucketCounts() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = buckets_[i].load(std::memory_order_relaxed);
  return out;
}

struct Registry::Series {
  Labels labels;
  std::unique_ptr<metrics::Counter> counter;
  std::unique_ptr<metrics::Gauge> gauge;
  std::unique_ptr<metrics::Histogram> histogram;
  std::function<double()> read;  // for CounterFunc and GaugeFunc
};

struct Registry::Family {
  std::string name;
  std::string help;
  int type = kCounter;
  std::vector<std::string> label_names;
  std::vector<double> bounds;  // histograms
  std::deque<Series> series;
};

Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Series& Registry::Find(std::string_view name, std::string_view help,
                                 int type, const Labels& labels,
                                 std::span<const double> bounds) {
  // Called with mu_ held.
  if (!ValidName(name, true)) Misuse("malformed metric name", name);
  std::vector<std::string> label_names;
  for (const auto& [k, v] : labels) {
    if (!ValidName(k, false) || k == "le" || k.starts_with("__"))
      Misuse("malformed label name", k);
    label_names.push_back(k);
  }
  Family* family = nullptr;
  for (auto& f : families_) {
    if (f->name == name) family = f.get();
  }
  if (family == nullptr) {
    auto f = std::make_unique<Family>();
    f->name = std::string(name);
    f->help = std::string(help);
    f->type = type;
    f->label_names = label_names;
    f->bounds.assign(bounds.begin(), bounds.end());
    family = f.get();
    families_.push_back(std::move(f));
  } else if (family->type != type || family->label_names != label_names ||
             (type == kHistogram &&
              !std::equal(bounds.begin(), bounds.end(), family->bounds.begin(),
                          family->bounds.end()))) {
    Misuse("metric registered again with another shape", name);
  }
  for (Series& s : family->series) {
    if (s.labels == labels) return s;
  }
  Series& s = family->series.emplace_back();
  s.labels = labels;
  return s;
}

metrics::Counter& Registry::Counter(std::string_view name,
                                    std::string_view help,
                                    const Labels& labels) {
  std::lock_guard lock(mu_);
  Series& s = Find(name, help, kCounter, labels, {});
  if (s.read) Misuse("series already read through a function", name);
  if (!s.counter) s.counter = std::make_unique<metrics::Counter>();
  return *s.counter;
}

metrics::Gauge& Registry::Gauge(std::string_view name, std::string_view help,
                                const Labels& labels) {
  std::lock_guard lock(mu_);
  Series& s = Find(name, help, kGauge, labels, {});
  if (s.read) Misuse("series already read through a function", name);
  if (!s.gauge) s.gauge = std::make_unique<metrics::Gauge>();
  return *s.gauge;
}

metrics::Histogram& Registry::Histogram(std::string_view name,
                                        std::string_view help,
                                        std::span<const double> upper_bounds,
                                        const Labels& labels) {
  std::lock_guard lock(mu_);
  Series& s = Find(name, help, kHistogram, labels, upper_bounds);
  if (!s.histogram)
    s.histogram = std::make_unique<metrics::Histogram>(upper_bounds);
  return *s.histogram;
}

void Registry::CounterFunc(std::string_view name, std::string_view help,
                           const Labels& labels, std::function<double()> read) {
  std::lock_guard lock(mu_);
  Series& s = Find(name, help, kCounter, labels, {});
  if (s.counter) Misuse("series already a counter", name);
  s.read = std::move(read);
}

void Registry::GaugeFunc(std::string_view name, std::string_view help,
                         const Labels& labels, std::function<double()> read) {
  std::lock_guard lock(mu_);
  Series& s = Find(name, help, kGauge, labels, {});
  if (s.gauge) Misuse("series already a gauge", name);
  s.read = std::move(read);
}

std::string Registry::Expose() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    if (f->series.empty()) continue;
    out += "# HELP ";
    out += f->name;
    out += ' ';
    AppendEscaped(out, f->help, false);
    out += "\n# TYPE ";
    out += f->name;
    out += f->type == kCounter ? " counter\n"
           : f->type == kGauge ? " gauge\n"
                               : " histogram\n";
    for (const Series& s : f->series) {
      if (s.histogram) {
        const metrics::Histogram& h = *s.histogram;
        // Count and sum are read before the buckets, so the +Inf bucket is
        // never below the count written.
        uint64_t count = h.Count();
        double sum = h.Sum();
        std::vector<uint64_t> buckets = h.BucketCounts();
        uint64_t cumulative = 0;
        for (size_t i = 0; i < buckets.size(); ++i) {
          cumulative += buckets[i];
          std::string le = "+Inf";
          if (i < h.bounds().size()) {
            le.clear();
            AppendNumber(le, h.bounds()[i]);
          }
          out += f->name;
          out += "_bucket";
          AppendLabels(out, s.labels, "le", le);
          out += ' ';
          AppendNumber(out, static_cast<double>(cumulative));
          out += '\n';
        }
        out += f->name;
        out += "_sum";
        AppendLabels(out, s.labels);
        out += ' ';
        AppendNumber(out, sum);
        out += '\n';
        out += f->name;
        out += "_count";
        AppendLabels(out, s.labels);
        out += ' ';
        AppendNumber(out, static_cast<double>(std::max(count, cumulative)));
        out += '\n';
        continue;
      }
      double v = 0;
      if (s.read) {
        v = s.read();
      } else if (s.counter) {
        v = static_cast<double>(s.counter->Value());
      } else if (s.gauge) {
        v = static_cast<double>(s.gauge->Value());
      }
      out += f->name;
      AppendLabels(out, s.labels);
      out += ' ';
      AppendNumber(out, v);
      out += '\n';
    }
  }
  return out;
}

Registry& Default() {
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace site::metrics
