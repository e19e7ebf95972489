#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/no_wait.h"
#include "http/internal/session.h"
#include "http/test_client.h"
#include "http/test_event.h"
#include "log/log.h"

namespace site::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Response;

// Runs an HttpServer on 127.0.0.1 with a free port on a thread of its own.
class TestServer {
 public:
  explicit TestServer(ServerOptions o) {
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<HttpServer>(std::move(o));
    std::promise<int> port;
    std::future<int> f = port.get_future();
    thread_ = std::thread([this, p = std::move(port)]() mutable {
      bool told = false;
      err_ = server_->ListenAndServe([&](int n) {
        told = true;
        p.set_value(n);
      });
      if (!told) p.set_value(-1);
    });
    port_ = f.get();
  }
  // What serving ended with is for the tests that stop it themselves.
  ~TestServer() { (void)Stop(); }

  int port() const { return port_; }
  // The thread that runs ListenAndServe (the only I/O thread when
  // io_threads is 1).
  std::thread::id thread_id() const { return thread_.get_id(); }
  base::Error Stop() {
    if (thread_.joinable()) {
      server_->Shutdown();
      thread_.join();
    }
    return err_;
  }
  HttpServer& server() { return *server_; }
  // Waits for ListenAndServe to return (after a Shutdown) and gives its
  // result.
  base::Error Join() {
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = -1;
  base::Error err_;
};

using testing::Event;

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  bool WaitFor(std::string_view needle,
               std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

ServerOptions Options(Handler h) {
  ServerOptions o;
  o.handler = std::move(h);
  o.read_timeout = 10s;
  o.write_timeout = 10s;
  o.idle_timeout = 10s;
  return o;
}

// Answers with the method, the path and the body it received.
void Echo(ResponseWriter& w, Request& r) {
  (void)w.Write(r.method + " " + r.url->path +
                (r.body.empty() ? "" : " " + r.body));
}

TEST(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  TestServer s(Options(Echo));
  Client c(s.port());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    std::optional<Response> r = c.Do("GET", "/a" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /a" + std::to_string(i));
    EXPECT_FALSE(r->chunked);
    EXPECT_FALSE(r->header.Has("Connection"));
  }
}

// However the next request of a kept-alive connection arrives (at once,
// in pieces, pipelined behind another, or while the last answer is still
// being written), it is read and answered: the server waits for the
// socket's readiness without a read attempt when it knows the socket to be
// drained, and a wrong guess would leave a request unread.
TEST(ServerTest, KeptAliveConnectionsHearEveryRequest) {
  for (int io_threads : {1, 2}) {
    SCOPED_TRACE(io_threads);
    // "/big" answers go beyond the socket buffers, so that the rest of an
    // inline answer is written while the next request arrives.
    ServerOptions o = Options([](ResponseWriter& w, Request& r) {
      if (r.url->path.ends_with("/big")) {
        (void)w.Write(std::string(4 << 20, 'x'));
      } else {
        Echo(w, r);
      }
    });
    o.io_threads = io_threads;
    o.runs_inline = [](const Request& r) {
      return r.url->path.starts_with("/in");
    };
    TestServer s(std::move(o));
    auto request = [](const std::string& path) {
      return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    };
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    constexpr int kClients = 4, kRounds = 100;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        Client c(s.port(), 5s);
        if (!c.ok()) return;
        auto expect = [&](const std::string& path) {
          std::optional<Response> r = c.Read();
          if (!r || r->body != "GET " + path) return false;
          ++answered;
          return true;
        };
        for (int i = 0; i < kRounds; ++i) {
          const std::string a = (i % 2 ? "/in/" : "/w/") + std::to_string(t) +
                                "/" + std::to_string(i);
          const std::string b = a + "b";
          const std::string ra = request(a), rb = request(b);
          bool ok = true;
          switch (i % 5) {
            case 0:  // whole
              ok = c.Send(ra) && expect(a);
              break;
            case 1:  // in two pieces, the first ending inside a line
              ok = c.Send(ra.substr(0, 7));
              std::this_thread::sleep_for(1ms);
              ok = ok && c.Send(ra.substr(7)) && expect(a);
              break;
            case 2:  // two in one write
              ok = c.Send(ra + rb) && expect(a) && expect(b);
              break;
            case 3:  // the next one before the first answer is read
              ok = c.Send(ra) && c.Send(rb) && expect(a) && expect(b);
              break;
            case 4:  // one byte, then the rest
              ok = c.Send(ra.substr(0, 1));
              std::this_thread::sleep_for(2ms);
              ok = ok && c.Send(ra.substr(1)) && expect(a);
              break;
          }
          if (ok && i % 10 == 9) {  // sent while a large answer is written
            const std::string big = a + "/big";
            ok = c.Send(request(big)) && c.Send(rb);
            std::optional<Response> r = ok ? c.Read() : std::nullopt;
            ok = r && r->body.size() == (4u << 20) && expect(b);
          }
          if (!ok) return;
        }
      });
    }
    for (auto& th : clients) th.join();
    EXPECT_EQ(answered.load(), kClients * (kRounds * 7 / 5 + kRounds / 10));
  }
}

