// The cache store client over hiredis with a pool of blocking connections.
//
// Connections are made on demand up to max_connections and reused; callers
// beyond the limit wait (bounded by pool_timeout). A connection that fails
// in transport is dropped; when the failure says the peer went away (EOF,
// reset), every idle connection of that time is dropped too, and a command
// that failed so on a reused connection is sent once more on a fresh one,
// so a restarted server is used again at once. Commands are idempotent
// (GET, SET with EX, EXPIRE, DEL, SCAN), so that resend is safe.
//
// Time limits: each socket read and write waits at most command_timeout
// (SO_RCVTIMEO, SO_SNDTIMEO), and after each one the call checks its whole
// time against call_timeout and the bytes it moved.
//
// Circuit breaker: a transport failure that is not a cancellation (and not
// the one resend above) marks the store down; from then on commands and
// waiters for a connection fail at once, and the prober thread dials and
// PINGs at growing intervals until the store answers.
//
// Local copies: the tracker thread owns the connection that receives the
// store's change reports. Readers use the copies only while it is up and
// neither holds unread bytes on its socket (other than exactly the answer
// to its own PING) nor is between taking bytes in and applying them (busy_
// odd); the store writes a change report before
// the reply to the write that caused it, so a read that begins after that
// write returned is never answered from the old copy.
//
// Cancellation: while a command with a cancellable Context waits for its
// reply, a callback on the context's signal shuts the socket down; the
// blocked read returns, the command fails and the connection is dropped.
#include "valkey/client.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <hiredis/hiredis.h>

#include "base/mutex.h"
#include "base/no_wait.h"
#include "log/log.h"
#include "valkey/local_copies.h"
#include "valkey/reply_parse.h"

namespace site::valkey {
namespace {

using Clock = std::chrono::steady_clock;

struct ReplyDeleter {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct ContextDeleter {
  void operator()(redisContext* c) const {
    if (c) redisFree(c);
  }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct Conn;

// Told by a call's reads and writes when the store has been silent for
// longer than expected (Silent) and when bytes move again (Moving, once
// per Silent).
class Watch {
 public:
  virtual void Silent(Conn& conn) = 0;
  virtual void Moving(Conn& conn) = 0;

