#pragma once
// DecodedMemo: remembers, per cache-store key, the last value that decoded
// and what it decoded to, so that the same bytes read again are not decoded
// again. Decoding is a function of the bytes alone, so a remembered result
// stands for a fresh decoding of an equal value; a value that differs in any
// byte is not found and is decoded as usual.
//
// Memory is bounded: values longer than the per-value limit are never
// remembered, and a shard whose values and results would pass its share of
// the budget forgets everything it holds before taking the new record.
//
// Thread-safety: Find and Remember may be called from any number of threads
// at once. Records are immutable and shared: one found stays valid for as
// long as its holder keeps it, even after the memo has forgotten it.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace site::filesystem {

template <class T>
class DecodedMemo {
 public:
  struct Record {
    std::string value;  // the bytes as the cache store gave them
    T decoded;          // what they decode to
  };

  // Remembers values of at most `max_value` bytes, and about `budget` bytes
  // of values and results in all (each record counted as its value's size
  // times `weight` plus a fixed overhead).
  DecodedMemo(size_t max_value, size_t budget, size_t weight = 2)
      : max_value_(max_value),
        shard_budget_(budget / kShards),
        weight_(weight) {}

  // The record for `key` when its value is exactly `value`, else null.
  std::shared_ptr<const Record> Find(const std::string& key,
                                     std::string_view value) const {
    if (value.size() > max_value_) return nullptr;
    const Shard& s = ShardOf(key);
    std::shared_ptr<const Record> r;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      auto it = s.records.find(key);
      if (it == s.records.end()) return nullptr;
      r = it->second;
    }
    if (r->value != value) return nullptr;
    return r;
  }

  // Whether a value of `size` bytes would be remembered at all.
  bool Fits(size_t size) const { return size <= max_value_; }

  // Remembers that `value`, stored under `key`, decodes to `decoded`
  // (replacing what was remembered for `key`). Values that do not fit are
  // ignored.
  void Remember(const std::string& key, std::string value, T decoded) {
    if (!Fits(value.size())) return;
    const size_t cost = Cost(key, value.size());
    if (cost > shard_budget_) return;
    auto r = std::make_shared<const Record>(
        Record{std::move(value), std::move(decoded)});
    Shard& s = ShardOf(key);
    std::shared_ptr<const Record> old;  // released outside the lock
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.records.find(key);
    if (it != s.records.end()) {
      s.bytes -= Cost(key, it->second->value.size());
      old = std::move(it->second);
      s.records.erase(it);
    }
    if (s.bytes + cost > shard_budget_) {
      s.records.clear();
      s.bytes = 0;
    }
    s.records.emplace(key, std::move(r));
    s.bytes += cost;
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kOverhead = 256;

  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const Record>> records;
    size_t bytes = 0;
  };

  size_t Cost(const std::string& key, size_t value_size) const {
    return key.size() + value_size * weight_ + kOverhead;
  }
  const Shard& ShardOf(const std::string& key) const {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }
  Shard& ShardOf(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }

  const size_t max_value_;
  const size_t shard_budget_;
  const size_t weight_;
  std::array<Shard, kShards> shards_;
};

}  // namespace site::filesystem
