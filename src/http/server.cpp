#include "http/server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/cpu.h"
#include "http/internal/framing.h"
#include "http/internal/sendfile_store.h"
#include "http/internal/socket_writer.h"
#include "http/internal/unsent_budget.h"
#include "http/request_parser.h"
#include "http/trace.h"
#include "http/worker_pool.h"
#include "log/log.h"

namespace site::http {
namespace {

using internal::BodyAllowedForStatus;
using internal::HasToken;
using internal::HttpDate;
using internal::StatusLine;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Read readiness. Asio's epoll reactor starts a read with a read attempt
// ("speculative") unless it knows the socket to be drained, and it knows
// that only after a read of 0 bytes: on a kept-alive connection every wait
// for the next request would cost a read that fails with EAGAIN. The
// reactor's per-socket flag is set again by every readiness event; clearing
// it is right whenever no byte is waiting that a past event announced.
// That holds right after a read that took fewer bytes than it could, or
// failed with EAGAIN, if no readiness event was handled since, so
// ClearReadReady is called only then: after a read made here, or after an
// asynchronous read that was queued (the flag was clear when it started),
// whose completion the reactor runs directly after the read. Bytes that
// come later raise a new event (the registration is edge-triggered), and
// an event for bytes already read costs at most one failing read.
// Written for the reactor of Boost 1.81 (members reached by the
// explicit-instantiation rule, which waives access checks); elsewhere the
// functions do nothing and reads behave as Asio's.
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
namespace reactor_access {
using State = asio::detail::epoll_reactor::descriptor_state;
using SocketBase = asio::basic_socket<tcp, asio::any_io_executor>;
template <class Tag, typename Tag::type kMember>
struct Reach {
  friend typename Tag::type Member(Tag) { return kMember; }
};
struct TrySpeculative {
  using type = bool (State::*)[asio::detail::epoll_reactor::max_ops];
  friend type Member(TrySpeculative);
};
struct SocketImpl {
  using type =
      asio::detail::io_object_impl<asio::detail::reactive_socket_service<tcp>,
                                   asio::any_io_executor>
          SocketBase::*;
  friend type Member(SocketImpl);
};
template struct Reach<TrySpeculative, &State::try_speculative_>;
template struct Reach<SocketImpl, &SocketBase::impl_>;

State* StateOf(tcp::socket& s) {
  return (static_cast<SocketBase&>(s).*Member(SocketImpl{}))
      .get_implementation()
      .reactor_data_;
}
}  // namespace reactor_access

// Whether the reactor holds the socket's read side ready (the next
// asynchronous read starts with a read attempt). The flag is read and
// written on the socket's I/O thread only, the one thread that runs its
// I/O context and so the reactor's own accesses: no lock is taken.
bool ReadReady(tcp::socket& s) {
  using namespace reactor_access;
  State* st = StateOf(s);
  return st == nullptr ||
         (st->*Member(TrySpeculative{}))[asio::detail::epoll_reactor::read_op];
}

void ClearReadReady(tcp::socket& s) {
  using namespace reactor_access;
  if (State* st = StateOf(s)) {
    (st->*Member(TrySpeculative{}))[asio::detail::epoll_reactor::read_op] =
        false;
  }
}
#else
bool ReadReady(tcp::socket&) { return true; }
void ClearReadReady(tcp::socket&) {}
#endif

// Body bytes a response keeps before its head goes out; an answer that ends
// within it is sent with Content-Length, a longer one chunked.
constexpr size_t kResponseBuffer = 8 * 1024;
// Body bytes of small writes an answer gathers, once its head is made,
// before they are sent without a Flush.
constexpr size_t kGatherBytes = 64 * 1024;
// Bodies from the embedded files of at least this size go out with
// sendfile; smaller ones are copied from memory. On loopback a copy of
// 22 KB beat sendfile by about 4 %, and sendfile won from 32 KB on.
constexpr size_t kSendfileMin = 24 * 1024;
constexpr size_t kFirstRead = 4 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kBackgroundRead = 1024;
// How long a closing connection keeps reading what the client still sends,
// so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;
constexpr auto kWorkerIdleExit = std::chrono::seconds(30);
constexpr int kDefaultMaxWorkers = 512;
constexpr size_t kDefaultMaxUnsent = size_t{256} << 20;
constexpr size_t kDefaultMaxConnUnsent = size_t{16} << 20;
// Handlers running at once per usable core, and how long one runs before
// it counts as blocked (see ServerOptions::active_workers).
constexpr int kActiveWorkersPerCpu = 6;
constexpr auto kWorkerStall = std::chrono::milliseconds(10);
// Unsent bytes every connection may hold whatever the server's budget says
// (a page or two), so that a normal visitor's answer never waits for the
// bytes slow readers hold.
constexpr size_t kSmallUnsent = 64 * 1024;
// How long a large answer not yet begun waits for room in the server's
// budget before it is refused with 503, and the Retry-After it gets.
constexpr auto kBudgetWait = std::chrono::milliseconds(100);
constexpr std::string_view kRetryAfter = "5";

std::string LowerFirst(std::string s) {
  if (!s.empty())
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string PeerText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

int UsableCpus() { return base::UsableCpus(); }

bool IsTransientAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EAGAIN:
    case EINTR:
    case EPROTO:
    case ETIMEDOUT:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Whether the request line in `buf` ends in a well-formed version other
// than 1.x ("HTTP/2.0"), which the parser refuses like a malformed one.
bool IsOtherHttpVersion(const beast::flat_buffer& buf) {
  const auto data = buf.data();
  std::string_view s(static_cast<const char*>(data.data()), data.size());
  size_t end = s.find("\r\n");
  if (end == std::string_view::npos || end < 9) return false;
  std::string_view v = s.substr(end - 9, 9);  // " HTTP/2.0"
  return v.substr(0, 6) == " HTTP/" &&
         std::isdigit(static_cast<unsigned char>(v[6])) && v[7] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[8])) && v[6] != '1';
}

class Session;

std::vector<std::unique_ptr<asio::io_context>> MakeContexts(
    const ServerOptions& opts) {
  int n = opts.io_threads;
  if (n <= 0) n = std::clamp(UsableCpus(), 1, 4);
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<asio::io_context>(1));
    // Makes the context's reactor (its epoll, timer and wake-up
    // descriptors) now, not at its first connection, when descriptors may
    // be exhausted.
    tcp::socket make_reactor(*out.back());
  }
  return out;
}

// The shortest non-zero time-out: every deadline the server sets (except
// the short linger) lies at least this far ahead of the moment it is set.
Clock::duration MinTimeout(const ServerOptions& o) {
  Clock::duration m = Clock::duration::max();
  for (std::chrono::nanoseconds d :
       {o.read_timeout, o.write_timeout, o.idle_timeout}) {
    if (d > std::chrono::nanoseconds::zero()) {
      m = std::min(m, std::chrono::duration_cast<Clock::duration>(d));
    }
  }
  return m;
}

