#include "http/internal/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/beast/http.hpp>

#include "http/internal/conn_writer.h"
#include "http/internal/listener.h"
#include "http/request_parser.h"
#include "log/log.h"

namespace site::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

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

}  // namespace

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

void Session::Kill(std::string_view reason) {
  if (dead_) return;
  dead_ = true;
  timer_.cancel();
  Wake();
  // Before the worker learns of the close, so that a handler whose write
  // failed already sees its context cancelled.
  if (handler_running_ && signal_) signal_->Cancel();
  send_.Close(reason);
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
  // session, so an idle connection still holds no read buffer.
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(bg_buf_), kUseTuple);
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

bool DroppedTargets::Skip(size_t hash, Clock::time_point now) const {
  const Slot& d = slots_[hash % slots_.size()];
  return d.hash == hash && now < d.until;
}

void DroppedTargets::Outcome(size_t hash, bool dropped, Clock::time_point now) {
  Slot& d = slots_[hash % slots_.size()];
  if (!dropped) {
    if (d.hash == hash) d = Slot{};
    return;
  }
  if (d.hash == hash) {
    d.skip = std::min(2 * d.skip, kLongestSkip);
  } else {
    d.hash = hash;
    d.skip = kFirstSkip;
  }
  d.until = now + d.skip;
}

namespace {
thread_local DroppedTargets t_dropped;
}  // namespace

size_t Session::TargetHash(const Request& req) {
  return std::hash<std::string_view>()(req.target);
}

bool Session::DroppedLately(size_t hash) {
  return t_dropped.Noted(hash) && t_dropped.Skip(hash, Clock::now());
}

void Session::TriedOutcome(size_t hash, bool dropped) {
  if (!dropped && !t_dropped.Noted(hash)) return;
  t_dropped.Outcome(hash, dropped, Clock::now());
}

void Session::GiveSignal(Request& req) {
  signal_ = std::make_shared<base::CancelSignal>();
  req.SetContext(base::Context().WithCancel(signal_));
  if (peer_gone_) signal_->Cancel();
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
      const size_t target_hash =
          opts.tries_inline && !run_inline ? TargetHash(*req) : 0;
      const bool try_inline =
          !run_inline && !options_star && opts.handler && opts.tries_inline &&
          !DroppedLately(target_hash) && opts.tries_inline(*req);
      // An inline handler needs a signal only when the client is gone
      // already: nothing can fire it while the handler runs.
      if (!(run_inline || try_inline) || peer_gone_) GiveSignal(*req);
      handler_running_ = true;
      handler_done_ = false;

      InlineOutcome answered;
      answered.abandoned = true;
      if (run_inline || try_inline) {
        // No background read: nothing on this strand runs until the
        // handler returns, so it could not tell of a vanished client.
        inline_ = true;
        answered = run_inline ? AnswerInline(*this, *req, close_after)
                              : TryInline(*this, *req, close_after);
        inline_ = false;
      }
      if (try_inline) {
        (answered.abandoned ? server_.tried_dropped : server_.tried_answered)
            .fetch_add(1, std::memory_order_relaxed);
        TriedOutcome(target_hash, answered.abandoned);
      }
      if (!answered.abandoned) {
        req.reset();
        if (answered.failed) Kill("handler failed");
        const bool keep = answered.keep;
        handler_running_ = false;
        signal_.reset();
        while (!dead_ && WritePending()) co_await WaitWake();
        write_deadline_ = Clock::time_point::max();
        if (dead_ || !keep) break;
        continue;
      }

      if (!signal_) GiveSignal(*req);
      StartBackgroundRead();
      server_.pool->Submit(AnswerOnWorker(shared_from_this(), std::move(req),
                                          close_after, options_star));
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

}  // namespace site::http::internal
