#include "components/images/digest_memo.h"

namespace site::images {

std::string DigestMemo::Identity(const filesystem::BasicFileInfo& info) {
  const base::Time t = info.ModTime();
  if (t.IsZero()) return {};
  return std::to_string(info.Size()) + ' ' + std::to_string(t.unix_seconds) +
         '.' + std::to_string(t.nanos);
}

std::optional<DigestMemo::Remembered> DigestMemo::Last(
    const std::string& path) const {
  base::MutexLock lock(mu_);
  auto it = map_.find(path);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<SourceDigest> DigestMemo::Find(
    const std::string& path, const std::string& identity) const {
  base::MutexLock lock(mu_);
  auto it = map_.find(path);
  if (it == map_.end() || it->second.identity != identity) return std::nullopt;
  return it->second.digest;
}

void DigestMemo::Remember(const std::string& path, const std::string& identity,
                          SourceDigest digest) {
  Remembered r{identity, digest};
  if (identity.empty() || Cost(path, r) > budget_) return;
  base::MutexLock lock(mu_);
  auto [it, inserted] = map_.try_emplace(path, r);
  if (!inserted) {
    bytes_ -= Cost(path, it->second);
    it->second = std::move(r);
    bytes_ += Cost(path, it->second);
  } else {
    order_.push_back(path);
    bytes_ += Cost(path, it->second);
  }
  while (bytes_ > budget_ && !order_.empty()) {
    auto old = map_.find(order_.front());
    if (old != map_.end()) {
      bytes_ -= Cost(old->first, old->second);
      map_.erase(old);
    }
    order_.pop_front();
  }
}

size_t DigestMemo::Bytes() const {
  base::MutexLock lock(mu_);
  return bytes_;
}

std::optional<int64_t> SizeMemo::Find(const std::string& key) const {
  base::MutexLock lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void SizeMemo::Note(const std::string& key, int64_t size) {
  base::MutexLock lock(mu_);
  auto it = map_.find(key);
  if (size < min_size_) {
    // Its key stays in order_ until its turn comes; only map_ counts.
    if (it != map_.end()) map_.erase(it);
    return;
  }
  if (it != map_.end()) {
    it->second = size;
    return;
  }
  const size_t cost = key.size() + kEntryOverhead;
  if (cost > budget_) return;
  map_.emplace(key, size);
  order_.push_back(key);
  bytes_ += cost;
  while (bytes_ > budget_ && !order_.empty()) {
    map_.erase(order_.front());
    bytes_ -= order_.front().size() + kEntryOverhead;
    order_.pop_front();
  }
}

}  // namespace site::images
