#pragma once
// In-process TCP peers for the client tests: a scripted HTTP server for
// failures a real WebDAV server cannot show, and a forwarding proxy that
// records what the client sends to a real one.
//
// Thread-safety: each peer serves on its own threads; the accessors lock.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace site::webdav::testing {

inline int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Base of both peers: an accept loop on 127.0.0.1 that runs Serve(fd) per
// connection on its own thread. Stop() (or the destructor) ends everything.
class Peer {
 public:
  virtual ~Peer() = default;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  void Stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
      cv_.notify_all();
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

 protected:
  bool Listen() {
    listen_fd_ = ListenLoopback(&port_);
    if (listen_fd_ < 0) return false;
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        conns_.push_back(fd);
        workers_.emplace_back([this, fd] {
          Serve(fd);
          std::lock_guard l(mu_);
          std::erase(conns_, fd);
          ::close(fd);
        });
      }
    });
    return true;
  }

  virtual void Serve(int fd) = 0;

  // Blocks until Stop().
  void WaitForStop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_.load(); });
  }

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> conns_;
};

// What the scripted server does with one request.
struct Script {
  std::string raw;    // bytes to send back (status line, headers, body)
  bool hang = false;  // send nothing and keep the connection open
  bool close = true;  // close after sending
};

// An HTTP server that answers every request by `script(request_head)`.
class FakeHttpServer final : public Peer {
 public:
  explicit FakeHttpServer(std::function<Script(const std::string& head)> script)
      : script_(std::move(script)) {
    Listen();
  }
  ~FakeHttpServer() override { Stop(); }

  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) override {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      while (end == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        end = buf.find("\r\n\r\n");
      }
      std::string head = buf.substr(0, end + 4);
      size_t body_len = 0;
      for (std::string key : {"Content-Length: ", "content-length: "}) {
        size_t p = head.find(key);
        if (p != std::string::npos)
          body_len = std::stoul(head.substr(p + key.size()));
      }
      while (buf.size() < end + 4 + body_len) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, end + 4 + body_len);
      {
        std::lock_guard lock(mu_);
        ++requests_;
      }
      Script s = script_(head);
      if (s.hang) {
        WaitForStop();
        return;
      }
      if (!SendAll(fd, s.raw) || s.close) return;
    }
  }

  std::function<Script(const std::string&)> script_;
  int requests_ = 0;
};

// Forwards every connection to 127.0.0.1:target_port and records the bytes
// the clients sent, in arrival order per connection.
class RecordingProxy final : public Peer {
 public:
  explicit RecordingProxy(int target_port) : target_(target_port) { Listen(); }
  // Later connections go to 127.0.0.1:port.
  void Retarget(int port) { target_ = port; }
  ~RecordingProxy() override { Stop(); }

  std::string sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  void Serve(int client) override {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_.load()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!stopping_) {
      if (::poll(fds, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        if (i == 0) {
          std::lock_guard lock(mu_);
          sent_.append(buf, static_cast<size_t>(n));
        }
        if (!SendAll(fds[1 - i].fd,
                     std::string_view(buf, static_cast<size_t>(n))))
          done = true;
      }
      if (done) break;
    }
    ::close(up);
  }

  std::atomic<int> target_;
  std::string sent_;
  int connections_ = 0;
};

}  // namespace site::webdav::testing
