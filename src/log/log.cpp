#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace site::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::mutex g_sink_mu;
std::function<void(std::string_view)>* g_sink = nullptr;

// The local time of a second is formatted once per thread: localtime_r
// takes a process-wide lock, which busy threads would contend for. Zone
// offsets change only at whole seconds, so the text stays exact.
void AppendTimestamp(std::string& out) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  thread_local time_t cached_sec = -1;
  thread_local char cached[32];
  thread_local size_t cached_len = 0;
  if (ts.tv_sec != cached_sec) {
    tm local;
    localtime_r(&ts.tv_sec, &local);
    int n =
        std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d ",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec);
    cached_len = n > 0 ? static_cast<size_t>(n) : 0;
    cached_sec = ts.tv_sec;
  }
  out.append(cached, cached_len);
}

void Emit(const std::string& line) {
  {
    std::lock_guard lock(g_sink_mu);
    if (g_sink) {
      (*g_sink)(line);
      return;
    }
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 for an
// invalid byte, and sets *len.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  int need;
  int32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
  } else {
    return -1;
  }
  if (i + static_cast<size_t>(need) >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    unsigned char d = b(i + k);
    if ((d & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((need == 2 && cp < 0x800) ||
      (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return -1;
  *len = static_cast<size_t>(need) + 1;
  return cp;
}

// An approximation of unicode.IsPrint good for log text: controls, the
// C1 range, separators other than the ASCII blank, and a few format
// characters are not printable.
bool IsPrint(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xA0 || cp == 0xAD) return false;
  if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x2000 && cp <= 0x200F) ||
      cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF ||
      (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F))
    return false;
  if (cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x21 || c == 0x7F)
        return true;
      ++i;
      continue;
    }
    size_t len;
    int32_t cp = DecodeRune(s, i, &len);
    if (cp < 0 || !IsPrint(cp)) return true;
    i += len;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len;
    int32_t cp = DecodeRune(s, i, &len);
    if (cp < 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if (IsPrint(cp)) {
      out.append(s.substr(i, len));
    } else {
      char buf[16];
      if (cp < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      }
      out += buf;
    }
    i += len;
  }
  out.push_back('"');
}

// Writes v / 10^prec with trailing fractional zeros removed (Go's fmtFrac +
// fmtInt), for a non-negative v.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  uint64_t whole = v / div, frac = v % div;
  out += std::to_string(whole);
  if (frac == 0) return;
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

void SetLevel(Level level) {
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}
Level GetLevel() {
  return static_cast<Level>(g_level.load(std::memory_order_relaxed));
}
bool Enabled(Level level) {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Work on the magnitude as unsigned so the minimum value does not overflow.
  uint64_t u =
      n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (n < 0) out += '-';
  if (u < 1000) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < 1000000) {
    AppendFrac(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < 1000000000) {
    AppendFrac(out, u, 6);
    out += "ms";
  } else {
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    uint64_t hours = mins / 60;
    mins %= 60;
    if (hours > 0) {
      out += std::to_string(hours) + "h" + std::to_string(mins) + "m";
    } else if (mins > 0) {
      out += std::to_string(mins) + "m";
    }
    AppendFrac(out, secs_ns, 9);
    out += "s";
  }
  return out;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void Value::AppendTo(std::string& out) const {
  if (auto* s = std::get_if<std::string>(&v_)) {
    AppendText(out, *s);
  } else if (auto* i = std::get_if<int64_t>(&v_)) {
    out += std::to_string(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v_)) {
    out += std::to_string(*u);
  } else if (auto* b = std::get_if<bool>(&v_)) {
    out += *b ? "true" : "false";
  } else if (auto* d = std::get_if<std::chrono::nanoseconds>(&v_)) {
    AppendText(out, FormatDuration(*d));
  }
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128);
  AppendTimestamp(line);
  line += LevelWord(level);
  line += ' ';
  line += msg;
  for (const Attr& a : attrs) {
    line += ' ';
    AppendText(line, a.key);
    line += '=';
    a.value.AppendTo(line);
  }
  line += '\n';
  Emit(line);
}

void Plain(std::string_view text) {
  std::string line;
  AppendTimestamp(line);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  Emit(line);
}

void SetSinkForTesting(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(g_sink_mu);
  delete g_sink;
  g_sink = sink ? new std::function<void(std::string_view)>(std::move(sink))
                : nullptr;
}

}  // namespace site::log