TEST(ServerTest, InlineMarkedRequestsRunOnTheIoThreadOthersOnAWorker) {
  std::atomic<std::thread::id> io_thread{};
  ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    if (r.url->path == "/inline/throw") throw std::runtime_error("boom");
    w.header().Set("X-Path", r.url->path);
    (void)w.Write(std::this_thread::get_id() == io_thread.load() ? "io"
                                                                 : "worker");
  });
  o.io_threads = 1;
  o.runs_inline = [](const Request& r) {
    return r.url->path.starts_with("/inline/");
  };
  TestServer s(std::move(o));
  io_thread = s.thread_id();

  struct Case {
    std::string method, target;
    std::string body;  // as sent for GET
  };
  const Case cases[] = {
      {"GET", "/inline/a", "io"},   {"GET", "/other", "worker"},
      {"HEAD", "/inline/b", ""},    {"GET", "/inline/c", "io"},
      {"POST", "/other", "worker"},
  };
  Client c(s.port());
  ASSERT_TRUE(c.ok());
  for (const Case& tc : cases) {  // all on one kept-alive connection
    SCOPED_TRACE(tc.method + " " + tc.target);
    std::optional<Response> r = c.Do(tc.method, tc.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->header.Get("X-Path"), tc.target);
    EXPECT_TRUE(r->header.Has("Date"));
  }

  // A throwing inline handler ends only its own connection.
  LogCapture logs;
  Client bad(s.port());
  ASSERT_TRUE(bad.SendRequest("GET", "/inline/throw"));
  EXPECT_TRUE(bad.WaitClosed(10s));
  EXPECT_TRUE(logs.WaitFor("http: panic serving"));
  std::optional<Response> after = c.Do("GET", "/inline/a");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "io");
}

TEST(ServerTest, InlineAnswerBeyondTheSocketBufferArrivesWhole) {
  const std::string chunk(64 * 1024, 'q');
  ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    const int n = r.url->path == "/big" ? 128 : 1;  // 8 MiB or 64 KiB
    w.header().Set("Content-Length", std::to_string(n * chunk.size()));
    for (int i = 0; i < n; ++i) {
      if (w.Write(chunk)) return;
    }
  });
  o.io_threads = 1;
  o.runs_inline = [](const Request&) { return true; };
  TestServer s(std::move(o));
  Client c(s.port());
  ASSERT_TRUE(c.ok());
  for (const char* target : {"/big", "/small", "/big"}) {
    SCOPED_TRACE(target);
    std::optional<Response> r = c.Do("GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const size_t want = std::string_view(target) == "/big" ? 128 : 1;
    ASSERT_EQ(r->body.size(), want * chunk.size());
    EXPECT_EQ(r->body.find_first_not_of('q'), std::string::npos);
  }
}

// A tried request is answered on the I/O thread when nothing in it would
// wait; otherwise everything of the attempt is dropped (its bytes, its
// records, its counted additions) and a worker answers as if it had never
// been tried, also when the handler took the failure for an ordinary one,
// and when the answer is too large to hold.
TEST(ServerTest, TriedRequestsAnswerOnTheIoThreadOrAgainOnAWorker) {
  std::atomic<std::thread::id> io_thread{};
  std::atomic<int64_t> counted{0};
  std::atomic<int> runs{0};
  ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    runs.fetch_add(1);
    const bool on_io = std::this_thread::get_id() == io_thread.load();
    const std::string where = on_io ? "io" : "worker";
    const std::string& p = r.url->path;
    log::Info("ran", {{"path", p}, {"on", where}});
    base::Count(counted);
    w.header().Set("X-Ran", where);
    if (p == "/waits") {
      (void)w.Write(std::string(20000, 'a'));  // beyond the first 8 KiB
      // As a store client does: fail instead of waiting in a scope.
      if (base::NoWait::Active()) {
        (void)base::WouldWait();
        (void)w.Write("failed");
        return;
      }
    } else if (p == "/swallowed") {
      // A caller that takes the failure for "nothing there" and goes on.
      if (base::NoWait::Active()) (void)base::WouldWait();
    } else if (p == "/large") {
      (void)w.Write(std::string(300 * 1024, 'l'));
    } else {
      for (int i = 0; i < 5; ++i) (void)w.Write(std::string(4000, 'p'));
    }
    (void)w.Write(where);
  });
  o.io_threads = 1;
  o.tries_inline = [](const Request& r) { return r.url->path != "/never"; };
  TestServer s(std::move(o));
  io_thread = s.thread_id();

  struct Case {
    std::string path;
    std::string ran;  // where the answer was made
    size_t size;      // of the body
    int runs;         // of the handler
  };
  const Case cases[] = {
      {"/plain", "io", 20002, 1},     {"/waits", "worker", 20006, 2},
      {"/swallowed", "worker", 6, 2}, {"/large", "worker", 300 * 1024 + 6, 2},
      {"/never", "worker", 20006, 1},
  };
  Client c(s.port());
  ASSERT_TRUE(c.ok());
  for (const Case& tc : cases) {  // all on one kept-alive connection
    SCOPED_TRACE(tc.path);
    LogCapture logs;
    runs = 0;
    counted = 0;
    std::optional<Response> r = c.Do("GET", tc.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header.Get("X-Ran"), tc.ran);
    EXPECT_EQ(r->body.size(), tc.size);
    EXPECT_TRUE(r->body.ends_with(tc.ran));
    EXPECT_EQ(r->body.find("failed"), std::string::npos);
    EXPECT_EQ(runs.load(), tc.runs);
    // One record and one count: those of the run that answered.
    log::Flush();
    const std::string text = logs.Text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("on=" + tc.ran), std::string::npos) << text;
    EXPECT_EQ(counted.load(), 1);
  }
}