 protected:
  ~Watch() = default;
};

struct Conn {
  ContextPtr ctx;
  uint64_t generation = 0;
  bool reused = false;
  // The running call's limit: it may last until `deadline` plus one
  // millisecond per KiB it has moved (`moved`).
  Clock::time_point deadline;
  size_t moved = 0;
  // When bytes last moved, and how long the store may stay silent: `quiet`
  // before the call tells `watch`, `stall` before it fails; each plus one
  // millisecond per 64 KiB of large values that the store is moving for
  // any call (*heavy), which it copies before it sends a byte.
  Clock::time_point progress;
  std::chrono::milliseconds quiet{0}, stall{0};
  const std::atomic<size_t>* heavy = nullptr;
  Watch* watch = nullptr;
  bool silent = false;  // watch told Silent and not yet Moving
  // Bytes read from the socket that the reader has not been fed yet.
  std::unique_ptr<char[]> in;
  size_t in_pos = 0, in_len = 0;
};

// hiredis compacts its reader's buffer after every reply it hands out,
// moving the bytes not yet parsed to the front; fed a whole socket read at
// once, a pipeline of large replies moves the same bytes again and again.
// GetReply reads as redisGetReply does (flush the output, then read until a
// reply is complete) but feeds the reader at most kFeedSlice bytes ahead of
// what it has parsed, so that each reply moves no more than that.
constexpr size_t kFeedSlice = 1024;
constexpr size_t kReadChunk = 64 * 1024;

void SetError(redisContext* c, int type, const std::string& text) {
  c->err = type;
  std::snprintf(c->errstr, sizeof c->errstr, "%s", text.c_str());
}

constexpr std::string_view kCallTooLong = "call took too long";

void SetTimedOut(redisContext* c) {
  SetError(c, REDIS_ERR_IO, std::string(kCallTooLong));
  errno = EAGAIN;
}

// True when the running call on `conn` has used up its time.
bool Overdue(const Conn& conn) {
  return Clock::now() >
         conn.deadline + std::chrono::milliseconds(conn.moved >> 10);
}

// Whether a read or write that timed out (after command_timeout) may be
// tried again: the store has not been silent for longer than it may be.
// Tells the watch once the silence is longer than expected.
bool MayWaitMore(Conn& conn) {
  const size_t heavy = conn.heavy ? conn.heavy->load() : 0;
  const auto extra = std::chrono::milliseconds(heavy >> 16);
  const auto now = Clock::now();
  if (!conn.silent && conn.watch && now >= conn.progress + conn.quiet + extra)
    conn.watch->Silent(conn);
  return now < conn.progress + conn.stall + extra && !Overdue(conn);
}

void Moved(Conn& conn) {
  conn.progress = Clock::now();
  if (conn.silent) conn.watch->Moving(conn);
}

bool TimedOut(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Writes out what hiredis holds to send; false with c->err set on failure.
bool Flush(Conn& conn) {
  redisContext* c = conn.ctx.get();
  int done = 0;
  do {
    if (redisBufferWrite(c, &done) != REDIS_OK) {
      if (c->err != REDIS_ERR_IO || !TimedOut(errno) || !MayWaitMore(conn))
        return false;
      c->err = 0;  // a wait the store may still end; hiredis keeps no more
      c->errstr[0] = '\0';
      continue;
    }
    Moved(conn);
    if (!done && Overdue(conn)) {
      SetTimedOut(c);
      return false;
    }
  } while (!done);
  return true;
}

// One read(2) of the socket, tried again while it times out and the store
// may still answer. Gives the byte count, or 0 with c->err, c->errstr and
// errno set as GetReply sets them.
size_t ReadSocket(Conn& conn, char* dst, size_t cap) {
  redisContext* c = conn.ctx.get();
  for (;;) {
    if (Overdue(conn)) {
      SetTimedOut(c);
      return 0;
    }
    const ssize_t n = ::read(c->fd, dst, cap);
    if (n > 0) {
      conn.moved += static_cast<size_t>(n);
      Moved(conn);
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      SetError(c, REDIS_ERR_EOF, "Server closed the connection");
      return 0;
    }
    const int e = errno;
    if (e == EINTR || (TimedOut(e) && MayWaitMore(conn))) continue;
    SetError(c, REDIS_ERR_IO, std::generic_category().message(e));
    errno = e;
    return 0;
  }
}

// The next reply on `conn`, as redisGetReply gives it: REDIS_OK with the
// reply, or REDIS_ERR with c->err, c->errstr (and errno for a failed read)
// set as hiredis sets them.
int GetReply(Conn& conn, void** reply) {
  redisContext* c = conn.ctx.get();
  *reply = nullptr;
  for (;;) {
    if (redisReaderGetReply(c->reader, reply) != REDIS_OK) {
      SetError(c, c->reader->err, c->reader->errstr);
      return REDIS_ERR;
    }
    if (*reply != nullptr) return REDIS_OK;
    if (conn.in_pos < conn.in_len) {
      const size_t n = std::min(kFeedSlice, conn.in_len - conn.in_pos);
      if (redisReaderFeed(c->reader, conn.in.get() + conn.in_pos, n) !=
          REDIS_OK) {
        SetError(c, c->reader->err, c->reader->errstr);
        return REDIS_ERR;
      }
      conn.in_pos += n;
      continue;
    }
    if (!Flush(conn)) return REDIS_ERR;
    if (!conn.in) conn.in = std::make_unique<char[]>(kReadChunk);
    conn.in_pos = conn.in_len = 0;
    const size_t n = ReadSocket(conn, conn.in.get(), kReadChunk);
    if (n == 0) return REDIS_ERR;
    conn.in_len = n;
  }
}

// Reads what the socket has, up to `cap` bytes, into `dst`, first writing
// out what hiredis still holds to send. Gives the byte count, or 0 with
// c->err, c->errstr and errno set as GetReply sets them.
size_t ReadSome(Conn& conn, char* dst, size_t cap) {
  if (!Flush(conn)) return 0;
  return ReadSocket(conn, dst, cap);
}

// Appends more of the socket's bytes to conn.in, after moving the bytes not
// yet used to the front. False on failure (see ReadSome).
bool FillIn(Conn& conn) {
  if (!conn.in) conn.in = std::make_unique<char[]>(kReadChunk);
  if (conn.in_pos > 0) {
    std::memmove(conn.in.get(), conn.in.get() + conn.in_pos,
                 conn.in_len - conn.in_pos);
    conn.in_len -= conn.in_pos;
    conn.in_pos = 0;
  }
  const size_t n =
      ReadSome(conn, conn.in.get() + conn.in_len, kReadChunk - conn.in_len);
  conn.in_len += n;
  return n > 0;
}

enum class GetRead { kDone, kFailed, kHiredis };

// Reads the reply to a GET in its usual forms, a bulk string ("$<n>\r\n"
// n bytes "\r\n") or a nil ("$-1\r\n"), straight from the socket buffer,
// without hiredis's reply objects; on kDone *value is the value (nullopt
// for a nil), a view into conn.in that stays valid until the next read
// from the socket, or into *storage for a value too large for the buffer.
// Any other reply (an error, a type GET never answers with, a header of an
// unusual form; see internal::ParseGetReplyHead) is left untouched at
// conn.in_pos with kHiredis, for GetReply to read. kFailed: the transport
// failed, with c->err and errno set as GetReply sets them.
GetRead ReadGetReply(Conn& conn, std::optional<std::string_view>* value,
                     std::string* storage) {
  // The header line.
  internal::GetReplyHead head;
  for (;;) {
    head = internal::ParseGetReplyHead(std::string_view(
        conn.in.get() + conn.in_pos, conn.in_len - conn.in_pos));
    if (head.form != internal::GetReplyForm::kNeedMore) break;
    if (!FillIn(conn)) return GetRead::kFailed;
  }
  if (head.form == internal::GetReplyForm::kHiredis) return GetRead::kHiredis;
  if (head.form == internal::GetReplyForm::kNil) {
    conn.in_pos += head.consumed;
    *value = std::nullopt;
    return GetRead::kDone;
  }
  const size_t len = head.length;
  conn.in_pos += head.offset;

  // The value, then its "\r\n" (skipped unread, as hiredis does). One
  // that fits the buffer is gathered there; a larger one is read straight
  // into *storage.
  if (len + 2 <= kReadChunk) {
    while (conn.in_len - conn.in_pos < len + 2) {
      if (!FillIn(conn)) return GetRead::kFailed;
    }
    *value = std::string_view(conn.in.get() + conn.in_pos, len);
    conn.in_pos += len + 2;
    return GetRead::kDone;
  }
  // The storage grows with the bytes that have come, at most doubling, so
  // that a length the stream announces but never delivers costs no memory.
  size_t got = std::min(len, conn.in_len - conn.in_pos);
  storage->assign(conn.in.get() + conn.in_pos, got);
  conn.in_pos += got;
  while (got < len) {
    storage->resize(std::min(len, got + std::max(got, 2 * kReadChunk)));
    const size_t n =
        ReadSome(conn, storage->data() + got, storage->size() - got);
    if (n == 0) return GetRead::kFailed;
    got += n;
    storage->resize(got);
  }
  while (conn.in_len - conn.in_pos < 2) {
    if (!FillIn(conn)) return GetRead::kFailed;
  }
  conn.in_pos += 2;
  *value = std::string_view(*storage);
  return GetRead::kDone;
}

timeval ToTimeval(std::chrono::milliseconds d) {
  if (d.count() < 1) d = std::chrono::milliseconds(1);
  return timeval{static_cast<time_t>(d.count() / 1000),
                 static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

base::Error Fail(std::string text) { return base::New("valkey: " + text); }

const base::Error& ErrCanceled() {
  static const base::Error err = base::New("valkey: context canceled");
  return err;
}

// How a transport failure came about.
enum class Failure { kGone, kTimeout, kOther };

Failure Classify(int redis_err, int saved_errno) {
  if (redis_err == REDIS_ERR_EOF) return Failure::kGone;
  if (redis_err == REDIS_ERR_IO) {
    if (saved_errno == ECONNRESET || saved_errno == EPIPE)
      return Failure::kGone;
    if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)
      return Failure::kTimeout;
  }
  return Failure::kOther;
}

// Commands written out in the protocol's own form (RESP arrays of bulk
// strings, binary-safe), to be handed to hiredis in one piece and sent
// together.
class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(std::initializer_list<std::string_view> args) { Add(args); }

  void Reserve(size_t bytes) { bytes_.reserve(bytes); }
  void Add(std::initializer_list<std::string_view> args) {
    Header('*', args.size());
    for (std::string_view a : args) {
      Header('$', a.size());
      bytes_.append(a);
      bytes_ += "\r\n";
    }
    ++count_;
  }
  const std::string& bytes() const { return bytes_; }
  size_t count() const { return count_; }

 private:
  void Header(char kind, size_t n) {
    char buf[24];
    buf[0] = kind;
    auto r = std::to_chars(buf + 1, buf + sizeof buf - 2, n);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    bytes_.append(buf, r.ptr);
  }

  std::string bytes_;
  size_t count_ = 0;
};

struct Parsed {
  std::string host;
  int port = 0;
};

bool ParseAddr(std::string_view addr, Parsed& out) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p < 1 ||
      p > 65535) {
    return false;
  }
  out.host = std::string(host);
  out.port = p;
  return !out.host.empty();
}

// Shared with cancellation callbacks, which may run after the call that
// registered them has returned.
struct PoolSync {
  base::Mutex mu;
  base::CondVar cv;
};

// One call's socket as seen by its cancellation callback.
struct CancelGuard {
  explicit CancelGuard(int fd) : fd(fd) {}
  base::Mutex mu;
  const int fd;
  bool done SITE_GUARDED_BY(mu) = false;
  bool fired SITE_GUARDED_BY(mu) = false;
};

// The keys of one call of GETs, as views.
using KeyAt = std::function<std::string_view(size_t)>;

class ClientImpl final : public Client, private Watch {
 public:
  ClientImpl(Options options, Parsed addr)
      : options_(std::move(options)), addr_(std::move(addr)) {
    if (options_.max_connections < 1) options_.max_connections = 1;
    if (options_.down_first.count() < 1)
      options_.down_first = std::chrono::milliseconds(1);
    if (options_.down_max < options_.down_first)
      options_.down_max = options_.down_first;
    if (options_.local_copies_bytes > 0) {
      local_ = std::make_unique<LocalCopies>(options_.local_copies_bytes);
    }
  }

