// Start-up of the executable: its records, the port it listens on, exit
// status 1 when it cannot listen, and how it starts without a content
// store, without a cache store, or with wrong passwords.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace site::e2e {
namespace {

const std::vector<std::string> kStaticPaths = {
    "/css/input.css",
    "/css/output.css",
    "/favicon.png",
    "/fonts/Outfit-Latin-Variable.woff2",
    "/fonts/Outfit-LatinExt-Variable.woff2",
#ifdef SITE_EMBEDDED_PRELOAD
    // A build without a script CDN embeds the preload extension.
    "/js/htmx-ext-preload.min.js",
#endif
    "/js/htmx.min.js",
    "/robots.txt",
};

// The records up to and including "Server started", each reduced to its
// level and message ("INFO registering file", "ERROR could not connect
// webdavClient", ...), with the "path" of the registering records kept.
std::vector<std::string> StartupRecords(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    auto rec = ParseLogLine(line);
    if (!rec) continue;
    for (const char* message :
         {"registering file", "could not connect webdavClient",
          "failed to create valkey client", "Server started"}) {
      std::string m = message;
      if (rec->rest.rfind(m + " ", 0) != 0) continue;
      std::string entry = rec->level + " " + m;
      if (m == "registering file") entry = rec->level + " " + rec->rest;
      out.push_back(entry);
    }
    if (rec->rest.rfind("Server started ", 0) == 0) break;
  }
  return out;
}

std::vector<std::string> Expected(const std::vector<std::string>& failures) {
  std::vector<std::string> out;
  for (const auto& p : kStaticPaths)
    out.push_back("INFO registering file path=" + p);
  for (const auto& f : failures) out.push_back("ERROR " + f);
  out.push_back("INFO Server started");
  return out;
}

bool Port6379Answers() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(6379);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A WebDAV URL on loopback where nothing listens.
std::string DeadDavURL() {
  return "http://127.0.0.1:" + std::to_string(test::FreePort()) +
         "/remote.php/dav/files/test/website";
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stores_.Start()) << stores_.error; }

  // Starts a site with `env` and waits until it serves.
  std::unique_ptr<SiteProcess> Serve(const std::vector<std::string>& env) {
    auto site = SiteProcess::Start(env);
    EXPECT_TRUE(site) << "could not start " << SiteExecutable();
    if (!site) return nullptr;
    EXPECT_TRUE(site->AwaitServing()) << "not serving; log:\n"
                                      << site->Stderr();
    return site;
  }

  static void ExpectNoLeak(const SiteProcess& site,
                           std::vector<std::string> more = {}) {
    EXPECT_EQ(SecretLeak(site), "");
    for (const auto& secret : more) {
      EXPECT_EQ(site.Stderr().find(secret), std::string::npos) << secret;
      EXPECT_EQ(site.Stdout().find(secret), std::string::npos) << secret;
    }
  }

  Stores stores_;
};

TEST_F(StartupTest, RecordsStaticFilesThenStartThenRequests) {
  int port = test::FreePort();
  auto site = Serve(SiteEnv(port, stores_));
  ASSERT_TRUE(site && site->Running());
  ASSERT_EQ(Fetch(port, "/").status, 302);
  std::string line = site->AwaitLine("INFO request method=GET path=/ ");
  ASSERT_FALSE(line.empty()) << site->Stderr();

  auto lines = site->StderrLines();
  EXPECT_EQ(StartupRecords(lines), Expected({}));
  std::vector<std::string> head(
      lines.begin(),
      lines.begin() + std::min(kStaticPaths.size() + 1, lines.size()));
  ASSERT_EQ(head.size(), kStaticPaths.size() + 1) << site->Stderr();
  for (size_t i = 0; i < kStaticPaths.size(); ++i) {
    auto rec = ParseLogLine(head[i]);
    ASSERT_TRUE(rec) << head[i];
    EXPECT_EQ(rec->level + " " + rec->rest,
              "INFO registering file path=" + kStaticPaths[i]);
  }
  auto started = ParseLogLine(head.back());
  ASSERT_TRUE(started) << head.back();
  EXPECT_EQ(started->level + " " + started->rest,
            "INFO Server started addr=:" + std::to_string(port));

  static const RE2 kRequest(
      R"(request method=GET path=/ duration=(\d+h)?(\d+m)?\d+(\.\d+)?(ns|µs|ms|s))");
  auto rec = ParseLogLine(line);
  ASSERT_TRUE(rec) << line;
  EXPECT_TRUE(RE2::FullMatch(rec->rest, kRequest)) << line;
  ExpectNoLeak(*site);
}

TEST_F(StartupTest, PortValuesThatListen) {
  for (const std::string prefix : {"+", "0", "00"}) {
    SCOPED_TRACE(prefix);
    int port = test::FreePort();
    auto env =
        WithVar(SiteEnv(port, stores_), "PORT", prefix + std::to_string(port));
    auto site = SiteProcess::Start(env, port);
    ASSERT_TRUE(site);
    ASSERT_TRUE(site->AwaitServing()) << site->Stderr();
    EXPECT_EQ(RecordsOf(site->StderrLines(), "INFO", "Server started"),
              std::vector<std::string>{"Server started addr=:" +
                                       std::to_string(port)});
    EXPECT_EQ(Fetch(port, "/robots.txt").status, 200);
  }
}

