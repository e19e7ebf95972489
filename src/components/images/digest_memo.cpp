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

}  // namespace site::images