  ~ClientImpl() override {
    {
      base::MutexLock lock(sync_->mu);
      stopping_ = true;
      sync_->cv.SignalAll();
      bg_cv_.SignalAll();
    }
    {
      // Wakes the tracker from its wait for the next report.
      base::ReaderLock lock(fd_mu_);
      if (inv_fd_ >= 0) ::shutdown(inv_fd_, SHUT_RDWR);
    }
    if (prober_.joinable()) prober_.join();
    if (tracker_.joinable()) tracker_.join();
  }

  // Makes the first connection and checks it with PING, then starts the
  // background threads.
  base::Error Start() {
    std::unique_ptr<Conn> conn;
    const auto patience =
        std::max(options_.start_timeout,
                 std::max(options_.connect_timeout, options_.command_timeout));
    if (base::Error err = Dial(conn, nullptr, patience)) return err;
    redisSetTimeout(conn->ctx.get(), ToTimeval(patience));
    if (base::Error err = Ping(*conn)) return err;
    redisSetTimeout(conn->ctx.get(), ToTimeval(options_.command_timeout));
    {
      base::MutexLock lock(sync_->mu);
      ++created_;
      idle_.push_back(std::move(conn));
    }
    prober_ = std::thread([this] { ProbeLoop(); });
    if (local_) {
      tracker_ = std::thread([this] { TrackLoop(); });
      // Bounded by the tracker's own connect and setup time-outs.
      const auto deadline = std::chrono::steady_clock::now() +
                            options_.connect_timeout +
                            4 * options_.command_timeout;
      base::MutexLock lock(sync_->mu);
      while (!tracker_tried_ && !stopping_ &&
             bg_cv_.WaitUntil(lock, deadline)) {
      }
    }
    return {};
  }

  base::Result<std::optional<std::string>> Get(
      std::string_view key, const base::Context& ctx) override {
    base::Result<std::optional<std::string>> result;
    Visit(
        1, [key](size_t) { return key; },
        [&result](size_t, const GotView& got) {
          result.err = got.err;
          if (got.value) result.value.emplace(*got.value);
        },
        ctx);
    return result;
  }

  std::vector<base::Result<std::optional<std::string>>> GetMany(
      const std::vector<std::string>& keys, const base::Context& ctx) override {
    std::vector<base::Result<std::optional<std::string>>> results(keys.size());
    VisitMany(
        keys,
        [&results](size_t i, const GotView& got) {
          results[i].err = got.err;
          if (got.value) results[i].value.emplace(*got.value);
        },
        ctx);
    return results;
  }

  void VisitMany(const std::vector<std::string>& keys, const GetVisitor& fn,
                 const base::Context& ctx) override {
    Visit(
        keys.size(), [&keys](size_t i) { return std::string_view(keys[i]); },
        fn, ctx);
  }

  base::Error Set(std::string_view key, std::string_view value,
                  int64_t ex_seconds, const base::Context& ctx) override {
    std::string ex = std::to_string(ex_seconds);
    Changing changing(local_.get(), key);
    const size_t heavy = value.size() >= kLarge ? value.size() : 0;
    if (heavy) LearnSize(key, heavy);
    auto out =
        Run(Pipeline{"SET", key, value, "EX", ex}, ctx, "SET", nullptr, heavy);
    if (out.err) return out.err;
    return ErrorReply(out.replies[0].get(), "SET");
  }

  base::Error Expire(std::string_view key, int64_t seconds) override {
    std::string s = std::to_string(seconds);
    Changing changing(local_.get(), key);
    auto out = Run(Pipeline{"EXPIRE", key, s}, base::Context(), "EXPIRE");
    if (out.err) return out.err;
    return ErrorReply(out.replies[0].get(), "EXPIRE");
  }

  base::Error Del(std::string_view key) override {
    Changing changing(local_.get(), key);
    auto out = Run(Pipeline{"DEL", key}, base::Context(), "DEL");
    if (out.err) return out.err;
    return ErrorReply(out.replies[0].get(), "DEL");
  }

