#include "server/panic.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "log/log.h"

namespace site::server {

void Panic(std::string_view message) {
  // The log lines before the panic come first; _Exit skips the logger's
  // exit flush.
  log::Flush();
  std::string text = "panic: " + std::string(message) + "\n\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::_Exit(2);
}

}  // namespace site::server
