#pragma once
// Real servers for tests: redis-server and lighttpd (mod_webdav), each
// started as a child process on a free 127.0.0.1 port with its own
// temporary folders, and stopped (SIGKILL, then reaped) by its destructor.
//
//   auto redis = test::RedisServer::Start();
//   ASSERT_TRUE(redis) << "redis-server did not start";
//   valkey::Options o{.addrs = {redis->addr()}};
//
//   auto dav = test::DavServer::Start({.auth = "basic"});
//   ASSERT_TRUE(dav);
//   dav->WriteFile("about/index.md", "# About\n");
//   // dav->base_url() serves dav->root(); user()/password() log in.
//
// Start() returns nullptr when the server cannot be started (binary missing,
// no port after a few tries, not answering within 10 s) and writes the
// reason, with the server's own log, to standard error.
//
// Thread-safety: none; each object is meant to be driven by one test thread.
// Command() and the file helpers may be used while clients on other threads
// talk to the server.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace site::test {

// A TCP port that was free, reserved for this process: no other process
// gets it from FreePort, while servers binding with SO_REUSEADDR (redis,
// lighttpd, the site, Asio acceptors) can listen on it. A socket of this
// process that binds it without SO_REUSEADDR fails. Thread-safe.
int FreePort();

// True when process `pid` itself holds a socket listening on TCP `port`
// (any local address, IPv4 or IPv6). Unlike a connect, this cannot mistake
// another process that took the port for the one being started.
bool ListensOn(pid_t pid, int port);

// A child process started with execve; stdout and stderr go to `log_file`.
// Kill() sends SIGKILL and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Kill(); }

  // Starts `argv[0]` with `argv` and the current environment plus `env`
  // ("NAME=value"). False when it could not be started.
  bool Spawn(const std::vector<std::string>& argv,
             const std::vector<std::string>& env,
             const std::filesystem::path& log_file);
  // True while the child has not exited.
  bool Running();
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// redis-server on 127.0.0.1:port() with nothing persisted (--save "",
// --appendonly no), in the foreground. DEBUG is allowed from loopback
// (--enable-debug-command local), so tests can make it slow with DEBUG SLEEP.
class RedisServer {
 public:
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts a server, with --requirepass when `password` is not empty, and
  // waits until it answers PING.
  static std::unique_ptr<RedisServer> Start(std::string password = "");

  std::string addr() const;  // "127.0.0.1:<port>"
  int port() const { return port_; }
  const std::string& password() const { return password_; }

  // Kills the server and waits for it to end. Idempotent.
  void Stop();
  // Stops it (if running) and starts it again on the same port, empty;
  // returns once it answers PING. False (and a reason on stderr) on failure.
  bool Restart();
  // FLUSHALL.
  void FlushAll();
  // Sends one command (binary-safe arguments) on a fresh connection,
  // logging in first when there is a password, and returns the reply as
  // text: a string, status or error reply's text, an integer in decimal,
  // "" for nil, the elements of an array joined by "\n". Returns
  // "ERR <reason>" when the server cannot be reached.
  std::string Command(std::vector<std::string> args) const;

 private:
  RedisServer() = default;
  bool Launch();

  int port_ = 0;
  std::string password_;
  std::filesystem::path dir_;
  ChildProcess process_;
};

// lighttpd with mod_webdav (read-only) serving root() below
// /remote.php/dav/files/test/website, with Digest or Basic login for the
// user "test". Content types: .md text/markdown; charset=utf-8, .txt
// text/plain; charset=utf-8, .jpg/.jpeg image/jpeg, .png image/png, .gif
// image/gif, .webp image/webp; other names have none. The stat cache is off,
// so changes made through the helpers are seen by the next request. Every
// request is written to an access log (see AccessLog()).
struct DavServerOptions {
  std::string auth = "digest";  // "digest" or "basic"
  std::string password = "pass word";
};

class DavServer {
 public:
  using Options = DavServerOptions;

  ~DavServer();
  DavServer(const DavServer&) = delete;
  DavServer& operator=(const DavServer&) = delete;

  // Starts lighttpd -D over an empty root and waits until its port answers.
  static std::unique_ptr<DavServer> Start(Options options = {});

  // "http://127.0.0.1:<port>/remote.php/dav/files/test/website" (no final "/").
  std::string base_url() const;
  std::string user() const { return "test"; }
  std::string password() const { return options_.password; }
  int port() const { return port_; }
  // The local folder that base_url() serves.
  std::filesystem::path root() const { return root_; }

  // Writes `bytes` to root()/rel, creating parent folders.
  void WriteFile(std::string rel, std::string_view bytes);
  // Creates root()/rel and its parents.
  void MakeDir(std::string rel);
  // Removes root()/rel recursively (nothing when missing).
  void Remove(std::string rel);
  // Sets the modification (and access) time of root()/rel.
  void SetModTime(std::string rel, std::time_t t);

  // The access log so far, one line per request:
  // <remote> <host> <user> [<time>] "<request line>" <status> <bytes>
  // "<referer>" "<agent>"
  // lighttpd writes a request's line after it has sent the answer, so a
  // test that counts lines should use AwaitAccessLog.
  std::string AccessLog() const;
  // The access log once it holds at least `lines` lines, or as it is when
  // `timeout` has passed.
  std::string AwaitAccessLog(size_t lines, std::chrono::milliseconds timeout =
                                               std::chrono::seconds(5)) const;

  // Kills the server and waits for it to end. Idempotent.
  void Stop();
  // Stops it (if running) and starts it again on the same port over the
  // same files. False (and a reason on stderr) on failure.
  bool Restart();
  // The lighttpd process, e.g. to stall it with SIGSTOP and SIGCONT; -1
  // when stopped.
  pid_t pid() const { return process_.pid(); }

 private:
  DavServer() = default;
  bool Launch();
  std::filesystem::path Under(const std::string& rel) const;

  Options options_;
  int port_ = 0;
  std::filesystem::path dir_;   // everything of this server
  std::filesystem::path run_;   // config, users, logs
  std::filesystem::path root_;  // served folder
  ChildProcess process_;
};

}  // namespace site::test
