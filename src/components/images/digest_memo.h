#pragma once
// DigestMemo: the source digests (the FNV-1 128 state after a picture's
// bytes) of pictures read lately, under the identity of the picture as the
// content access describes it: its path, size and modification time. A
// warm rendition then needs only the picture's metadata, not its bytes.
//
// The identity changes whenever the metadata does, so a changed picture
// is looked up under a new identity and read again. Callers remember a
// digest only for bytes known to be at least as new as the metadata (see
// service.cpp). Pictures without a modification time have no identity.
//
// Bounded: at most `budget` bytes of entries (key bytes plus a fixed
// overhead each); the oldest entries go first.
//
// Thread-safety: safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "filesystem/fs.h"

namespace site::images {

// The FNV-1 128 state after a picture's bytes (DigestOf in render.h).
using SourceDigest = unsigned __int128;

class DigestMemo {
 public:
  explicit DigestMemo(size_t budget) : budget_(budget) {}

  // The identity of the picture at `path` with metadata `info`; empty when
  // the metadata has no modification time.
  static std::string Identity(std::string_view path,
                              const filesystem::BasicFileInfo& info);

  // The digest remembered for `identity` (not empty).
  std::optional<SourceDigest> Find(const std::string& identity) const;
  // Remembers `digest` for `identity` (not empty), replacing an older one.
  void Remember(const std::string& identity, SourceDigest digest);

  // Bytes held now, by the measure of the budget.
  size_t Bytes() const;

 private:
  static constexpr size_t kEntryOverhead = 96;
  const size_t budget_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, SourceDigest> map_;  // guarded by mu_
  std::deque<std::string> order_;                      // guarded by mu_
  size_t bytes_ = 0;                                   // guarded by mu_
};

}  // namespace site::images