TEST_F(StartupTest, PortValuesThatCannotListenEndWithStatus1) {
  for (const std::string value : {"65536", "-1", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    auto env = WithVar(SiteEnv(0, stores_), "PORT", value);
    std::string addr =
        value == "99999999999999999999" ? "9223372036854775807" : value;
    auto site = SiteProcess::Start(env);
    ASSERT_TRUE(site);
    auto status = site->AwaitExit();
    ASSERT_TRUE(status) << "still running; log:\n" << site->Stderr();
    EXPECT_EQ(*status, 1) << site->Stderr();
    auto lines = site->StderrLines();
    auto started = RecordsOf(lines, "INFO", "Server started");
    auto failed = RecordsOf(lines, "ERROR", "Server failed to start");
    ASSERT_EQ(started.size(), 1u) << site->Stderr();
    EXPECT_EQ(started[0], "Server started addr=:" + addr);
    ASSERT_EQ(failed.size(), 1u) << site->Stderr();
    EXPECT_EQ(failed[0].rfind("Server failed to start error=\"", 0), 0u)
        << failed[0];
    // Started comes before failed.
    std::string all = site->Stderr();
    EXPECT_LT(all.find("Server started"), all.find("Server failed to start"));
  }
}

TEST_F(StartupTest, PortInUseEndsWithStatus1) {
  int port = test::FreePort();
  auto first = Serve(SiteEnv(port, stores_));
  ASSERT_TRUE(first && first->Running());
  auto second = SiteProcess::Start(SiteEnv(port, stores_));
  ASSERT_TRUE(second);
  auto status = second->AwaitExit();
  ASSERT_TRUE(status) << "the second process still runs; log:\n"
                      << second->Stderr();
  EXPECT_EQ(*status, 1);
  auto lines = second->StderrLines();
  EXPECT_EQ(RecordsOf(lines, "INFO", "Server started").size(), 1u)
      << second->Stderr();
  EXPECT_EQ(RecordsOf(lines, "ERROR", "Server failed to start").size(), 1u)
      << second->Stderr();
  // The first one goes on serving.
  EXPECT_EQ(Fetch(port, "/robots.txt").status, 200);
  EXPECT_TRUE(first->Running());
}

// Nothing set but the port (and, to keep every request on loopback, a
// content store URL where nothing listens): the cache store is looked for
// at 127.0.0.1:6379 with no password; an empty VALKEY_ADDR means the same.
TEST_F(StartupTest, WithoutSettingsTheDefaultsApply) {
  if (Port6379Answers()) {
    GTEST_SKIP() << "something listens on 127.0.0.1:6379; the default cache "
                    "store address "
                    "cannot be tested without touching it";
  }
  for (bool empty_addr : {false, true}) {
    SCOPED_TRACE(empty_addr ? "VALKEY_ADDR empty" : "VALKEY_ADDR unset");
    int port = test::FreePort();
    std::vector<std::string> env = {"PORT=" + std::to_string(port),
                                    "WEBDAV_URL=" + DeadDavURL()};
    if (empty_addr) env.push_back("VALKEY_ADDR=");
    auto site = Serve(env);
    ASSERT_TRUE(site && site->Running());
    EXPECT_EQ(StartupRecords(site->StderrLines()),
              Expected({"could not connect webdavClient",
                        "failed to create valkey client"}));
    auto failed = RecordsOf(site->StderrLines(), "ERROR",
                            "failed to create valkey client");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("failed to create valkey client err=", 0), 0u)
        << failed[0];
    EXPECT_EQ(Fetch(port, "/robots.txt").status, 200);
    // A content store that cannot be reached is a failure of the moment.
    Response home = Fetch(port, "/de/");
    EXPECT_EQ(home.status, 503);
    EXPECT_EQ(home.body, "");
  }
}

TEST_F(StartupTest, CacheStoreDownPagesComeFromTheContentStore) {
  int port = test::FreePort();
  auto env = WithVar(SiteEnv(port, stores_), "VALKEY_ADDR",
                     "127.0.0.1:" + std::to_string(test::FreePort()));
  auto site = Serve(env);
  ASSERT_TRUE(site && site->Running());
  EXPECT_EQ(StartupRecords(site->StderrLines()),
            Expected({"failed to create valkey client"}));

  Response home = Fetch(port, "/de/", {.headers = {"HX-Request: true"}});
  ASSERT_EQ(home.status, 200);
  for (const auto& p : TestPages()) {
    EXPECT_NE(home.body.find(EscapeHTML(p.title_de) + "</h2>"),
              std::string::npos)
        << p.uid;
  }
  EXPECT_EQ(Fetch(port, "/de/alpha").status, 200);
  EXPECT_EQ(Fetch(port, "/de/missing").status, 500);
  // Pictures are rendered without a cache store too.
  Response img = Fetch(
      port, "/de/images/" + EncodeImageUID("/alpha/cover.jpg") + "?w=800");
  ASSERT_EQ(img.status, 200);
  auto info = ReadJpegInfo(img.body);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 800);
  EXPECT_EQ(info->height, 600);
  EXPECT_TRUE(site->Running());
  ExpectNoLeak(*site);
}

