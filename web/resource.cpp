#include "web/resource.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "web/embedded_files.h"

namespace site::web {
namespace internal {

base::FileTree SubOrPanic(const base::FileTree& tree, std::string_view dir) {
  auto [sub, err] = tree.Sub(dir);
  if (!err) return std::move(sub);
  std::string text = "panic: " + err.Text() + "\n\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::_Exit(2);
}

}  // namespace internal

const base::FileTree& Static() {
  // Never destroyed: handlers may still read it while the process exits.
  static const base::FileTree* tree = [] {
    std::vector<std::pair<std::string, std::string_view>> files;
    for (const internal::EmbeddedFile& f : internal::EmbeddedFiles()) {
      files.emplace_back(std::string(f.name), f.data);
    }
    return new base::FileTree(std::move(files));
  }();
  return *tree;
}

base::FileTree GetStaticFS() {
  return internal::SubOrPanic(Static(), "static");
}

}  // namespace site::web