// Everything a server owns; the state of HttpServer.
struct ServerCore {
  ServerOptions opts;
  // Bytes of finished answers that clients have not yet taken (see
  // ServerOptions::max_unsent_bytes); declared before everything that
  // holds sessions, which give their bytes back when they go.
  internal::UnsentBudget unsent;
  size_t conn_unsent;  // a connection's share

  // Live sessions, for shutting them down; declared before the I/O context
  // so that it outlives every session the context may still own.
  std::mutex sessions_mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  // One I/O context per I/O thread, each run by that thread alone, so
  // that a connection's work never crosses threads and never contends for
  // a shared scheduler. The acceptor lives on the first; accepted
  // connections go to the contexts in turn.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>>
      keep_running;  // released when serving ends
  size_t next_ioc = 0;
  // The accept task and Shutdown use the acceptor on the first context's
  // thread only.
  tcp::acceptor acceptor;
  std::string listen_text;  // "[::]:8080", for accept errors
  std::atomic<bool> stopping{false};
  // Graceful stop: sessions finish their answer in progress and close;
  // idle ones close at once. The deadline and the timer belong to the
  // first context's thread.
  std::atomic<bool> draining{false};
  Clock::time_point drain_deadline = Clock::time_point::max();
  asio::steady_timer drain_timer;
  std::atomic<size_t> open_connections{0};
  base::Error serve_err;  // written by the accept task before it ends
  // The sendfile sources' copy (see ServerOptions::sendfile_sources).
  internal::SendfileStore sources;
  std::unique_ptr<internal::WorkerPool> pool;

  explicit ServerCore(ServerOptions o)
      : opts(std::move(o)),
        unsent(opts.max_unsent_bytes > 0 ? opts.max_unsent_bytes
                                         : kDefaultMaxUnsent),
        conn_unsent(opts.max_conn_unsent_bytes > 0 ? opts.max_conn_unsent_bytes
                                                   : kDefaultMaxConnUnsent),
        iocs(MakeContexts(opts)),
        acceptor(*iocs[0]),
        drain_timer(*iocs[0]),
        sources(opts.sendfile_sources, iocs.size()) {
    int workers = opts.max_workers > 0 ? opts.max_workers : kDefaultMaxWorkers;
    int active = opts.active_workers != 0 ? opts.active_workers
                                          : kActiveWorkersPerCpu * UsableCpus();
    pool = std::make_unique<internal::WorkerPool>(workers, kWorkerIdleExit,
                                                  active, kWorkerStall);
  }

  base::Error Listen();
  asio::awaitable<void> AcceptLoop();
  // Waits until every session has ended or the drain deadline passed.
  asio::awaitable<void> Drain();
  void StopSessions();
  // Lets every session finish its answer in progress, closing idle ones.
  void DrainSessions();
  // Called as a session ends.
  void SessionEnded(Session* s);
};