// A dropped target is skipped for 10 ms, doubling with each drop in a row
// up to 1 s; an answered attempt ends the streak; other targets are not
// touched.
TEST(ServerTest, DroppedTargetsAreSkippedForAGrowingWhile) {
  using internal::Clock;
  using internal::DroppedTargets;
  DroppedTargets d;
  const Clock::time_point t0{};
  constexpr size_t a = 12345, b = 54321;
  EXPECT_FALSE(d.Skip(a, t0));
  d.Outcome(a, true, t0);
  EXPECT_TRUE(d.Skip(a, t0 + 9ms));
  EXPECT_FALSE(d.Skip(a, t0 + 10ms));
  EXPECT_FALSE(d.Skip(b, t0 + 1ms));
  Clock::time_point t = t0 + 10ms;
  Clock::duration want = 20ms;
  for (int i = 0; i < 10; ++i) {  // dropped again each time it is tried
    d.Outcome(a, true, t);
    EXPECT_TRUE(d.Skip(a, t + want - 1ms)) << i;
    EXPECT_FALSE(d.Skip(a, t + want)) << i;
    t += want;
    want = std::min<Clock::duration>(2 * want, 1s);
  }
  d.Outcome(a, false, t);  // answered: the streak ends
  d.Outcome(a, true, t);
  EXPECT_FALSE(d.Skip(a, t + 10ms));
}

// Bodies inside a registered source go out through the server's memory
// file; what arrives must be the same bytes as from memory: whole, in
// parts, at an offset, inline and on a worker, beyond the socket buffer,
// and pipelined behind other answers, on each I/O thread (each has a
// descriptor of its own).
TEST(ServerTest, SendfileSourcesAnswerTheSameBytes) {
  std::string big(6 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  const std::string other(40 * 1024, 'z');  // not registered
  ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    const std::string& p = r.url->path;
    std::string_view body = big;
    if (p == "/middle") body = body.substr(12345, 300000);
    if (p == "/small") body = body.substr(100, 5000);
    if (p == "/other") body = other;
    w.header().Set("Content-Length", std::to_string(body.size()));
    if (p == "/two") {
      if (w.Write(body.substr(0, 20000))) return;
      (void)w.Write(body.substr(20000));
      return;
    }
    (void)w.Write(body);
  });
  o.sendfile_sources = {std::string_view(big).substr(0, 1000),
                        std::string_view(big).substr(1000)};
  o.runs_inline = [](const Request& r) { return r.target.ends_with("?i"); };
  o.io_threads = 3;
  TestServer s(std::move(o));
  struct Case {
    std::string target;
    std::string_view want;
  };
  const std::string_view all = big;
  const Case cases[] = {
      {"/all", all},
      {"/all?i", all},
      {"/middle", all.substr(12345, 300000)},
      {"/middle?i", all.substr(12345, 300000)},
      {"/small", all.substr(100, 5000)},
      {"/two", all},
      {"/other", other},
  };
  // Connections are dealt to the I/O threads in turn.
  for (int conn = 0; conn < 3; ++conn) {
    SCOPED_TRACE("connection " + std::to_string(conn));
    Client c(s.port());
    ASSERT_TRUE(c.ok());
    for (const Case& k : cases) {
      SCOPED_TRACE(k.target);
      std::optional<Response> r = c.Do("GET", k.target);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      ASSERT_EQ(r->body.size(), k.want.size());
      EXPECT_TRUE(r->body == k.want);
    }
    // Pipelined: the answers stay in order and whole.
    std::string batch;
    for (const Case& k : cases) {
      batch += "GET " + k.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    ASSERT_TRUE(c.Send(batch));
    for (const Case& k : cases) {
      SCOPED_TRACE("pipelined " + k.target);
      std::optional<Response> r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->body == k.want);
    }
  }
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer s(Options(Echo));
  Client c(s.port());
  std::string batch;
  for (int i = 0; i < 10; ++i) {
    batch += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  batch += "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n";
  batch += "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody";
  batch += "GET /last HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.Send(batch));
  for (int i = 0; i < 10; ++i) {
    std::optional<Response> r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /p" + std::to_string(i));
  }
  std::optional<Response> head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header.Get("Content-Length"), "7");
  std::optional<Response> post = c.Read();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "POST /post body");
  std::optional<Response> last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "GET /last");
}

