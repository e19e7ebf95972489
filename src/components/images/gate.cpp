#include "components/images/gate.h"

#include <string>

namespace site::images {
namespace {

// Subscribes a wake-up of `cv` to the cancellation of `ctx` for the life
// of the object. Taking the lock before notifying makes sure the waiter is
// either before its check of Cancelled() or already waiting.
template <class State>
class WakeOnCancel {
 public:
  WakeOnCancel(const base::Context& ctx, const std::shared_ptr<State>& state)
      : signal_(ctx.Signal()) {
    if (signal_) {
      id_ = signal_->Subscribe([state] {
        { base::MutexLock lock(state->mu); }
        state->cv.SignalAll();
      });
    }
  }
  ~WakeOnCancel() {
    if (signal_ && id_) signal_->Unsubscribe(id_);
  }
  WakeOnCancel(const WakeOnCancel&) = delete;
  WakeOnCancel& operator=(const WakeOnCancel&) = delete;

 private:
  std::shared_ptr<base::CancelSignal> signal_;
  int id_ = 0;
};

// Waits on state.cv under `lock` until state.Ready(arg), cancellation or
// the end of `patience`: no error when ready, else ErrCanceled or ErrBusy.
template <class State>
base::Error WaitFor(State& state, base::MutexLock& lock,
                    const base::Context& ctx,
                    std::chrono::milliseconds patience, int64_t arg)
    SITE_REQUIRES(state.mu) {
  const bool forever = patience == std::chrono::milliseconds::max();
  const auto deadline = forever ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + patience;
  while (!state.Ready(arg) && !ctx.Cancelled()) {
    if (forever) {
      state.cv.Wait(lock);
    } else if (!state.cv.WaitUntil(lock, deadline)) {
      if (!state.Ready(arg) && !ctx.Cancelled()) return ErrBusy;
    }
  }
  if (ctx.Cancelled()) return ErrCanceled;
  return {};
}

}  // namespace

const base::Error ErrCanceled = base::New("context canceled");
const base::Error ErrBusy = base::New("image renditions busy");

RenderGate::RenderGate(int slots, int max_waiting,
                       std::chrono::milliseconds patience)
    : state_(std::make_shared<State>()),
      max_waiting_(max_waiting < 0 ? 0 : max_waiting),
      patience_(patience) {
  state_->free = slots < 1 ? 1 : slots;
}

base::Error RenderGate::Acquire(const base::Context& ctx, bool* waited) {
  if (waited) *waited = false;
  {
    base::MutexLock lock(state_->mu);
    if (state_->free > 0) {
      --state_->free;
      return {};
    }
    if (state_->waiting >= max_waiting_) return ErrBusy;
    ++state_->waiting;
  }
  if (waited) *waited = true;
  WakeOnCancel<State> wake(ctx, state_);
  base::MutexLock lock(state_->mu);
  base::Error err = WaitFor(*state_, lock, ctx, patience_, 0);
  --state_->waiting;
  if (err) {
    // Pass on a wake-up this waiter may have taken from Release.
    if (state_->free > 0) state_->cv.Signal();
    return err;
  }
  --state_->free;
  return {};
}

void RenderGate::Release() {
  {
    base::MutexLock lock(state_->mu);
    ++state_->free;
  }
  state_->cv.Signal();
}

int RenderGate::Waiting() const {
  base::MutexLock lock(state_->mu);
  return state_->waiting;
}

ByteBudget::ByteBudget(int64_t capacity)
    : state_(std::make_shared<State>()), capacity_(capacity) {}

base::Error ByteBudget::Take(int64_t n, const base::Context& ctx,
                             std::chrono::milliseconds patience) {
  if (n < 0) n = 0;
  if (n > capacity_) {
    return base::New("image: the rendition needs " + std::to_string(n) +
                     " bytes of memory, more than the budget of " +
                     std::to_string(capacity_));
  }
  {
    base::MutexLock lock(state_->mu);
    if (state_->used + n <= capacity_) {
      state_->used += n;
      return {};
    }
  }
  WakeOnCancel<State> wake(ctx, state_);
  base::MutexLock lock(state_->mu);
  base::Error err = WaitFor(*state_, lock, ctx, patience, capacity_ - n);
  if (err) return err;
  state_->used += n;
  return {};
}

void ByteBudget::Give(int64_t n) {
  if (n <= 0) return;
  {
    base::MutexLock lock(state_->mu);
    state_->used -= n;
  }
  // Waiters need different amounts: each checks for itself.
  state_->cv.SignalAll();
}

int64_t ByteBudget::InUse() const {
  base::MutexLock lock(state_->mu);
  return state_->used;
}

}  // namespace site::images
