#pragma once
// Helpers of the valkey client's tests: the log records written while a
// LogRecords lives, the store's own count of the GETs it served, stopping
// and resuming the store's process, and a fake peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"
#include "tests/support/servers.h"

namespace site::valkey::testing {

class LogRecords {
 public:
  LogRecords() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogRecords() { log::SetSinkForTesting(nullptr); }
  LogRecords(const LogRecords&) = delete;
  LogRecords& operator=(const LogRecords&) = delete;

  // How many records hold `text`.
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The number of GET commands the store has served ("INFO commandstats").
inline long GetsServed(const test::RedisServer& redis) {
  const std::string info = redis.Command({"INFO", "commandstats"});
  const size_t at = info.find("cmdstat_get:calls=");
  if (at == std::string::npos) return 0;
  return std::stol(info.substr(at + 18));
}

// The store's process id ("INFO server").
inline pid_t ProcessOf(const test::RedisServer& redis) {
  const std::string info = redis.Command({"INFO", "server"});
  const size_t at = info.find("process_id:");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(info.substr(at + 11)));
}

// Stops the store's process (SIGSTOP) until the object ends (SIGCONT).
class Stalled {
 public:
  explicit Stalled(pid_t pid) : pid_(pid) {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~Stalled() { Resume(); }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Waits (polling) until `cond` holds or `timeout` passes.
inline bool Eventually(
    const std::function<bool()>& cond,
    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A peer on a 127.0.0.1 port for failures a real server cannot be made to
// show: each accepted connection is handed to serve(fd) on a thread of its
// own. The destructor shuts every connection down and waits for those
// threads; serve must return once its socket is shut down.
class FakePeer {
 public:
  explicit FakePeer(std::function<void(int fd)> serve)
      : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~FakePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  const std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace site::valkey::testing
