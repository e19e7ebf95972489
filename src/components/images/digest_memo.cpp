#include "components/images/digest_memo.h"

namespace site::images {

std::string DigestMemo::Identity(std::string_view path,
                                 const filesystem::BasicFileInfo& info) {
  const base::Time t = info.ModTime();
  if (t.IsZero()) return {};
  std::string id(path);
  id += '\0';
  id += std::to_string(info.Size());
  id += ' ';
  id += std::to_string(t.unix_seconds);
  id += '.';
  id += std::to_string(t.nanos);
  return id;
}

std::optional<SourceDigest> DigestMemo::Find(
    const std::string& identity) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(identity);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void DigestMemo::Remember(const std::string& identity, SourceDigest digest) {
  const size_t cost = identity.size() + kEntryOverhead;
  if (cost > budget_) return;
  std::lock_guard lock(mu_);
  auto [it, inserted] = map_.try_emplace(identity, digest);
  if (!inserted) {
    it->second = digest;
    return;
  }
  order_.push_back(identity);
  bytes_ += cost;
  while (bytes_ > budget_ && !order_.empty()) {
    bytes_ -= order_.front().size() + kEntryOverhead;
    map_.erase(order_.front());
    order_.pop_front();
  }
}

size_t DigestMemo::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace site::images