// One connection: a coroutine on the connection's strand reads requests and
// hands each to the worker pool. A handler's writes go straight to the
// socket as far as it takes them at once; the rest is copied into the
// connection's queue of unsent bytes, which the strand writes, and the
// worker goes on. Timers close the socket when a deadline passes, which
// fails whatever is pending on it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& server, tcp::socket socket, size_t ioc)
      : server_(server),
        ioc_(ioc),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        min_timeout_(MinTimeout(server.opts)),
        accepted_(Clock::now()) {
    boost::system::error_code ec;
    tcp::endpoint ep = socket_.remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : PeerText(ep);
  }

  static asio::awaitable<void> Run(std::shared_ptr<Session> self) {
    co_await self->Serve();
  }

  // Closes the connection at once (on the strand).
  void Kill(std::string_view reason);
  // Graceful stop (on the strand): closes the connection when it waits
  // for a request of which nothing arrived yet; otherwise Serve closes it
  // after the answer in progress.
  void BeginDrain() {
    if (idle_) Kill("server stopped");
  }
  bool draining() const {
    return server_.draining.load(std::memory_order_relaxed);
  }

  // Writes `buffers` as far as the socket takes them at once and queues
  // a copy of the rest for the strand; the buffers may go when it returns.
  // With file_fd >= 0, the last buffer's bytes are also those of file_fd
  // from file_off on, sent from there (sendfile: no copy), and stay
  // unchanged while the server lives (they are queued uncopied).
  // The worker waits only while the connection's queue holds its share
  // (until it drains or the write deadline closes the connection) or the
  // server's budget is spent. With `refused` set (an answer of which
  // nothing went out yet), an answer that may need more than kSmallUnsent
  // of the budget waits for room at most kBudgetWait; *refused then tells
  // that nothing was written and the answer should be refused instead.
  base::Error WriteFromWorker(std::span<const asio::const_buffer> buffers,
                              int file_fd = -1, off_t file_off = 0,
                              bool* refused = nullptr);

  // Called by the worker when the handler and its answer are done.
  void HandlerDone(bool keep_alive, bool failed) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), keep_alive, failed] {
                 self->handler_done_ = true;
                 self->keep_alive_ = keep_alive;
                 if (failed) self->Kill("handler failed");
                 self->Wake();
               });
  }

  const std::string& remote() const { return remote_; }
  const internal::UnsentBudget& unsent() const { return server_.unsent; }
  bool FindSource(std::string_view bytes, int* fd, off_t* offset) const {
    return server_.sources.Find(bytes, ioc_, fd, offset);
  }
  const ServerOptions& options() const { return server_.opts; }
  tcp::socket::executor_type executor() { return socket_.get_executor(); }

 private:
  enum class ReadOutcome { kRequest, kClose, kAnswered };

  asio::awaitable<void> Serve();
  asio::awaitable<ReadOutcome> ReadRequest(Request* req, bool* close_after);
  asio::awaitable<boost::system::error_code> ReadMore();
  asio::awaitable<boost::system::error_code> WaitReadable();
  // Moves the first `n` bytes of bg_buf_ to the end of buffer_.
  void KeepRead(size_t n) {
    auto dst = buffer_.prepare(n);
    std::memcpy(dst.data(), bg_buf_.data(), n);
    buffer_.commit(n);
  }
  asio::awaitable<void> AnswerError(int code, std::string_view reason);
  // Writes the queue's bytes (on the strand, one write at a time).
  void WriteQueued();
  void WriteDone(boost::system::error_code ec, size_t chunks);
  // Whether queued bytes wait for the socket (on the strand).
  bool WritePending() {
    std::lock_guard lock(mu_);
    return writing_;
  }
  // Queues `n` bytes at `p` (under mu_, which `lock` holds); copies them
  // unless `stable`. Copies are paid from `*prepaid` (bytes already
  // counted in the budget) as far as it goes. Returns false when the
  // connection closed meanwhile.
  bool Enqueue(std::unique_lock<std::mutex>& lock, const char* p, size_t n,
               bool stable, size_t* prepaid);
  asio::awaitable<void> LingerClose();
  void StartBackgroundRead();

  // The read and write deadlines share one timer. It is armed no later
  // than the earliest deadline and, while no deadline is near, no later
  // than min_timeout_ ahead; since every ordinary deadline is set at least
  // min_timeout_ after the moment it is set, moving a deadline rarely
  // touches the timer: when the timer fires early, it re-arms itself.
  void ArmRead(Clock::time_point deadline) {
    read_deadline_ = deadline;
    Rearm(deadline);
  }
  void ArmWrite(Clock::time_point deadline) {
    write_deadline_ = deadline;
    Rearm(deadline);
  }
  void Rearm(Clock::time_point deadline) {
    if (dead_ || (timer_armed_ && armed_at_ <= deadline)) return;
    if (deadline == Clock::time_point::max() && !timer_armed_) return;
    StartTimer(std::min(deadline, Soon(Clock::now())));
  }
  Clock::time_point Soon(Clock::time_point now) const {
    if (min_timeout_ == Clock::duration::max()) return Clock::time_point::max();
    return now + min_timeout_;
  }
  void StartTimer(Clock::time_point at) {
    armed_at_ = at;
    timer_armed_ = true;
    const uint64_t gen = ++timer_gen_;
    timer_.expires_at(at);
    timer_.async_wait(
        [self = shared_from_this(), gen](boost::system::error_code ec) {
          if (ec || gen != self->timer_gen_ || self->dead_) return;
          self->timer_armed_ = false;
          const Clock::time_point now = Clock::now();
          if (now >= self->read_deadline_) {
            self->Kill("read timed out");
          } else if (now >= self->write_deadline_) {
            self->Kill("write timed out");
          } else {
            const Clock::time_point next =
                std::min(self->read_deadline_, self->write_deadline_);
            if (next != Clock::time_point::max()) {
              self->StartTimer(std::min(next, self->Soon(now)));
            }
          }
        });
  }

  // Wakes the coroutine when it waits in WaitWake (on the strand).
  void Wake() {
    if (!waiter_) return;
    asio::post(socket_.get_executor(),
               [w = std::move(waiter_)]() mutable { w->Resume(); });
  }
  // Suspends the coroutine until the next Wake (or Kill). Callers loop on
  // their condition.
  auto WaitWake() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          using H = decltype(handler);
          struct Held final : Waiter {
            explicit Held(H h) : h(std::move(h)) {}
            void Resume() override { std::move(h)(); }
            H h;
          };
          waiter_ = std::make_unique<Held>(std::move(handler));
        },
        asio::use_awaitable);
  }
  Clock::time_point After(std::chrono::nanoseconds d) const {
    if (d <= std::chrono::nanoseconds::zero()) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  }

  ServerCore& server_;
  const size_t ioc_;  // index of the I/O context that runs this connection
  tcp::socket socket_;
  // Deadlines: read (the request, the idle wait, the linger) and write
  // (the answer); max() is none.
  asio::steady_timer timer_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
  Clock::time_point armed_at_ = Clock::time_point::max();
  bool timer_armed_ = false;
  uint64_t timer_gen_ = 0;
  const Clock::duration min_timeout_;
  // The suspended coroutine, while it waits for a Wake.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;
  };
  std::unique_ptr<Waiter> waiter_;
  const Clock::time_point accepted_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::array<char, kBackgroundRead> bg_buf_;

  // Strand state.
  bool dead_ = false;
  bool handler_running_ = false;
  bool handler_done_ = false;
  bool keep_alive_ = false;
  bool bg_read_pending_ = false;
  bool peer_gone_ = false;  // the client's side is at EOF or broken
  bool idle_ = false;       // waiting for a request, nothing of it read
  std::shared_ptr<base::CancelSignal> signal_;

  // Shared with the worker thread.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;            // set after the socket is closed
  std::atomic<bool> gone_{false};  // closed_, for waits outside mu_
  std::string close_reason_;
  // The bytes waiting for the socket, in order; the first in_flight_ are
  // in the strand's write. `owned` holds the copy, empty for stable bytes.
  struct Chunk {
    std::string owned;
    const char* data;
    size_t size;
  };
  std::deque<Chunk> out_;
  size_t in_flight_ = 0;
  size_t out_owned_ = 0;  // copied bytes in out_, counted in the budget
  bool writing_ = false;  // out_ is not empty: the strand writes it
  std::vector<asio::const_buffer> write_bufs_;  // of the strand's write
  // While an inline handler runs on the strand: its writes never wait.
  bool inline_ = false;

 public:
  ~Session() {
    if (out_owned_ > 0) server_.unsent.Give(out_owned_);
  }
};

// Each thread keeps one answer buffer of kGatherBytes for the next answer
// it writes: a buffer that was just used is still in the core's caches,
// and no answer allocates its own.
thread_local std::string t_spare_buffer;

void TakeSpareBuffer(std::string& buf) {
  std::string spare;
  spare.swap(t_spare_buffer);
  if (spare.capacity() < kGatherBytes) spare.reserve(kGatherBytes);
  spare.assign(buf);
  buf.swap(spare);
}

void GiveSpareBuffer(std::string& buf) {
  if (buf.capacity() < kGatherBytes || buf.capacity() > 2 * kGatherBytes ||
      t_spare_buffer.capacity() >= kGatherBytes) {
    return;
  }
  buf.clear();
  t_spare_buffer.swap(buf);
}

// Logs a refused answer, at most once a second for the whole process with
// the count of refusals since the last line.
void LogRefusal(const std::string& remote,
                const internal::UnsentBudget& budget) {
  static std::atomic<int64_t> last_second{0};
  static std::atomic<uint64_t> unlogged{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          Clock::now().time_since_epoch())
                          .count();
  const uint64_t count = unlogged.fetch_add(1) + 1;
  int64_t last = last_second.load();
  if (now <= last || !last_second.compare_exchange_strong(last, now)) return;
  unlogged.fetch_sub(count);
  log::Plain("http: 503 for " + remote + ": unsent answers hold " +
             std::to_string(budget.held()) + " of " +
             std::to_string(budget.limit()) + " bytes (" +
             std::to_string(count) + " refused since the last such line)");
}

// And one buffer for the next answer's head.
thread_local std::string t_spare_head;
constexpr size_t kHeadBytes = 512;

// The ResponseWriter of one request, used by the handler on its worker.
class ConnWriter final : public ResponseWriter {
 public:
  ~ConnWriter() override {
    GiveSpareBuffer(buf_);
    if (head_.capacity() >= kHeadBytes && head_.capacity() <= 8 * kHeadBytes &&
        t_spare_head.capacity() == 0) {
      head_.clear();
      t_spare_head.swap(head_);
    }
  }

  ConnWriter(Session& session, const Request& req, bool close_after)
      : session_(session),
        version_(req.version),
        is_head_(req.method == "HEAD"),
        close_after_(close_after) {
    if (req.version >= 11) {
      wants_close_ = HasToken(req.header.GetCanonical("Connection"), "close");
    } else {
      wants10_keep_alive_ =
          HasToken(req.header.GetCanonical("Connection"), "keep-alive");
    }
    request_close_ = close_after;
  }

