#pragma once
// Event: a flag that one thread sets and others await, for tests.
//
// Thread-safety: every method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace site::http::testing {

class Event {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Waits until the flag is set, at most `timeout`; false when it is not.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace site::http::testing