void Framing(ResponseWriter& w, Request& r) {
  const std::string& p = r.url->path;
  if (p == "/small") {
    (void)w.Write("hello");
  } else if (p == "/flush") {
    (void)w.Write("a");
    (void)w.Flush();
    (void)w.Write("b");
  } else if (p == "/flushlast") {
    (void)w.Write("a");
    (void)w.FlushLast();
  } else if (p == "/writeafterlast") {
    (void)w.Write("a");
    (void)w.FlushLast();
    (void)w.Write("b");
  } else if (p == "/big") {
    (void)w.Write(std::string(100000, 'x'));
  } else if (p == "/bightml") {
    (void)w.Write("<!DOCTYPE html>" + std::string(20000, ' '));
  } else if (p == "/pieces") {
    for (int i = 0; i < 10; ++i) (void)w.Write(std::string(4096, 'p'));
  } else if (p == "/declared") {
    w.header().Set("Content-Length", "100000");
    for (int i = 0; i < 10; ++i) (void)w.Write(std::string(10000, 'd'));
  } else if (p == "/nocontent") {
    w.WriteHeader(204);
  } else if (p == "/html") {
    (void)w.Write("\n  <!DOCTYPE html><html><p>x");
  } else if (p == "/png") {
    (void)w.Write(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  } else if (p == "/typed") {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{}");
  } else if (p == "/flushfirst") {
    (void)w.Flush();
    (void)w.Write("<html>");
  } else if (p == "/short") {
    w.header().Set("Content-Length", "10");
    (void)w.Write("12345");
  } else if (p == "/notfound") {
    NotFound(w);
  }  // "/empty" writes nothing
}

// The framing rules hold alike for answers made on a worker, inline, and
// tried on the I/O thread (held back until the handler returns).
class AnswerFramingTest : public ::testing::TestWithParam<const char*> {
 protected:
  static ServerOptions ModeOptions() {
    ServerOptions o = Options(Framing);
    const std::string_view mode = GetParam();
    if (mode == "inline") o.runs_inline = [](const Request&) { return true; };
    if (mode == "tried") o.tries_inline = [](const Request&) { return true; };
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, AnswerFramingTest,
                         ::testing::Values("worker", "inline", "tried"));

TEST_P(AnswerFramingTest, BodyFramingFollowsFlushAndLength) {
  TestServer s(ModeOptions());
  Client c(s.port());
  struct Case {
    std::string path;
    bool chunked;
    std::string content_length;
    size_t body_size;
  };
  const Case cases[] = {
      {"/small", false, "5", 5},
      {"/flush", true, "", 2},
      {"/big", true, "", 100000},
      {"/pieces", true, "", 40960},
      {"/declared", false, "100000", 100000},
      {"/empty", false, "0", 0},
      {"/notfound", false, "19", 19},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.path);
    std::optional<Response> r = c.Do("GET", cs.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.path == "/notfound" ? 404 : 200);
    EXPECT_EQ(r->chunked, cs.chunked);
    EXPECT_EQ(r->header.Get("Content-Length"), cs.content_length);
    EXPECT_EQ(r->body.size(), cs.body_size);
  }
  std::optional<Response> flushed = c.Do("GET", "/flush");
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->body, "ab");
  EXPECT_EQ(flushed->chunk_sizes, (std::vector<size_t>{1, 1}));
  // FlushLast frames the answer as Flush does; what it pushed goes with
  // the end of the answer, writes after it too.
  for (const auto& [path, body] :
       {std::pair{"/flushlast", "a"}, std::pair{"/writeafterlast", "ab"}}) {
    SCOPED_TRACE(path);
    std::optional<Response> r = c.Do("GET", path);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->chunked);
    EXPECT_FALSE(r->header.Has("Content-Length"));
    EXPECT_EQ(r->body, body);
    EXPECT_EQ(r->chunk_sizes, (std::vector<size_t>{std::strlen(body)}));
  }
  std::optional<Response> head_last = c.Do("HEAD", "/flushlast");
  ASSERT_TRUE(head_last);
  EXPECT_FALSE(head_last->header.Has("Content-Length"));
  // Small writes gather into one chunk; a large one is a chunk of its own.
  std::optional<Response> pieces = c.Do("GET", "/pieces");
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->chunk_sizes, (std::vector<size_t>{40960}));
  std::optional<Response> big = c.Do("GET", "/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->chunk_sizes, (std::vector<size_t>{100000}));

  std::optional<Response> none = c.Do("GET", "/nocontent");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_FALSE(none->header.Has("Content-Length"));
  EXPECT_FALSE(none->header.Has("Transfer-Encoding"));

  // HEAD: the same head, no body, and the connection stays usable.
  std::optional<Response> head_small = c.Do("HEAD", "/small");
  ASSERT_TRUE(head_small);
  EXPECT_EQ(head_small->header.Get("Content-Length"), "5");
  std::optional<Response> head_flush = c.Do("HEAD", "/flush");
  ASSERT_TRUE(head_flush);
  EXPECT_FALSE(head_flush->header.Has("Transfer-Encoding"));
  std::optional<Response> after = c.Do("GET", "/small");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello");
}

TEST(ServerTest, ShortDeclaredLengthClosesTheConnection) {
  TestServer s(Options(Framing));
  Client c(s.port(), 5s);
  ASSERT_TRUE(c.SendRequest("GET", "/short"));
  EXPECT_FALSE(c.Read());  // 5 of 10 bytes, then the end
  EXPECT_TRUE(c.WaitClosed(10s));
}

// "Mon, 02 Jan 2006 15:04:05 GMT": A upper, a lower, 9 digit, others literal.
bool LooksLikeHttpDate(std::string_view d) {
  constexpr std::string_view kShape = "Aaa, 99 Aaa 9999 99:99:99 GMT";
  if (d.size() != kShape.size()) return false;
  for (size_t i = 0; i < d.size(); ++i) {
    const char c = d[i];
    switch (kShape[i]) {
      case 'A':
        if (!std::isupper(static_cast<unsigned char>(c))) return false;
        break;
      case 'a':
        if (!std::islower(static_cast<unsigned char>(c))) return false;
        break;
      case '9':
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        break;
      default:
        if (c != kShape[i]) return false;
    }
  }
  return true;
}