  Header& header() override {
    // After WriteHeader the handler sees (and changes) a copy of what it
    // had set, which no longer reaches the answer.
    if (header_moved_) {
      header_ = sent_;
      header_moved_ = false;
    }
    return header_;
  }

  void WriteHeader(int code) override {
    if (head_sent_ || wrote_header_) return;
    if (code < 100 || code > 999) {
      throw std::invalid_argument("invalid WriteHeader code " +
                                  std::to_string(code));
    }
    if (code >= 100 && code <= 199 && code != 101) {
      // An informational answer goes out at once (HTTP/1.0 has none); the
      // final one follows.
      if (version_ < 11) return;
      info_ = StatusLine(version_, code);
      header_.AppendWireFormat(info_);
      info_ += "\r\n";
      const asio::const_buffer b = asio::buffer(info_);
      if (!err_) err_ = session_.WriteFromWorker({&b, 1});
      return;
    }
    wrote_header_ = true;
    status_ = code;
    // The handler's fields become the answer's; header() copies them back
    // only when the handler asks for them again.
    sent_ = std::move(header_);
    header_moved_ = true;
    if (std::string_view cl = sent_.GetCanonical("Content-Length");
        !cl.empty()) {
      int64_t v = -1;
      auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0) {
        content_length_ = v;
      } else {
        log::Plain("http: invalid Content-Length of \"" + std::string(cl) +
                   "\"");
        sent_.DelCanonical("Content-Length");
      }
    }
  }

  base::Error Write(std::string_view data) override {
    if (err_) return err_;
    if (!wrote_header_) WriteHeader(200);
    if (data.empty()) return {};
    if (!BodyAllowedForStatus(status_)) {
      return base::New(
          "http: request method or response status code does not allow body");
    }
    written_ += static_cast<int64_t>(data.size());
    if (content_length_ >= 0 && written_ > content_length_) {
      return base::New("http: wrote more than the declared Content-Length");
    }
    if (buf_.capacity() < kGatherBytes) TakeSpareBuffer(buf_);
    if (buf_.size() + data.size() <= kResponseBuffer) {
      buf_.append(data);
      return {};
    }
    if (!head_sent_) ComposeHead(false, data);
    // Small writes gather until the next Flush, the end of the answer or
    // kGatherBytes, so that a page rendered in pieces goes out in few
    // system calls; a large one goes at once (perhaps by sendfile).
    if (data.size() <= kResponseBuffer &&
        buf_.size() + data.size() <= kGatherBytes) {
      buf_.append(data);
      return {};
    }
    base::Error err = Emit(buf_, data, false);
    buf_.clear();
    return err;
  }

  base::Error Flush() override {
    if (err_) return err_;
    if (!wrote_header_) WriteHeader(200);
    if (!head_sent_) ComposeHead(false);
    base::Error err = Emit(buf_, {}, false);
    buf_.clear();
    return err;
  }

  // The bytes wait for Finish (or the next Flush, or the gathering limit),
  // which sends them with the last chunk.
  base::Error FlushLast() override {
    if (err_) return err_;
    if (!wrote_header_) WriteHeader(200);
    if (!head_sent_) ComposeHead(false);
    return {};
  }

  // Completes the answer after the handler returned. Returns whether the
  // connection may serve another request.
  bool Finish() {
    if (err_) return false;
    if (!wrote_header_) WriteHeader(200);
    if (!head_sent_) ComposeHead(true);
    if (Emit(buf_, {}, true)) return false;
    if (!is_head_ && content_length_ >= 0 && BodyAllowedForStatus(status_) &&
        written_ != content_length_) {
      return false;  // the client would wait for bytes that never come
    }
    return !close_after_;
  }

 private:
  // Builds the status line and header fields; `final` when the handler has
  // returned, so that everything buffered is the whole body. `next` is body
  // written now that follows the buffered bytes (for sniffing the type).
  void ComposeHead(bool final, std::string_view next = {}) {
    head_sent_ = true;
    if (session_.draining()) close_after_ = true;  // the server stops
    if (head_.capacity() < kHeadBytes) {
      head_.swap(t_spare_head);
      head_.reserve(kHeadBytes);
    }
    internal::HeadInput in;
    in.version = version_;
    in.is_head = is_head_;
    in.status = status_;
    in.fields = &sent_;
    in.content_length = content_length_;
    in.buffered = buf_;
    in.next = next;
    in.final = final;
    in.wants_close = wants_close_;
    in.wants10_keep_alive = wants10_keep_alive_;
    in.request_close = request_close_;
    in.close_after = close_after_;
    in.date = HttpDate(std::time(nullptr));
    const internal::HeadOutput framed = internal::FrameHead(in, head_);
    chunking_ = framed.chunking;
    close_after_ = framed.close_after;
    content_length_ = framed.content_length;
  }

  // Writes the head (when not yet written) and `a` + `b` as body bytes.
  base::Error Emit(std::string_view a, std::string_view b, bool last) {
    // At most: head, chunk size, a, b, chunk end, last chunk.
    std::array<asio::const_buffer, 6> list;
    size_t count = 0;
    struct {
      std::array<asio::const_buffer, 6>& list;
      size_t& count;
      void push_back(asio::const_buffer x) { list[count++] = x; }
      bool empty() const { return count == 0; }
    } bufs{list, count};
    if (!head_written_) bufs.push_back(asio::buffer(head_));
    const size_t n = a.size() + b.size();
    const bool body = !is_head_ && BodyAllowedForStatus(status_);
    if (body && n > 0) {
      if (chunking_) {
        char hex[24];
        auto [end, ec] = std::to_chars(hex, hex + sizeof hex - 2, n, 16);
        *end++ = '\r';
        *end++ = '\n';
        chunk_head_.assign(hex, end);
        bufs.push_back(asio::buffer(chunk_head_));
      }
      if (!a.empty()) bufs.push_back(asio::buffer(a.data(), a.size()));
      if (!b.empty()) bufs.push_back(asio::buffer(b.data(), b.size()));
      if (chunking_) bufs.push_back(asio::buffer("\r\n", 2));
    }
    if (body && last && chunking_) bufs.push_back(asio::buffer("0\r\n\r\n", 5));
    if (bufs.empty()) return {};
    int file_fd = -1;
    off_t file_off = 0;
    if (!(body && !chunking_ && a.empty() && b.size() >= kSendfileMin &&
          session_.FindSource(b, &file_fd, &file_off))) {
      file_fd = -1;
    }
    bool refused = false;
    err_ = session_.WriteFromWorker({list.data(), count}, file_fd, file_off,
                                    head_written_ ? nullptr : &refused);
    head_written_ = true;
    if (refused) Refuse();
    return err_;
  }

  // Answers 503 in place of an answer that the server's budget of unsent
  // bytes has no room for, and fails the handler's further writes.
  void Refuse() {
    static constexpr std::string_view kText = "503 Service Unavailable";
    std::string out(StatusLine(version_, 503));
    Header h;
    h.SetCanonical("Content-Type", "text/plain; charset=utf-8");
    h.SetCanonical("Retry-After", kRetryAfter);
    h.SetCanonical("Date", HttpDate(std::time(nullptr)));
    h.SetCanonical("Content-Length", std::to_string(kText.size()));
    h.SetCanonical("Connection", "close");
    h.AppendWireFormat(out);
    out += "\r\n";
    if (!is_head_) out += kText;
    const asio::const_buffer b = asio::buffer(out);
    (void)session_.WriteFromWorker({&b, 1});
    close_after_ = true;
    err_ = base::New(
        "http: answer refused: the unsent answers of slow "
        "clients fill the server's budget");
    LogRefusal(session_.remote(), session_.unsent());
  }

  Session& session_;
  const int version_;
  const bool is_head_;
  bool wants_close_ = false;
  bool wants10_keep_alive_ = false;
  bool request_close_ = false;  // the request's unread rest forces a close
  bool close_after_;

  Header header_;              // what the handler changes
  Header sent_;                // the snapshot taken by WriteHeader
  bool header_moved_ = false;  // header_ was moved into sent_
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool head_written_ = false;
  bool chunking_ = false;
  int status_ = 200;
  int64_t content_length_ = -1;
  int64_t written_ = 0;
  std::string head_, info_, chunk_head_;
  std::string buf_;
  base::Error err_;
};