TEST_F(StartupTest, ContentStoreDownPagesComeFromTheCacheStore) {
  const std::string photo = "/de/images/" + EncodeImageUID("/alpha/cover.jpg");
  std::string home_before, image_before;
  {
    int port = test::FreePort();
    auto warm = Serve(SiteEnv(port, stores_));
    ASSERT_TRUE(warm && warm->Running());
    Response home = Fetch(port, "/de/", {.headers = {"HX-Request: true"}});
    ASSERT_EQ(home.status, 200);
    home_before = home.body;
    ASSERT_EQ(Fetch(port, "/de/alpha").status, 200);
    Response img = Fetch(port, photo + "?w=400");
    ASSERT_EQ(img.status, 200);
    image_before = img.body;
    EXPECT_EQ(StartupRecords(warm->StderrLines()), Expected({}));
  }
  EXPECT_NE(stores_.redis->Command({"EXISTS", "webdav:readdir:/"}), "0");
  stores_.dav->Stop();

  int port = test::FreePort();
  auto site = Serve(SiteEnv(port, stores_));
  ASSERT_TRUE(site && site->Running());
  EXPECT_EQ(StartupRecords(site->StderrLines()),
            Expected({"could not connect webdavClient"}));
  auto failed =
      RecordsOf(site->StderrLines(), "ERROR", "could not connect webdavClient");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("could not connect webdavClient err=", 0), 0u)
      << failed[0];

  Response home = Fetch(port, "/de/", {.headers = {"HX-Request: true"}});
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, home_before);
  EXPECT_EQ(Fetch(port, "/de/alpha").status, 200);
  Response img = Fetch(port, photo + "?w=400");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body, image_before);
  // A new rendition of a cached picture needs no content store either.
  Response other = Fetch(port, photo + "?w=123");
  EXPECT_EQ(other.status, 200);
  // What was never read cannot come from anywhere: the store is away.
  EXPECT_EQ(Fetch(port, "/de/missing").status, 503);
  EXPECT_TRUE(site->Running());
  ExpectNoLeak(*site);
}

TEST_F(StartupTest, EmptyContentStoreGivesAnEmptyHome) {
  for (const auto& name : DavRootOrder(*stores_.dav)) stores_.dav->Remove(name);
  ASSERT_TRUE(DavRootOrder(*stores_.dav).empty());
  int port = test::FreePort();
  auto site = Serve(SiteEnv(port, stores_));
  ASSERT_TRUE(site && site->Running());
  Response fragment = Fetch(port, "/de/", {.headers = {"HX-Request: true"}});
  EXPECT_EQ(fragment.status, 200);
  EXPECT_EQ(fragment.body, "");
  Response full = Fetch(port, "/de/");
  EXPECT_EQ(full.status, 200);
  EXPECT_NE(full.body.find("<main class=\"text-white\"></main></body></html>"),
            std::string::npos)
      << full.body;
}

TEST_F(StartupTest, WrongContentStorePasswordIsLoggedOnceAndTheSiteServes) {
  const std::string wrong = "wrong dav password 77";
  int port = test::FreePort();
  auto env = WithVar(SiteEnv(port, stores_), "TEST_PW", wrong);
  auto site = Serve(env);
  ASSERT_TRUE(site && site->Running());
  EXPECT_EQ(StartupRecords(site->StderrLines()),
            Expected({"could not connect webdavClient"}));
  EXPECT_EQ(Fetch(port, "/robots.txt").status, 200);
  EXPECT_EQ(Fetch(port, "/").status, 302);
  // The content store refuses every listing, and nothing is cached yet.
  Response home = Fetch(port, "/de/");
  EXPECT_EQ(home.status, 500);
  EXPECT_TRUE(site->Running());
  ExpectNoLeak(*site, {wrong});
}

TEST_F(StartupTest, WrongCacheStorePasswordMeansNoCacheStore) {
  const std::string wrong = "wrong-valkey-password-12";
  int port = test::FreePort();
  auto env = WithVar(SiteEnv(port, stores_), "VALKEY_PASSWORD", wrong);
  auto site = Serve(env);
  ASSERT_TRUE(site && site->Running());
  EXPECT_EQ(StartupRecords(site->StderrLines()),
            Expected({"failed to create valkey client"}));
  EXPECT_EQ(Fetch(port, "/de/", {.headers = {"HX-Request: true"}}).status, 200);
  EXPECT_EQ(stores_.redis->Command({"DBSIZE"}), "0");
  ExpectNoLeak(*site, {wrong});
}

}  // namespace
}  // namespace site::e2e
