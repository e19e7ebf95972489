#include "tests/support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <hiredis/hiredis.h>

extern char** environ;

namespace site::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartDeadline = std::chrono::seconds(10);
constexpr int kPortTries = 5;

std::filesystem::path MakeTempDir(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteWhole(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Polls `ready` with a growing pause (there is no event to wait on for a
// child's listening socket) until it holds, the child exits, or the deadline.
template <class F>
bool AwaitReady(ChildProcess& child, F ready) {
  auto deadline = Clock::now() + kStartDeadline;
  auto pause = std::chrono::milliseconds(1);
  while (Clock::now() < deadline) {
    if (ready()) return true;
    if (!child.Running()) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return false;
}

using ContextPtr = std::unique_ptr<redisContext, decltype(&redisFree)>;

ContextPtr ConnectRedis(int port, const std::string& password,
                        std::string& error) {
  timeval tv{2, 0};
  ContextPtr c(redisConnectWithTimeout("127.0.0.1", port, tv), &redisFree);
  if (!c || c->err) {
    error = c ? c->errstr : "out of memory";
    return ContextPtr(nullptr, &redisFree);
  }
  redisSetTimeout(c.get(), timeval{10, 0});
  if (!password.empty()) {
    const char* argv[] = {"AUTH", password.data()};
    size_t lens[] = {4, password.size()};
    auto* r =
        static_cast<redisReply*>(redisCommandArgv(c.get(), 2, argv, lens));
    bool ok = r && r->type == REDIS_REPLY_STATUS;
    error = r ? std::string(r->str ? r->str : "") : std::string(c->errstr);
    if (r) freeReplyObject(r);
    if (!ok) return ContextPtr(nullptr, &redisFree);
  }
  return c;
}

std::string ReplyText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) {
        if (i) out += "\n";
        out += ReplyText(r->element[i]);
      }
      return out;
    }
    default:
      return "";
  }
}

}  // namespace

int FreePort() {
  // Ports come from below the kernel's ephemeral range (32768 and up), so
  // the outgoing connections of tests running side by side cannot take a
  // port between this check and the server's bind; a random start keeps
  // parallel test processes apart.
  //
  // The probe socket is kept, bound, for the rest of this process, as a
  // reservation: with SO_REUSEADDR set after its bind, the servers this
  // process starts (which all bind with SO_REUSEADDR, and a socket that
  // only is bound does not stop them from listening) can take the port,
  // while another process's probe, made without SO_REUSEADDR, fails on it.
  // So two test processes are never handed the same port.
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}() ^
                          static_cast<unsigned>(::getpid()));
  static std::vector<int> reserved;
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int candidate = pick(rng);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(candidate));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      continue;
    }
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      ::close(fd);  // no reservation; the port is free a moment longer
      return candidate;
    }
    reserved.push_back(fd);
    return candidate;
  }
  return 0;
}

bool ListensOn(pid_t pid, int port) {
  if (pid <= 0 || port <= 0) return false;
  // The kernel's socket tables name each listening socket's inode; the
  // process holds it when one of its descriptors links to "socket:[inode]".
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, tout,
          inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >>
            retr >> uid >> tout >> inode))
        continue;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd",
                                         ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec) continue;
    if (std::find(inodes.begin(), inodes.end(), target) != inodes.end())
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