// Runs the server's handler for `req` on `writer`; an exception it throws
// is logged as a panic. Returns whether it threw.
bool CallHandler(Session& session, ConnWriter& writer, Request& req,
                 bool options_star) {
  const ServerOptions& opts = session.options();
  try {
    if (options_star) {
      writer.header().SetCanonical("Content-Length", "0");
    } else if (opts.handler) {
      opts.handler(writer, req);
    } else {
      NotFound(writer);
    }
    return false;
  } catch (const std::exception& e) {
    log::Plain("http: panic serving " + session.remote() + ": " + e.what() +
               "\n" + internal::StackTrace());
  } catch (...) {
    log::Plain("http: panic serving " + session.remote() +
               ": unknown exception\n" + internal::StackTrace());
  }
  return true;
}

void Session::Kill(std::string_view reason) {
  if (dead_) return;
  dead_ = true;
  timer_.cancel();
  Wake();
  // Before the worker learns of the close, so that a handler whose write
  // failed already sees its context cancelled.
  if (handler_running_ && signal_) signal_->Cancel();
  size_t dropped = 0;
  {
    // Under the lock: a worker sending directly must never see the
    // descriptor closed (and perhaps reused) beneath it.
    std::lock_guard lock(mu_);
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    closed_ = true;
    gone_.store(true, std::memory_order_release);
    close_reason_ = std::string(reason);
    // The chunks of a write in progress stay until it completes (it
    // fails now); the others go at once.
    while (out_.size() > in_flight_) {
      dropped += out_.back().owned.size();
      out_.pop_back();
    }
    out_owned_ -= dropped;
    if (out_.empty()) writing_ = false;
  }
  server_.unsent.Give(dropped);
  server_.unsent.WakeAll();  // a worker waiting for room sees the close
  cv_.notify_all();
}

bool Session::Enqueue(std::unique_lock<std::mutex>& lock, const char* p,
                      size_t n, bool stable, size_t* prepaid) {
  if (stable) {
    out_.push_back({{}, p, n});
  } else {
    const size_t share = server_.conn_unsent;
    while (n > 0) {
      const size_t piece = std::min(n, share);
      if (!inline_) {
        // Over its share the connection's writer waits for the client,
        // at most until the write deadline closes the connection.
        cv_.wait(lock, [&] { return closed_ || out_owned_ + piece <= share; });
        if (closed_) return false;
      }
      if (*prepaid >= piece) {
        *prepaid -= piece;
      } else if (inline_ || out_owned_ + piece <= kSmallUnsent) {
        server_.unsent.Charge(piece);
      } else {
        lock.unlock();
        const bool taken =
            server_.unsent.Take(piece, Clock::time_point::max(), &gone_);
        lock.lock();
        if (!taken) return false;
        if (closed_) {
          server_.unsent.Give(piece);
          return false;
        }
      }
      out_.push_back({std::string(p, piece), nullptr, piece});
      // Set in place: a short string's bytes live inside the object.
      out_.back().data = out_.back().owned.data();
      out_owned_ += piece;
      p += piece;
      n -= piece;
      if (!writing_) {
        writing_ = true;
        asio::post(socket_.get_executor(),
                   [self = shared_from_this()] { self->WriteQueued(); });
      }
    }
    return true;
  }
  if (!writing_) {
    writing_ = true;
    asio::post(socket_.get_executor(),
               [self = shared_from_this()] { self->WriteQueued(); });
  }
  return true;
}

base::Error Session::WriteFromWorker(
    std::span<const asio::const_buffer> buffers, int file_fd, off_t file_off,
    bool* refused) {
  size_t total = 0;
  for (const asio::const_buffer& b : buffers) total += b.size();
  const bool stable_last = file_fd >= 0 && !buffers.empty();
  // An answer that may need the budget, of which nothing went out yet,
  // takes its room before it sends: when slow readers hold the budget, it
  // waits a little for room and is then refused rather than made to wait
  // for them. What it does not use is given back.
  size_t prepaid = 0;
  struct GiveBack {
    internal::UnsentBudget& budget;
    size_t& n;
    ~GiveBack() { budget.Give(n); }
  } give_back{server_.unsent, prepaid};
  if (refused) {
    *refused = false;
    const size_t copied = total - (stable_last ? buffers.back().size() : 0);
    if (!inline_ && copied > kSmallUnsent) {
      const size_t want = std::min(copied, server_.conn_unsent);
      if (server_.unsent.Take(want, Clock::now() + kBudgetWait, &gone_)) {
        prepaid = want;
      } else if (!gone_.load(std::memory_order_acquire)) {
        *refused = true;
        return {};
      }
    }
  }
  std::unique_lock lock(mu_);
  auto closed_error = [&] {
    return base::New("http: connection closed (" + close_reason_ + ")");
  };
  if (closed_) return closed_error();
  // Most answers fit the socket's send buffer: send them from this thread
  // without waiting for the strand, and queue only a rest that would
  // block. Behind bytes still queued, everything is queued, in order.
  size_t sent = 0;
  if (!writing_) {
    const internal::SendResult r = internal::SendNow(
        socket_.native_handle(), buffers, stable_last ? file_fd : -1, file_off);
    if (r.error != 0) {
      lock.unlock();
      if (inline_) {
        Kill("write failed");  // already on the strand
      } else {
        asio::post(socket_.get_executor(),
                   [self = shared_from_this()] { self->Kill("write failed"); });
      }
      return base::New("write: " + LowerFirst(std::strerror(r.error)));
    }
    sent = r.sent;
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    const asio::const_buffer& b = buffers[i];
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    const bool stable = stable_last && i + 1 == buffers.size();
    if (!Enqueue(lock, static_cast<const char*>(b.data()) + sent,
                 b.size() - sent, stable, &prepaid)) {
      return closed_error();
    }
    sent = 0;
  }
  return {};
}