TEST(ServerTest, ContentTypeIsSniffedWhenUnset) {
  TestServer s(Options(Framing));
  Client c(s.port());
  struct Case {
    std::string path, type;
  };
  const Case cases[] = {
      {"/html", "text/html; charset=utf-8"},
      {"/small", "text/plain; charset=utf-8"},
      {"/png", "image/png"},
      {"/typed", "application/json"},
      {"/flushfirst", ""},  // the head went out before any byte was known
      {"/empty", ""},
      // One write beyond the response buffer: sniffed from that write.
      {"/big", "text/plain; charset=utf-8"},
      {"/bightml", "text/html; charset=utf-8"},
      {"/pieces", "text/plain; charset=utf-8"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.path);
    std::optional<Response> r = c.Do("GET", cs.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Get("Content-Type"), cs.type);
    EXPECT_TRUE(LooksLikeHttpDate(r->header.Get("Date")))
        << r->header.Get("Date");
  }
}

// The fields the server adds (Date, Content-Length, a sniffed type, the
// transfer coding) follow the handler's, which keep their order and are
// never replaced; a handler that looks at its fields after the head went
// out sees only its own.
TEST(ServerTest, ServerFieldsFollowTheHandlersOwn) {
  auto names = [](const Header& h) {
    std::string out;
    for (const auto& [k, v] : h.Fields()) out += k + ",";
    return out;
  };
  std::mutex mu;
  std::string seen;  // what the streaming handler saw after its first write
  TestServer s(Options([&](ResponseWriter& w, Request& r) {
    if (r.url->path == "/stream") {
      w.header().Set("X-A", "1");
      w.header().Set("Content-Type", "text/plain");
      w.header().Set("X-B", "2");
      (void)w.Write(std::string(9000, 'x'));  // the head goes out now
      std::lock_guard lock(mu);
      seen = names(w.header());
      return;
    }
    w.header().Set("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
    w.header().Set("Connection", "close");
    w.header().Set("X-C", "3");
    (void)w.Write("x");
  }));
  Client c(s.port());
  std::optional<Response> stream = c.Do("GET", "/stream");
  ASSERT_TRUE(stream);
  EXPECT_EQ(names(stream->header),
            "X-A,Content-Type,X-B,Date,Transfer-Encoding,");
  EXPECT_EQ(stream->header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(stream->body.size(), 9000u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, "X-A,Content-Type,X-B,");
  }
  std::optional<Response> own = c.Do("GET", "/own");
  ASSERT_TRUE(own);
  EXPECT_EQ(names(own->header),
            "Date,Connection,X-C,Content-Length,Content-Type,");
  EXPECT_EQ(own->header.Get("Date"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(own->header.Get("Connection"), "close");
  EXPECT_EQ(own->header.Values("Connection").size(), 1u);
  EXPECT_EQ(own->header.Get("Content-Length"), "1");
}

TEST(ServerTest, Http10AnswersAndKeepAlive) {
  TestServer s(Options(Framing));
  {
    Client c(s.port());
    ASSERT_TRUE(c.Send("GET /small HTTP/1.0\r\n\r\n"));
    std::optional<Response> r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "HTTP/1.0");
    EXPECT_EQ(r->header.Get("Content-Length"), "5");
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  {
    Client c(s.port());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(
          c.Send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      std::optional<Response> r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->header.Get("Connection"), "keep-alive");
      EXPECT_EQ(r->body, "hello");
    }
  }
  {
    // A flushed answer cannot be chunked for 1.0: it ends with the connection.
    Client c(s.port());
    ASSERT_TRUE(
        c.Send("GET /flush HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::optional<Response> r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->chunked);
    EXPECT_TRUE(r->until_close);
    EXPECT_EQ(r->body, "ab");
  }
}

TEST(ServerTest, ConnectionCloseIsHonoured) {
  TestServer s(Options(Echo));
  Client c(s.port());
  std::optional<Response> r = c.Do("GET", "/x", {"Connection: close"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(10s));
}

TEST(ServerTest, OptionsStarAnswersEmpty) {
  std::atomic<int> calls{0};
  TestServer s(Options([&](ResponseWriter&, Request&) { ++calls; }));
  Client c(s.port());
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<Response> r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Length"), "0");
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerTest, MalformedRequestsGetAnErrorAndAClose) {
  ServerOptions o = Options(Echo);
  o.max_header_bytes = 1024;
  TestServer s(std::move(o));
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request: too many Host headers"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505,
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"GET abc HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\nHost: x\n\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.x\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: "
       "2\r\n\r\n",
       400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') +
           "\r\n\r\n",
       431, "431 Request Header Fields Too Large"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.request.substr(0, 60));
    Client c(s.port());
    ASSERT_TRUE(c.Send(cs.request));
    std::optional<Response> r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status);
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_EQ(r->body, cs.body);
    EXPECT_TRUE(c.WaitClosed(10s));
  }
}

// A body whose end the server cannot tell must never be read as the next
// request: every shape below carries a complete second request in its
// body, which a lenient parser would answer as well.
TEST(ServerTest, TransferEncodingOtherThanChunkedAndBareLineFeedsAreRefused) {
  std::atomic<int> calls{0};
  TestServer s(Options([&](ResponseWriter& w, Request& r) {
    ++calls;
    Echo(w, r);
  }));
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunk = "0\r\n\r\n" + smuggled;
  auto post = [](std::string_view fields, std::string_view body) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n" +
           std::string(body);
  };
  struct Case {
    std::string request;
    int status;        // 400: refused, no handler call, connection closed
    std::string body;  // of a 200 answer
  };
  const Case cases[] = {
      {post("Transfer-Encoding: chunked, identity\r\n", chunk), 400, ""},
      {post("Transfer-Encoding: xchunked\r\n", chunk), 400, ""},
      {post("Transfer-Encoding: identity\r\n", smuggled), 400, ""},
      {post("Transfer-Encoding: gzip, chunked\r\n", chunk), 400, ""},
      {post("Transfer-Encoding: chunked, chunked\r\n", chunk), 400, ""},
      {post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunk),
       400, ""},
      {post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
            chunk),
       400, ""},
      {post("Transfer-Encoding: ,\r\n", smuggled), 400, ""},
      {post("Content-Length: 5\r\nTransfer-Encoding: identity\r\n",
            "hello" + smuggled),
       400, ""},
      // Chunk lines ending in LF alone: refused at once, not left waiting
      // for a CR that never comes.
      {post("Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n"), 400, ""},
      {post("Transfer-Encoding: chunked\r\n", "5;a=b\nhello\r\n0\r\n\r\n"), 400,
       ""},
      {post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\n\n"), 400, ""},
      {post("Transfer-Encoding: chunked\r\n", "0\r\nX-T: 1\n\r\n"), 400, ""},
      // Accepted spellings.
      {post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 200,
       "POST / hello"},
      {post("Transfer-Encoding: Chunked,\r\n",
            "5;a=b\r\nhel\nl\r\n0\r\nX-T: 1\r\n\r\n"),
       200, "POST / hel\nl"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.request);
    calls = 0;
    Client c(s.port());
    ASSERT_TRUE(c.Send(cs.request));
    std::optional<Response> r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status);
    if (cs.status == 400) {
      EXPECT_EQ(r->header.Get("Connection"), "close");
      EXPECT_EQ(r->body, "400 Bad Request");
      EXPECT_TRUE(c.WaitClosed(10s));
      EXPECT_EQ(calls.load(), 0);
    } else {
      EXPECT_EQ(r->body, cs.body);
      EXPECT_EQ(calls.load(), 1);
    }
  }
}

