#include "http/internal/socket_writer.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace site::http::internal {
namespace {

namespace asio = boost::asio;

struct Pair {
  int w = -1, r = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      w = fds[0];
      r = fds[1];
    }
  }
  ~Pair() {
    if (w >= 0) ::close(w);
    if (r >= 0) ::close(r);
  }
  std::string ReadAll(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      const ssize_t got = ::recv(r, buf, sizeof buf, 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
};

TEST(SocketWriterTest, SendsTheBuffersInOrderFromMemoryOrTheFile) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n", a(3000, 'a'),
                    body(50000, 'f');
  // The body's bytes also lie in a file, at an offset.
  const int file = ::memfd_create("socket-writer-test", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  const std::string file_bytes = std::string(100, '-') + body;
  ASSERT_EQ(::pwrite(file, file_bytes.data(), file_bytes.size(), 0),
            static_cast<ssize_t>(file_bytes.size()));
  struct Case {
    const char* name;
    std::vector<std::string_view> parts;
    int file_fd;
  };
  const Case cases[] = {
      {"one buffer", {head}, -1},
      {"gathered", {head, a, body}, -1},
      {"the last by sendfile", {head, a, body}, file},
      {"only the file", {body}, file},
      {"a bad file is sent from memory", {head, body}, 1000},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Pair p;
    ASSERT_GE(p.w, 0);
    std::vector<asio::const_buffer> bufs;
    std::string want;
    for (std::string_view s : cs.parts) {
      bufs.emplace_back(s.data(), s.size());
      want += s;
    }
    const SendResult r = SendNow(p.w, bufs, cs.file_fd, 100);
    EXPECT_EQ(r.error, 0);
    ASSERT_EQ(r.sent, want.size());
    EXPECT_EQ(p.ReadAll(want.size()), want);
  }
  ::close(file);
}

TEST(SocketWriterTest, StopsWhereTheSocketIsFullAndReportsFailures) {
  Pair p;
  ASSERT_GE(p.w, 0);
  int small = 4096;
  ::setsockopt(p.w, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string big(4 << 20, 'x');
  const asio::const_buffer b(big.data(), big.size());
  const SendResult r = SendNow(p.w, {&b, 1});  // returns without waiting
  EXPECT_EQ(r.error, 0);
  EXPECT_GT(r.sent, 0u);
  EXPECT_LT(r.sent, big.size());

  ::close(p.r);
  p.r = -1;
  const SendResult gone = SendNow(p.w, {&b, 1});  // no SIGPIPE either
  EXPECT_EQ(gone.error, EPIPE);
}

}  // namespace
}  // namespace site::http::internal