bool ChildProcess::Spawn(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env,
                         const std::filesystem::path& log_file) {
  Kill();
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int log_fd =
      ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::setpgid(0, 0);  // keep terminal signals meant for the test runner away
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  pid_ = pid;
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  // The child leads its own process group; take its helpers (lighttpd's
  // log pipe) with it.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// ---------------------------------------------------------------------------

std::unique_ptr<RedisServer> RedisServer::Start(std::string password) {
  std::unique_ptr<RedisServer> s(new RedisServer());
  s->password_ = std::move(password);
  s->dir_ = MakeTempDir("site-redis-");
  if (s->dir_.empty()) {
    std::cerr << "RedisServer: cannot make a temporary folder\n";
    return nullptr;
  }
  for (int i = 0; i < kPortTries; ++i) {
    s->port_ = FreePort();
    if (s->Launch()) return s;
  }
  std::cerr << "RedisServer: redis-server did not start; its log:\n"
            << ReadWhole(s->dir_ / "redis.log") << "\n";
  return nullptr;
}

bool RedisServer::Launch() {
  std::vector<std::string> argv = {"/usr/bin/redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--daemonize",
                                   "no",
                                   "--dir",
                                   dir_.string(),
                                   "--enable-debug-command",
                                   "local"};
  if (!password_.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(password_);
  }
  if (!process_.Spawn(argv, {}, dir_ / "redis.log")) return false;
  bool ok = AwaitReady(process_, [&] {
    if (!ListensOn(process_.pid(), port_)) return false;
    std::string err;
    auto c = ConnectRedis(port_, password_, err);
    if (!c) return false;
    auto* r = static_cast<redisReply*>(redisCommand(c.get(), "PING"));
    bool pong = r && r->type == REDIS_REPLY_STATUS;
    if (r) freeReplyObject(r);
    return pong;
  });
  if (!ok) process_.Kill();
  return ok;
}

RedisServer::~RedisServer() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string RedisServer::addr() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void RedisServer::Stop() { process_.Kill(); }

bool RedisServer::Restart() {
  Stop();
  if (Launch()) return true;
  std::cerr << "RedisServer: restart on port " << port_ << " failed; its log:\n"
            << ReadWhole(dir_ / "redis.log") << "\n";
  return false;
}

void RedisServer::FlushAll() { Command({"FLUSHALL"}); }

std::string RedisServer::Command(std::vector<std::string> args) const {
  std::string err;
  auto c = ConnectRedis(port_, password_, err);
  if (!c) return "ERR " + err;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(
      c.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (!r) return std::string("ERR ") + c->errstr;
  std::string out = ReplyText(r);
  freeReplyObject(r);
  return out;
}

// ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kDavPrefix = "remote.php/dav/files/test/website";

constexpr std::string_view kLighttpdConf = R"conf(
server.modules = ( "mod_auth", "mod_authn_file", "mod_webdav", "mod_accesslog" )
server.document-root = env.DAV_ROOT
server.bind          = "127.0.0.1"
server.port          = env.DAV_PORT
server.pid-file      = env.DAV_RUN + "/lighttpd.pid"
server.errorlog      = env.DAV_RUN + "/error.log"
server.upload-dirs   = ( env.DAV_RUN )
server.stat-cache-engine = "disable"
accesslog.filename   = "|exec /bin/cat >> " + env.DAV_RUN + "/access.log"
mimetype.assign = ( ".md" => "text/markdown; charset=utf-8", ".txt" => "text/plain; charset=utf-8",
                    ".jpg" => "image/jpeg", ".jpeg" => "image/jpeg", ".png" => "image/png",
                    ".gif" => "image/gif", ".webp" => "image/webp" )
auth.backend                 = "plain"
auth.backend.plain.userfile  = env.DAV_RUN + "/users"
$HTTP["url"] =~ "^/remote\.php/dav/files/test/website(/|$)" {
  webdav.activate    = "enable"
  webdav.is-readonly = "enable"
  auth.require = ( "" => ( "method" => env.DAV_AUTH, "realm" => "webdav", "require" => "user=test" ) )
}
)conf";

}  // namespace

