#pragma once
// FileTree: a read-only tree of files held in memory (the embedded static
// files). Paths are slash-separated, relative, without a leading slash
// ("css/output.css"); "." names the root. File contents are borrowed views
// into storage that outlives the tree (static data compiled into the binary).
//
// Thread-safety: immutable after construction; safe for concurrent reads.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace site::base {

class FileTree {
 public:
  struct Entry {
    std::string name;  // last element of the path
    bool is_dir = false;
    std::string_view data;  // file contents; empty for directories
  };

  FileTree() = default;
  // Builds the tree from (path, contents) pairs; directories are implied.
  explicit FileTree(
      std::vector<std::pair<std::string, std::string_view>> files);

  // The entry at `path` ("." or "" for the root), or nullopt.
  std::optional<Entry> Stat(std::string_view path) const;
  // The entries of the directory at `path`, sorted by name in byte order.
  // Fails when `path` is not a directory.
  Result<std::vector<Entry>> ReadDir(std::string_view path) const;
  // The subtree below directory `dir`, as a tree of its own. Fails when `dir`
  // is not a directory.
  Result<FileTree> Sub(std::string_view dir) const;
  // Walks the tree depth first from the root, entries of each directory in
  // byte order of their names, calling fn(path, entry) for every entry below
  // the root (directories before their contents). A non-null error from fn
  // stops the walk and is returned.
  Error Walk(const std::function<Error(const std::string& path,
                                       const Entry& entry)>& fn) const;

  size_t FileCount() const { return files_.size(); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::map<std::string, int, std::less<>>
      dirs_;  // every directory, "" is the root
};

}  // namespace site::base
