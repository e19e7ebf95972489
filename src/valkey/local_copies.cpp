#include "valkey/local_copies.h"

#include <algorithm>

namespace site::valkey {

namespace {
std::atomic<uint64_t> g_serials{0};
}  // namespace

// One thread's recent findings, by the low bits of the key's hash.
struct LocalCopies::Front {
  struct Slot {
    uint64_t serial = 0;  // of the LocalCopies; 0: empty
    size_t hash = 0;
    LocalCopies::Stamp stamp;
    uint64_t pass = 0;  // of the Batch that last found it
    std::string key;
    LocalCopies::Value value;
  };
  std::unique_ptr<Slot[]> slots{new Slot[LocalCopies::kFrontSlots]};
  size_t bytes = 0;  // of the values in slots
  uint64_t passes = 0;
  bool open = false;  // a Batch has it
};
LocalCopies::Front& LocalCopies::ThreadFront() {
  thread_local Front front;
  return front;
}

LocalCopies::Batch::Batch(LocalCopies& copies, bool front) : copies_(copies) {
  if (!front || ThreadFront().open) return;
  front_ = &ThreadFront();
  front_->open = true;
  pass_ = ++front_->passes;
}

LocalCopies::Batch::~Batch() {
  if (front_ != nullptr) front_->open = false;
}

namespace {
thread_local const LocalCopies::Value* t_visited = nullptr;
}  // namespace

const LocalCopies::Value* VisitedCopy() { return t_visited; }

LocalCopies::Batch::Visiting::Visiting(const Value* copy) : outer_(t_visited) {
  t_visited = copy;
}

LocalCopies::Batch::Visiting::~Visiting() { t_visited = outer_; }

bool LocalCopies::Batch::Find(std::string_view key, const Value** out,
                              Stamp* stamp) {
  const size_t h = HashOf(key);
  const Stamp now{copies_.all_.load(), copies_.StripeOf(h).load()};
  Front::Slot* slot = nullptr;
  if (front_ != nullptr) {
    slot = &front_->slots[h % kFrontSlots];
    if (slot->serial == copies_.serial_ && slot->hash == h &&
        slot->stamp.all == now.all && slot->stamp.key == now.key &&
        slot->key == key) {
      slot->pass = pass_;
      *out = &slot->value;
      return true;
    }
  }
  Value v;
  if (!copies_.FindHashed(key, h, &v)) {
    *stamp = now;
    return false;
  }
  const size_t size = v ? v->size() : 0;
  // A slot this Batch found a value in stays: that value is in use.
  if (slot != nullptr && slot->pass != pass_ && size <= kFrontValue &&
      front_->bytes - (slot->value ? slot->value->size() : 0) + size <=
          kFrontBytes) {
    front_->bytes -= slot->value ? slot->value->size() : 0;
    front_->bytes += size;
    slot->serial = copies_.serial_;
    slot->hash = h;
    slot->stamp = now;  // taken before the lookup
    slot->pass = pass_;
    slot->key.assign(key);
    slot->value = std::move(v);
    *out = &slot->value;
    return true;
  }
  pinned_.push_back(std::move(v));
  *out = &pinned_.back();
  return true;
}

LocalCopies::LocalCopies(size_t budget_bytes)
    : serial_(++g_serials),
      shard_budget_(budget_bytes / kShards),
      // A value may take a quarter of its shard, so that one large value
      // cannot push out everything else.
      max_value_(budget_bytes / kShards / 4),
      stripes_(new std::atomic<uint64_t>[kStripes]) {
  for (size_t i = 0; i < kStripes; ++i) stripes_[i].store(0);
}

bool LocalCopies::Find(std::string_view key, Value* out, Stamp* stamp) {
  const size_t h = HashOf(key);
  if (stamp != nullptr) *stamp = Stamp{all_.load(), StripeOf(h).load()};
  return FindHashed(key, h, out);
}

bool LocalCopies::FindHashed(std::string_view key, size_t h, Value* out) {
  Shard& s = ShardOf(h);
  base::ReaderLock lock(s.mu);
  auto it = s.index.find(Hashed{key, h});
  if (it == s.index.end()) return false;
  const Node& node = *it->second;
  // Written only when it changes: the line stays shared between readers.
  if (!node.used.load(std::memory_order_relaxed)) {
    node.used.store(true, std::memory_order_relaxed);
  }
  *out = node.value;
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
  base::WriterLock lock(s.mu);
  // Drop and DropAll count up before they take the shard's lock, so a
  // count equal to the stamp's here means none of them ran since.
  if (all_.load() != stamp.all || StripeOf(h).load() != stamp.key) return;
  auto it = s.index.find(Hashed{key, h});
  if (it != s.index.end()) Erase(s, it->second);
  // The oldest goes, unless it was found since it was last passed: then
  // it moves to the front with its mark cleared. Every node is passed at
  // most once before one goes, so the loop ends.
  while (!s.lru.empty() && s.bytes + cost > shard_budget_) {
    auto last = std::prev(s.lru.end());
    if (last->used.exchange(false, std::memory_order_relaxed)) {
      s.lru.splice(s.lru.begin(), s.lru, last);
    } else {
      Erase(s, last);
    }
  }
  s.lru.emplace_front(key, std::move(copy), cost);
  s.index.emplace(std::string(key), s.lru.begin());
  s.bytes += cost;
}

void LocalCopies::Drop(std::string_view key) {
  const size_t h = HashOf(key);
  StripeOf(h).fetch_add(1);
  Shard& s = ShardOf(h);
  Value gone;  // freed after the lock
  base::WriterLock lock(s.mu);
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
      base::WriterLock lock(s.mu);
      gone.swap(s.lru);
      s.index.clear();
      s.bytes = 0;
    }
  }
}

size_t LocalCopies::bytes() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    base::ReaderLock lock(s.mu);
    n += s.bytes;
  }
  return n;
}

size_t LocalCopies::entries() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    base::ReaderLock lock(s.mu);
    n += s.lru.size();
  }
  return n;
}

}  // namespace site::valkey
