#pragma once
// Context: a per-request, immutable chain of values under typed keys, plus a
// cancellation signal that fires when the request's client goes away.
//
// A key's identity is its address: a Key object private to a package cannot
// be forged elsewhere, even when its name is equal.
//
// Thread-safety: a Context is immutable and may be copied and read from any
// thread. CancelSignal is safe for concurrent use.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace site::base {

// A typed key. Declare keys as objects with static storage duration.
template <class T>
struct Key {
  std::string_view name;
};

// Fires once; callers poll Cancelled() or register a callback.
class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Marks the signal cancelled and runs every registered callback once, on
  // the calling thread. Later calls do nothing.
  void Cancel();
  // Runs `fn` when the signal fires (at once, on this thread, when it
  // already has). Returns an id for Unsubscribe.
  int Subscribe(std::function<void()> fn);
  void Unsubscribe(int id);

 private:
  std::atomic<bool> cancelled_{false};
  Mutex mu_;
  int next_id_ SITE_GUARDED_BY(mu_) = 0;
  std::vector<std::pair<int, std::function<void()>>> callbacks_
      SITE_GUARDED_BY(mu_);
};

class Context {
 public:
  // The background context: no values, never cancelled.
  Context() = default;

  // A context with `signal` as its cancellation signal and this one's values.
  Context WithCancel(std::shared_ptr<CancelSignal> signal) const;

  // A child context that also holds `value` under `key`.
  template <class T>
  Context With(const Key<T>& key, T value) const {
    Context c = *this;
    auto describe = [](const void* v) {
      return Describe(*static_cast<const T*>(v));
    };
    // The node and its value in one block.
    struct Block {
      Node node;
      T value;
    };
    auto block = std::make_shared<Block>(Block{
        Node{&key, key.name, nullptr, describe, node_}, std::move(value)});
    block->node.value = &block->value;
    c.node_ = std::shared_ptr<const Node>(block, &block->node);
    return c;
  }

  // The value stored under `key` nearest to this context, or nullptr.
  template <class T>
  const T* Value(const Key<T>& key) const {
    for (const Node* n = node_.get(); n; n = n->parent.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value);
    }
    return nullptr;
  }

  bool Cancelled() const { return signal_ && signal_->Cancelled(); }
  // The cancellation signal, or nullptr for a context that is never cancelled.
  const std::shared_ptr<CancelSignal>& Signal() const { return signal_; }

  // A readable description of the chain, for log records.
  std::string String() const;

 private:
  struct Node {
    const void* key;
    std::string_view name;
    const void* value;  // lives in the same block as the node
    std::string (*describe)(const void*);
    std::shared_ptr<const Node> parent;
  };
  template <class T>
  static std::string Describe(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else {
      return "<value>";
    }
  }

  std::shared_ptr<const Node> node_;
  std::shared_ptr<CancelSignal> signal_;
};

// The context the calling thread works under: the one of the innermost
// ScopedContext alive on this thread, or the background context. Stores
// whose calls take no context (the content store client) watch it, and
// ParallelFor hands the caller's to the threads that help it.
const Context& CurrentContext();

// Makes `ctx` the calling thread's CurrentContext() while it lives. Scopes
// nest; the innermost counts. Per thread; not movable.
class ScopedContext {
 public:
  explicit ScopedContext(Context ctx);
  ~ScopedContext();
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  Context ctx_;
  const Context* prev_;
};

}  // namespace site::base