TEST(ServerTest, ExpectContinueGetsInterimAnswer) {
  TestServer s(Options(Echo));
  Client c(s.port());
  ASSERT_TRUE(
      c.Send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
             "Content-Length: 5\r\n\r\n"));
  std::optional<Response> cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  std::optional<Response> r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /up hello");
}

TEST(ServerTest, SlowHeadIsCutAfterReadTimeout) {
  std::atomic<int> calls{0};
  ServerOptions o = Options([&](ResponseWriter&, Request&) { ++calls; });
  o.read_timeout = 400ms;
  TestServer s(std::move(o));
  Client c(s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  // Keep sending header lines faster than the time-out: the limit is for
  // the whole request, so the server still closes.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    if (!c.Send("X-Slow: " + std::to_string(i) + "\r\n")) break;
    closed = c.WaitClosed(100ms);
  }
  EXPECT_TRUE(closed || c.WaitClosed(10s));
  EXPECT_TRUE(c.pending().empty()) << c.pending();
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerTest, SilentConnectionIsClosedAfterReadTimeout) {
  ServerOptions o = Options(Echo);
  o.read_timeout = 300ms;
  TestServer s(std::move(o));
  Client c(s.port());
  EXPECT_TRUE(c.WaitClosed(10s));
}

TEST(ServerTest, IdleConnectionIsClosedAfterIdleTimeout) {
  ServerOptions o = Options(Echo);
  o.idle_timeout = 300ms;
  TestServer s(std::move(o));
  Client c(s.port());
  ASSERT_TRUE(c.Do("GET", "/"));
  EXPECT_TRUE(c.WaitClosed(10s));
}

TEST(ServerTest, WriteTimeoutCutsASlowReader) {
  Event failed;
  std::string error;
  bool cancelled = false;
  ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    const std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 4096;
         ++i) {  // 256 MiB, far more than socket buffers hold
      if (base::Error err = w.Write(chunk)) {
        error = err.Text();
        break;
      }
    }
    cancelled = r.context().Cancelled();
    failed.Set();
  });
  o.write_timeout = 500ms;
  TestServer s(std::move(o));
  Client c(s.port());
  ASSERT_TRUE(c.SendRequest("GET", "/flood"));
  ASSERT_TRUE(failed.Wait(20s));  // the client reads nothing meanwhile
  EXPECT_NE(error.find("write timed out"), std::string::npos) << error;
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(c.WaitClosed(20s));
}

