#pragma once
// BatchFS: an optional second interface of an FS that can answer many paths
// at once, with one round trip to its store for the whole batch instead of
// one per path. A caller holding an FS looks for it with dynamic_cast and,
// without it, calls the FS once per path; both ways give the same results.
//
// Thread-safety: as FS; implementations accept concurrent calls.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

  // Lookups made ahead of the reads that use them (see Prefetch). Used by
  // one thread at a time.
  class Prefetched {
   public:
    virtual ~Prefetched() = default;
  };

  // Starts, together (one round trip for all), the store lookups that
  // ReadDir(p) makes for each p of `dirs` and Read(p) for each p of
  // `files`, and keeps what they found for the Visit calls below that are
  // handed the result. Nothing is counted, logged, read through or stored
  // at this point: a Visit call that reads a prefetched path treats the
  // kept lookup exactly as the fresh one it stands for (same counters,
  // records, read-through and results) and looks up the others as usual;
  // each kept lookup is used at most once. Meant for guesses: a path that
  // is never read costs its lookup and nothing else. The default keeps
  // nothing (null), and the Visit calls then look everything up.
  virtual std::unique_ptr<Prefetched> Prefetch(
      std::span<const std::string> dirs, std::span<const std::string> files) {
    (void)dirs;
    (void)files;
    return nullptr;
  }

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

  // ReadDirMany for a caller that only looks at the entries: calls
  // fn(i, entries, err) once for every path, in order, after all of them
  // were listed, with what ReadDirMany would give for paths[i] (the same
  // side effects too); `entries` is valid only during the call, so an
  // implementation may hand out a listing it keeps without copying it.
  // Lookups kept in `ahead` (see Prefetch; may be null) are used for the
  // paths they cover. The default goes through ReadDirMany.
  using DirVisitor = std::function<void(
      size_t i, const std::vector<Entry>& entries, const base::Error& err)>;
  virtual void VisitReadDirMany(std::span<const std::string> paths,
                                const ParallelFor& parallel,
                                const DirVisitor& fn,
                                Prefetched* ahead = nullptr) {
    (void)ahead;
    std::vector<base::Result<std::vector<Entry>>> dirs =
        ReadDirMany(paths, parallel);
    for (size_t i = 0; i < dirs.size(); ++i) fn(i, dirs[i].value, dirs[i].err);
  }

  // ReadMany for a caller that only looks at the bytes: calls fn(i, text)
  // once for every path, in order, after all of them were read, with what
  // ReadMany would give for paths[i] (the same side effects too); the text
  // is valid only during the call, so an implementation may hand out bytes
  // it keeps without copying them. Lookups kept in `ahead` are used as in
  // VisitReadDirMany. The default goes through ReadMany.
  using TextVisitor =
      std::function<void(size_t i, const base::Result<std::string_view>& text)>;
  virtual void VisitReadMany(std::span<const std::string> paths,
                             const ParallelFor& parallel, const TextVisitor& fn,
                             Prefetched* ahead = nullptr) {
    (void)ahead;
    std::vector<base::Result<std::string>> texts = ReadMany(paths, parallel);
    for (size_t i = 0; i < texts.size(); ++i) {
      fn(i, base::Result<std::string_view>{texts[i].value, texts[i].err});
    }
  }
};

}  // namespace site::filesystem
