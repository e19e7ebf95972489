#include "tests/support/servers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace site::test {
namespace {

// A port from FreePort stays reserved: another process's probe (a bind
// without SO_REUSEADDR, as FreePort makes it) fails on it, FreePort does
// not hand it out again, and a server that binds with SO_REUSEADDR can
// still listen on it.
TEST(FreePortTest, ReservedAgainstProbesButOpenToServers) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  auto bind_to = [&](bool reuse, uint32_t addr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int e = errno;
      ::close(fd);
      return -e;
    }
    return fd;
  };
  EXPECT_EQ(bind_to(false, INADDR_ANY), -EADDRINUSE);
  EXPECT_EQ(bind_to(false, INADDR_LOOPBACK), -EADDRINUSE);
  int server = bind_to(true, INADDR_LOOPBACK);
  ASSERT_GE(server, 0) << "errno " << -server;
  EXPECT_EQ(::listen(server, 4), 0);
  EXPECT_TRUE(ListensOn(::getpid(), port));
  ::close(server);

  std::set<int> more;
  for (int i = 0; i < 50; ++i) more.insert(FreePort());
  EXPECT_EQ(more.count(port), 0u);
  EXPECT_EQ(more.size(), 50u);
}

TEST(RedisServerTest, AnswersAndRestartsEmptyOnSamePort) {
  auto redis = RedisServer::Start();
  ASSERT_TRUE(redis);
  EXPECT_EQ(redis->addr(), "127.0.0.1:" + std::to_string(redis->port()));
  EXPECT_EQ(redis->Command({"PING"}), "PONG");
  EXPECT_EQ(
      redis->Command({"SET", std::string("k\0ey", 4), std::string("v\0", 2)}),
      "OK");
  EXPECT_EQ(redis->Command({"GET", std::string("k\0ey", 4)}),
            std::string("v\0", 2));
  int port = redis->port();
  redis->Stop();
  EXPECT_EQ(redis->Command({"PING"}).rfind("ERR ", 0), 0u);
  ASSERT_TRUE(redis->Restart());
  EXPECT_EQ(redis->port(), port);
  EXPECT_EQ(redis->Command({"GET", std::string("k\0ey", 4)}), "");
  redis->Command({"SET", "a", "1"});
  redis->FlushAll();
  EXPECT_EQ(redis->Command({"DBSIZE"}), "0");
}

TEST(RedisServerTest, RequiresPassword) {
  auto redis = RedisServer::Start("s3cret word");
  ASSERT_TRUE(redis);
  EXPECT_EQ(redis->Command({"PING"}), "PONG");
  EXPECT_EQ(redis->Command({"ACL", "WHOAMI"}), "default");
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET through libcurl with any auth scheme; returns the status.
long Get(const std::string& url, const std::string& user,
         const std::string& password, std::string* body) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
  curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK)
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

TEST(DavServerTest, ServesFilesWithEachLogin) {
  for (std::string auth : {"digest", "basic"}) {
    SCOPED_TRACE(auth);
    auto dav = DavServer::Start({.auth = auth});
    ASSERT_TRUE(dav);
    dav->WriteFile("about/index.md", "# About\n");
    EXPECT_TRUE(std::filesystem::exists(dav->root() / "about" / "index.md"));
    std::string body;
    EXPECT_EQ(Get(dav->base_url() + "/about/index.md", dav->user(),
                  dav->password(), &body),
              200);
    EXPECT_EQ(body, "# About\n");
    EXPECT_EQ(
        Get(dav->base_url() + "/about/index.md", dav->user(), "wrong", &body),
        401);
    EXPECT_NE(dav->AccessLog().find(
                  "GET /remote.php/dav/files/test/website/about/index.md"),
              std::string::npos);

    dav->Remove("about");
    EXPECT_FALSE(std::filesystem::exists(dav->root() / "about"));
    int port = dav->port();
    ASSERT_TRUE(dav->Restart());
    EXPECT_EQ(dav->port(), port);
    dav->WriteFile("x.txt", "x");
    dav->SetModTime("x.txt", 1000000000);
    EXPECT_EQ(
        Get(dav->base_url() + "/x.txt", dav->user(), dav->password(), &body),
        200);
    dav->Stop();
    EXPECT_EQ(
        Get(dav->base_url() + "/x.txt", dav->user(), dav->password(), &body),
        0);
  }
}

}  // namespace
}  // namespace site::test
