#include "server/settings.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/strconv.h"
#include "config/config.h"

#ifndef SITE_VERSION
#define SITE_VERSION "unknown"
#endif

namespace site::server {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Multiplies and adds without passing `limit`; false on overflow.
bool MulAdd(uint64_t& v, uint64_t mul, uint64_t add, uint64_t limit) {
  if (mul != 0 && v > (limit - add) / mul) return false;
  v = v * mul + add;
  return v <= limit;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  // One more than the largest value, so that the most negative one fits.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) +
      (negative ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t digits = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (!MulAdd(whole, 10, static_cast<uint64_t>(s[0] - '0'), limit))
        return std::nullopt;
      s.remove_prefix(1);
      ++digits;
    }
    // The fraction, kept to 18 digits (beyond a nanosecond of an hour).
    uint64_t frac = 0, scale = 1;
    size_t frac_digits = 0;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (scale < 1000000000000000000ull) {
          frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        ++frac_digits;
      }
    }
    if (digits == 0 && frac_digits == 0) return std::nullopt;
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t ns_per_unit = 0;
    if (unit == "ns") {
      ns_per_unit = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      ns_per_unit = 1000;
    } else if (unit == "ms") {
      ns_per_unit = 1000000;
    } else if (unit == "s") {
      ns_per_unit = 1000000000;
    } else if (unit == "m") {
      ns_per_unit = 60ull * 1000000000;
    } else if (unit == "h") {
      ns_per_unit = 3600ull * 1000000000;
    } else {
      return std::nullopt;  // missing or unknown unit
    }
    uint64_t v = whole;
    if (!MulAdd(v, ns_per_unit, 0, limit)) return std::nullopt;
    // frac / scale of a unit, in nanoseconds (rounded down, as Go does).
    const long double part = static_cast<long double>(frac) *
                             static_cast<long double>(ns_per_unit) /
                             static_cast<long double>(scale);
    if (!MulAdd(v, 1, static_cast<uint64_t>(part), limit)) return std::nullopt;
    if (!MulAdd(total, 1, v, limit)) return std::nullopt;
  }
  if (negative) {
    if (total == limit) {
      return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    }
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::optional<int64_t> AdminPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.find(':') != std::string_view::npos &&
      !(host.size() >= 2 && host.front() == '[' && host.back() == ']')) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  // As the listener reads it, but a port must be named: 0 (any free
  // port) would make the address unknown.
  uint16_t v = 0;
  if (port.empty() || base::ParsePort(port, &v) != base::PortError::kNone ||
      v == 0) {
    return std::nullopt;
  }
  return v;
}

base::Result<Settings> ReadSettings(int64_t public_port) {
  base::Result<Settings> out;
  Settings& s = out.value;

  if (std::string v = Env("DRAIN_TIMEOUT"); !v.empty()) {
    auto d = ParseDuration(v);
    if (!d || d->count() < 0 || *d > std::chrono::hours(1)) {
      out.err = base::New(fmt::format(
          "DRAIN_TIMEOUT={:?}: want a duration from 0 to 1h such as 10s, "
          "1m30s or 500ms",
          v));
      return out;
    }
    s.drain_timeout = *d;
  }

  if (std::string v = Env("REFRESH_PERIOD"); !v.empty()) {
    auto d = ParseDuration(v);
    if (!d || *d < std::chrono::seconds(1) || *d > std::chrono::hours(8760)) {
      out.err = base::New(fmt::format(
          "REFRESH_PERIOD={:?}: want a duration from 1s to 8760h such as 5h "
          "or 10m",
          v));
      return out;
    }
    s.refresh_period = *d;
  }

  if (std::string v = Env("ADMIN_ADDR"); !v.empty()) {
    std::optional<int64_t> port = AdminPort(v);
    if (!port) {
      out.err = base::New(fmt::format(
          "ADMIN_ADDR={:?}: want host:port with a port from 1 to 65535, "
          "such as 127.0.0.1:9090",
          v));
      return out;
    }
    if (*port == public_port) {
      out.err = base::New(fmt::format(
          "ADMIN_ADDR={:?}: the admin listener must not use the public port "
          "{} (PORT)",
          v, public_port));
      return out;
    }
    s.admin_addr = v;
  }

  if (std::string v = Env("LOG_LEVEL"); !v.empty()) {
    std::optional<log::Level> level = log::ParseLevel(v);
    if (!level) {
      out.err = base::New(
          fmt::format("LOG_LEVEL={:?}: want debug, info, warn or error", v));
      return out;
    }
    s.log_level = *level;
  }
  return out;
}

std::string Usage(std::string_view program) {
  return fmt::format(
      R"(Usage: {0} [--help | --version]

The web server of the site: serves HTTP/1.1 on PORT until SIGTERM or SIGINT
(a second one stops at once); SIGHUP refreshes the cached copies now.
Settings come from the environment:

  PORT             TCP port on all local addresses          default 8080
  WEBDAV_URL       content store (WebDAV) base URL          default {1}
  WEBDAV_USER      content store user                       default {2}
  TEST_PW          content store password                   default empty
  VALKEY_ADDR      cache store host:port                    default 127.0.0.1:6379
  VALKEY_PASSWORD  cache store password                     default empty (no AUTH)
  DRAIN_TIMEOUT    wait for requests in flight on stop      default 10s
  REFRESH_PERIOD   refresh period of cached copies          default 5h
                   (copies live five periods)
  ADMIN_ADDR       host:port of /health, /ready, /metrics   default none (off)
                   (never the public port)
  LOG_LEVEL        debug, info, warn or error               default debug

Durations as Go writes them: 10s, 1m30s, 250ms, 5h.
)",
      program, config::kWebdavURL, config::kWebdavUser);
}

std::string_view Version() { return SITE_VERSION; }

}  // namespace site::server
