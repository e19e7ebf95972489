#pragma once
// The operating settings of the process, read once at start from the
// environment, besides the ones the assembly reads (PORT, WEBDAV_URL,
// WEBDAV_USER, TEST_PW, VALKEY_ADDR, VALKEY_PASSWORD):
//
//   DRAIN_TIMEOUT   how long a stop waits for requests in flight (10s)
//   REFRESH_PERIOD  period of the cache store's refresh pass (5h); cached
//                   values live five periods
//   ADMIN_ADDR      host:port of the admin listener (/health, /ready,
//                   /metrics); unset or empty: none
//   LOG_LEVEL       debug, info, warn or error (debug)
//
// Durations are written as Go writes them ("10s", "1m30s", "250ms", "5h").
//
// Thread-safety: the functions read the environment and keep no state;
// call them at start, before other threads change the environment.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "log/log.h"

namespace site::server {

struct Settings {
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds refresh_period = std::chrono::hours(5);
  std::string admin_addr;  // empty: no admin listener
  log::Level log_level = log::Level::kDebug;
};

// Go's duration text: an optional sign, then one or more decimal numbers
// (with an optional fraction) each followed by a unit (ns, us, µs, ms, s,
// m, h); "0" alone is zero. Nullopt for anything else and for values
// beyond the 64-bit nanosecond range.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The port of ADMIN_ADDR's "host:port" ("[::1]:9090", "127.0.0.1:9090",
// "localhost:9090"; an empty host means all addresses) when the listener
// reads it as a port from 1 to 65535 (base::ParsePort); nullopt otherwise.
std::optional<int64_t> AdminPort(std::string_view addr);

// Reads the four settings. An unset or empty variable keeps its default.
// Fails with a text naming the variable and the accepted values when a
// value cannot be used: a malformed duration, a DRAIN_TIMEOUT below 0 or
// above 1h, a REFRESH_PERIOD below 1s or above 8760h, an ADMIN_ADDR without
// a usable port or on `public_port` (the admin listener never shares the
// public port), an unknown LOG_LEVEL.
base::Result<Settings> ReadSettings(int64_t public_port);

// The text of --help: usage and every setting with its default.
std::string Usage(std::string_view program);

// The version of the build.
std::string_view Version();

}  // namespace site::server
