#pragma once
// Time: a point in time with nanosecond resolution and the zone offset it is
// expressed in (like Go's time.Time with a fixed zone).
//
// Thread-safety: a plain value.

#include <cstdint>

namespace site::base {

struct Time {
  int64_t unix_seconds =
      kZeroUnixSeconds;        // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // zone offset east of UTC

  // 0001-01-01T00:00:00Z, the zero time.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  static Time Zero() { return Time{}; }
  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset = 0) {
    return Time{seconds, nanos, offset};
  }
  // The current time in the local zone.
  static Time Now();

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // Instant comparisons (the offset does not matter).
  bool After(const Time& o) const {
    return unix_seconds > o.unix_seconds ||
           (unix_seconds == o.unix_seconds && nanos > o.nanos);
  }
  bool Equal(const Time& o) const {
    return unix_seconds == o.unix_seconds && nanos == o.nanos;
  }
};

}  // namespace site::base