void Session::WriteQueued() {
  {
    std::lock_guard lock(mu_);
    if (dead_ || out_.empty()) {
      writing_ = false;
      Wake();
      return;
    }
    write_bufs_.clear();
    for (const Chunk& c : out_) {
      if (write_bufs_.size() == 16) break;
      write_bufs_.emplace_back(c.data, c.size);
    }
    in_flight_ = write_bufs_.size();
  }
  asio::async_write(
      socket_, write_bufs_,
      [self = shared_from_this(), n = in_flight_](
          boost::system::error_code ec, size_t) { self->WriteDone(ec, n); });
}

void Session::WriteDone(boost::system::error_code ec, size_t chunks) {
  size_t given = 0;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < chunks && !out_.empty(); ++i) {
      given += out_.front().owned.size();
      out_.pop_front();
    }
    in_flight_ = 0;
    if (ec || dead_) {
      for (const Chunk& c : out_) given += c.owned.size();
      out_.clear();
    }
    out_owned_ -= given;
    more = !out_.empty();
    writing_ = more;
  }
  server_.unsent.Give(given);
  cv_.notify_all();
  if (ec) {
    Kill("write failed");
    return;
  }
  if (more) {
    WriteQueued();
  } else {
    Wake();
  }
}

asio::awaitable<boost::system::error_code> Session::ReadMore() {
  while (bg_read_pending_ && !dead_) co_await WaitWake();
  if (dead_) co_return asio::error::operation_aborted;
  if (peer_gone_) co_return asio::error::eof;
  const size_t room =
      buffer_.max_size() - std::min(buffer_.size(), buffer_.max_size());
  if (room == 0) co_return asio::error::message_size;
  // Small first: most requests are a head of a few hundred bytes.
  const size_t want = buffer_.size() == 0 ? kFirstRead : kReadChunk;
  auto [ec, n] = co_await socket_.async_read_some(
      buffer_.prepare(std::min(room, want)), kUseTuple);
  buffer_.commit(n);
  co_return ec;
}

asio::awaitable<boost::system::error_code> Session::WaitReadable() {
  if (bg_read_pending_) {
    while (bg_read_pending_ && !dead_) co_await WaitWake();
    if (dead_) co_return asio::error::operation_aborted;
    if (buffer_.size() > 0) co_return boost::system::error_code();
    co_return asio::error::eof;
  }
  if (peer_gone_) co_return asio::error::eof;
  // A read rather than a readiness wait: Asio then needs no change of the
  // descriptor's epoll registration. The small buffer belongs to the
  // session, so an idle connection still holds no read buffer. When the
  // reactor holds the socket ready, the read is tried here first, so that
  // the socket is known drained afterwards (see ClearReadReady).
  bool ready = ReadReady(socket_);
  if (ready) {
    const ssize_t r = ::recv(socket_.native_handle(), bg_buf_.data(),
                             bg_buf_.size(), MSG_DONTWAIT);
    if (r > 0) {
      const size_t n = static_cast<size_t>(r);
      if (n < bg_buf_.size()) ClearReadReady(socket_);
      KeepRead(n);
      co_return boost::system::error_code();
    }
    if (r == 0) co_return asio::error::eof;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return boost::system::error_code(errno,
                                          asio::error::get_system_category());
    }
    if (errno != EINTR) {
      ClearReadReady(socket_);
      ready = false;
    }
  }
  // Not ready: the read waits in the reactor, which completes it right
  // after reading.
  const bool queued = !ready;
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(bg_buf_), kUseTuple);
  if (queued && n > 0 && n < bg_buf_.size()) ClearReadReady(socket_);
  if (n > 0) {
    KeepRead(n);
    co_return boost::system::error_code();
  }
  co_return ec ? ec : asio::error::eof;
}

void Session::StartBackgroundRead() {
  if (bg_read_pending_ || peer_gone_ || dead_) return;
  // A buffer already full of pipelined bytes gets no more.
  if (buffer_.size() + kBackgroundRead > buffer_.max_size()) return;
  bg_read_pending_ = true;
  socket_.async_read_some(
      asio::buffer(bg_buf_),
      [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        self->bg_read_pending_ = false;
        if (n > 0) self->KeepRead(n);
        if (ec) {
          self->peer_gone_ = true;
          if (self->handler_running_ && self->signal_) self->signal_->Cancel();
        }
        self->Wake();
      });
}

asio::awaitable<void> Session::AnswerError(int code, std::string_view reason) {
  std::string text = std::to_string(code) + " " + std::string(StatusText(code));
  if (!reason.empty()) text += ": " + std::string(reason);
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\nConnection: close\r\n\r\n" +
                    text;
  read_deadline_ = Clock::time_point::max();
  ArmWrite(After(server_.opts.write_timeout));
  co_await asio::async_write(socket_, asio::buffer(out), kUseTuple);
  write_deadline_ = Clock::time_point::max();
}

asio::awaitable<void> Session::LingerClose() {
  if (dead_) co_return;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  ArmRead(Clock::now() + kLingerTime);
  size_t drained = 0;
  while (!dead_ && drained < kLingerBytes) {
    if (bg_read_pending_) {
      co_await WaitWake();
      if (peer_gone_) break;
      continue;
    }
    buffer_.clear();
    auto [rec, n] = co_await socket_.async_read_some(
        buffer_.prepare(kReadChunk), kUseTuple);
    drained += n;
    if (rec) break;
  }
  Kill("closed");
}

