#include "http/internal/conn_writer.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>

#include <boost/asio/buffer.hpp>

#include "base/no_wait.h"
#include "http/internal/framing.h"
#include "http/internal/session.h"
#include "http/trace.h"
#include "log/log.h"

namespace site::http::internal {
namespace {

namespace asio = boost::asio;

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
// The most an answer tried on the I/O thread may hold: a larger one is
// answered by a worker, under the budget of unsent bytes.
constexpr size_t kHoldBytes = 256 * 1024;
// The Retry-After of an answer refused for want of room in the budget.
constexpr std::string_view kRetryAfter = "5";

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

// And one for the bytes of the next answer tried on this thread.
thread_local std::string t_spare_held;

// And one buffer for the next answer's head.
thread_local std::string t_spare_head;
constexpr size_t kHeadBytes = 512;

// The ResponseWriter of one request, used by the handler on its worker.
class ConnWriter final : public ResponseWriter {
 public:
  ~ConnWriter() override {
    GiveSpareBuffer(buf_);
    if (held_.capacity() <= kHoldBytes &&
        held_.capacity() > t_spare_held.capacity()) {
      held_.clear();
      t_spare_held.swap(held_);
    }
    if (head_.capacity() >= kHeadBytes && head_.capacity() <= 8 * kHeadBytes &&
        t_spare_head.capacity() == 0) {
      head_.clear();
      t_spare_head.swap(head_);
    }
  }

  // With `hold`, nothing goes to the session until Finish: the bytes the
  // answer would send are kept, in order (see TryInline).
  ConnWriter(Session& session, const Request& req, bool close_after,
             bool hold = false)
      : session_(session),
        version_(req.version),
        is_head_(req.method == "HEAD"),
        close_after_(close_after),
        holding_(hold) {
    if (holding_) held_.swap(t_spare_held);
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
      if (!err_) err_ = Send({&b, 1});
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
    if (holding_ && ReleaseHeld()) return false;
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
    err_ = Send({list.data(), count}, file_fd, file_off,
                head_written_ ? nullptr : &refused);
    head_written_ = true;
    if (refused) Refuse();
    return err_;
  }

  // Writes `buffers` to the session, or keeps a copy of their bytes while
  // holding (up to kHoldBytes; beyond that the answer is marked too large
  // to hold and the rest is dropped).
  base::Error Send(std::span<const asio::const_buffer> buffers,
                   int file_fd = -1, off_t file_off = 0,
                   bool* refused = nullptr) {
    if (!holding_)
      return session_.WriteFromWorker(buffers, file_fd, file_off, refused);
    for (const asio::const_buffer& b : buffers) {
      if (held_.size() + b.size() > kHoldBytes) {
        overflowed_ = true;
        break;
      }
      held_.append(static_cast<const char*>(b.data()), b.size());
    }
    return {};
  }

  // Sends what was held, in one write, and stops holding.
  base::Error ReleaseHeld() {
    holding_ = false;
    if (held_.empty()) return {};
    const asio::const_buffer b = asio::buffer(held_);
    err_ = session_.WriteFromWorker({&b, 1});
    return err_;
  }

 public:
  // Whether a held answer grew beyond kHoldBytes (its bytes are lost).
  bool overflowed() const { return overflowed_; }

 private:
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
  bool holding_;
  bool overflowed_ = false;
  std::string held_;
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
               "\n" + StackTrace());
  } catch (...) {
    log::Plain("http: panic serving " + session.remote() +
               ": unknown exception\n" + StackTrace());
  }
  return true;
}

}  // namespace

std::function<void()> AnswerOnWorker(std::shared_ptr<Session> session,
                                     std::shared_ptr<Request> req,
                                     bool close_after, bool options_star) {
  return [session = std::move(session), req = std::move(req), close_after,
          options_star]() mutable {
    bool keep = false, failed = false;
    {
      ConnWriter writer(*session, *req, close_after);
      failed = CallHandler(*session, writer, *req, options_star);
      keep = !failed && writer.Finish();
      // The request and the writer go before the strand hears of it, so
      // that nothing of this request outlives its answer.
    }
    req.reset();
    session->HandlerDone(keep, failed);
  };
}

InlineOutcome AnswerInline(Session& session, Request& req, bool close_after) {
  ConnWriter writer(session, req, close_after);
  InlineOutcome out;
  out.failed = CallHandler(session, writer, req, false);
  out.keep = !out.failed && writer.Finish();
  return out;
}

InlineOutcome TryInline(Session& session, Request& req, bool close_after) {
  // Handlers may change the Url in place (a prefix taken off the path);
  // the run on the worker must see it as it came.
  Url url = *req.url;
  base::NoWait no_wait;
  log::Held held;
  InlineOutcome out;
  ConnWriter writer(session, req, close_after, /*hold=*/true);
  out.failed = CallHandler(session, writer, req, false);
  if (no_wait.failed() || writer.overflowed()) {
    out.abandoned = true;
    out.failed = false;
    req.url = std::make_shared<Url>(std::move(url));
    return out;  // the records, counts and bytes go with the scopes
  }
  no_wait.Commit();
  held.Commit();
  out.keep = !out.failed && writer.Finish();
  return out;
}

}  // namespace site::http::internal