std::unique_ptr<DavServer> DavServer::Start(Options options) {
  if (options.auth != "digest" && options.auth != "basic") {
    std::cerr << "DavServer: auth must be \"digest\" or \"basic\"\n";
    return nullptr;
  }
  if (options.password.find_first_of("\r\n") != std::string::npos) {
    std::cerr << "DavServer: the password cannot hold a line break\n";
    return nullptr;
  }
  std::unique_ptr<DavServer> s(new DavServer());
  s->options_ = std::move(options);
  s->dir_ = MakeTempDir("site-dav-");
  if (s->dir_.empty()) {
    std::cerr << "DavServer: cannot make a temporary folder\n";
    return nullptr;
  }
  s->run_ = s->dir_ / "run";
  s->root_ = s->dir_ / "docs" / kDavPrefix;
  std::error_code ec;
  std::filesystem::create_directories(s->run_, ec);
  std::filesystem::create_directories(s->root_, ec);
  if (ec || !WriteWhole(s->run_ / "lighttpd.conf", kLighttpdConf) ||
      !WriteWhole(s->run_ / "users", "test:" + s->options_.password + "\n")) {
    std::cerr << "DavServer: cannot write the configuration\n";
    return nullptr;
  }
  for (int i = 0; i < kPortTries; ++i) {
    s->port_ = FreePort();
    if (s->Launch()) return s;
  }
  std::cerr << "DavServer: lighttpd did not start; its output:\n"
            << ReadWhole(s->run_ / "stdout.log")
            << ReadWhole(s->run_ / "error.log") << "\n";
  return nullptr;
}

bool DavServer::Launch() {
  std::vector<std::string> env = {
      "DAV_ROOT=" + (dir_ / "docs").string(),
      "DAV_PORT=" + std::to_string(port_),
      "DAV_RUN=" + run_.string(),
      "DAV_AUTH=" + options_.auth,
  };
  std::vector<std::string> argv = {"/usr/sbin/lighttpd", "-D", "-f",
                                   (run_ / "lighttpd.conf").string()};
  if (!process_.Spawn(argv, env, run_ / "stdout.log")) return false;
  bool ok = AwaitReady(process_, [&] {
    return ListensOn(process_.pid(), port_) && PortAnswers(port_);
  });
  if (!ok) process_.Kill();
  return ok;
}

DavServer::~DavServer() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string DavServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" +
         std::string(kDavPrefix);
}

std::filesystem::path DavServer::Under(const std::string& rel) const {
  std::filesystem::path p =
      std::filesystem::path(rel).relative_path().lexically_normal();
  for (const auto& part : p) {
    if (part == "..") {
      std::cerr << "DavServer: path outside the root: " << rel << "\n";
      std::abort();
    }
  }
  return root_ / p;
}

void DavServer::WriteFile(std::string rel, std::string_view bytes) {
  auto p = Under(rel);
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  if (!WriteWhole(p, bytes))
    std::cerr << "DavServer: cannot write " << p << "\n";
}

void DavServer::MakeDir(std::string rel) {
  std::error_code ec;
  std::filesystem::create_directories(Under(rel), ec);
  if (ec)
    std::cerr << "DavServer: cannot make " << rel << ": " << ec.message()
              << "\n";
}

void DavServer::Remove(std::string rel) {
  std::error_code ec;
  std::filesystem::remove_all(Under(rel), ec);
}

void DavServer::SetModTime(std::string rel, std::time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  if (::utimensat(AT_FDCWD, Under(rel).c_str(), times, 0) != 0) {
    std::cerr << "DavServer: cannot set the time of " << rel << ": "
              << std::strerror(errno) << "\n";
  }
}

std::string DavServer::AccessLog() const {
  return ReadWhole(run_ / "access.log");
}

std::string DavServer::AwaitAccessLog(size_t lines,
                                      std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    std::string log = AccessLog();
    if (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >=
            lines ||
        Clock::now() >= deadline) {
      return log;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void DavServer::Stop() { process_.Kill(); }

bool DavServer::Restart() {
  Stop();
  if (Launch()) return true;
  std::cerr << "DavServer: restart on port " << port_
            << " failed; its output:\n"
            << ReadWhole(run_ / "stdout.log") << ReadWhole(run_ / "error.log")
            << "\n";
  return false;
}

}  // namespace site::test