// A client that asks for `target` and reads nothing: its receive buffer is
// made small before it connects, so that the answer stays in the server.
int SlowReader(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first bytes an answer starts with, read within 10 s.
std::string FirstBytes(int fd, size_t n) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

TEST(ServerTest, SlowReadersHoldNeitherWorkersNorUnboundedMemory) {
  // Far more than the kernel's socket buffers take on loopback (a few MB).
  constexpr size_t kBig = 16 << 20;
  std::atomic<int> big_done{0};
  ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    if (r.url->path == "/big") {
      (void)w.Write(std::string(kBig, 'b'));
      ++big_done;
    } else {
      Echo(w, r);
    }
  });
  // Two workers, and room for one slow reader's answer: before the fix
  // the two slow readers' answers held both workers for the write
  // time-out, and every answer was held whole.
  o.max_workers = 2;
  o.write_timeout = 60s;
  o.max_unsent_bytes = 20 << 20;
  o.max_conn_unsent_bytes = 32 << 20;
  TestServer s(std::move(o));
  constexpr int kSlow = 6;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(SlowReader(s.port(), "/big"));
    ASSERT_GE(slow.back(), 0);
  }
  for (int i = 0; i < 200 && big_done.load() < kSlow; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(big_done.load(), kSlow);

  // A normal client is answered while the slow readers hold their bytes.
  Client c(s.port(), 5s);
  std::optional<Response> r = c.Do("GET", "/page");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /page");

  // One answer fit the budget; the others were refused, each in a small
  // answer of its own that asks the client to come back.
  int admitted = 0, refused = 0;
  for (int fd : slow) {
    const std::string start = FirstBytes(fd, 12);
    if (start == "HTTP/1.1 200") {
      ++admitted;
    } else if (start == "HTTP/1.1 503") {
      ++refused;
      const std::string head = FirstBytes(fd, 400);
      EXPECT_NE(head.find("\r\nRetry-After: 5\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos);
    } else {
      ADD_FAILURE() << start;
    }
    ::close(fd);
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(refused, kSlow - 1);
}

void BodyInfo(ResponseWriter& w, Request& r) {
  (void)w.Write(std::to_string(r.body.size()) + " " +
                (r.body_truncated ? "1" : "0"));
}

TEST(ServerTest, RequestBodyIsCappedAndSmallRestsDrained) {
  ServerOptions o = Options(BodyInfo);
  o.max_body_bytes = 1024;
  TestServer s(std::move(o));
  Client c(s.port());
  std::optional<Response> small = c.Do("POST", "/", {}, std::string(500, 'b'));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "500 0");
  std::optional<Response> over = c.Do("POST", "/", {}, std::string(2000, 'b'));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->body, "1024 1");
  EXPECT_FALSE(over->header.Has("Connection"));
  // The rest was drained, so the connection serves the next request.
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"));
  std::optional<Response> chunked = c.Read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "8 0");
}

TEST(ServerTest, HugeRequestBodyEndsTheConnection) {
  ServerOptions o = Options(BodyInfo);
  o.max_body_bytes = 1024;
  TestServer s(std::move(o));
  {
    // Declared far beyond the cap: read up to the cap, then close.
    Client c(s.port());
    ASSERT_TRUE(c.Send(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" +
        std::string(64 * 1024, 'h')));
    std::optional<Response> r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "1024 1");
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  {
    // Chunked, with no declared length: read until the drain limit.
    Client c(s.port());
    std::string req =
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 70; ++i)
      req += "1000\r\n" + std::string(4096, 'c') + "\r\n";
    ASSERT_TRUE(c.Send(req));
    std::optional<Response> r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "1024 1");
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  {
    // With Expect: 100-continue the body is never asked for.
    Client c(s.port());
    ASSERT_TRUE(
        c.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
               "Content-Length: 10485760\r\n\r\n"));
    std::optional<Response> r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "0 1");
    EXPECT_TRUE(c.WaitClosed(10s));
  }
}

TEST(ServerTest, HandlerExceptionEndsOnlyItsConnection) {
  LogCapture logs;
  TestServer s(Options([](ResponseWriter& w, Request& r) {
    if (r.url->path == "/boom") throw std::runtime_error("boom");
    (void)w.Write("ok");
  }));
  Client keep(s.port());
  ASSERT_TRUE(keep.Do("GET", "/ok"));

  Client c(s.port());
  ASSERT_TRUE(c.SendRequest("GET", "/boom"));
  EXPECT_FALSE(c.Read());
  EXPECT_TRUE(c.WaitClosed(10s));
  ASSERT_TRUE(logs.WaitFor(": boom\n"));
  std::string text = logs.Text();
  EXPECT_NE(text.find("http: panic serving 127.0.0.1:"), std::string::npos)
      << text;
  EXPECT_NE(text.find(": boom\n#0 "), std::string::npos)
      << text;  // a trace follows

  std::optional<Response> again = keep.Do("GET", "/ok");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
}

TEST(ServerTest, CancellationFiresWhenTheClientGoesAway) {
  Event started, cancelled;
  std::atomic<bool> saw_cancel{false};
  TestServer s(Options([&](ResponseWriter& w, Request& r) {
    if (r.url->path == "/quick") {
      (void)w.Write(r.context().Cancelled() ? "cancelled" : "live");
      return;
    }
    r.context().Signal()->Subscribe([&] { cancelled.Set(); });
    started.Set();
    saw_cancel = cancelled.Wait(20s);
  }));

  std::optional<Response> quick = testing::Get(s.port(), "/quick");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "live");

  Client c(s.port());
  ASSERT_TRUE(c.SendRequest("GET", "/wait"));
  ASSERT_TRUE(started.Wait());
  c.Close();
  EXPECT_TRUE(cancelled.Wait(20s));
}

TEST(ServerTest, BlockedHandlerDoesNotStopOtherConnections) {
  Event release;
  ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    if (r.url->path == "/block") release.Wait(20s);
    (void)w.Write("done");
  });
  o.io_threads = 1;
  TestServer s(std::move(o));
  std::vector<Client> blocked;
  for (int i = 0; i < 8; ++i) {
    blocked.emplace_back(s.port());
    ASSERT_TRUE(blocked.back().SendRequest("GET", "/block"));
  }
  std::optional<Response> r = testing::Get(s.port(), "/free");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  release.Set();
  for (Client& c : blocked) {
    std::optional<Response> b = c.Read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "done");
  }
}

