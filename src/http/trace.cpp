#include "http/trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace site::http::internal {

std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string out;
  for (int i = 1; i < n; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "#%d %p", i - 1, frames[i]);
    out += line;
    Dl_info info;
    if (dladdr(frames[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
            std::free);
        out += ' ';
        out += status == 0 && demangled ? demangled.get() : info.dli_sname;
        std::snprintf(line, sizeof line, " + 0x%zx",
                      static_cast<size_t>(static_cast<char*>(frames[i]) -
                                          static_cast<char*>(info.dli_saddr)));
        out += line;
      } else if (info.dli_fname != nullptr) {
        std::snprintf(line, sizeof line, " (+0x%zx)",
                      static_cast<size_t>(static_cast<char*>(frames[i]) -
                                          static_cast<char*>(info.dli_fbase)));
        out += ' ';
        out += info.dli_fname;
        out += line;
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace site::http::internal
