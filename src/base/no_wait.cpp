#include "base/no_wait.h"

#include <utility>

namespace site::base {
namespace {

struct Scope {
  bool active = false;
  bool failed = false;
  // Additions waiting for Commit; the vector keeps its storage.
  std::vector<std::pair<std::atomic<int64_t>*, int64_t>> counts;
  std::vector<std::pair<std::atomic<uint64_t>*, uint64_t>> ucounts;
};

thread_local Scope t_scope;

template <class T>
void AddOrDefer(std::vector<std::pair<std::atomic<T>*, T>>& pending,
                std::atomic<T>& counter, T n) {
  if (!t_scope.active) {
    counter.fetch_add(n, std::memory_order_relaxed);
    return;
  }
  pending.emplace_back(&counter, n);
}

}  // namespace

const Error ErrWouldWait = New("would wait");

NoWait::NoWait() : outer_(!t_scope.active) {
  if (!outer_) return;
  t_scope.active = true;
  t_scope.failed = false;
  t_scope.counts.clear();
  t_scope.ucounts.clear();
}

NoWait::~NoWait() {
  if (!outer_) return;
  t_scope.active = false;
  t_scope.failed = false;
  t_scope.counts.clear();
  t_scope.ucounts.clear();
}

bool NoWait::Active() { return t_scope.active; }

bool NoWait::Failed() { return t_scope.active && t_scope.failed; }

bool NoWait::failed() const { return t_scope.failed; }

void NoWait::Commit() {
  if (!outer_) return;
  for (auto& [counter, n] : t_scope.counts)
    counter->fetch_add(n, std::memory_order_relaxed);
  for (auto& [counter, n] : t_scope.ucounts)
    counter->fetch_add(n, std::memory_order_relaxed);
  t_scope.counts.clear();
  t_scope.ucounts.clear();
  t_scope.active = false;
}

Error WouldWait() {
  if (t_scope.active) t_scope.failed = true;
  return ErrWouldWait;
}

void Count(std::atomic<int64_t>& counter, int64_t n) {
  AddOrDefer(t_scope.counts, counter, n);
}

void Count(std::atomic<uint64_t>& counter, uint64_t n) {
  AddOrDefer(t_scope.ucounts, counter, n);
}

}  // namespace site::base
