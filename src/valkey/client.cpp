// The cache store client over hiredis with a pool of blocking connections.
//
// Connections are made on demand up to max_connections and reused; callers
// beyond the limit wait (bounded by the command time-out). A connection
// that fails in transport is dropped; when the failure says the peer went
// away (EOF, reset), every idle connection of that time is dropped too, and
// a command that failed so on a reused connection is sent once more on a
// fresh one, so a restarted server is used again at once. Commands are
// idempotent (GET, SET with EX, EXPIRE, DEL, SCAN), so that resend is safe.
//
// Cancellation: while a command with a cancellable Context waits for its
// reply, a callback on the context's signal shuts the socket down; the
// blocked read returns, the command fails and the connection is dropped.
#include "valkey/client.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include <hiredis/hiredis.h>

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

struct Conn {
  ContextPtr ctx;
  uint64_t generation = 0;
  bool reused = false;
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
    int done = 0;
    do {
      if (redisBufferWrite(c, &done) != REDIS_OK) return REDIS_ERR;
    } while (!done);
    if (!conn.in) conn.in = std::make_unique<char[]>(kReadChunk);
    conn.in_pos = conn.in_len = 0;
    ssize_t n;
    do {
      n = ::read(c->fd, conn.in.get(), kReadChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int e = errno;
      SetError(c, REDIS_ERR_IO, std::generic_category().message(e));
      errno = e;
      return REDIS_ERR;
    }
    if (n == 0) {
      SetError(c, REDIS_ERR_EOF, "Server closed the connection");
      return REDIS_ERR;
    }
    conn.in_len = static_cast<size_t>(n);
  }
}

// Reads what the socket has, up to `cap` bytes, into `dst`, first writing
// out what hiredis still holds to send. Gives the byte count, or 0 with
// c->err, c->errstr and errno set as GetReply sets them.
size_t ReadSome(Conn& conn, char* dst, size_t cap) {
  redisContext* c = conn.ctx.get();
  int done = 0;
  do {
    if (redisBufferWrite(c, &done) != REDIS_OK) return 0;
  } while (!done);
  ssize_t n;
  do {
    n = ::read(c->fd, dst, cap);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int e = errno;
    SetError(c, REDIS_ERR_IO, std::generic_category().message(e));
    errno = e;
    return 0;
  }
  if (n == 0) {
    SetError(c, REDIS_ERR_EOF, "Server closed the connection");
    return 0;
  }
  return static_cast<size_t>(n);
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
  std::mutex mu;
  std::condition_variable cv;
};

// One call's socket as seen by its cancellation callback.
struct CancelGuard {
  std::mutex mu;
  int fd = -1;
  bool done = false;
  bool fired = false;
};

class ClientImpl final : public Client {
 public:
  ClientImpl(Options options, Parsed addr)
      : options_(std::move(options)), addr_(std::move(addr)) {
    if (options_.max_connections < 1) options_.max_connections = 1;
  }

  ~ClientImpl() override = default;

  // Makes the first connection and checks it with PING.
  base::Error Start() {
    std::unique_ptr<Conn> conn;
    if (base::Error err = Dial(conn)) return err;
    ReplyPtr r(static_cast<redisReply*>(redisCommand(conn->ctx.get(), "PING")));
    if (!r) return Fail("PING: " + std::string(conn->ctx->errstr));
    if (r->type == REDIS_REPLY_ERROR) {
      return Fail("PING: " + std::string(r->str, r->len));
    }
    std::lock_guard lock(sync_->mu);
    ++created_;
    idle_.push_back(std::move(conn));
    return {};
  }

  base::Result<std::optional<std::string>> Get(
      std::string_view key, const base::Context& ctx) override {
    base::Result<std::optional<std::string>> result;
    const GetVisitor keep = [&result](size_t, const GotView& got) {
      result.err = got.err;
      if (got.value) result.value.emplace(*got.value);
    };
    auto out = Run(Pipeline{"GET", key}, ctx, "GET", &keep);
    if (out.err) return {std::nullopt, out.err};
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
    if (keys.empty()) return;
    Pipeline cmds;
    size_t bytes = 0;
    for (const std::string& k : keys) bytes += k.size() + 32;
    cmds.Reserve(bytes);
    for (const std::string& k : keys) cmds.Add({"GET", k});
    auto out = Run(cmds, ctx, "GET", &fn);
    GotView unanswered;
    unanswered.err = out.err;
    for (size_t i = out.visited; i < keys.size(); ++i) fn(i, unanswered);
  }

  base::Error Set(std::string_view key, std::string_view value,
                  int64_t ex_seconds, const base::Context& ctx) override {
    std::string ex = std::to_string(ex_seconds);
    auto out = Run(Pipeline{"SET", key, value, "EX", ex}, ctx, "SET");
    if (out.err) return out.err;
    return ErrorReply(out.replies[0].get(), "SET");
  }

