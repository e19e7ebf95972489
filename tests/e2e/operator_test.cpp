// The executable as an operator runs it: stop signals with requests in
// flight, a refresh on SIGHUP, the admin listener (/health, /ready,
// /metrics read with Prometheus's own parser), the operating settings and
// the command line.

#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace site::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Samples of a /metrics text as Prometheus's parser reads them, keyed
// "name{label=value,...}" with the labels sorted by name. Nullopt (with the
// parser's message in *error) when the parser refuses the text.
using Samples = std::map<std::string, double>;

std::optional<Samples> ParseMetrics(const std::string& text,
                                    std::string* error) {
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "/metrics-in.txt";
  const std::string out = dir + "/metrics-out.txt";
  {
    FILE* f = std::fopen(in.c_str(), "wb");
    if (f == nullptr) return std::nullopt;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const std::string command =
      std::string("/usr/bin/python3 ") + SITE_SOURCE_DIR +
      "/tests/e2e/parse_metrics.py <" + in + " >" + out + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string parsed = ReadFile(out);
  if (status != 0) {
    *error = parsed;
    return std::nullopt;
  }
  Samples samples;
  std::istringstream lines(parsed);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t a = line.find('\t');
    const size_t b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    samples[line.substr(0, a) + "{" + line.substr(a + 1, b - a - 1) + "}"] =
        std::stod(line.substr(b + 1));
  }
  return samples;
}

double Sample(const Samples& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? -1 : it->second;
}

// The sum of every sample of family `name` (exactly that sample name).
double SumOf(const Samples& s, const std::string& name) {
  double sum = 0;
  for (const auto& [key, v] : s) {
    if (key.compare(0, name.size() + 1, name + "{") == 0) sum += v;
  }
  return sum;
}

// Polls `fn` until it gives true or `limit` passes.
template <class F>
bool Eventually(F fn, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (fn()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return fn();
}

class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stores_.Start()) << stores_.error; }

  // A site with the stores, `more` settings on top, serving.
  std::unique_ptr<SiteProcess> Serve(
      int port, const std::vector<std::pair<std::string, std::string>>& more) {
    auto env = SiteEnv(port, stores_);
    for (const auto& [name, value] : more) env = WithVar(env, name, value);
    auto site = SiteProcess::Start(env);
    EXPECT_TRUE(site) << "could not start " << SiteExecutable();
    if (!site) return nullptr;
    EXPECT_TRUE(site->AwaitServing()) << site->Stderr();
    return site;
  }

  // Makes the cache store answer nothing for `seconds` (from its own
  // thread), so that a page request waits on it.
  std::future<std::string> HoldCacheStore(double seconds) {
    auto held = std::async(std::launch::async, [this, seconds] {
      return stores_.redis->Command(
          {"DEBUG", "SLEEP", std::to_string(seconds)});
    });
    std::this_thread::sleep_for(100ms);  // the sleep has begun
    return held;
  }

  Stores stores_;
};

// SIGTERM while a page waits on a slow store: the page is answered whole,
// new connections are refused, and the process ends with status 0 well
// within the drain limit, "Server stopped" last.
TEST_F(OperatorTest, StopLetsTheRequestInFlightFinish) {
  int port = test::FreePort();
  auto site = Serve(port, {{"DRAIN_TIMEOUT", "8s"}});
  ASSERT_TRUE(site);
  ASSERT_EQ(Fetch(port, "/en/").status, 200);  // warm: answered by the cache

  auto held = HoldCacheStore(1.5);
  auto page =
      std::async(std::launch::async, [port] { return Fetch(port, "/en/"); });
  std::this_thread::sleep_for(300ms);  // the request waits on the store
  const auto signalled = Clock::now();
  site->Signal(SIGTERM);
  ASSERT_FALSE(site->AwaitLine("Server stopping signal=SIGTERM").empty())
      << site->Stderr();
  EXPECT_EQ(Fetch(port, "/robots.txt").status, 0)
      << "a new connection was accepted while stopping";

  Response r = page.get();
  held.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_NE(r.body.find("</html>"), std::string::npos);
  auto status = site->AwaitExit(8s + 3s);
  ASSERT_TRUE(status) << "still running; log:\n" << site->Stderr();
  EXPECT_EQ(*status, 0) << site->Stderr();
  EXPECT_LT(Clock::now() - signalled, 8s);
  auto lines = site->StderrLines();
  ASSERT_FALSE(lines.empty());
  auto last = ParseLogLine(lines.back());
  ASSERT_TRUE(last) << lines.back();
  EXPECT_EQ(last->level + " " + last->rest, "INFO Server stopped");
  EXPECT_EQ(SecretLeak(*site), "");
}