asio::awaitable<Session::ReadOutcome> Session::ReadRequest(Request* req,
                                                           bool* close_after) {
  const ServerOptions& opts = server_.opts;
  internal::RequestParser parser(*req, opts.max_body_bytes);
  const size_t header_limit = opts.max_header_bytes + 4096;
  parser.header_limit(
      static_cast<uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
  parser.body_limit(boost::none);
  parser.eager(true);
  buffer_.max_size(std::max(header_limit, kReadChunk) + kReadChunk);

  bool head_done = false;
  bool stop_body = false;  // the body's rest is left unread
  std::optional<uint64_t> declared;
  while (!parser.is_done()) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      size_t n = parser.put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec == bhttp::error::need_more &&
          parser.BareLineFeed({static_cast<const char*>(buffer_.data().data()),
                               buffer_.size()})) {
        ec = bhttp::error::bad_chunk;  // a line no byte can end
      }
      if (ec && ec != bhttp::error::need_more) {
        if (!head_done && ec == bhttp::error::header_limit) {
          co_await AnswerError(431, "");
        } else if (!head_done && ec == bhttp::error::bad_version &&
                   IsOtherHttpVersion(buffer_)) {
          co_await AnswerError(505, "unsupported protocol version");
        } else {
          co_await AnswerError(400, "");
        }
        co_return ReadOutcome::kAnswered;
      }
      if (!head_done && parser.is_header_done()) {
        head_done = true;
        ArmWrite(After(opts.write_timeout));
        if (parser.version() < 10 || parser.version() >= 20) {
          co_await AnswerError(505, "unsupported protocol version");
          co_return ReadOutcome::kAnswered;
        }
        if (auto cl = parser.content_length()) declared = *cl;
        const bool expects_continue =
            parser.version() >= 11 &&
            AsciiEqualFold(parser.expect(), "100-continue");
        const bool too_big =
            declared && *declared > opts.max_body_bytes + kDiscardBodyBytes;
        if (too_big && expects_continue) {
          stop_body = true;  // never asked for: the client sends nothing more
        } else if (expects_continue && !parser.is_done()) {
          static constexpr std::string_view k100 =
              "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(
              socket_, asio::buffer(k100), kUseTuple);
          if (wec) co_return ReadOutcome::kClose;
        }
      }
      if (parser.is_done() || stop_body) break;
      if (head_done) {
        // Keep at most max_body_bytes; drain a rest of up to
        // kDiscardBodyBytes, stop reading beyond that.
        const uint64_t total = parser.body_total();
        if (total > opts.max_body_bytes + kDiscardBodyBytes ||
            (declared && total >= opts.max_body_bytes &&
             *declared - total > kDiscardBodyBytes)) {
          stop_body = true;
          break;
        }
      }
      if (n > 0 && !ec) continue;
    }
    idle_ = !head_done && buffer_.size() == 0 && !parser.got_some();
    if (idle_ && draining()) co_return ReadOutcome::kClose;
    boost::system::error_code rec = co_await ReadMore();
    idle_ = false;
    if (rec == asio::error::message_size) {
      co_await AnswerError(431, "");
      co_return ReadOutcome::kAnswered;
    }
    if (rec)
      co_return ReadOutcome::kClose;  // EOF, reset or time-out: no answer
  }

  req->remote_addr = remote_;
  const int hosts = parser.hosts();
  if (req->version >= 11 && hosts == 0) {
    co_await AnswerError(400, "missing required Host header");
    co_return ReadOutcome::kAnswered;
  }
  if (hosts > 1) {
    co_await AnswerError(400, "too many Host headers");
    co_return ReadOutcome::kAnswered;
  }
  if (!ParseTarget(req->target, req->url.get())) {
    co_await AnswerError(400, "");
    co_return ReadOutcome::kAnswered;
  }
  req->body_truncated = stop_body || parser.body_total() > opts.max_body_bytes;
  *close_after = stop_body;
  co_return ReadOutcome::kRequest;
}

asio::awaitable<void> Session::Serve() {
  const ServerOptions& opts = server_.opts;
  try {
    const std::chrono::nanoseconds idle =
        opts.idle_timeout > std::chrono::nanoseconds::zero()
            ? opts.idle_timeout
            : opts.read_timeout;
    ArmRead(opts.read_timeout > std::chrono::nanoseconds::zero()
                ? accepted_ + std::chrono::duration_cast<Clock::duration>(
                                  opts.read_timeout)
                : Clock::time_point::max());
    bool first = true;
    bool linger = true;
    while (!dead_) {
      if (!first) {
        if (draining()) break;  // the last answer was the last
        if (buffer_.size() == 0) {
          buffer_.shrink_to_fit();  // an idle connection holds no buffer
          ArmRead(After(idle));
          idle_ = true;
          const boost::system::error_code wec = co_await WaitReadable();
          idle_ = false;
          if (wec) {
            linger = false;
            break;
          }
        }
        ArmRead(After(opts.read_timeout));
      }
      first = false;

      auto req = std::make_shared<Request>();
      bool close_after = false;
      ReadOutcome outcome = co_await ReadRequest(req.get(), &close_after);
      if (outcome == ReadOutcome::kClose) {
        linger = false;
        break;
      }
      if (outcome == ReadOutcome::kAnswered) break;
      read_deadline_ = Clock::time_point::max();

      const bool options_star = req->method == "OPTIONS" && req->target == "*";
      const bool run_inline = !options_star && opts.handler &&
                              opts.runs_inline && opts.runs_inline(*req);
      // An inline handler needs a signal only when the client is gone
      // already: nothing can fire it while the handler runs.
      if (!run_inline || peer_gone_) {
        signal_ = std::make_shared<base::CancelSignal>();
        req->SetContext(base::Context().WithCancel(signal_));
        if (peer_gone_) signal_->Cancel();
      }
      handler_running_ = true;
      handler_done_ = false;

      if (run_inline) {
        // No background read: nothing on this strand runs until the
        // handler returns, so it could not tell of a vanished client.
        bool keep = false;
        {
          ConnWriter writer(*this, *req, close_after);
          inline_ = true;
          const bool failed = CallHandler(*this, writer, *req, false);
          keep = !failed && writer.Finish();
          inline_ = false;
          req.reset();
          if (failed) Kill("handler failed");
        }
        handler_running_ = false;
        signal_.reset();
        while (!dead_ && WritePending()) co_await WaitWake();
        write_deadline_ = Clock::time_point::max();
        if (dead_ || !keep) break;
        continue;
      }

      StartBackgroundRead();
      auto writer = std::make_shared<ConnWriter>(*this, *req, close_after);
      server_.pool->Submit([self = shared_from_this(), req = std::move(req),
                            writer = std::move(writer),
                            options_star]() mutable {
        const bool failed = CallHandler(*self, *writer, *req, options_star);
        bool keep = !failed && writer->Finish();
        // The request and the writer go before the strand hears of it, so
        // that nothing of this request outlives its answer.
        writer.reset();
        req.reset();
        self->HandlerDone(keep, failed);
      });
      while (!handler_done_ && !dead_) co_await WaitWake();
      handler_running_ = false;
      signal_.reset();
      // The answer's queued rest goes out before the next request is read.
      while (!dead_ && WritePending()) co_await WaitWake();
      write_deadline_ = Clock::time_point::max();
      if (dead_) break;
      if (!keep_alive_) break;
    }
    if (!dead_ && linger) co_await LingerClose();
  } catch (const std::exception& e) {
    log::Plain("http: connection " + remote_ + ": " + e.what());
  }
  Kill("closed");
  server_.SessionEnded(this);
}