  base::Result<ScanPage> Scan(uint64_t cursor,
                              std::string_view match) override {
    std::string c = std::to_string(cursor);
    auto out =
        Run(Pipeline{"SCAN", c, "MATCH", match}, base::Context(), "SCAN");
    if (out.err) return {{}, out.err};
    const redisReply* r = out.replies[0].get();
    if (base::Error err = ErrorReply(r, "SCAN")) return {{}, err};
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
        r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_ARRAY) {
      return {{}, Fail("SCAN: unexpected reply")};
    }
    ScanPage page;
    const redisReply* cur = r->element[0];
    auto [end, ec] =
        std::from_chars(cur->str, cur->str + cur->len, page.cursor);
    if (ec != std::errc() || end != cur->str + cur->len) {
      return {{}, Fail("SCAN: bad cursor")};
    }
    const redisReply* keys = r->element[1];
    page.keys.reserve(keys->elements);
    for (size_t i = 0; i < keys->elements; ++i) {
      const redisReply* k = keys->element[i];
      if (k->type != REDIS_REPLY_STRING)
        return {{}, Fail("SCAN: unexpected reply")};
      page.keys.emplace_back(k->str, k->len);
    }
    return {std::move(page), {}};
  }

 private:
  struct Outcome {
    std::vector<ReplyPtr>
        replies;  // one per command, in order, up to a failure
    // Instead of replies for a call of GETs: how many went to the visitor.
    size_t visited = 0;
    base::Error err;
    size_t answered() const { return replies.size() + visited; }
  };

  // Drops a key's local copy while a command that changes the key is made
  // and once more after its reply: a read that overlapped the change is
  // not kept, and none after it finds the old value.
  struct Changing {
    LocalCopies* local;
    std::string_view key;
    Changing(LocalCopies* l, std::string_view k) : local(l), key(k) {
      if (local) local->Drop(key);
    }
    ~Changing() {
      if (local) local->Drop(key);
    }
  };

  static base::Result<std::optional<std::string>> GetResult(
      const redisReply* r) {
    switch (r->type) {
      case REDIS_REPLY_NIL:
        return {std::nullopt, {}};
      case REDIS_REPLY_STRING:
        return {std::string(r->str, r->len), {}};
      case REDIS_REPLY_ERROR:
        return {std::nullopt, Fail("GET: " + std::string(r->str, r->len))};
      default:
        return {std::nullopt, Fail("GET: unexpected reply")};
    }
  }

  static base::Error ErrorReply(const redisReply* r, std::string_view what) {
    if (r->type == REDIS_REPLY_ERROR) {
      return Fail(std::string(what) + ": " + std::string(r->str, r->len));
    }
    return {};
  }

  // GETs of n keys (key_at(i)), each answered from its local copy when
  // that may be used, the others in one pipeline; fn sees every key once,
  // in order.
  void Visit(size_t n, const KeyAt& key_at, const GetVisitor& fn,
             const base::Context& ctx) {
    if (n == 0) return;
    // Inside a NoWait only local copies answer: a call that needs the
    // store fails for every key, before any is visited.
    const auto would_wait = [&] {
      GotView failed;
      failed.err = base::WouldWait();
      for (size_t i = 0; i < n; ++i) fn(i, failed);
    };
    if (!local_ || !CopiesUsable()) {
      if (base::NoWait::Active()) return would_wait();
      Pipeline cmds;
      size_t bytes = 0;
      for (size_t i = 0; i < n; ++i) bytes += key_at(i).size() + 32;
      cmds.Reserve(bytes);
      for (size_t i = 0; i < n; ++i) cmds.Add({"GET", key_at(i)});
      const GetVisitor got_one = [&](size_t i, const GotView& got) {
        if (got.value && got.value->size() >= kLarge)
          LearnSize(key_at(i), got.value->size());
        fn(i, got);
      };
      auto out = Run(cmds, ctx, "GET", &got_one,
                     KnownLarge(n, [&](size_t i) { return key_at(i); }));
      GotView unanswered;
      unanswered.err = out.err;
      for (size_t i = out.visited; i < n; ++i) fn(i, unanswered);
      return;
    }
    // A call that must not wait is made by a thread that serves from
    // memory: its own findings answer first.
    LocalCopies::Batch batch(*local_, base::NoWait::Active());
    std::vector<const LocalCopies::Value*> found(n);
    std::vector<size_t> missed;
    std::vector<LocalCopies::Stamp> stamps;
    for (size_t i = 0; i < n; ++i) {
      // The stamp is taken before the lookup: a change between the two
      // then keeps the read from being kept.
      LocalCopies::Stamp stamp;
      if (!batch.Find(key_at(i), &found[i], &stamp)) {
        missed.push_back(i);
        stamps.push_back(stamp);
      }
    }
    if (!missed.empty() && base::NoWait::Active()) return would_wait();
    size_t next = 0;  // the next key to hand to fn
    auto hits_until = [&](size_t end) {
      for (; next < end; ++next) {
        GotView got;
        const LocalCopies::Value& copy = *found[next];
        if (copy) got.value = std::string_view(*copy);
        LocalCopies::Batch::Visiting visiting(copy ? &copy : nullptr);
        fn(next, got);
      }
    };
    if (!missed.empty()) {
      Pipeline cmds;
      size_t bytes = 0;
      for (size_t i : missed) bytes += key_at(i).size() + 32;
      cmds.Reserve(bytes);
      for (size_t i : missed) cmds.Add({"GET", key_at(i)});
      const GetVisitor got_one = [&](size_t j, const GotView& got) {
        const size_t i = missed[j];
        hits_until(i);
        if (got.value && got.value->size() >= kLarge)
          LearnSize(key_at(i), got.value->size());
        if (!got.err) local_->Keep(key_at(i), got.value, stamps[j]);
        fn(i, got);
        next = i + 1;
      };
      auto out = Run(cmds, ctx, "GET", &got_one,
                     KnownLarge(missed.size(),
                                [&](size_t j) { return key_at(missed[j]); }));
      GotView unanswered;
      unanswered.err = out.err;
      for (size_t j = out.visited; j < missed.size(); ++j) {
        hits_until(missed[j]);
        fn(missed[j], unanswered);
        next = missed[j] + 1;
      }
    }
    hits_until(n);
  }

  // Sizes of large values (kLarge and up) seen lately, by key: the store
  // copies such a value before it sends its first byte, so a call that
  // moves one may wait longer for the store (see MayWaitMore).
  static constexpr size_t kLarge = size_t{1} << 20;
  static constexpr size_t kLargeKeys = 4096;

