#include "components/images/gate.h"

namespace site::images {

const base::Error ErrCanceled = base::New("context canceled");

RenderGate::RenderGate(int slots) : state_(std::make_shared<State>()) {
  state_->free = slots < 1 ? 1 : slots;
}

base::Error RenderGate::Acquire(const base::Context& ctx) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->free > 0) {
      --state_->free;
      return {};
    }
  }
  const std::shared_ptr<base::CancelSignal>& signal = ctx.Signal();
  int subscription = 0;
  if (signal) {
    // Taking the lock before notifying makes sure the waiter is either
    // before its check of Cancelled() or already waiting.
    subscription = signal->Subscribe([state = state_] {
      { std::lock_guard lock(state->mu); }
      state->cv.notify_all();
    });
  }
  base::Error err;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->free > 0 || ctx.Cancelled(); });
    if (ctx.Cancelled()) {
      err = ErrCanceled;
      // Pass on a wake-up this waiter may have taken from Release.
      if (state_->free > 0) state_->cv.notify_one();
    } else {
      --state_->free;
    }
  }
  if (signal && subscription) signal->Unsubscribe(subscription);
  return err;
}

void RenderGate::Release() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->free;
  }
  state_->cv.notify_one();
}

}  // namespace site::images
