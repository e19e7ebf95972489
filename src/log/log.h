#pragma once
// The process-wide structured logger.
//
// A record has a level, a message and ordered key=value attributes and is
// written as one line on standard error:
//   2025/03/14 09:26:53 INFO Server started addr=:8080
// (local date and time, level word, message unquoted, then " key=value" per
// attribute). Text values (and keys) are written bare when non-empty and
// made only of printable characters other than space, "=" and '"';
// otherwise double-quoted with Go-style escapes. Durations are written as
// Go does (1.5ms, 250.3µs, 2.000417s, 1m30s).
//
// Thread-safety: every function may be called from any thread. Each record
// is composed in memory and written with a single write, so lines of
// different threads never interleave. The minimum level is atomic.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace site::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The minimum level of written records; Info at process start.
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// An attribute value.
class Value {
 public:
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const std::string& s) : v_(s) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(const base::Error& e) : v_(e ? e.Text() : std::string("<nil>")) {}
  Value(std::chrono::nanoseconds d) : v_(d) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<uint64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}

  // Appends the value as the log line shows it.
  void AppendTo(std::string& out) const;

 private:
  std::variant<std::string, int64_t, uint64_t, bool, std::chrono::nanoseconds>
      v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

void Log(Level level, std::string_view msg,
         std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg,
                  std::initializer_list<Attr> attrs = {}) {
  Log(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg,
                  std::initializer_list<Attr> attrs = {}) {
  Log(Level::kError, msg, attrs);
}

// Writes a server line: the date and time prefix, no level word, then `text`
// (which may hold several lines) and a final line feed, in one write.
void Plain(std::string_view text);

// Go's time.Duration text: "1.5ms", "250.3µs", "2.000417s", "1m30s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Appends `s` bare or quoted by the rule above.
void AppendText(std::string& out, std::string_view s);

// Replaces the output (standard error) with `sink`, which receives whole
// lines; nullptr restores standard error. For tests.
void SetSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace site::log