// A second stop signal ends the process at once, however long the drain
// limit; SIGINT stops as SIGTERM does.
TEST_F(OperatorTest, SecondSignalEndsAtOnce) {
  int port = test::FreePort();
  auto site = Serve(port, {{"DRAIN_TIMEOUT", "60s"}});
  ASSERT_TRUE(site);
  ASSERT_EQ(Fetch(port, "/en/").status, 200);
  auto held = HoldCacheStore(3);
  auto page =
      std::async(std::launch::async, [port] { return Fetch(port, "/en/"); });
  std::this_thread::sleep_for(300ms);
  site->Signal(SIGINT);
  ASSERT_FALSE(site->AwaitLine("Server stopping signal=SIGINT").empty())
      << site->Stderr();
  const auto second = Clock::now();
  site->Signal(SIGINT);
  auto status = site->AwaitExit(2s);
  ASSERT_TRUE(status) << "the second signal did not end it; log:\n"
                      << site->Stderr();
  EXPECT_EQ(*status, 128 + SIGINT);
  EXPECT_LT(Clock::now() - second, 2s);
  page.get();
  held.get();
}

// Started the way a shell starts a background job (SIGINT and SIGQUIT
// ignored, which exec keeps), the site still stops on SIGINT.
TEST_F(OperatorTest, InheritedIgnoredInterruptStillStops) {
  int port = test::FreePort();
  struct sigaction ignore {
  }, old_int{}, old_quit{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  auto site = SiteProcess::Start(SiteEnv(port, stores_));
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->AwaitServing()) << site->Stderr();
  site->Signal(SIGINT);
  auto status = site->AwaitExit(15s);
  ASSERT_TRUE(status) << "SIGINT was ignored; log:\n" << site->Stderr();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(site->AwaitLine("Server stopping signal=SIGINT").empty());
}

// An edited title shows on the home page after SIGHUP, without waiting for
// the period.
TEST_F(OperatorTest, HangupRefreshesAnEditedTitle) {
  int port = test::FreePort();
  auto site = Serve(port, {{"LOG_LEVEL", "info"}});
  ASSERT_TRUE(site);
  Response before = Fetch(port, "/en/");
  ASSERT_EQ(before.status, 200);
  ASSERT_NE(before.body.find(">Alpha<"), std::string::npos) << before.body;
  // Cached: an edit alone does not show.
  stores_.dav->WriteFile("alpha/index.md", "# Alpha edited\n\nEnglish text.\n");
  // Later than the copy's age, whatever the clock's resolution.
  stores_.dav->SetModTime("alpha/index.md", std::time(nullptr) + 2);
  ASSERT_EQ(Fetch(port, "/en/").body.find("Alpha edited"), std::string::npos);

  const size_t from = site->Stderr().size();
  site->Signal(SIGHUP);
  ASSERT_FALSE(site->AwaitLine("INFO revalidation requested", from).empty())
      << site->Stderr();
  std::string done = site->AwaitLine("INFO revalidation complete", from);
  ASSERT_FALSE(done.empty()) << site->Stderr();
  EXPECT_NE(done.find("refreshed="), std::string::npos) << done;
  Response after = Fetch(port, "/en/");
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("Alpha edited"), std::string::npos);
  // LOG_LEVEL=info: no Debug records at all.
  for (const auto& line : site->StderrLines()) {
    auto rec = ParseLogLine(line);
    EXPECT_TRUE(rec && rec->level != "DEBUG") << line;
  }
  EXPECT_TRUE(site->Running());
}

