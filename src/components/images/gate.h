#pragma once
// Admission of renditions: RenderGate, a counting semaphore with a bounded
// wait queue whose wait ends early when the waiter's Context is cancelled,
// and ByteBudget, the bytes of pictures in memory that renditions may hold
// at once. The rendition service takes a slot before it reads a source, so
// decoding, scaling and encoding never run on more threads than there are
// CPUs and only that many sources are in memory at once; it then takes the
// estimated bytes of the work from the budget before any pixel is decoded.
//
// Thread-safety: both are safe for concurrent use. Callbacks registered on
// a Context's signal keep the state alive on their own.

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace site::images {

// "context canceled": the wait was given up.
extern const base::Error ErrCanceled;
// "image renditions busy": the wait queue was full, or the wait lasted
// longer than its bound. The endpoint answers it with 503 and Retry-After.
extern const base::Error ErrBusy;

class RenderGate {
 public:
  // `slots` holders at once (at least 1), and at most `max_waiting` callers
  // waiting for one (at least 0).
  explicit RenderGate(
      int slots, int max_waiting = INT_MAX,
      std::chrono::milliseconds patience = std::chrono::milliseconds::max());

  // Takes a slot, waiting while none is free. Fails, taking nothing, with
  // ErrBusy at once when max_waiting callers already wait or after waiting
  // `patience`, and with ErrCanceled when `ctx` is or becomes cancelled
  // during the wait. *waited (when given) tells whether the call waited.
  base::Error Acquire(const base::Context& ctx, bool* waited = nullptr);
  // Gives back a slot taken by Acquire.
  void Release();

  // Callers waiting now (for tests and benchmarks).
  int Waiting() const;

 private:
  struct State {
    mutable base::Mutex mu;
    base::CondVar cv;
    int free SITE_GUARDED_BY(mu) = 0;
    int waiting SITE_GUARDED_BY(mu) = 0;
    // Whether a slot is free (the argument is unused).
    bool Ready(int64_t) const SITE_REQUIRES(mu) { return free > 0; }
  };
  std::shared_ptr<State> state_;
  const int max_waiting_;
  const std::chrono::milliseconds patience_;
};

// Holds a slot of a gate until destroyed.
class GateSlot {
 public:
  explicit GateSlot(RenderGate& gate) : gate_(gate) {}
  ~GateSlot() { gate_.Release(); }
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;

 private:
  RenderGate& gate_;
};

class ByteBudget {
 public:
  explicit ByteBudget(int64_t capacity);

  // Takes `n` bytes, waiting while fewer are free, at most `patience`.
  // Fails, taking nothing: at once with a "needs N bytes of memory, more
  // than the budget of M" error when n exceeds the whole capacity; with
  // ErrBusy after `patience`; with ErrCanceled when `ctx` is or becomes
  // cancelled while waiting. Callers that hold bytes must not wait for
  // anything but their own work, so that every wait ends.
  base::Error Take(int64_t n, const base::Context& ctx,
                   std::chrono::milliseconds patience);
  // Gives back `n` bytes taken by Take.
  void Give(int64_t n);

  int64_t capacity() const { return capacity_; }
  // Bytes taken now.
  int64_t InUse() const;

 private:
  struct State {
    mutable base::Mutex mu;
    base::CondVar cv;
    int64_t used SITE_GUARDED_BY(mu) = 0;
    // Whether at most `limit` bytes are taken.
    bool Ready(int64_t limit) const SITE_REQUIRES(mu) { return used <= limit; }
  };
  std::shared_ptr<State> state_;
  const int64_t capacity_;
};

}  // namespace site::images