  base::Error Expire(std::string_view key, int64_t seconds) override {
    std::string s = std::to_string(seconds);
    auto out = Run(Pipeline{"EXPIRE", key, s}, base::Context(), "EXPIRE");
    if (out.err) return out.err;
    return ErrorReply(out.replies[0].get(), "EXPIRE");
  }

  base::Error Del(std::string_view key) override {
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

  // Makes and logs in one connection.
  base::Error Dial(std::unique_ptr<Conn>& out) {
    auto conn = std::make_unique<Conn>();
    conn->ctx.reset(redisConnectWithTimeout(
        addr_.host.c_str(), addr_.port, ToTimeval(options_.connect_timeout)));
    const std::string where = addr_.host + ":" + std::to_string(addr_.port);
    if (!conn->ctx) return Fail("dial " + where + ": out of memory");
    if (conn->ctx->err) return Fail("dial " + where + ": " + conn->ctx->errstr);
    redisSetTimeout(conn->ctx.get(), ToTimeval(options_.command_timeout));
    redisEnableKeepAlive(conn->ctx.get());
    if (!options_.password.empty()) {
      const char* argv[] = {"AUTH", options_.password.data()};
      size_t lens[] = {4, options_.password.size()};
      ReplyPtr r(static_cast<redisReply*>(
          redisCommandArgv(conn->ctx.get(), 2, argv, lens)));
      if (!r) return Fail("AUTH: " + std::string(conn->ctx->errstr));
      if (r->type == REDIS_REPLY_ERROR) {
        // The server's text never repeats the password.
        return Fail("login refused: " + std::string(r->str, r->len));
      }
    }
    {
      std::lock_guard lock(sync_->mu);
      conn->generation = generation_;
    }
    out = std::move(conn);
    return {};
  }

  // A connection for one call: an idle one of the current generation, a new
  // one while below the limit, or the next one released.
  base::Error Acquire(const base::Context& ctx, std::unique_ptr<Conn>& out) {
    int id = 0;
    std::weak_ptr<PoolSync> weak = sync_;
    if (ctx.Signal()) {
      id = ctx.Signal()->Subscribe([weak] {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mu);
          s->cv.notify_all();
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

    const auto deadline = Clock::now() + options_.command_timeout;
    std::unique_lock lock(sync_->mu);
    for (;;) {
      if (ctx.Cancelled()) return ErrCanceled();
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
        lock.unlock();
        base::Error err = Dial(out);
        if (err) {
          lock.lock();
          --created_;
          sync_->cv.notify_one();
        }
        return err;
      }
      if (sync_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        return Fail("no free connection within " +
                    std::to_string(options_.command_timeout.count()) + "ms");
      }
    }
  }

  void Release(std::unique_ptr<Conn> conn) {
    std::lock_guard lock(sync_->mu);
    idle_.push_back(std::move(conn));
    sync_->cv.notify_one();
  }

  void Drop(std::unique_ptr<Conn> conn, bool server_gone) {
    conn.reset();
    std::lock_guard lock(sync_->mu);
    --created_;
    if (server_gone) ++generation_;
    sync_->cv.notify_one();
  }

  // Sends `cmds` pipelined on one connection and reads their replies; with
  // `visit` (all commands are GETs) each reply goes to it, in order, as
  // GetResult gives it, while the replies are read.
  Outcome Run(const Pipeline& cmds, const base::Context& ctx,
              std::string_view name, const GetVisitor* visit = nullptr) {
    Outcome out;
    for (int attempt = 0;; ++attempt) {
      if (ctx.Cancelled()) {
        out.err = ErrCanceled();
        return out;
      }
      std::unique_ptr<Conn> conn;
      if (base::Error err = Acquire(ctx, conn)) {
        out.err = err;
        return out;
      }
      redisContext* c = conn->ctx.get();

      auto guard = std::make_shared<CancelGuard>();
      guard->fd = c->fd;
      int id = 0;
      if (ctx.Signal()) {
        id = ctx.Signal()->Subscribe([guard] {
          std::lock_guard lock(guard->mu);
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
        std::lock_guard lock(guard->mu);
        guard->done = true;
        fired = guard->fired;
      }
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
        why = "timed out after " +
              std::to_string(options_.command_timeout.count()) + "ms";
      }
      const bool reused = conn->reused;
      Drop(std::move(conn), kind == Failure::kGone);
      if (kind == Failure::kGone && reused && attempt == 0 &&
          out.answered() == 0) {
        continue;  // a connection left over from before the server went away
      }
      out.err = Fail(std::string(name) + ": " + why);
      return out;
    }
  }

  Options options_;
  const Parsed addr_;
  std::shared_ptr<PoolSync> sync_ = std::make_shared<PoolSync>();
  // Guarded by sync_->mu.
  std::vector<std::unique_ptr<Conn>> idle_;
  int created_ = 0;          // connections in use or idle
  uint64_t generation_ = 0;  // bumped when the server was seen going away
};

}  // namespace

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
