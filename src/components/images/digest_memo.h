#pragma once
// DigestMemo: per picture path, the source digest (the FNV-1 128 state
// after the picture's bytes) of the bytes last read, together with the
// identity of the picture they were read under: its size and modification
// time as the content access describes them. A warm rendition then needs
// only the picture's metadata, not its bytes.
//
// A digest is only handed out for the identity it was remembered with, so
// a changed picture (new metadata) is read again. Callers remember a digest
// only for bytes known to be at least as new as the metadata (see
// service.cpp). Pictures without a modification time have no identity.
//
// Bounded: at most `budget` bytes of entries (path and identity bytes plus
// a fixed overhead each); the oldest entries go first.
//
// Thread-safety: safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "filesystem/fs.h"

namespace site::images {

// The FNV-1 128 state after a picture's bytes (DigestOf in render.h).
using SourceDigest = unsigned __int128;

class DigestMemo {
 public:
  explicit DigestMemo(size_t budget) : budget_(budget) {}

  // The identity of a picture with metadata `info`; empty when the
  // metadata has no modification time.
  static std::string Identity(const filesystem::BasicFileInfo& info);

  struct Remembered {
    std::string identity;
    SourceDigest digest = 0;
  };
  // What is remembered for `path`, under whatever identity.
  std::optional<Remembered> Last(const std::string& path) const
      SITE_EXCLUDES(mu_);
  // The digest remembered for `path` under `identity` (not empty).
  std::optional<SourceDigest> Find(const std::string& path,
                                   const std::string& identity) const
      SITE_EXCLUDES(mu_);
  // Remembers `digest` for `path` under `identity` (not empty), replacing
  // what was remembered for the path.
  void Remember(const std::string& path, const std::string& identity,
                SourceDigest digest) SITE_EXCLUDES(mu_);

  // Bytes held now, by the measure of the budget.
  size_t Bytes() const SITE_EXCLUDES(mu_);

 private:
  static constexpr size_t kEntryOverhead = 128;
  static size_t Cost(const std::string& path, const Remembered& r) {
    return path.size() + r.identity.size() + kEntryOverhead;
  }
  const size_t budget_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, Remembered> map_ SITE_GUARDED_BY(mu_);
  std::deque<std::string> order_ SITE_GUARDED_BY(mu_);  // paths, oldest first
  size_t bytes_ SITE_GUARDED_BY(mu_) = 0;
};

}  // namespace site::images
