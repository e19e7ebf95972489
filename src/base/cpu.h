#pragma once
// How many CPUs this process can use: the CPUs of its affinity mask (fewer
// than the machine has under taskset or a container's cpuset), further
// limited by a cgroup v2 CPU quota ("cpu.max" of the process's own cgroup,
// rounded up to whole CPUs). Thread and slot counts are sized from this,
// never from std::thread::hardware_concurrency().
//
// Thread-safety: safe to call from any thread; it reads the mask and the
// quota anew on every call (a few system calls), so callers keep the value.

#include <optional>
#include <string_view>

namespace site::base {

// At least 1.
int UsableCpus();

// The quota that a "cpu.max" file's text states, in whole CPUs rounded up
// ("max 100000" or unreadable text: none). Exposed for tests.
std::optional<int> CpuQuotaFromCpuMax(std::string_view text);

}  // namespace site::base
