#pragma once
// BatchFS: an optional second interface of an FS that can answer many paths
// at once, with one round trip to its store for the whole batch instead of
// one per path. A caller holding an FS looks for it with dynamic_cast and,
// without it, calls the FS once per path; both ways give the same results.
//
// Thread-safety: as FS; implementations accept concurrent calls.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "filesystem/fs.h"

namespace site::filesystem {

// Runs fn(0) ... fn(n - 1), each exactly once, in any order and possibly on
// several threads at once, and returns when every call has returned. A
// BatchFS uses it for the parts of a batch that cannot be batched (reads
// from a slower store); an empty ParallelFor means one after the other on
// the calling thread.
using ParallelFor =
    std::function<void(size_t n, const std::function<void(size_t)>& fn)>;

class BatchFS {
 public:
  virtual ~BatchFS() = default;

  // One result per path, in the order of `paths`: for each path what
  // ReadDir(path) of the same object would give, with the same side
  // effects. All paths are looked up at once, so a path given twice is
  // looked up twice before either lookup's result is stored anywhere.
  virtual std::vector<base::Result<std::vector<Entry>>> ReadDirMany(
      std::span<const std::string> paths, const ParallelFor& parallel) = 0;

  // One result per path, in the order of `paths`: for each path what
  // Read(path) of the same object would give, with the same side effects
  // (looked up at once, as ReadDirMany).
  virtual std::vector<base::Result<std::string>> ReadMany(
      std::span<const std::string> paths, const ParallelFor& parallel) = 0;
};

}  // namespace site::filesystem
