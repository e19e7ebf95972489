#pragma once
// LocalCopies: values read from the cache store, kept in the process under
// a byte budget (out first: the oldest not used since the last time the
// eviction passed it, a second chance per use), for the client to answer
// a later read of the same key without asking the store. Whoever learns
// that a key changed in the store calls Drop (or DropAll); the copies are
// only as coherent as those calls are prompt.
//
// A read that goes to the store races with the store's changes: the value
// it brings back may already be outdated by a change whose Drop ran while
// the read was under way. Stamp(key), taken before the read is sent, and
// Keep(key, value, stamp) afterwards keep the value only when no Drop of
// that key (and no DropAll) came in between, so such a value is never kept.
//
// A key missing in the store can be kept too (value nullopt), and is then
// answered as missing.
//
// Memory: each kept key costs its key and value bytes plus a fixed
// overhead; the sum stays within the budget. A value larger than
// max_value() is not kept.
//
// Thread-safety: every method may be called from any number of threads at
// once. Keys are spread over shards with a reader-writer lock each; Find
// takes it shared and, for a key used since its last second chance,
// writes nothing, so threads that read the same keys do not wait for each
// other.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace site::valkey {

class LocalCopies {
  struct Front;                 // one thread's findings (see Batch)
  static Front& ThreadFront();  // the calling thread's

 public:
  // A kept value; null stands for a key missing in the store. Shared, so a
  // value handed out stays valid while its key is dropped meanwhile.
  using Value = std::shared_ptr<const std::string>;

  // What Keep needs to know that nothing changed since the read began.
  struct Stamp {
    uint64_t all = 0;  // DropAll calls
    uint64_t key = 0;  // Drop calls of the key's stripe
  };

  explicit LocalCopies(size_t budget_bytes);
  LocalCopies(const LocalCopies&) = delete;
  LocalCopies& operator=(const LocalCopies&) = delete;

  // The kept copy of `key` (and true), or false when there is none. With
  // `stamp`, also StampOf(key), taken before the lookup (one hash of the
  // key serves both).
  bool Find(std::string_view key, Value* out, Stamp* stamp = nullptr);
  Stamp StampOf(std::string_view key) const;

  // Lookups of one call's keys on this thread. With `front`, a hit comes
  // from this thread's own recent findings when no Drop of the key and no
  // DropAll came since they were made: nothing that other threads write is
  // touched (no lock, no count), so threads reading the same keys do not
  // slow each other down. The values found stay valid until the Batch
  // ends. A Batch made while another one of this thread is open, or
  // without `front`, looks up the shared copies only.
  //
  // Memory: a thread's findings are at most kFrontSlots keys whose values
  // take at most kFrontBytes in all (each at most kFrontValue), beyond the
  // budget while the shared copies have let go of them; meant for the few
  // threads that serve from memory alone.
  //
  // Thread-safety: a Batch belongs to the thread that made it.
  class Batch {
   public:
    Batch(LocalCopies& copies, bool front);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Like LocalCopies::Find; *out points to the value (null for a key
    // kept as missing in the store).
    bool Find(std::string_view key, const Value** out, Stamp* stamp);

    // Makes `copy` what VisitedCopy() gives on this thread until the
    // Visiting ends (for the reader's callback of that copy's bytes).
    class Visiting {
     public:
      explicit Visiting(const Value* copy);
      ~Visiting();
      Visiting(const Visiting&) = delete;
      Visiting& operator=(const Visiting&) = delete;

     private:
      const Value* outer_;
    };

   private:
    LocalCopies& copies_;
    Front* front_ = nullptr;  // this thread's, while this Batch has it
    uint64_t pass_ = 0;
    // Shared values found outside the front (a deque: those handed out
    // stay where they are).
    std::deque<Value> pinned_;
  };
  static constexpr size_t kFrontSlots = 2048;
  static constexpr size_t kFrontBytes = size_t{1} << 20;
  static constexpr size_t kFrontValue = size_t{16} << 10;
  // Keeps `value` for `key` unless a Drop of the key or a DropAll came
  // after `stamp` was taken, or the value is too large.
  void Keep(std::string_view key, std::optional<std::string_view> value,
            const Stamp& stamp);
  // Forgets `key`; a read of it under way is not kept either.
  void Drop(std::string_view key);
  // Forgets every key; no read under way is kept.
  void DropAll();

  size_t max_value() const { return max_value_; }
  size_t bytes() const;  // sum of the kept keys' costs
  size_t entries() const;

  // Cost of one kept key beside its key and value bytes.
  static constexpr size_t kOverhead = 128;

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kStripes = 4096;

  struct Node {
    Node(std::string_view k, Value v, size_t c)
        : key(k), value(std::move(v)), cost(c) {}
    std::string key;
    Value value;
    size_t cost = 0;
    // Found since the eviction last passed it (or since it was kept).
    mutable std::atomic<bool> used{false};
  };
  // A key with its hash already taken, for lookups in the index.
  struct Hashed {
    std::string_view key;
    size_t hash;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
    size_t operator()(const Hashed& k) const { return k.hash; }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
      return a == b;
    }
    bool operator()(const Hashed& a, std::string_view b) const {
      return a.key == b;
    }
    bool operator()(std::string_view a, const Hashed& b) const {
      return a == b.key;
    }
  };
  struct Shard {
    mutable base::SharedMutex mu;
    // Newest (or given a second chance) first; eviction takes from the end.
    std::list<Node> lru SITE_GUARDED_BY(mu);
    std::unordered_map<std::string, std::list<Node>::iterator, Hash, Eq> index
        SITE_GUARDED_BY(mu);
    size_t bytes SITE_GUARDED_BY(mu) = 0;
  };

  static size_t HashOf(std::string_view key) { return Hash()(key); }
  bool FindHashed(std::string_view key, size_t h, Value* out);
  Shard& ShardOf(size_t h) { return shards_[(h >> 20) % kShards]; }
  std::atomic<uint64_t>& StripeOf(size_t h) { return stripes_[h % kStripes]; }
  static void Erase(Shard& s, std::list<Node>::iterator it) SITE_REQUIRES(s.mu);

  const uint64_t serial_;  // tells this instance's findings from others'
  const size_t shard_budget_;
  const size_t max_value_;
  std::atomic<uint64_t> all_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> stripes_;
  Shard shards_[kShards];
};

// While a reader's callback runs for a value answered from a local copy,
// that copy (the callback's view points into its bytes); null otherwise.
// The bytes stay as they are for as long as the copy is held, so a holder
// may take a view at the same address and of the same size for the same
// bytes without comparing them. Thread-safety: per thread.
const LocalCopies::Value* VisitedCopy();

}  // namespace site::valkey
