#pragma once
// The process-wide structured logger.
//
// A record has a level, a message and ordered key=value attributes and is
// written as one line on standard error:
//   2025/03/14 09:26:53 INFO Server started addr=:8080
// (local date and time, level word, message unquoted, then " key=value" per
// attribute). The date and time are formatted at most once a second per
// thread (lines of the same second share the text), in the zone the C
// library read at its first conversion: a change of TZ while the process
// runs is not looked for (it shows only if something calls tzset); a
// change of offset (summer time) shows to the second. Text values (and
// keys) are written bare when non-empty and made only of printable
// characters other than space, "=" and '"'; otherwise double-quoted with
// Go-style escapes. Durations are written as Go does (1.5ms, 250.3µs,
// 2.000417s, 1m30s).
//
// Output: lines are handed to a writer thread of the process, which writes
// what has accumulated with as few write(2) calls as it can, at the latest
// about 1 ms after the first waiting line, or at once when 64 KiB are
// waiting. Lines are never interleaved, torn or reordered: standard error
// receives them whole, in the order the logging calls completed. At most
// 4 MiB wait (besides the piece being written); a logging call that finds
// the buffer that full waits until the writer has taken it, so nothing is
// dropped. The writer thread is started by the first written line: a
// process that never logs has none, and an idle process makes no writes
// and no wake-ups (but one, about 10 s after a burst of lines, to give
// back the burst's large buffers; otherwise the writer keeps its buffers,
// so that a steady stream of lines costs no allocation). Waiting lines are
// written on exit (std::exit or return from main) and when std::terminate
// is called; Flush() writes them now. Paths that end the process without
// exit handlers (std::_Exit, a fatal signal) lose what Flush() would have
// written unless they call it first. Lines the file descriptor refuses for
// good (EPIPE, EBADF, ...) are dropped; EINTR, partial writes and a
// non-blocking standard error are handled.
//
// Thread-safety: every function may be called from any thread. The minimum
// level is atomic.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"

namespace site::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The minimum level of written records; Info at process start.
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
// "debug", "info", "warn" or "error" (any case); nullopt for anything else.
std::optional<Level> ParseLevel(std::string_view text);

// With the prefix on, every line starts with its syslog priority in angle
// brackets, as the journal reads it from a service's output: "<7>" Debug,
// "<6>" Info, "<4>" Warn, "<3>" Error, "<4>" on each line of a server line
// (Plain). The rest of the line is unchanged. Off at process start.
void SetPriorityPrefix(bool on);
// Whether standard error is the journal's stream: JOURNAL_STREAM holds
// "device:inode" and that is what descriptor 2 is (systemd sets it for a
// service whose output goes to the journal; it stays set for children
// whose output goes elsewhere, so the descriptor is compared).
bool StderrIsJournal();

class LineComposer;  // log.cpp's

// An attribute value. Text given as a view, a C string or a std::string
// lvalue is referred to, not copied: a Value must not outlive that text
// (it never does as an argument of a logging call, whose temporaries live
// until the call returns). Text given as an rvalue is kept.
class Value {
 public:
  Value(std::string_view s) : v_(s) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  Value(std::string&& s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string_view(s)) {}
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
  // Whether the value is text (else a number, bool or duration, which are
  // never quoted).
  bool IsText() const {
    return std::holds_alternative<std::string_view>(v_) ||
           std::holds_alternative<std::string>(v_);
  }
  // The text, when the value is text; else false.
  bool Text(std::string_view* out) const {
    if (auto* v = std::get_if<std::string_view>(&v_)) {
      *out = *v;
      return true;
    }
    if (auto* s = std::get_if<std::string>(&v_)) {
      *out = *s;
      return true;
    }
    return false;
  }

 private:
  friend class LineComposer;
  // Writes a number, bool or duration at `p`, which has room for 25 bytes
  // (the longest); returns the end.
  char* WriteNonText(char* p) const;

  std::variant<std::string_view, std::string, int64_t, uint64_t, bool,
               std::chrono::nanoseconds>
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
// (which may hold several lines) and a final line feed, as one piece.
void Plain(std::string_view text);

// Writes `line` (whole lines, each ending in a line feed) to standard
// output, not to the log: through a writer of its own like the log's, so
// many lines cost one write and a caller never waits for the descriptor
// (until 4 MiB wait). Lines of one call stay together; calls are written
// in the order they hand over. While a Held holds, the line is held with
// the records and goes out on Commit (or is dropped with them). Flush()
// and the process's exit write what waits.
void WriteStdout(std::string_view line);

// Go's time.Duration text: "1.5ms", "250.3µs", "2.000417s", "1m30s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Appends `s` bare or quoted by the rule above.
void AppendText(std::string& out, std::string_view s);

// Returns when every line of the logging calls (and of WriteStdout) that
// completed before this call is on standard error (or standard output, or
// was refused by it), this thread's gathered
// lines (see Gather) included; lines a Held holds are not written (they
// are not handed over yet). Cheap when nothing waits.
void Flush();

// While a Gather lives, the lines this thread writes are kept by the
// thread (each whole, in the order written) and handed to the writer
// together when the outermost Gather ends, or once 16 KiB have gathered:
// one hand-over instead of one per line. Until handed over they do not
// count as written, so a line another thread writes meanwhile comes
// before them: only for a stretch of code that neither waits for nor
// hands work to another thread (a loop writing a record per item). Lines
// go to a test sink (SetSinkForTesting) at once, as without a Gather.
// Gathers nest; a Gather belongs to the thread that made it.
class Gather {
 public:
  Gather();
  ~Gather();
  Gather(const Gather&) = delete;
  Gather& operator=(const Gather&) = delete;
};

// While a Held holds, the lines this thread writes (records of any enabled
// level, and Plain lines) are kept by the thread, whole and in order, and
// go nowhere else: not to the writer, not to a Gather, not to the test
// sink. Commit() hands them over as if they were written at that moment,
// in their order, each with the timestamp taken when it was written: to
// the test sink when one is set (line by line), else to the enclosing
// Gather's lines when a Gather of this thread lives, else to the writer
// (all in one piece, so no other thread's line comes between them).
// Destroying a Held that was not committed drops its lines. Meant for a
// stretch of code on one thread whose effects may be abandoned and done
// again elsewhere (a request tried on an I/O thread first). Held lines
// are not limited in size (a Held scope is short); holding costs nothing
// until a line is written, and held lines are kept in the thread's
// own line buffer.
//
// Nesting: a Held made while another Held of this thread holds is a
// no-op: the lines written during its life stay with the outer one, and
// its Commit() and destructor do nothing. A Held made after the outer one
// committed holds on its own. Commit() twice is the same as once.
// Flush() does not hand held lines over (nor wait for them); it does hand
// over the lines of an enclosing Gather written before the Held. A Held
// may live inside or around a Gather: lines written under both are held.
// Lines held when the process exits (std::exit inside the scope) or when
// std::terminate is called are lost.
//
// Thread-safety: a Held belongs to the thread that made it; it must be
// committed and destroyed there.
class Held {
 public:
  Held();
  ~Held();  // drops what was not committed
  // Hands the held lines over; later lines go out normally.
  void Commit();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  bool holds_ = false;  // this is the scope that holds the thread's lines
};

// Replaces the output (standard error) with `sink`, which receives whole
// lines synchronously: each line is delivered before its logging call
// returns. nullptr restores standard error. Lines waiting for standard
// error are flushed first. For tests.
void SetSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace site::log
