#include "server/settings.h"

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace site::server {
namespace {

using std::chrono::nanoseconds;

TEST(SettingsTest, DurationsAsGoReadsThem) {
  constexpr int64_t kSecond = 1000000000;
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"10s", 10 * kSecond},
      {"5h", 5 * 3600 * kSecond},
      {"10m", 600 * kSecond},
      {"1m30s", 90 * kSecond},
      {"1.5h", 5400 * kSecond},
      {"250ms", 250000000},
      {"2us", 2000},
      {"2\xC2\xB5s", 2000},
      {"7ns", 7},
      {".5s", kSecond / 2},
      {"1.s", kSecond},
      {"+3s", 3 * kSecond},
      {"-3s", -3 * kSecond},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"2562047h47m16.854775808s", std::nullopt},  // one beyond
      {"9999999999999999999h", std::nullopt},
      {"", std::nullopt},
      {"10", std::nullopt},  // no unit
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"10 s", std::nullopt},
      {" 10s", std::nullopt},
      {"10sec", std::nullopt},
      {"1d", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<nanoseconds> got = ParseDuration(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << got->count();
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->count(), *c.want);
    }
  }
}

TEST(SettingsTest, AdminAddressNeedsAUsablePort) {
  struct Case {
    std::string addr;
    std::optional<int64_t> want;
  } cases[] = {
      {"127.0.0.1:9090", 9090},
      {"[::1]:9090", 9090},
      {"localhost:1", 1},
      {":9090", 9090},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+90", 90},
      {"127.0.0.1:09090", 9090},
      {"127.0.0.1:-1", std::nullopt},
      {"::1:9090", std::nullopt},
      {"127.0.0.1:90x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(AdminPort(c.addr), c.want);
  }
}

// Sets the four variables for one scope and restores them after.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name :
         {"DRAIN_TIMEOUT", "REFRESH_PERIOD", "ADMIN_ADDR", "LOG_LEVEL"})
      ::unsetenv(name);
    for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  }
  ~Env() {
    for (const char* name :
         {"DRAIN_TIMEOUT", "REFRESH_PERIOD", "ADMIN_ADDR", "LOG_LEVEL"})
      ::unsetenv(name);
  }
};

TEST(SettingsTest, DefaultsKeepTodaysBehaviour) {
  Env env({{"DRAIN_TIMEOUT", ""}, {"LOG_LEVEL", ""}});
  base::Result<Settings> s = ReadSettings(8080);
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_EQ(s.value.drain_timeout, std::chrono::seconds(10));
  EXPECT_EQ(s.value.refresh_period, std::chrono::hours(5));
  EXPECT_EQ(s.value.admin_addr, "");
  EXPECT_EQ(s.value.log_level, log::Level::kDebug);
}

TEST(SettingsTest, ValuesAreReadAndBadOnesRefusedByName) {
  {
    Env env({{"DRAIN_TIMEOUT", "2s"},
             {"REFRESH_PERIOD", "10m"},
             {"ADMIN_ADDR", "127.0.0.1:9090"},
             {"LOG_LEVEL", "warn"}});
    base::Result<Settings> s = ReadSettings(8080);
    ASSERT_FALSE(s.err) << s.err.Text();
    EXPECT_EQ(s.value.drain_timeout, std::chrono::seconds(2));
    EXPECT_EQ(s.value.refresh_period, std::chrono::minutes(10));
    EXPECT_EQ(s.value.admin_addr, "127.0.0.1:9090");
    EXPECT_EQ(s.value.log_level, log::Level::kWarn);
  }
  struct Case {
    const char* name;
    const char* value;
  } bad[] = {
      {"DRAIN_TIMEOUT", "10"},     {"DRAIN_TIMEOUT", "-1s"},
      {"REFRESH_PERIOD", "0"},     {"REFRESH_PERIOD", "500ms"},
      {"REFRESH_PERIOD", "9000h"}, {"REFRESH_PERIOD", "five hours"},
      {"ADMIN_ADDR", "9090"},      {"ADMIN_ADDR", "127.0.0.1:8080"},
      {"ADMIN_ADDR", "[::]:8080"}, {"LOG_LEVEL", "verbose"},
      {"LOG_LEVEL", "warning"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    Env env({{c.name, c.value}});
    base::Result<Settings> s = ReadSettings(8080);
    ASSERT_TRUE(s.err);
    EXPECT_EQ(s.err.Text().rfind(std::string(c.name) + "=", 0), 0u)
        << s.err.Text();
  }
}

TEST(SettingsTest, UsageNamesEverySettingWithItsDefault) {
  const std::string usage = Usage("site");
  for (const char* text :
       {"PORT", "8080", "WEBDAV_URL", "WEBDAV_USER", "TEST_PW", "VALKEY_ADDR",
        "127.0.0.1:6379", "VALKEY_PASSWORD", "DRAIN_TIMEOUT", "10s",
        "REFRESH_PERIOD", "5h", "ADMIN_ADDR", "LOG_LEVEL", "debug"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace site::server
