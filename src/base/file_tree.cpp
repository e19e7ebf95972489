#include "base/file_tree.h"

namespace site::base {
namespace {

std::string_view Clean(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p == ".") return {};
  return p;
}

std::string_view BaseName(std::string_view p) {
  auto i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

}  // namespace

FileTree::FileTree(
    std::vector<std::pair<std::string, std::string_view>> files) {
  dirs_.emplace("", 0);
  for (auto& [path, data] : files) {
    std::string p(Clean(path));
    for (size_t i = p.find('/'); i != std::string::npos;
         i = p.find('/', i + 1)) {
      dirs_.emplace(p.substr(0, i), 0);
    }
    files_.emplace(std::move(p), data);
  }
}

std::optional<FileTree::Entry> FileTree::Stat(std::string_view path) const {
  std::string_view p = Clean(path);
  if (auto it = files_.find(p); it != files_.end()) {
    return Entry{std::string(BaseName(p)), false, it->second};
  }
  if (dirs_.count(p))
    return Entry{p.empty() ? "." : std::string(BaseName(p)), true, {}};
  return std::nullopt;
}

Result<std::vector<FileTree::Entry>> FileTree::ReadDir(
    std::string_view path) const {
  std::string_view p = Clean(path);
  if (!dirs_.count(p))
    return {{}, New("open " + std::string(path) + ": not a directory")};
  std::string prefix = p.empty() ? "" : std::string(p) + "/";
  std::map<std::string, Entry> children;
  auto child_of = [&](const std::string& full) -> std::optional<std::string> {
    if (full.size() <= prefix.size() ||
        full.compare(0, prefix.size(), prefix) != 0)
      return {};
    std::string rest = full.substr(prefix.size());
    if (rest.find('/') != std::string::npos) return {};
    return rest;
  };
  for (auto& [d, unused] : dirs_) {
    if (auto name = child_of(d))
      children.emplace(*name, Entry{*name, true, {}});
  }
  for (auto& [f, data] : files_) {
    if (auto name = child_of(f))
      children.emplace(*name, Entry{*name, false, data});
  }
  std::vector<Entry> out;
  out.reserve(children.size());
  for (auto& [name, e] : children) out.push_back(std::move(e));
  return {std::move(out), {}};
}

Result<FileTree> FileTree::Sub(std::string_view dir) const {
  std::string_view p = Clean(dir);
  if (!dirs_.count(p))
    return {{}, New("sub " + std::string(dir) + ": not a directory")};
  if (p.empty()) return {*this, {}};
  std::string prefix = std::string(p) + "/";
  FileTree sub;
  sub.dirs_.emplace("", 0);
  for (auto& [d, unused] : dirs_) {
    if (d.compare(0, prefix.size(), prefix) == 0)
      sub.dirs_.emplace(d.substr(prefix.size()), 0);
  }
  for (auto& [f, data] : files_) {
    if (f.compare(0, prefix.size(), prefix) == 0)
      sub.files_.emplace(f.substr(prefix.size()), data);
  }
  return {std::move(sub), {}};
}

Error FileTree::Walk(const std::function<Error(const std::string& path,
                                               const Entry& entry)>& fn) const {
  std::function<Error(const std::string&)> walk =
      [&](const std::string& dir) -> Error {
    auto [entries, err] = ReadDir(dir);
    if (err) return err;
    for (const Entry& e : entries) {
      std::string path = dir.empty() ? e.name : dir + "/" + e.name;
      if (Error err2 = fn(path, e)) return err2;
      if (e.is_dir) {
        if (Error err3 = walk(path)) return err3;
      }
    }
    return Error();
  };
  return walk("");
}

}  // namespace site::base