  void LearnSize(std::string_view key, size_t size) {
    base::WriterLock lock(large_mu_);
    if (large_.size() >= kLargeKeys) large_.clear();
    large_[std::string(key)] = size;
    any_large_.store(true);
  }

  size_t KnownLarge(size_t n, const KeyAt& key_at) {
    if (!any_large_.load()) return 0;
    size_t sum = 0;
    base::ReaderLock lock(large_mu_);
    for (size_t i = 0; i < n; ++i) {
      auto it = large_.find(key_at(i));
      if (it != large_.end()) sum += it->second;
    }
    return sum;
  }

  // The answer to a PING on the connection that receives change reports.
  static constexpr std::string_view kPong = "*2\r\n$4\r\npong\r\n$0\r\n\r\n";

  // What waits unread on the report connection `fd`: nothing, exactly
  // kPong, or anything else (a report, the end, a failure).
  enum class Unread { kNothing, kPong, kOther };
  static Unread UnreadOn(int fd) {
    char unread[kPong.size() + 1];
    const ssize_t n =
        ::recv(fd, unread, sizeof unread, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Unread::kNothing;
    }
    if (n > 0 && std::string_view(unread, static_cast<size_t>(n)) == kPong) {
      return Unread::kPong;
    }
    return Unread::kOther;
  }

  // Whether the local copies reflect every change report the store has
  // sent so far (see the file comment).
  bool CopiesUsable() {
    if (!live_.load()) return false;
    base::ReaderLock lock(fd_mu_);
    if (inv_fd_ < 0) return false;
    const uint64_t before = busy_.load();
    if (before & 1) return false;
    // Unread bytes are a change report not applied yet, unless they are
    // exactly the answer to the tracker's own PING (which it sends when
    // the store has been quiet, and which holds no report).
    if (UnreadOn(inv_fd_) == Unread::kOther) return false;
    return busy_.load() == before && live_.load();
  }

  base::Error Ping(Conn& conn) {
    ReplyPtr r(static_cast<redisReply*>(redisCommand(conn.ctx.get(), "PING")));
    if (!r) return Fail("PING: " + std::string(conn.ctx->errstr));
    if (r->type == REDIS_REPLY_ERROR) {
      return Fail("PING: " + std::string(r->str, r->len));
    }
    return {};
  }

  // Makes and logs in one connection. *transport (when given) tells
  // whether a failure was the store's transport rather than its answer.
  // With `patience`, the connect and the login may take that long.
  base::Error Dial(std::unique_ptr<Conn>& out, bool* transport = nullptr,
                   std::chrono::milliseconds patience = {}) {
    if (transport) *transport = true;
    auto conn = std::make_unique<Conn>();
    conn->ctx.reset(redisConnectWithTimeout(
        addr_.host.c_str(), addr_.port,
        ToTimeval(patience.count() > 0 ? patience : options_.connect_timeout)));
    const std::string where = addr_.host + ":" + std::to_string(addr_.port);
    if (!conn->ctx) return Fail("dial " + where + ": out of memory");
    if (conn->ctx->err) return Fail("dial " + where + ": " + conn->ctx->errstr);
    redisEnableKeepAlive(conn->ctx.get());
    if (!options_.password.empty()) {
      // The login waits behind whatever the store is copying (see
      // MayWaitMore).
      redisSetTimeout(
          conn->ctx.get(),
          ToTimeval(std::max(
              patience, options_.command_timeout +
                            std::chrono::milliseconds(heavy_.load() >> 16))));
      const char* argv[] = {"AUTH", options_.password.data()};
      size_t lens[] = {4, options_.password.size()};
      ReplyPtr r(static_cast<redisReply*>(
          redisCommandArgv(conn->ctx.get(), 2, argv, lens)));
      if (!r) return Fail("AUTH: " + std::string(conn->ctx->errstr));
      if (r->type == REDIS_REPLY_ERROR) {
        if (transport) *transport = false;
        // The server's text never repeats the password.
        return Fail("login refused: " + std::string(r->str, r->len));
      }
    }
    redisSetTimeout(conn->ctx.get(), ToTimeval(options_.command_timeout));
    {
      base::MutexLock lock(sync_->mu);
      conn->generation = generation_;
    }
    out = std::move(conn);
    return {};
  }

  base::Error ErrDown(std::string_view name) const {
    return Fail(std::string(name) + ": cache store down, not sent");
  }
  base::Error ErrSlow(std::string_view name) const {
    return Fail(std::string(name) + ": cache store not answering, not sent");
  }

  // A call has waited longer than command_timeout for the store: until
  // bytes move again (or the call ends), new calls fail at once, and so do
  // the callers waiting for a connection.
  void Silent(Conn& conn) override {
    conn.silent = true;
    if (silent_calls_.fetch_add(1) == 0) {
      base::MutexLock lock(sync_->mu);
      sync_->cv.SignalAll();
    }
  }
  void Moving(Conn& conn) override {
    conn.silent = false;
    silent_calls_.fetch_sub(1);
  }

  // Marks the store down after `why` (see the file comment).
  void Trip(const base::Error& why) {
    std::chrono::milliseconds wait{0};
    {
      base::MutexLock lock(sync_->mu);
      if (stopping_ || down_.load()) return;
      down_.store(true);
      down_since_ = Clock::now();
      interval_ = options_.down_first;
      retry_at_ = down_since_ + interval_;
      wait = interval_;
      ++generation_;  // the idle connections are not to be trusted
      sync_->cv.SignalAll();
      bg_cv_.SignalAll();
    }
    log::Warn("cache store down",
              {{"err", why}, {"retry_in", std::chrono::nanoseconds(wait)}});
  }

  // The prober thread: while the store is down, tries a fresh connection
  // at each retry time and marks the store up again once one answers.
  void ProbeLoop() {
    base::MutexLock lock(sync_->mu);
    for (;;) {
      while (!stopping_ && !down_.load()) bg_cv_.Wait(lock);
      if (stopping_) return;
      while (!stopping_ && bg_cv_.WaitUntil(lock, retry_at_)) {
      }
      if (stopping_) return;
      lock.Unlock();
      std::unique_ptr<Conn> conn;
      base::Error err = Dial(conn);
      if (!err) err = Ping(*conn);
      lock.Lock();
      if (stopping_) return;
      if (err) {
        interval_ = std::min(interval_ * 2, options_.down_max);
        retry_at_ = Clock::now() + interval_;
        continue;
      }
      const auto down_for = Clock::now() - down_since_;
      conn->generation = generation_;
      if (created_ < options_.max_connections) {
        ++created_;
        idle_.push_back(std::move(conn));
      }
      down_.store(false);
      sync_->cv.SignalAll();
      lock.Unlock();
      log::Info(
          "cache store back",
          {{"down_for",
            std::chrono::duration_cast<std::chrono::nanoseconds>(down_for)}});
      lock.Lock();
    }
  }