TEST(ServerTest, ManyIdleAndSlowClientsDoNotStarveOthers) {
  RaiseOpenFileLimit();
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 5000) GTEST_SKIP() << "open files limit " << rl.rlim_cur;

  ServerOptions o = Options(Echo);
  o.read_timeout = 120s;
  o.idle_timeout = 120s;
  TestServer s(std::move(o));

  std::vector<Client> idle;
  idle.reserve(2000);
  for (int i = 0; i < 2000; ++i) {
    idle.emplace_back(s.port());
    ASSERT_TRUE(idle.back().ok()) << i;
    ASSERT_TRUE(idle.back().Do("GET", "/idle")) << i;
  }

  std::vector<Client> slow;
  for (int i = 0; i < 200; ++i) {
    slow.emplace_back(s.port());
    ASSERT_TRUE(slow.back().ok());
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread trickle([&] {
    const std::string head =
        "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'p');
    std::unique_lock lock(mu);
    for (size_t i = 0; !stop && i < head.size(); ++i) {
      for (Client& c : slow) c.Send(head.substr(i, 1));
      cv.wait_for(lock, 1s, [&] { return stop; });
    }
  });

  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    std::optional<Response> r = testing::Get(s.port(), "/other");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /other");
  }
  for (int i = 0; i < 2000; i += 199) {
    std::optional<Response> r = idle[i].Do("GET", "/again");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "GET /again");
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  trickle.join();
}

TEST(ServerTest, TransientAcceptFailuresBackOffAndRecover) {
  LogCapture logs;
  TestServer s(Options(Echo));
  ASSERT_TRUE(testing::Get(s.port(), "/warm"));

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // Use up every descriptor below a lowered limit, so the server's accept
  // fails with "too many open files".
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers{lowest};
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    fillers.push_back(fd);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const bool logged =
      logs.WaitFor("accept4: too many open files; retrying in 5ms") &&
      logs.WaitFor("retrying in 10ms");

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(logged) << logs.Text();
  EXPECT_NE(logs.Text().find("http: Accept error: accept tcp 127.0.0.1:" +
                             std::to_string(s.port()) +
                             ": accept4: too many open files"),
            std::string::npos)
      << logs.Text();

  // The waiting connection is accepted once descriptors are free again.
  const std::string req = "GET /late HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  while (got.find("GET /late") == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  ::close(client);
}

TEST(ServerTest, ListenFailuresAreReported) {
  TestServer busy(Options(Echo));
  struct Case {
    std::string addr, error;
  };
  const Case cases[] = {
      {":65536", "listen tcp: address 65536: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {":99999999999999999999",
       "listen tcp: address 99999999999999999999: invalid port"},
      {":http", "listen tcp: address :http: unknown port"},
      {":8080 ", "listen tcp: address :8080 : unknown port"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"127.0.0.1:" + std::to_string(busy.port()),
       "listen tcp 127.0.0.1:" + std::to_string(busy.port()) +
           ": bind: address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    ServerOptions o = Options(Echo);
    o.addr = c.addr;
    HttpServer server(std::move(o));
    bool listening = false;
    base::Error err = server.ListenAndServe([&](int) { listening = true; });
    EXPECT_FALSE(listening);
    EXPECT_EQ(err.Text(), c.error);
  }
}

// Graceful stop: an answer in progress is completed (and closes its
// connection), idle connections close at once, and the drain limit ends
// what does not finish.
TEST(ServerTest, GracefulShutdownFinishesAnswersInFlightWithinTheDrain) {
  Event started, release;
  ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    if (r.url->path == "/slow") {
      started.Set();
      release.Wait(20s);
    }
    Echo(w, r);
  });
  TestServer s(std::move(o));
  Client idle(s.port()), busy(s.port());
  ASSERT_TRUE(idle.Do("GET", "/first"));
  ASSERT_TRUE(busy.SendRequest("GET", "/slow"));
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ(s.server().OpenConnections(), 2u);

  s.server().Shutdown(30s);
  EXPECT_TRUE(idle.WaitClosed(5s));  // far within the drain
  EXPECT_FALSE(Client(s.port(), 1s).Do("GET", "/late"));  // no more accepts
  release.Set();
  std::optional<Response> r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /slow");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(5s));
  base::Error err = s.Join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "http: Server closed");
  EXPECT_EQ(s.server().OpenConnections(), 0u);
}

TEST(ServerTest, GracefulShutdownEndsAtTheDrainLimit) {
  Event started, release;
  ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    started.Set();
    release.Wait(20s);
    Echo(w, r);
  });
  TestServer s(std::move(o));
  Client busy(s.port());
  ASSERT_TRUE(busy.SendRequest("GET", "/stuck"));
  ASSERT_TRUE(started.Wait());
  s.server().Shutdown(200ms);
  base::Error err = s.Join();  // while the handler is still stuck
  EXPECT_FALSE(release.IsSet());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "http: Server closed");
  EXPECT_FALSE(busy.Read());  // closed without an answer
  release.Set();
}

TEST(ServerTest, ShutdownEndsListenAndServe) {
  TestServer s(Options(Echo));
  ASSERT_TRUE(testing::Get(s.port(), "/"));
  EXPECT_EQ(s.Stop().Text(), "http: Server closed");
}

TEST(ServerTest, RaiseOpenFileLimitLiftsSoftToHard) {
  RaiseOpenFileLimit();
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
}

}  // namespace
}  // namespace site::http
