#include "base/cpu.h"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace site::base {
namespace {

// The cgroup v2 path of this process ("0::/system.slice/site.service").
std::string OwnCgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

std::optional<int> CgroupQuota() {
  std::string group = OwnCgroup();
  if (group.empty()) return std::nullopt;
  // The quota of any ancestor applies too; the smallest one binds.
  std::optional<int> best;
  for (;;) {
    std::ifstream in("/sys/fs/cgroup" + group + "/cpu.max");
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (auto q = CpuQuotaFromCpuMax(text.str()); q && (!best || *q < *best))
        best = q;
    }
    if (group.empty() || group == "/") break;
    size_t slash = group.rfind('/');
    group =
        slash == std::string::npos || slash == 0 ? "/" : group.substr(0, slash);
    if (group == "/") group.clear();
  }
  return best;
}

}  // namespace

std::optional<int> CpuQuotaFromCpuMax(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota = text.substr(0, space);
  std::string_view period = text.substr(space + 1);
  long long q = 0, p = 0;
  auto r1 = std::from_chars(quota.data(), quota.data() + quota.size(), q);
  auto r2 = std::from_chars(period.data(), period.data() + period.size(), p);
  if (r1.ec != std::errc() || r1.ptr != quota.data() + quota.size() ||
      r2.ec != std::errc() || r2.ptr != period.data() + period.size() ||
      q <= 0 || p <= 0)
    return std::nullopt;
  return static_cast<int>((q + p - 1) / p);
}

int UsableCpus() {
  int n = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n < 1) n = 1;
  if (auto q = CgroupQuota(); q && *q < n) n = *q;
  return n < 1 ? 1 : n;
}

}  // namespace site::base