// Splits "host:port" as Go's net.SplitHostPort does.
base::Error SplitHostPort(std::string_view addr, std::string* host,
                          std::string* port) {
  auto fail = [&](std::string_view why) {
    return base::New("address " + std::string(addr) + ": " + std::string(why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return fail("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return {};
}

base::Error ServerCore::Listen() {
  const std::string& addr = opts.addr;
  std::string host, port_text;
  if (base::Error err = SplitHostPort(addr, &host, &port_text)) {
    return base::Wrap("listen tcp: %w", err);
  }
  long port = 0;
  {
    std::string_view p = port_text;
    bool neg = false;
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
      neg = p[0] == '-';
      p.remove_prefix(1);
    }
    bool numeric = !p.empty() && std::all_of(p.begin(), p.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (!port_text.empty() && !numeric) {
      return base::New("listen tcp: address " + addr + ": unknown port");
    }
    for (char c : p) port = std::min(port * 10 + (c - '0'), 1L << 30);
    if (neg) port = -port;
    if (port < 0 || port > 65535) {
      return base::New("listen tcp: address " + port_text + ": invalid port");
    }
  }

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(a, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(*iocs[0]);
      auto results =
          resolver.resolve(host, port_text, tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return base::New("listen tcp: lookup " + host + ": no such host");
      }
      candidates.push_back(results.begin()->endpoint());
    }
  }

  auto fail = [&](std::string_view op, boost::system::error_code e) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return base::New("listen tcp " + addr + ": " + std::string(op) + ": " +
                     LowerFirst(e.message()));
  };
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this host: the IPv4 wildcard follows.
      if (i + 1 < candidates.size()) continue;
      return fail("socket", ec);
    }
    if (ep.protocol() == tcp::v6() && host.empty()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec && i + 1 < candidates.size() &&
        (ec == asio::error::address_family_not_supported ||
         ec.value() == EADDRNOTAVAIL)) {
      acceptor.close(ec);
      continue;
    }
    if (ec) return fail("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    break;
  }
  tcp::endpoint local = acceptor.local_endpoint(ec);
  listen_text = ec ? addr : PeerText(local);
  if (local.address().is_v6() && local.address().is_unspecified()) {
    listen_text = "[::]:" + std::to_string(local.port());
  }
  return {};
}

asio::awaitable<void> ServerCore::AcceptLoop() {
  std::chrono::milliseconds delay(0);
  asio::steady_timer backoff(*iocs[0]);
  while (true) {
    const size_t ioc = next_ioc;
    asio::io_context& target = *iocs[ioc];
    next_ioc = (next_ioc + 1) % iocs.size();
    auto [ec, socket] = co_await acceptor.async_accept(target, kUseTuple);
    if (ec) {
      if (stopping.load()) {
        serve_err = base::New("http: Server closed");
        break;
      }
      if (IsTransientAcceptError(ec)) {
        delay = delay.count() == 0
                    ? std::chrono::milliseconds(5)
                    : std::min(delay * 2, std::chrono::milliseconds(1000));
        log::Plain("http: Accept error: accept tcp " + listen_text +
                   ": accept4: " + LowerFirst(ec.message()) + "; retrying in " +
                   log::FormatDuration(delay));
        backoff.expires_after(delay);
        co_await backoff.async_wait(kUseTuple);
        continue;
      }
      serve_err = base::New("accept tcp " + listen_text +
                            ": accept4: " + LowerFirst(ec.message()));
      break;
    }
    delay = std::chrono::milliseconds(0);
    if (stopping.load()) {
      serve_err = base::New("http: Server closed");
      break;  // accepted as the server stopped: closed unanswered
    }
    boost::system::error_code oec;
    socket.set_option(tcp::no_delay(true), oec);
    auto session = std::make_shared<Session>(*this, std::move(socket), ioc);
    {
      std::lock_guard lock(sessions_mu);
      sessions.emplace(session.get(), session);
      open_connections.fetch_add(1, std::memory_order_relaxed);
    }
    asio::co_spawn(session->executor(), Session::Run(session), asio::detached);
  }
  boost::system::error_code cec;
  acceptor.close(cec);
  if (draining.load()) co_await Drain();
  StopSessions();
  keep_running.clear();
}

asio::awaitable<void> ServerCore::Drain() {
  DrainSessions();
  while (true) {
    {
      std::lock_guard lock(sessions_mu);
      if (sessions.empty()) break;
    }
    if (Clock::now() >= drain_deadline) break;
    // Woken early by the last session's end and by a shorter drain.
    drain_timer.expires_at(drain_deadline);
    co_await drain_timer.async_wait(kUseTuple);
  }
}

void ServerCore::DrainSessions() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessions_mu);
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    asio::post(s->executor(), [s] { s->BeginDrain(); });
  }
}

void ServerCore::SessionEnded(Session* s) {
  bool last = false;
  {
    std::lock_guard lock(sessions_mu);
    if (sessions.erase(s) > 0) {
      open_connections.fetch_sub(1, std::memory_order_relaxed);
    }
    last = sessions.empty();
  }
  if (last && draining.load()) {
    asio::post(*iocs[0], [this] { drain_timer.cancel(); });
  }
}

void ServerCore::StopSessions() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessions_mu);
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    asio::post(s->executor(), [s] { s->Kill("server stopped"); });
  }
}

}  // namespace

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

HttpServer::HttpServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() {
  Shutdown();
  // Workers finish their handlers first; their writes fail at once since
  // every session is closed.
  impl_->pool.reset();
}

base::Error HttpServer::ListenAndServe(
    std::function<void(int port)> on_listening) {
  if (base::Error err = impl_->Listen()) return err;
  if (on_listening) {
    boost::system::error_code ec;
    on_listening(impl_->acceptor.local_endpoint(ec).port());
  }
  if (impl_->stopping.load()) return base::New("http: Server closed");
  ServerCore* core = impl_.get();
  for (auto& ioc : core->iocs) {
    core->keep_running.push_back(asio::make_work_guard(*ioc));
  }
  asio::co_spawn(
      *core->iocs[0], core->AcceptLoop(), [core](std::exception_ptr e) {
        if (!e) return;
        // Only resource exhaustion can end the task this way.
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          core->serve_err = base::New(std::string("http: ") + ex.what());
        } catch (...) {
          core->serve_err = base::New("http: accept task failed");
        }
        boost::system::error_code ec;
        core->acceptor.close(ec);
        core->StopSessions();
        core->keep_running.clear();
      });
  // A handler that throws out of the I/O context (nothing of ours does;
  // Asio rethrows from run) costs one log line, not the process.
  auto run = [](asio::io_context* ioc) {
    while (true) {
      try {
        ioc->run();
        return;
      } catch (const std::exception& e) {
        log::Plain(std::string("http: I/O thread: ") + e.what());
      } catch (...) {
        log::Plain("http: I/O thread: unknown exception");
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < core->iocs.size(); ++i) {
    threads.emplace_back(run, core->iocs[i].get());
  }
  run(core->iocs[0].get());
  for (auto& t : threads) t.join();
  return impl_->serve_err ? impl_->serve_err : base::New("http: Server closed");
}

void HttpServer::Shutdown() { Shutdown(std::chrono::nanoseconds::zero()); }

void HttpServer::Shutdown(std::chrono::nanoseconds drain) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline =
      drain > std::chrono::nanoseconds::zero()
          ? now + std::chrono::duration_cast<Clock::duration>(drain)
          : now;
  ServerCore* impl = impl_.get();
  impl->draining.store(true);
  const bool first = !impl->stopping.exchange(true);
  asio::post(*impl->iocs[0], [impl, deadline, first] {
    if (deadline < impl->drain_deadline) impl->drain_deadline = deadline;
    impl->drain_timer.cancel();  // a waiting drain looks at the new deadline
    if (first) {
      boost::system::error_code ec;
      impl->acceptor.cancel(ec);
      impl->acceptor.close(ec);
    }
  });
}

size_t HttpServer::OpenConnections() const {
  return impl_->open_connections.load(std::memory_order_relaxed);
}

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace site::http
