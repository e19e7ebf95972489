// Checks of the harness's own helpers, so that a failing end-to-end test
// points at the site and not at the harness.

#include "tests/e2e/harness.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/fixtures.h"
#include "tests/support/servers.h"

namespace site::e2e {
namespace {

TEST(HarnessTest, RenditionKeyMatchesTheDocumentedExample) {
  EXPECT_EQ(RenditionKey("abc", 800, 0, 0), "img:EB7pYwECXghKHwL2SST7gA");
}

TEST(HarnessTest, ImageUIDsRoundTrip) {
  for (const std::string path : {"/about/cover.jpg", "", "/a b/%/ü.png"}) {
    std::string uid = EncodeImageUID(path);
    EXPECT_EQ(
        uid.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(DecodeImageUID(uid), path);
  }
  EXPECT_FALSE(DecodeImageUID("bad!uid"));
}

TEST(HarnessTest, JpegInfoReadsWhatMakeJpegWrote) {
  auto info = ReadJpegInfo(MakeJpeg(40, 30, 80));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->baseline);
  EXPECT_EQ(info->width, 40);
  EXPECT_EQ(info->height, 30);
  EXPECT_EQ(info->components, 3);
  EXPECT_EQ(info->luma_dc_quant, 6);
  EXPECT_EQ(ReadJpegInfo(MakeJpeg(8, 8, 100))->luma_dc_quant, 1);
  EXPECT_EQ(ReadJpegInfo(MakeJpeg(8, 8, 1))->luma_dc_quant, 255);
  EXPECT_FALSE(ReadJpegInfo("not a picture"));
}

TEST(HarnessTest, DavRootOrderNamesEveryRootEntry) {
  Stores stores;
  ASSERT_TRUE(stores.Start()) << stores.error;
  auto names = DavRootOrder(*stores.dav);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".hidden", "_private", "alpha", "beta",
                                      "notes.txt", "some-page", "two words"}));
}

// A listening socket of this process on a free port; -1 when none could be
// had.
int ListenOnFreePort(int& port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    port = test::FreePort();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;  // FreePort's reservation lets only such sockets bind
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(fd, 8) == 0)
      return fd;
    if (fd >= 0) ::close(fd);
  }
  return -1;
}

TEST(HarnessTest, ListensOnNamesTheProcessThatHoldsThePort) {
  int port = 0;
  int fd = ListenOnFreePort(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(test::ListensOn(::getpid(), port));
  EXPECT_FALSE(test::ListensOn(::getppid(), port));
  EXPECT_FALSE(test::ListensOn(::getpid(), port == 65535 ? 1 : port + 1));
  ::close(fd);
  EXPECT_FALSE(test::ListensOn(::getpid(), port));
}

// When another process holds the site's port, the site ends on its failed
// bind; the harness must not take the other process's answers for the
// site's.
TEST(HarnessTest, ASiteWhosePortIsTakenIsNotServing) {
  int port = 0;
  int fd = ListenOnFreePort(port);
  ASSERT_GE(fd, 0);
  auto site = SiteProcess::Start({"PORT=" + std::to_string(port)});
  ASSERT_TRUE(site);
  EXPECT_FALSE(site->AwaitServing());
  auto status = site->AwaitExit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0) << site->Stderr();
  ::close(fd);
}

}  // namespace
}  // namespace site::e2e