  // The tracker thread: keeps the connection that receives the store's
  // change reports, applying them to the local copies.
  void TrackLoop() {
    std::chrono::milliseconds wait{0};
    bool lost_logged = false;
    for (;;) {
      {
        const auto until = std::chrono::steady_clock::now() + wait;
        base::MutexLock lock(sync_->mu);
        while (!stopping_ && bg_cv_.WaitUntil(lock, until)) {
        }
        if (stopping_) return;
      }
      wait = wait.count() == 0 ? options_.down_first
                               : std::min(wait * 2, options_.down_max);
      std::unique_ptr<Conn> conn;
      std::string why;
      const int setup = SetUpTracking(conn, &why);
      if (setup < 0) {  // the store cannot report changes: no local copies
        log::Warn("cache store does not report changes; no local copies",
                  {{"err", why}});
        MarkTried();
        return;
      }
      if (setup == 0) {
        MarkTried();
        if (!lost_logged) {
          log::Warn("cache store change reports lost; local copies dropped",
                    {{"err", why}});
          lost_logged = true;
        }
        continue;
      }
      {
        base::WriterLock fd_lock(fd_mu_);
        inv_fd_ = conn->ctx->fd;
      }
      {
        // Either this sees stopping_ or the destructor sees inv_fd_.
        base::MutexLock lock(sync_->mu);
        if (stopping_) {
          base::WriterLock fd_lock(fd_mu_);
          inv_fd_ = -1;
          return;
        }
      }
      local_->DropAll();
      live_.store(true);
      if (lost_logged) {
        log::Info("cache store change reports back");
        lost_logged = false;
      }
      MarkTried();
      wait = std::chrono::milliseconds(0);
      why = TrackReports(*conn);
      // busy_ may be left odd: the copies are dropped before it turns even
      // again, so no reader uses them in between.
      live_.store(false);
      local_->DropAll();
      if (busy_.load() & 1) busy_.fetch_add(1);
      {
        base::WriterLock fd_lock(fd_mu_);
        inv_fd_ = -1;
      }
      conn.reset();
      {
        base::MutexLock lock(sync_->mu);
        if (stopping_) return;
      }
      log::Warn("cache store change reports lost; local copies dropped",
                {{"err", why}});
      lost_logged = true;
    }
  }

  void MarkTried() {
    base::MutexLock lock(sync_->mu);
    tracker_tried_ = true;
    bg_cv_.SignalAll();
  }

  // Dials and turns `conn` into a change-report connection: 1 when done,
  // 0 when the store could not be reached (try again), -1 when it refuses
  // tracking. *why says what failed.
  int SetUpTracking(std::unique_ptr<Conn>& conn, std::string* why) {
    if (base::Error err = Dial(conn)) {
      *why = err.Text();
      return 0;
    }
    redisContext* c = conn->ctx.get();
    ReplyPtr id(static_cast<redisReply*>(redisCommand(c, "CLIENT ID")));
    if (!id) {
      *why = std::string("CLIENT ID: ") + c->errstr;
      return 0;
    }
    if (id->type != REDIS_REPLY_INTEGER) {
      *why = "CLIENT ID: unexpected reply";
      return -1;
    }
    ReplyPtr on(static_cast<redisReply*>(
        redisCommand(c, "CLIENT TRACKING ON REDIRECT %lld BCAST",
                     static_cast<long long>(id->integer))));
    if (!on) {
      *why = std::string("CLIENT TRACKING: ") + c->errstr;
      return 0;
    }
    if (on->type == REDIS_REPLY_ERROR) {
      *why = "CLIENT TRACKING: " + std::string(on->str, on->len);
      return -1;
    }
    ReplyPtr sub(static_cast<redisReply*>(
        redisCommand(c, "SUBSCRIBE __redis__:invalidate")));
    if (!sub) {
      *why = std::string("SUBSCRIBE: ") + c->errstr;
      return 0;
    }
    if (sub->type != REDIS_REPLY_ARRAY) {
      *why = "SUBSCRIBE: unexpected reply";
      return -1;
    }
    return 1;
  }

  // Applies one message of the report connection; false for a reply that
  // does not belong there.
  bool Apply(const redisReply* r, bool* pong) {
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 2 ||
        r->element[0]->type != REDIS_REPLY_STRING) {
      return false;
    }
    const std::string_view kind(r->element[0]->str, r->element[0]->len);
    if (kind == "pong") {
      *pong = true;
      return true;
    }
    if (kind != "message" || r->elements != 3) return kind == "subscribe";
    const redisReply* keys = r->element[2];
    if (keys->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < keys->elements; ++i) {
        const redisReply* k = keys->element[i];
        if (k->type == REDIS_REPLY_STRING) {
          local_->Drop(std::string_view(k->str, k->len));
        } else {
          local_->DropAll();
        }
      }
    } else if (keys->type == REDIS_REPLY_STRING) {
      local_->Drop(std::string_view(keys->str, keys->len));
    } else {
      local_->DropAll();  // a flush of the whole store (nil)
    }
    return true;
  }

  // Whether `reader` holds part of a reply: bytes it has not parsed, or an
  // aggregate or a line begun and not ended.
  static bool Holds(const redisReader& reader) {
    return reader.pos < reader.len || reader.ridx > 0 ||
           (reader.ridx == 0 && reader.rstack[0].type >= 0);
  }

