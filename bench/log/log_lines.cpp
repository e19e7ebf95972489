// Logs LINES records (default 10000) from THREADS threads (default 4), as
// a request of the home page does, then flushes; with GAP_NS, each thread
// works that long between two lines (by the clock), as a server does.
// Standard error is normally sent to /dev/null; count the system calls
// with
//   strace -f -c -e trace=write,futex build-x/bench/log/log_lines 2>/dev/null
//   perf stat -e 'syscalls:sys_enter_futex,syscalls:sys_enter_write' ...
// Usage: log_lines [LINES [THREADS [GAP_NS]]]
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

int main(int argc, char** argv) {
  using namespace site;
  int lines = argc > 1 ? std::atoi(argv[1]) : 10000;
  int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  auto gap = std::chrono::nanoseconds(argc > 3 ? std::atoll(argv[3]) : 0);
  log::SetLevel(log::Level::kDebug);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, gap, n = lines / threads] {
      std::string key = "webdav:read:/de/pages/thread-" + std::to_string(t);
      for (int i = 0; i < n; ++i) {
        log::Debug("cache hit", {{"key", key}, {"i", i}});
        if (gap.count() > 0) {
          auto until = std::chrono::steady_clock::now() + gap;
          while (std::chrono::steady_clock::now() < until) {
          }
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  log::Flush();
  return 0;
}
