#include "valkey/local_copies.h"

#include <algorithm>

namespace site::valkey {

LocalCopies::LocalCopies(size_t budget_bytes)
    : shard_budget_(budget_bytes / kShards),
      // A value may take a quarter of its shard, so that one large value
      // cannot push out everything else.
      max_value_(budget_bytes / kShards / 4),
      stripes_(new std::atomic<uint64_t>[kStripes]) {
  for (size_t i = 0; i < kStripes; ++i) stripes_[i].store(0);
}

bool LocalCopies::Find(std::string_view key, Value* out, Stamp* stamp) {
  const size_t h = HashOf(key);
  if (stamp != nullptr) *stamp = Stamp{all_.load(), StripeOf(h).load()};
  Shard& s = ShardOf(h);
  base::MutexLock lock(s.mu);
  auto it = s.index.find(Hashed{key, h});
  if (it == s.index.end()) return false;
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  *out = it->second->value;
  return true;
}

LocalCopies::Stamp LocalCopies::StampOf(std::string_view key) const {
  const size_t h = HashOf(key);
  return Stamp{all_.load(), stripes_[h % kStripes].load()};
}

void LocalCopies::Erase(Shard& s, std::list<Node>::iterator it) {
  s.bytes -= it->cost;
  s.index.erase(s.index.find(std::string_view(it->key)));
  s.lru.erase(it);
}

void LocalCopies::Keep(std::string_view key,
                       std::optional<std::string_view> value,
                       const Stamp& stamp) {
  const size_t vsize = value ? value->size() : 0;
  if (vsize > max_value_) return;
  const size_t cost = key.size() + vsize + kOverhead;
  if (cost > shard_budget_) return;
  const size_t h = HashOf(key);
  Shard& s = ShardOf(h);
  // Copied before taking the lock; a Drop racing with it wins below.
  Value copy = value ? std::make_shared<const std::string>(*value) : nullptr;
  base::MutexLock lock(s.mu);
  // Drop and DropAll count up before they take the shard's lock, so a
  // count equal to the stamp's here means none of them ran since.
  if (all_.load() != stamp.all || StripeOf(h).load() != stamp.key) return;
  auto it = s.index.find(Hashed{key, h});
  if (it != s.index.end()) Erase(s, it->second);
  while (!s.lru.empty() && s.bytes + cost > shard_budget_) {
    Erase(s, std::prev(s.lru.end()));
  }
  s.lru.push_front(Node{std::string(key), std::move(copy), cost});
  s.index.emplace(std::string(key), s.lru.begin());
  s.bytes += cost;
}

void LocalCopies::Drop(std::string_view key) {
  const size_t h = HashOf(key);
  StripeOf(h).fetch_add(1);
  Shard& s = ShardOf(h);
  Value gone;  // freed after the lock
  base::MutexLock lock(s.mu);
  auto it = s.index.find(Hashed{key, h});
  if (it == s.index.end()) return;
  gone = std::move(it->second->value);
  Erase(s, it->second);
}

void LocalCopies::DropAll() {
  all_.fetch_add(1);
  for (Shard& s : shards_) {
    std::list<Node> gone;
    {
      base::MutexLock lock(s.mu);
      gone.swap(s.lru);
      s.index.clear();
      s.bytes = 0;
    }
  }
}

size_t LocalCopies::bytes() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    base::MutexLock lock(s.mu);
    n += s.bytes;
  }
  return n;
}

size_t LocalCopies::entries() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    base::MutexLock lock(s.mu);
    n += s.lru.size();
  }
  return n;
}

}  // namespace site::valkey
