#pragma once
// A small raw-socket HTTP/1.x client for tests: it sends exactly the bytes
// a test gives it and parses answers strictly, so tests can check framing
// (Content-Length, chunks, connection close) that a full client would hide.
//
//   testing::Client c(port);
//   c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   std::optional<testing::Response> r = c.Read();
//   EXPECT_EQ(r->status, 200);
//
// Every wait is bounded by the client's time-out (10 s by default), so a
// test fails instead of hanging. Only loopback (127.0.0.1) is reached.
//
// Thread-safety: a Client belongs to one thread.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace site::http::testing {

struct Response {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  Header header;
  std::string body;                 // without chunk framing
  bool chunked = false;             // the body came in chunked transfer coding
  std::vector<size_t> chunk_sizes;  // sizes of the chunks, in order
  bool until_close = false;  // the body was delimited by the connection's end
};

class Client {
 public:
  // Connects to 127.0.0.1:`port`. Check ok() before use.
  explicit Client(int port,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& o) noexcept
      : fd_(o.fd_),
        timeout_(o.timeout_),
        buf_(std::move(o.buf_)),
        eof_(o.eof_) {
    o.fd_ = -1;
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Bytes received but not yet consumed by Read.
  const std::string& pending() const { return buf_; }

  // Sends all of `bytes`; false when the connection failed.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // "METHOD target HTTP/1.1" with a Host header, `headers` (each "Name:
  // value", without line end) and `body` (with its Content-Length when not
  // empty).
  bool SendRequest(std::string_view method, std::string_view target,
                   const std::vector<std::string>& headers = {},
                   std::string_view body = {}) {
    std::string r = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: test\r\n";
    for (const std::string& h : headers) r += h + "\r\n";
    if (!body.empty())
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return Send(r);
  }

  // Reads one answer. `head_request` when it answers a HEAD request (no
  // body follows the header). nullopt on a time-out, a malformed answer,
  // or a connection that ended before a complete answer.
  std::optional<Response> Read(bool head_request = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Response r;
    std::string_view head(buf_.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    size_t sp1 = status_line.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    r.version = std::string(status_line.substr(0, sp1));
    r.status = std::atoi(std::string(status_line.substr(sp1 + 1, 3)).c_str());
    if (status_line.size() > sp1 + 5)
      r.reason = std::string(status_line.substr(sp1 + 5));
    std::string_view fields = line_end == std::string_view::npos
                                  ? std::string_view()
                                  : head.substr(line_end + 2);
    while (!fields.empty()) {
      size_t e = fields.find("\r\n");
      std::string_view line = fields.substr(0, e);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.header.Add(line.substr(0, colon), value);
      if (e == std::string_view::npos) break;
      fields.remove_prefix(e + 2);
    }
    buf_.erase(0, end + 4);

    const bool no_body = head_request || (r.status >= 100 && r.status < 200) ||
                         r.status == 204 || r.status == 304;
    if (no_body) return r;
    if (r.header.Get("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      while (true) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        size_t size = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
        if (size == 0) {
          // The last chunk; no trailers are expected.
          while (buf_.size() < le + 4) {
            if (!Fill()) return std::nullopt;
          }
          if (buf_.compare(le, 4, "\r\n\r\n") != 0) return std::nullopt;
          buf_.erase(0, le + 4);
          return r;
        }
        while (buf_.size() < le + 2 + size + 2) {
          if (!Fill()) return std::nullopt;
        }
        r.body.append(buf_, le + 2, size);
        r.chunk_sizes.push_back(size);
        buf_.erase(0, le + 2 + size + 2);
      }
    }
    if (r.header.Has("Content-Length")) {
      size_t n = std::strtoul(
          std::string(r.header.Get("Content-Length")).c_str(), nullptr, 10);
      while (buf_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    r.until_close = true;
    while (Fill()) {
    }
    if (!eof_) return std::nullopt;
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Sends a request (as SendRequest) and reads its answer.
  std::optional<Response> Do(std::string_view method, std::string_view target,
                             const std::vector<std::string>& headers = {},
                             std::string_view body = {}) {
    if (!SendRequest(method, target, headers, body)) return std::nullopt;
    return Read(method == "HEAD");
  }

  // Waits until the server closes the connection (end of stream or reset),
  // discarding what arrives meanwhile. False when it is still open after
  // `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      char tmp[16384];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Ends the sending side (the server reads end of stream).
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Reads more bytes into buf_; false on end of stream, error or time-out.
  bool Fill() {
    if (fd_ < 0 || eof_) return false;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(timeout_.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      char tmp[16384];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buf_;
  bool eof_ = false;
};

// GET `target` from 127.0.0.1:`port` on a connection of its own.
inline std::optional<Response> Get(
    int port, std::string_view target,
    const std::vector<std::string>& headers = {}) {
  Client c(port);
  if (!c.ok()) return std::nullopt;
  return c.Do("GET", target, headers);
}

}  // namespace site::http::testing
