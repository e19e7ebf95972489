#pragma once
// RenderGate: a counting semaphore whose wait ends early when the waiter's
// Context is cancelled. The rendition service takes one slot per rendition
// it computes, so decoding, scaling and encoding never run on more threads
// than there are cores.
//
// Thread-safety: safe for concurrent use. Callbacks registered on a
// Context's signal keep the gate's state alive on their own.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace site::images {

// "context canceled": the wait for a slot was given up.
extern const base::Error ErrCanceled;

class RenderGate {
 public:
  explicit RenderGate(int slots);

  // Takes a slot, waiting while none is free. Fails with ErrCanceled, and
  // takes nothing, when `ctx` is or becomes cancelled first.
  base::Error Acquire(const base::Context& ctx);
  // Gives back a slot taken by Acquire.
  void Release();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int free = 0;
  };
  std::shared_ptr<State> state_;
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

}  // namespace site::images
