#include "base/time.h"

#include <time.h>

namespace site::base {

Time Time::Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec),
              static_cast<int32_t>(local.tm_gmtoff)};
}

}  // namespace site::base
