#pragma once
// DecodedMemo: remembers, per cache-store key, the last value that decoded
// and what it decoded to, so that the same bytes read again are not decoded
// again. Decoding is a function of the bytes alone, so a remembered result
// stands for a fresh decoding of an equal value; a value that differs in any
// byte is not found and is decoded as usual.
//
// Memory is bounded: values longer than the per-value limit are never
// remembered, and the records held count at most `budget` bytes in all
// (each counted as its key's size, plus its value's size times `weight`,
// plus kOverhead). A record that would pass the budget makes the memo
// forget first the records of the new record's shard and, when that is not
// enough, every record; so a working set within the budget stays whole,
// whatever the size of its values (one value may take the whole budget).
// Records found and still held by callers live on beyond that count until
// they let go of them.
//
// A thread that serves from memory alone (inside a base::NoWait) keeps its
// own copies of the records it found for values that are local copies of
// the cache store's (valkey::VisitedCopy): the same copy found again is
// answered from them without a lock, a comparison of the bytes or a count
// that other threads write. Such a record's `value` is empty. Per thread
// at most kFrontSlots of them, for values of at most kFrontValue bytes and
// kFrontBytes in all (with the copies they hold on to).
//
// Thread-safety: Find, Remember and Bytes may be called from any number of
// threads at once. Records are immutable and shared: one found stays valid
// for as long as its holder keeps it, even after the memo has forgotten it.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "base/no_wait.h"
#include "valkey/local_copies.h"

namespace site::filesystem {

template <class T>
class DecodedMemo {
 public:
  struct Record {
    std::string value;  // the bytes as the cache store gave them
    T decoded;          // what they decode to
  };

  static constexpr size_t kOverhead = 256;

  // Remembers values of at most `max_value` bytes, and records of at most
  // `budget` bytes in all, each counted as described above.
  DecodedMemo(size_t max_value, size_t budget, size_t weight = 2)
      : max_value_(max_value), budget_(budget), weight_(weight) {}

  // The record for `key` when its value is exactly `value`, else null.
  std::shared_ptr<const Record> Find(const std::string& key,
                                     std::string_view value) const {
    if (value.size() > max_value_) return nullptr;
    const valkey::LocalCopies::Value* copy = valkey::VisitedCopy();
    if (copy == nullptr || !*copy || (*copy)->data() != value.data() ||
        (*copy)->size() != value.size() || value.size() > kFrontValue ||
        !base::NoWait::Active()) {
      return FindShared(key, value);
    }
    const size_t h = std::hash<std::string>{}(key);
    Front& f = ThreadFront();
    typename Front::Slot& slot = f.slots[h % kFrontSlots];
    if (slot.memo == serial_ && slot.copy == *copy && slot.key == key) {
      return slot.record;
    }
    std::shared_ptr<const Record> r = FindShared(key, value);
    if (!r) return nullptr;
    const size_t old = slot.copy ? slot.copy->size() : 0;
    if (f.bytes - old + value.size() > kFrontBytes) return r;
    f.bytes = f.bytes - old + value.size();
    slot.memo = serial_;
    slot.key = key;
    slot.copy = *copy;
    slot.record = std::make_shared<const Record>(Record{{}, r->decoded});
    return slot.record;
  }

  static constexpr size_t kFrontSlots = 1024;
  static constexpr size_t kFrontValue = size_t{16} << 10;
  static constexpr size_t kFrontBytes = size_t{1} << 20;

  // Whether a value of `size` bytes would be remembered at all.
  bool Fits(size_t size) const { return size <= max_value_; }

  // Remembers that `value`, stored under `key`, decodes to `decoded`
  // (replacing what was remembered for `key`). Values that do not fit, and
  // records that alone would pass the budget, are ignored.
  void Remember(const std::string& key, std::string value, T decoded) {
    if (!Fits(value.size())) return;
    const size_t cost = Cost(key, value.size());
    if (cost > budget_) return;
    auto r = std::make_shared<const Record>(
        Record{std::move(value), std::move(decoded)});
    Shard& s = ShardOf(key);
    for (int attempt = 0; attempt < 2; ++attempt) {
      Map forgotten;  // released outside the lock
      std::shared_ptr<const Record> old;
      {
        base::WriterLock lock(s.mu);
        auto it = s.records.find(key);
        if (it != s.records.end()) {
          Release(s, Cost(key, it->second->value.size()));
          old = std::move(it->second);
          s.records.erase(it);
        }
        bool reserved = Reserve(cost);
        if (!reserved) {
          Release(s, s.bytes);
          forgotten.swap(s.records);
          reserved = Reserve(cost);
        }
        if (reserved) {
          s.records.emplace(key, std::move(r));
          s.bytes += cost;
          return;
        }
      }
      // The shard's own records were not enough: forget every record (once;
      // if other threads fill the memo again meanwhile, this one is left
      // out).
      if (attempt == 0) ForgetAll();
    }
  }

  // The bytes the records held now count (at most the budget).
  size_t Bytes() const { return total_.load(); }

 private:
  static constexpr size_t kShards = 16;

  // Find without a thread's own copies.
  std::shared_ptr<const Record> FindShared(const std::string& key,
                                           std::string_view value) const {
    const Shard& s = ShardOf(key);
    std::shared_ptr<const Record> r;
    {
      base::ReaderLock lock(s.mu);
      auto it = s.records.find(key);
      if (it == s.records.end()) return nullptr;
      r = it->second;
    }
    if (r->value != value) return nullptr;
    return r;
  }

  // One thread's copies of the records it found, by the low bits of the
  // key's hash.
  struct Front {
    struct Slot {
      uint64_t memo = 0;  // serial_ of the memo; 0: empty
      std::string key;
      valkey::LocalCopies::Value copy;  // whose bytes `record` decodes
      std::shared_ptr<const Record> record;
    };
    std::unique_ptr<Slot[]> slots{new Slot[kFrontSlots]};
    size_t bytes = 0;  // of the copies held
  };
  static Front& ThreadFront() {
    thread_local Front front;
    return front;
  }
  static uint64_t NextSerial() {
    static std::atomic<uint64_t> serials{0};
    return ++serials;
  }

  using Map = std::unordered_map<std::string, std::shared_ptr<const Record>>;
  struct Shard {
    // Shared by Find, so readers of the same keys do not wait for each
    // other.
    mutable base::SharedMutex mu;
    Map records SITE_GUARDED_BY(mu);
    size_t bytes SITE_GUARDED_BY(mu) = 0;  // the cost of `records`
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
  // Counts `cost` more bytes unless that would pass the budget.
  bool Reserve(size_t cost) {
    size_t t = total_.load();
    do {
      if (t + cost > budget_) return false;
    } while (!total_.compare_exchange_weak(t, t + cost));
    return true;
  }
  void Release(Shard& s, size_t cost) SITE_REQUIRES(s.mu) {
    s.bytes -= cost;
    total_.fetch_sub(cost);
  }
  void ForgetAll() {
    for (Shard& s : shards_) {
      Map forgotten;
      base::WriterLock lock(s.mu);
      Release(s, s.bytes);
      forgotten.swap(s.records);
    }
  }

  const uint64_t serial_ = NextSerial();  // tells this memo's copies apart
  const size_t max_value_;
  const size_t budget_;
  const size_t weight_;
  std::atomic<size_t> total_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace site::filesystem
