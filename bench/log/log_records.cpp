// Logs COUNT records of one kind from one thread, after as many again to
// warm up, then flushes; prints the minor page faults the process took
// while the counted records were logged and written. Standard error
// should go to a file, as a site's log does:
//   log_records request 200000 2>/tmp/site.log
// Instructions per record: the difference of two runs under
//   valgrind --tool=callgrind log_records KIND COUNT
// divided by the difference of their counts.
// KIND: request (an Info record with method, path and duration),
// cachehit (a Debug record with one key), quoted (an Error record whose
// texts need quoting), plain (a server line).
// Usage: log_records KIND [COUNT [GAP_NS]]; with GAP_NS the thread works
// that long between two records (by the clock), as a server does.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"

namespace {

using namespace site;

long MinorFaults() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
  const char* kind = argc > 1 ? argv[1] : "request";
  const long count = argc > 2 ? std::atol(argv[2]) : 100000;
  const auto gap = std::chrono::nanoseconds(argc > 3 ? std::atoll(argv[3]) : 0);
  log::SetLevel(log::Level::kDebug);
  const std::string method = "GET", path = "/de/images/holidays/beach.jpg";
  const std::string key = "webdav:read:/de/pages/about/index.md";
  const base::Error err =
      base::New("dial tcp 127.0.0.1:6379: connection refused");
  void (*record)(const std::string&, const std::string&, const std::string&,
                 const base::Error&) = nullptr;
  if (std::strcmp(kind, "request") == 0) {
    record = [](const std::string& m, const std::string& p, const std::string&,
                const base::Error&) {
      log::Info("request", {{"method", m},
                            {"path", p},
                            {"duration", std::chrono::nanoseconds(1234567)}});
    };
  } else if (std::strcmp(kind, "cachehit") == 0) {
    record = [](const std::string&, const std::string&, const std::string& k,
                const base::Error&) {
      log::Debug("cache hit", {{"key", k}});
    };
  } else if (std::strcmp(kind, "quoted") == 0) {
    record = [](const std::string&, const std::string&, const std::string&,
                const base::Error& e) {
      log::Error("could not read", {{"key", "webdav:read:/a b"}, {"err", e}});
    };
  } else if (std::strcmp(kind, "plain") == 0) {
    record = [](const std::string&, const std::string&, const std::string&,
                const base::Error&) {
      log::Plain("http: Accept error: too many open files; retrying in 5ms");
    };
  } else {
    std::fprintf(stderr, "unknown kind %s\n", kind);
    return 2;
  }
  auto run = [&](long n) {
    for (long i = 0; i < n; ++i) {
      record(method, path, key, err);
      if (gap.count() > 0) {
        auto until = std::chrono::steady_clock::now() + gap;
        while (std::chrono::steady_clock::now() < until) {
        }
      }
    }
    log::Flush();
  };
  run(count);
  const long before = MinorFaults();
  run(count);
  const long after = MinorFaults();
  std::printf("kind=%s records=%ld minflt=%ld\n", kind, count, after - before);
  return 0;
}