// /ready follows the content store; the cache store's state is reported
// either way; /health stays 200.
TEST_F(OperatorTest, ReadyFollowsTheContentStore) {
  int port = test::FreePort();
  int admin = test::FreePort();
  auto site =
      Serve(port, {{"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  ASSERT_TRUE(site);
  Response ready = Fetch(admin, "/ready");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.Header("Content-Type"), "application/json");
  EXPECT_EQ(ready.body,
            "{\"status\":\"ready\",\"content_store\":\"up\","
            "\"cache_store\":\"up\"}\n");
  EXPECT_EQ(Fetch(admin, "/health").status, 200);

  stores_.dav->Stop();
  ASSERT_TRUE(Eventually([&] { return Fetch(admin, "/ready").status == 503; }))
      << site->Stderr();
  ready = Fetch(admin, "/ready");
  EXPECT_NE(ready.body.find("\"status\":\"not ready\""), std::string::npos)
      << ready.body;
  EXPECT_NE(ready.body.find("\"reason\":\"content store"), std::string::npos)
      << ready.body;
  EXPECT_NE(ready.body.find("\"cache_store\":\"up\""), std::string::npos)
      << ready.body;
  EXPECT_EQ(Fetch(admin, "/health").status, 200);

  stores_.redis->Stop();
  ASSERT_TRUE(Eventually([&] {
    return Fetch(admin, "/ready").body.find("\"cache_store\":\"down\"") !=
           std::string::npos;
  }));

  ASSERT_TRUE(stores_.dav->Restart());
  ASSERT_TRUE(Eventually([&] { return Fetch(admin, "/ready").status == 200; }))
      << site->Stderr();
  EXPECT_NE(Fetch(admin, "/ready").body.find("\"cache_store\":\"down\""),
            std::string::npos);
  // The admin paths are not on the public port.
  EXPECT_NE(Fetch(port, "/ready").status, 200);
  EXPECT_EQ(SecretLeak(*site), "");
}

// After a known set of requests the counters say what happened, in a text
// that Prometheus's parser reads; more requests move them by as much.
TEST_F(OperatorTest, MetricsCountTheTraffic) {
  int port = test::FreePort();
  int admin = test::FreePort();
  auto site =
      Serve(port, {{"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  ASSERT_TRUE(site);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Fetch(port, "/robots.txt").status, 200);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Fetch(port, "/en/").status, 200);
  ASSERT_EQ(Fetch(port, "/en/alpha").status, 200);
  ASSERT_EQ(Fetch(port, "/en/no-such-page").status, 500);
  // One rendition computed, then the same one from the cache store.
  const std::string picture =
      "/en/images/" + EncodeImageUID("/alpha/cover.jpg") + "?w=320";
  ASSERT_EQ(Fetch(port, picture).status, 200);
  ASSERT_EQ(Fetch(port, picture).status, 200);

  Response m = Fetch(admin, "/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  std::string error;
  std::optional<Samples> s = ParseMetrics(m.body, &error);
  ASSERT_TRUE(s) << error << "\n" << m.body;

  const std::string req = "site_http_requests_total";
  EXPECT_EQ(Sample(*s, req + "{route=static,status=200}"), 3) << m.body;
  EXPECT_EQ(Sample(*s, req + "{route=home,status=200}"), 2) << m.body;
  EXPECT_EQ(Sample(*s, req + "{route=page,status=200}"), 1) << m.body;
  EXPECT_EQ(Sample(*s, req + "{route=page,status=500}"), 1) << m.body;
  EXPECT_EQ(Sample(*s, req + "{route=image,status=200}"), 2) << m.body;
  EXPECT_EQ(SumOf(*s, req), 9) << m.body;
  EXPECT_EQ(Sample(*s, "site_renditions_computed_total{}"), 1) << m.body;
  EXPECT_EQ(Sample(*s, "site_renditions_waiting{}"), 0) << m.body;
  EXPECT_EQ(Sample(*s, "site_renditions_refused_total{}"), 0) << m.body;
  const std::string dur = "site_http_request_duration_seconds";
  EXPECT_EQ(Sample(*s, dur + "_count{route=static}"), 3);
  EXPECT_EQ(Sample(*s, dur + "_bucket{le=+Inf,route=home}"), 2);
  // The second home page came from the cache store; the first read through.
  EXPECT_GT(SumOf(*s, "site_cache_hits_total"), 0) << m.body;
  EXPECT_GT(Sample(*s, "site_cache_misses_total{namespace=readdir}"), 0)
      << m.body;
  EXPECT_GT(Sample(*s, "site_cache_misses_total{namespace=read}"), 0) << m.body;
  EXPECT_GT(Sample(*s, "site_cache_hits_total{namespace=readdir}"), 0)
      << m.body;
  EXPECT_GT(SumOf(*s, "site_content_store_requests_total"), 0) << m.body;
  EXPECT_GT(SumOf(*s, "site_cache_store_commands_total"), 0) << m.body;
  EXPECT_EQ(SumOf(*s, "site_cache_store_errors_total"), 0) << m.body;
  EXPECT_EQ(Sample(*s, "site_revalidation_passes_total{}"), 0);
  EXPECT_EQ(Sample(*s, "site_build_info{version=1.0.0}"), 1) << m.body;
  EXPECT_GE(Sample(*s, "site_open_connections{}"), 0) << m.body;

  // More traffic, and a refresh round.
  const double hits = SumOf(*s, "site_cache_hits_total");
  const double dav = SumOf(*s, "site_content_store_requests_total");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Fetch(port, "/robots.txt").status, 200);
  ASSERT_EQ(Fetch(port, "/en/").status, 200);
  const size_t from = site->Stderr().size();
  site->Signal(SIGHUP);
  ASSERT_FALSE(site->AwaitLine("revalidation complete", from).empty());
  std::optional<Samples> t =
      ParseMetrics(Fetch(admin, "/metrics").body, &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(Sample(*t, req + "{route=static,status=200}"), 5);
  EXPECT_EQ(Sample(*t, req + "{route=home,status=200}"), 3);
  EXPECT_GT(SumOf(*t, "site_cache_hits_total"), hits);
  EXPECT_EQ(Sample(*t, "site_revalidation_passes_total{}"), 1);
  EXPECT_GT(Sample(*t, "site_revalidation_keys_refreshed_total{}"), 0);
  // The refresh asked the content store about every cached key.
  EXPECT_GT(SumOf(*t, "site_content_store_requests_total"), dav);
  EXPECT_EQ(SecretLeak(*site), "");
  EXPECT_EQ(m.body.find(kDavPassword), std::string::npos);
  EXPECT_EQ(m.body.find(kValkeyPassword), std::string::npos);
}

// A wrong content store password is said at Error, not only at start: the
// pages that fail because of it carry a record of why.
TEST_F(OperatorTest, RefusedLoginIsRecorded) {
  int port = test::FreePort();
  auto site =
      Serve(port, {{"TEST_PW", "wrong password"}, {"LOG_LEVEL", "info"}});
  ASSERT_TRUE(site);
  EXPECT_EQ(Fetch(port, "/en/").status, 500);
  std::string line = site->AwaitLine("ERROR content store refused the login");
  EXPECT_FALSE(line.empty()) << site->Stderr();
  EXPECT_NE(line.find("401"), std::string::npos) << line;
  EXPECT_EQ(SecretLeak(*site), "");
  EXPECT_EQ(site->Stderr().find("wrong password"), std::string::npos);
}

// A content store that takes the connection and never answers holds the
// start for a few seconds, not for a page read's whole time-out; the
// failure is logged and the site serves.
TEST_F(OperatorTest, HangingContentStoreDelaysTheStartOnlyBriefly) {
  // Listening but never accepting: the kernel completes the handshake and
  // the request goes unanswered.
  int hang = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(hang, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(hang, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(hang, 64), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(hang, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
      "/remote.php/dav/files/test/website";

  int port = test::FreePort();
  const auto start = Clock::now();
  auto site =
      SiteProcess::Start(WithVar(SiteEnv(port, stores_), "WEBDAV_URL", url));
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->AwaitServing(20s)) << site->Stderr();
  EXPECT_LT(Clock::now() - start, 8s);
  EXPECT_EQ(
      RecordsOf(site->StderrLines(), "ERROR", "could not connect webdavClient")
          .size(),
      1u)
      << site->Stderr();
  EXPECT_EQ(Fetch(port, "/robots.txt").status, 200);
  ::close(hang);
}

// Under systemd's notify protocol the site says READY=1 once its port
// listens and STOPPING=1 when a stop begins.
TEST_F(OperatorTest, TellsTheServiceManagerWhenReadyAndStopping) {
  const std::string path =
      ::testing::TempDir() + "/notify-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto receive = [fd] {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };

  int port = test::FreePort();
  auto site = SiteProcess::Start(
      WithVar(SiteEnv(port, stores_), "NOTIFY_SOCKET", path));
  ASSERT_TRUE(site);
  EXPECT_EQ(receive(), "READY=1");
  // Ready means listening.
  EXPECT_EQ(Fetch(port, "/robots.txt").status, 200);
  site->Signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  auto status = site->AwaitExit(15s);
  ASSERT_TRUE(status) << site->Stderr();
  EXPECT_EQ(*status, 0) << site->Stderr();
  ::close(fd);
  ::unlink(path.c_str());
}

// Settings that cannot be used, and the command line.
TEST_F(OperatorTest, BadSettingsAndArgumentsAreRefused) {
  int port = test::FreePort();
  struct Case {
    std::string name, value;
  } bad[] = {
      {"LOG_LEVEL", "verbose"},
      {"DRAIN_TIMEOUT", "ten seconds"},
      {"REFRESH_PERIOD", "0"},
      {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(port)},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto site =
        SiteProcess::Start(WithVar(SiteEnv(port, stores_), c.name, c.value));
    ASSERT_TRUE(site);
    auto status = site->AwaitExit(10s);
    ASSERT_TRUE(status) << site->Stderr();
    EXPECT_EQ(*status, 2);
    auto refused = RecordsOf(site->StderrLines(), "ERROR", "invalid setting");
    ASSERT_EQ(refused.size(), 1u) << site->Stderr();
    EXPECT_NE(refused[0].find(c.name + "="), std::string::npos) << refused[0];
  }

  struct Run {
    std::vector<std::string> args;
    int status;
    std::string out;  // on stdout (0) or stderr (2)
  } runs[] = {
      {{"--help"}, 0, "DRAIN_TIMEOUT"},
      {{"--version"}, 0, "site 1.0.0"},
      {{"--port=9"}, 2, "Usage:"},
      {{"--help", "extra"}, 2, "Usage:"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.args[0]);
    auto site = SiteProcess::Start(SiteEnv(port, stores_), port, r.args);
    ASSERT_TRUE(site);
    auto status = site->AwaitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, r.status);
    const std::string out = r.status == 0 ? site->Stdout() : site->Stderr();
    EXPECT_NE(out.find(r.out), std::string::npos) << out;
    EXPECT_EQ(site->Stderr().find("Server started"), std::string::npos);
  }
}

}  // namespace
}  // namespace site::e2e
