#pragma once
// LocalCopies: values read from the cache store, kept in the process under
// a byte budget (least recently used out first), for the client to answer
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
// once. Keys are spread over shards with a lock each.

#include <atomic>
#include <cstddef>
#include <cstdint>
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
    std::string key;
    Value value;
    size_t cost = 0;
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
    mutable base::Mutex mu;
    std::list<Node> lru SITE_GUARDED_BY(mu);  // most recently used first
    std::unordered_map<std::string, std::list<Node>::iterator, Hash, Eq> index
        SITE_GUARDED_BY(mu);
    size_t bytes SITE_GUARDED_BY(mu) = 0;
  };

  static size_t HashOf(std::string_view key) { return Hash()(key); }
  Shard& ShardOf(size_t h) { return shards_[(h >> 20) % kShards]; }
  std::atomic<uint64_t>& StripeOf(size_t h) { return stripes_[h % kStripes]; }
  static void Erase(Shard& s, std::list<Node>::iterator it) SITE_REQUIRES(s.mu);

  const size_t shard_budget_;
  const size_t max_value_;
  std::atomic<uint64_t> all_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> stripes_;
  Shard shards_[kShards];
};

}  // namespace site::valkey
