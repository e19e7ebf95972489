#pragma once
// ParallelFor: runs the calls of a loop at the same time, on the calling
// thread and on helper threads of one process-wide set.
//
// The helpers are meant for work that mostly waits (round trips to a
// store), so there are more of them than CPUs: ParallelWidth() is four per
// usable CPU (base::UsableCpus(): the affinity mask and the cgroup CPU
// quota), at least 4 and at most 16, counting the caller. They start on the
// first call that has more than one index (or the first ParallelWidth()),
// and wait for work until the process ends.
//
// Help is offered only to helpers that are idle at that moment: under load
// every caller works through its own loop instead of queueing behind
// others, and a loop never waits for a busy helper (its caller takes what
// no helper has claimed, and takes back the offers no helper has taken up
// by then), so a busy set only slows a loop down, never stalls it. When a
// loop returns, every helper that took part in it is idle again. A loop
// may call ParallelFor from inside its calls.
//
// Thread-safety: any number of threads may call ParallelFor at once.

#include <cstddef>
#include <functional>

namespace site::base {

// Calls fn(0) ... fn(n - 1), each exactly once, in any order, at most
// ParallelWidth() of them at the same time, and returns when every call
// has returned. With n < 2, inside a NoWait (base/no_wait.h), or when no
// helper is idle, everything runs on the calling thread. `fn` must not throw.
void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

// The most calls one ParallelFor makes at the same time: the caller and
// the helpers (fewer helpers when the system refuses threads).
size_t ParallelWidth();

}  // namespace site::base
