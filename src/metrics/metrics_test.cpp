#include "metrics/metrics.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace site::metrics {
namespace {

TEST(MetricsTest, CountersAndGaugesWithLabelsInRegistrationOrder) {
  Registry r;
  Counter& ok = r.Counter("t_requests_total", "Requests.\nAll of them \\.",
                          {{"route", "home"}, {"status", "200"}});
  Counter& odd = r.Counter("t_requests_total", "ignored",
                           {{"route", "a\"b\\c\nd"}, {"status", "500"}});
  ok.Add();
  ok.Add(2);
  odd.Add();
  // The same series comes back.
  EXPECT_EQ(&r.Counter("t_requests_total", "",
                       {{"route", "home"}, {"status", "200"}}),
            &ok);
  r.Gauge("t_open", "Open things.").Set(-3);
  r.GaugeFunc("t_read", "Read at exposition.", {}, [] { return 1.5; });
  r.Counter("t_unused_total", "Registered, never given a series.", {}).Add(0);
  EXPECT_EQ(r.Expose(),
            "# HELP t_requests_total Requests.\\nAll of them \\\\.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"home\",status=\"200\"} 3\n"
            "t_requests_total{route=\"a\\\"b\\\\c\\nd\",status=\"500\"} 1\n"
            "# HELP t_open Open things.\n"
            "# TYPE t_open gauge\n"
            "t_open -3\n"
            "# HELP t_read Read at exposition.\n"
            "# TYPE t_read gauge\n"
            "t_read 1.5\n"
            "# HELP t_unused_total Registered, never given a series.\n"
            "# TYPE t_unused_total counter\n"
            "t_unused_total 0\n");
}

TEST(MetricsTest, HistogramBucketsAreCumulativeWithBoundsInclusive) {
  Registry r;
  const double bounds[] = {0.125, 1};
  Histogram& h = r.Histogram("t_seconds", "Durations.", bounds, {{"k", "v"}});
  for (double v : {0.0625, 0.125, 0.5, 1.0, 7.0}) h.Observe(v);
  h.ObserveDuration(std::chrono::milliseconds(250));
  EXPECT_EQ(r.Expose(),
            "# HELP t_seconds Durations.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{k=\"v\",le=\"0.125\"} 2\n"
            "t_seconds_bucket{k=\"v\",le=\"1\"} 5\n"
            "t_seconds_bucket{k=\"v\",le=\"+Inf\"} 6\n"
            "t_seconds_sum{k=\"v\"} 8.9375\n"
            "t_seconds_count{k=\"v\"} 6\n");
}

TEST(MetricsTest, ConcurrentUpdatesAreAllCounted) {
  Registry r;
  Counter& c = r.Counter("t_total", "");
  Histogram& h = r.Histogram("t_h", "", DurationBuckets());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Add();
        h.Observe(0.003);
      }
    });
  }
  // Exposition while the updates run must not disturb them.
  for (int i = 0; i < 20; ++i) (void)r.Expose();
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 80000u);
  EXPECT_EQ(h.Count(), 80000u);
  EXPECT_NEAR(h.Sum(), 240.0, 1e-6);
}

TEST(MetricsDeathTest, ShapeMismatchesAbort) {
  EXPECT_DEATH(
      {
        Registry r;
        r.Counter("t_x", "");
        r.Gauge("t_x", "");
      },
      "another shape");
  EXPECT_DEATH(
      {
        Registry r;
        r.Counter("t_x", "", {{"a", "1"}});
        r.Counter("t_x", "", {{"b", "1"}});
      },
      "another shape");
  EXPECT_DEATH(
      {
        Registry r;
        r.Counter("bad name", "");
      },
      "malformed metric name");
  EXPECT_DEATH(
      {
        Registry r;
        r.Counter("t_x", "", {{"le", "1"}});
      },
      "malformed label name");
}

}  // namespace
}  // namespace site::metrics