  // Reads change reports from `conn` until it fails or the client stops;
  // PINGs the store when it has been quiet, and counts it lost when a PING
  // goes unanswered. Gives why it ended.
  std::string TrackReports(Conn& conn) {
    redisContext* c = conn.ctx.get();
    redisReader* reader = c->reader;
    const int quiet_ms = static_cast<int>(
        std::max<int64_t>(options_.command_timeout.count(), int64_t{500}));
    bool ping_sent = false;
    char buf[16 * 1024];
    for (;;) {
      // Replies hiredis took in during set-up come first.
      bool pending = reader->pos < reader->len;
      if (!pending) {
        pollfd p{c->fd, POLLIN, 0};
        // A PING's answer may wait behind a large value being copied.
        const int ready =
            ::poll(&p, 1,
                   quiet_ms + (ping_sent ? static_cast<int>(std::min<size_t>(
                                               heavy_.load() >> 16, 60000))
                                         : 0));
        {
          base::MutexLock lock(sync_->mu);
          if (stopping_) return "stopping";
        }
        if (ready < 0) {
          if (errno == EINTR) continue;
          return std::generic_category().message(errno);
        }
        if (ready == 0) {
          if (ping_sent) return "no answer to PING";
          static constexpr char kPing[] = "*1\r\n$4\r\nPING\r\n";
          if (::send(c->fd, kPing, sizeof kPing - 1, MSG_NOSIGNAL) !=
              static_cast<ssize_t>(sizeof kPing - 1)) {
            return "could not send PING";
          }
          ping_sent = true;
          continue;
        }
      }
      // The answer to the PING alone is taken in without marking the
      // copies unusable (it holds no report).
      if (!pending && ping_sent && UnreadOn(c->fd) == Unread::kPong) {
        char pong[kPong.size()];
        ssize_t n;
        do {
          n = ::recv(c->fd, pong, sizeof pong, MSG_WAITALL);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof pong)) return "PING answer lost";
        ping_sent = false;
        continue;
      }
      busy_.fetch_add(1);  // odd: reports are being taken in
      for (;;) {
        if (!pending) {
          ssize_t n;
          do {
            n = ::read(c->fd, buf, sizeof buf);
          } while (n < 0 && errno == EINTR);
          if (n == 0) return "the store closed the connection";
          if (n < 0) return std::generic_category().message(errno);
          if (redisReaderFeed(reader, buf, static_cast<size_t>(n)) !=
              REDIS_OK) {
            return reader->errstr;
          }
        }
        pending = false;
        for (;;) {
          void* reply = nullptr;
          if (redisReaderGetReply(reader, &reply) != REDIS_OK)
            return reader->errstr;
          if (!reply) break;
          ReplyPtr owned(static_cast<redisReply*>(reply));
          bool pong = false;
          if (!Apply(owned.get(), &pong)) return "unexpected reply";
          ping_sent = false;
        }
        // A report only partly read keeps busy_ odd until the rest comes
        // (each read waits at most command_timeout).
        if (!Holds(*reader)) break;
      }
      busy_.fetch_add(1);  // even
    }
  }

  // A connection for one call: an idle one of the current generation, a new
  // one while below the limit, or the next one released.
  base::Error Acquire(const base::Context& ctx, std::string_view name,
                      std::unique_ptr<Conn>& out) {
    int id = 0;
    std::weak_ptr<PoolSync> weak = sync_;
    if (ctx.Signal()) {
      id = ctx.Signal()->Subscribe([weak] {
        if (auto s = weak.lock()) {
          base::MutexLock lock(s->mu);
          s->cv.SignalAll();
        }
      });
    }
    struct Unsub {
      const base::Context& ctx;
      int id;
      ~Unsub() {
        if (id) ctx.Signal()->Unsubscribe(id);
      }
    } unsub{ctx, id};

    const auto deadline = Clock::now() + options_.pool_timeout;
    base::MutexLock lock(sync_->mu);
    for (;;) {
      if (ctx.Cancelled()) return ErrCanceled();
      if (down_.load()) return ErrDown(name);
      if (silent_calls_.load() > 0) return ErrSlow(name);
      while (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        if (c->generation < generation_) {
          --created_;  // made before the server went away
          continue;
        }
        c->reused = true;
        out = std::move(c);
        return {};
      }
      if (created_ < options_.max_connections) {
        ++created_;
        lock.Unlock();
        bool transport = false;
        base::Error err = Dial(out, &transport);
        if (err) {
          lock.Lock();
          --created_;
          sync_->cv.Signal();
          lock.Unlock();
          if (transport) Trip(err);
        }
        return err;
      }
      if (!sync_->cv.WaitUntil(lock, deadline)) {
        return Fail("no free connection within " +
                    std::to_string(options_.pool_timeout.count()) + "ms");
      }
    }
  }

  void Release(std::unique_ptr<Conn> conn) {
    base::MutexLock lock(sync_->mu);
    idle_.push_back(std::move(conn));
    sync_->cv.Signal();
  }

  void Drop(std::unique_ptr<Conn> conn, bool server_gone) {
    conn.reset();
    base::MutexLock lock(sync_->mu);
    --created_;
    if (server_gone) ++generation_;
    sync_->cv.Signal();
  }

  // Sends `cmds` pipelined on one connection and reads their replies; with
  // `visit` (all commands are GETs) each reply goes to it, in order, as
  // GetResult gives it, while the replies are read.
  // `heavy`: the bytes of large values the call moves, as far as known.
  Outcome Run(const Pipeline& cmds, const base::Context& ctx,
              std::string_view name, const GetVisitor* visit = nullptr,
              size_t heavy = 0) {
    if (base::NoWait::Active()) {
      Outcome refused;
      refused.err = base::WouldWait();
      return refused;
    }
    struct Heavy {
      std::atomic<size_t>& sum;
      size_t bytes;
      Heavy(std::atomic<size_t>& s, size_t b) : sum(s), bytes(b) {
        if (bytes) sum.fetch_add(bytes);
      }
      ~Heavy() {
        if (bytes) sum.fetch_sub(bytes);
      }
    } heavy_guard(heavy_, heavy);
    Outcome out;
    for (int attempt = 0;; ++attempt) {
      if (ctx.Cancelled()) {
        out.err = ErrCanceled();
        return out;
      }
      if (down_.load()) {
        out.err = ErrDown(name);
        return out;
      }
      if (silent_calls_.load() > 0) {
        out.err = ErrSlow(name);
        return out;
      }
      std::unique_ptr<Conn> conn;
      if (base::Error err = Acquire(ctx, name, conn)) {
        out.err = err;
        return out;
      }
      redisContext* c = conn->ctx.get();
      conn->progress = Clock::now();
      conn->deadline = conn->progress + options_.call_timeout;
      conn->moved = cmds.bytes().size();
      conn->quiet = options_.command_timeout;
      conn->stall = std::max(options_.stall_timeout, options_.command_timeout);
      conn->heavy = &heavy_;
      conn->watch = this;

      auto guard = std::make_shared<CancelGuard>(c->fd);
      int id = 0;
      if (ctx.Signal()) {
        id = ctx.Signal()->Subscribe([guard] {
          base::MutexLock lock(guard->mu);
          if (guard->done) return;
          guard->fired = true;
          ::shutdown(guard->fd, SHUT_RDWR);
        });
      }

      bool ok = true;
      int saved_errno = 0;
      if (redisAppendFormattedCommand(c, cmds.bytes().data(),
                                      cmds.bytes().size()) != REDIS_OK) {
        ok = false;
      }
      if (!visit) out.replies.reserve(cmds.count());
      // GET replies are read directly until one needs hiredis; from then
      // on (and while hiredis's reader holds bytes) hiredis reads them all,
      // since it may have taken in bytes of the replies after.
      bool direct = visit && c->reader->pos >= c->reader->len;
      std::string storage;
      for (size_t i = 0; ok && i < cmds.count(); ++i) {
        errno = 0;
        if (direct) {
          GotView got;
          const GetRead r = ReadGetReply(*conn, &got.value, &storage);
          if (r == GetRead::kDone) {
            (*visit)(i, got);
            ++out.visited;
            continue;
          }
          if (r == GetRead::kFailed) {
            saved_errno = errno;
            ok = false;
            break;
          }
          direct = false;
        }
        void* reply = nullptr;
        if (GetReply(*conn, &reply) != REDIS_OK || !reply) {
          saved_errno = errno;
          ok = false;
          break;
        }
        if (visit) {
          ReplyPtr owned(static_cast<redisReply*>(reply));
          const base::Result<std::optional<std::string>> result =
              GetResult(owned.get());
          GotView got;
          got.err = result.err;
          if (result.value) got.value = std::string_view(*result.value);
          (*visit)(i, got);
          ++out.visited;
        } else {
          out.replies.emplace_back(static_cast<redisReply*>(reply));
        }
      }

      bool fired;
      {
        base::MutexLock lock(guard->mu);
        guard->done = true;
        fired = guard->fired;
      }
      if (conn->silent) Moving(*conn);  // the call is over either way
      if (id) ctx.Signal()->Unsubscribe(id);

      if (fired) {
        // The socket was shut down under the connection: never reuse it.
        // Replies that made it in time still count.
        Drop(std::move(conn), false);
        if (!ok) out.err = ErrCanceled();
        return out;
      }
      if (ok) {
        Release(std::move(conn));
        return out;
      }
      const Failure kind = Classify(c->err, saved_errno);
      std::string why = c->errstr[0] ? c->errstr : "transport failure";
      if (kind == Failure::kTimeout) {
        why = std::string_view(c->errstr) == kCallTooLong
                  ? "timed out: the call took longer than its limit"
                  : "timed out: no answer within " +
                        std::to_string(conn->stall.count()) + "ms";
      }
      const bool reused = conn->reused;
      Drop(std::move(conn), kind == Failure::kGone);
      // A store that went away may come back empty or changed while no
      // report reached the local copies.
      if (kind == Failure::kGone && local_) local_->DropAll();
      if (kind == Failure::kGone && reused && attempt == 0 &&
          out.answered() == 0) {
        continue;  // a connection left over from before the server went away
      }
      out.err = Fail(std::string(name) + ": " + why);
      Trip(out.err);
      return out;
    }
  }

  Options options_;
  const Parsed addr_;
  std::shared_ptr<PoolSync> sync_ = std::make_shared<PoolSync>();
  std::vector<std::unique_ptr<Conn>> idle_ SITE_GUARDED_BY(sync_->mu);
  // Connections in use or idle.
  int created_ SITE_GUARDED_BY(sync_->mu) = 0;
  // Bumped when the server was seen going away.
  uint64_t generation_ SITE_GUARDED_BY(sync_->mu) = 0;
  bool stopping_ SITE_GUARDED_BY(sync_->mu) = false;
  // The tracker's first set-up has ended.
  bool tracker_tried_ SITE_GUARDED_BY(sync_->mu) = false;
  Clock::time_point down_since_ SITE_GUARDED_BY(sync_->mu);
  Clock::time_point retry_at_ SITE_GUARDED_BY(sync_->mu);
  std::chrono::milliseconds interval_ SITE_GUARDED_BY(sync_->mu){0};
  // Set under sync_->mu, read without it.
  std::atomic<bool> down_{false};
  base::CondVar bg_cv_;  // wakes the background threads (under sync_->mu)

  // Local copies (null without) and the report connection's state.
  std::unique_ptr<LocalCopies> local_;
  std::atomic<bool> live_{false};
  std::atomic<uint64_t> busy_{0};
  base::SharedMutex fd_mu_;  // guards inv_fd_ against its close
  int inv_fd_ SITE_GUARDED_BY(fd_mu_) = -1;

  base::SharedMutex large_mu_;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> large_
      SITE_GUARDED_BY(large_mu_);
  std::atomic<bool> any_large_{false};
  // Bytes of large values that calls under way move.
  std::atomic<size_t> heavy_{0};
  // Calls waiting longer than command_timeout for the store (see Silent).
  std::atomic<int> silent_calls_{0};

  std::thread prober_, tracker_;
};

}  // namespace

base::Result<size_t> LocalCopiesSetting(std::string_view text) {
  if (text.empty()) return {0, {}};
  constexpr uint64_t kMaxMiB = 65536;
  uint64_t mib = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mib);
  if (ec != std::errc() || end != text.data() + text.size() || mib > kMaxMiB) {
    return {0, Fail("local copies: \"" + std::string(text) +
                    "\" is not a whole number of MiB from 0 to " +
                    std::to_string(kMaxMiB))};
  }
  return {static_cast<size_t>(mib) << 20, {}};
}

base::Result<std::unique_ptr<Client>> New(const Options& options) {
  // hiredis writes with write(2): a peer that went away must give EPIPE,
  // not end the process.
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
  if (options.addrs.empty()) return {nullptr, Fail("no address")};
  Parsed addr;
  if (!ParseAddr(options.addrs.front(), addr)) {
    return {nullptr, Fail("bad address \"" + options.addrs.front() +
                          "\" (want host:port)")};
  }
  auto client = std::make_unique<ClientImpl>(options, std::move(addr));
  if (base::Error err = client->Start()) return {nullptr, err};
  return {std::move(client), {}};
}

}  // namespace site::valkey
