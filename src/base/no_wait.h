#pragma once
// NoWait: a stretch of work on one thread that must not wait for a peer or
// for another thread, tried first where waiting is not allowed (the I/O
// thread that read a request) and done again elsewhere when it would wait.
//
// Code that is about to wait (a round trip to a store, a render slot, a
// hand-off to helper threads) asks NoWait::Active() and, inside a scope,
// fails at once with WouldWait() instead, before any effect of its own.
// WouldWait() also marks the scope failed, so that the attempt is known to
// be incomplete even where a caller takes the failure for an ordinary one
// (a missing file, a miss) and goes on: the owner of the scope throws the
// attempt's results away when failed() tells so, and does the work again
// outside a scope.
//
// Counters that an abandoned attempt must not have moved are added with
// Count(): inside a scope the additions wait for Commit() and are dropped
// without it; outside they are made at once.
//
// Scopes do not nest: a NoWait made while another lives on the thread
// leaves the outer one in charge (its failed() and Commit() are the outer
// scope's).
//
// Thread-safety: a NoWait belongs to the thread that made it; the
// functions act on the calling thread's scope.

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace site::base {

class NoWait {
 public:
  NoWait();
  ~NoWait();
  NoWait(const NoWait&) = delete;
  NoWait& operator=(const NoWait&) = delete;

  // Whether a scope lives on this thread.
  static bool Active();
  // Whether this thread's scope failed (false without a scope).
  static bool Failed();
  // Whether something in this scope would have waited.
  bool failed() const;
  // Makes the counted additions; later additions are made at once.
  void Commit();

 private:
  bool outer_;
};

// The failure of an operation that would wait inside a NoWait: the scope
// (if any) is marked failed and ErrWouldWait returned.
Error WouldWait();
extern const Error ErrWouldWait;

// Adds `n` to `counter`, at once outside a scope, at Commit inside one.
void Count(std::atomic<int64_t>& counter, int64_t n = 1);
void Count(std::atomic<uint64_t>& counter, uint64_t n = 1);

}  // namespace site::base
