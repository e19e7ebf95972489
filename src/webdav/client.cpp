#include "webdav/client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "base/cpu.h"
#include "base/mutex.h"
#include "base/no_wait.h"
#include "http/http.h"
#include "log/log.h"
#include "webdav/multistatus.h"

namespace site::webdav {

const base::Error ErrDotSegment =
    base::New("path has a \".\" or \"..\" segment");
const base::Error ErrUnavailable = fs::ErrUnavailable;
const base::Error ErrOverloaded =
    base::Wrap("%w: too many transfers in flight", ErrUnavailable);
const base::Error ErrCancelled = base::New("request cancelled");
const base::Error ErrDowngrade = base::New(
    "the content store asks for Basic login after Digest; refused, the "
    "password is not sent with Basic");
const base::Error ErrBasicOverHttp = base::New(
    "the content store asks for Basic login over plain http to a host that "
    "is not loopback; refused, it would send the password in the clear "
    "(WEBDAV_ALLOW_BASIC_OVER_HTTP=1 allows it)");

namespace {

constexpr std::string_view kPropfindBody =
    R"(<?xml version="1.0" encoding="utf-8"?>)"
    R"(<d:propfind xmlns:d="DAV:"><d:prop>)"
    R"(<d:displayname/><d:getcontentlength/><d:getlastmodified/>)"
    R"(<d:getcontenttype/><d:resourcetype/>)"
    R"(</d:prop></d:propfind>)";

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// The path without one leading "/", each segment percent-encoded.
std::string EncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  out.reserve(path.size() * 3);
  for (unsigned char c : path) {
    if (c == '/' || IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool HasDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

// The answer of one request as it arrives. Only the last response counts:
// a 401 answer that libcurl retries with credentials is dropped.
struct Sink {
  size_t cap = 0;
  bool overflow = false;
  bool answered = false;  // a status line arrived
  std::string body;
  std::string reason;
};

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (len > sink->cap - std::min(sink->cap, sink->body.size())) {
    sink->overflow = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    sink->answered = true;
    sink->body.clear();
    sink->reason.clear();
    // "HTTP/1.1 207 Multi-status\r\n": the text after the code.
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) sp = line.find(' ', sp + 1);
    if (sp != std::string_view::npos) {
      std::string_view r = line.substr(sp + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n'))
        r.remove_suffix(1);
      sink->reason = std::string(r.substr(0, 200));
    }
  }
  return size * n;
}

using Clock = std::chrono::steady_clock;

// A store failure: libcurl's text, and ErrUnavailable as its cause.
class StoreFailure final : public base::ErrorValue {
 public:
  explicit StoreFailure(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  base::Error Unwrap() const override { return ErrUnavailable; }

 private:
  std::string text_;
};

// Transfer outcomes that say the store cannot be reached or does not
// answer; they count only when no answer had begun.
bool IsStoreFailure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

// The breaker's state. Thread-safe.
class Breaker {
 public:
  Breaker(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(std::max(first, std::chrono::milliseconds(1))),
        max_(std::max(max, first_)),
        interval_(first_) {}

  // No error when a request may go to the store now (*probe then tells
  // whether it is the one request that finds out if a down store is back);
  // else the error to fail it with at once.
  base::Error Admit(bool* probe) {
    *probe = false;
    base::MutexLock lock(mu_);
    if (!down_) return {};
    if (!probing_ && Clock::now() >= retry_at_) {
      probing_ = true;
      *probe = true;
      return {};
    }
    return base::Make<StoreFailure>("content store unavailable (" + last_ +
                                    ")");
  }

  // The store answered a request.
  void Answered(bool probe) {
    std::chrono::nanoseconds down_for{};
    {
      base::MutexLock lock(mu_);
      if (probe) probing_ = false;
      if (!down_) return;
      down_ = false;
      interval_ = first_;
      down_for = Clock::now() - down_since_;
    }
    log::Info("content store back", {{"down_for", down_for}});
  }

  // A request failed with a store failure; true when that marked the
  // store down.
  bool Failed(bool probe, const std::string& why) {
    std::chrono::milliseconds retry_in{};
    {
      base::MutexLock lock(mu_);
      last_ = why.substr(0, 300);
      const Clock::time_point now = Clock::now();
      if (down_) {
        if (probe) {
          probing_ = false;
          interval_ = std::min(interval_ * 2, max_);
          retry_at_ = now + interval_;
        }
        return false;
      }
      if (probe) probing_ = false;
      down_ = true;
      down_since_ = now;
      interval_ = first_;
      retry_at_ = now + interval_;
      retry_in = interval_;
    }
    log::Warn("content store down",
              {{"err", why}, {"retry_in", std::chrono::nanoseconds(retry_in)}});
    return true;
  }

  // A request ended without telling anything about the store.
  void Abandoned(bool probe) {
    if (!probe) return;
    base::MutexLock lock(mu_);
    probing_ = false;
  }

 private:
  const std::chrono::milliseconds first_, max_;
  base::Mutex mu_;
  bool down_ SITE_GUARDED_BY(mu_) = false;
  bool probing_ SITE_GUARDED_BY(mu_) = false;  // a probe is in flight
  std::chrono::milliseconds interval_ SITE_GUARDED_BY(mu_);
  Clock::time_point retry_at_ SITE_GUARDED_BY(mu_);
  Clock::time_point down_since_ SITE_GUARDED_BY(mu_);
  std::string last_ SITE_GUARDED_BY(mu_);  // the last store failure's text
};

// One pooled transfer handle: an easy handle with its own multi handle,
// which keeps the handle's connection. Used by one thread at a time.
struct Handle {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Clock::time_point idle_since;
  // The sockets libcurl opened for this handle and has not closed.
  std::vector<int> sockets;

  ~Handle() {
    // The multi handle first: it closes the connection the easy handle's
    // settings opened.
    if (multi) curl_multi_cleanup(multi);
    if (curl) curl_easy_cleanup(curl);
  }
};

// Wakes a transfer's poll from the thread that cancels its context. Shared
// with the cancel callback, which may still run after the transfer ended.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}
  void Fire() SITE_EXCLUDES(mu) {
    fired.store(true, std::memory_order_release);
    base::MutexLock lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Disarm() SITE_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    multi = nullptr;
  }
  base::Mutex mu;
  CURLM* multi SITE_GUARDED_BY(mu);
  std::atomic<bool> fired{false};
};

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Handle*>(user)->sockets.push_back(fd);
  return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  std::erase(static_cast<Handle*>(user)->sockets, fd);
  return ::close(fd);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

base::Error MakeStatusError(long status, const std::string& server_reason) {
  std::string text = std::to_string(status);
  std::string_view reason = http::StatusText(static_cast<int>(status));
  if (reason.empty()) reason = server_reason;
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return base::Make<fs::StatusError>(static_cast<int>(status), std::move(text));
}

base::Error MakePathError(std::string op, std::string_view path,
                          base::Error cause) {
  return base::Make<fs::PathError>(std::move(op), std::string(path),
                                   std::move(cause));
}

using base::CurrentContext;

// How often idle handles are looked at while there are any.
constexpr std::chrono::seconds kSweepPeriod{1};

int DefaultMaxHandles() { return std::clamp(8 * base::UsableCpus(), 16, 64); }

// Entries of a listing that were dropped, for one Warn record.
struct Dropped {
  int count = 0;
  std::string first;  // the first one's href, cut short
  void Add(std::string_view href) {
    if (count++ == 0) first = std::string(href.substr(0, 200));
  }
};

}  // namespace

bool IsLoopbackUrl(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return false;
  char* host = nullptr;
  bool loopback = false;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) ==
          CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    std::string h = host;
    for (char& c : h) c = static_cast<char>(std::tolower(c));
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
      h = h.substr(1, h.size() - 2);
      in6_addr a6{};
      if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
        loopback = IN6_IS_ADDR_LOOPBACK(&a6) ||
                   (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
      }
    } else {
      in_addr a4{};
      loopback = h == "localhost" || (inet_pton(AF_INET, h.c_str(), &a4) == 1 &&
                                      (ntohl(a4.s_addr) >> 24) == 127);
    }
  }
  curl_free(host);
  curl_url_cleanup(u);
  return loopback;
}

struct Client::Impl {
  // The outcome of one request: a transport failure (cause set) or an answer.
  struct Reply {
    base::Error cause;
    long status = 0;
    std::string reason;
    std::string body;
  };

  explicit Impl(Options o)
      : options(std::move(o)), breaker(options.down_first, options.down_max) {
    if (options.base_url.empty() || options.base_url.back() != '/')
      options.base_url += '/';
    if (options.max_handles < 1) options.max_handles = DefaultMaxHandles();
    basic_ok = options.allow_basic_over_http ||
               options.base_url.rfind("https://", 0) == 0 ||
               IsLoopbackUrl(options.base_url);
    for (const std::string& r : options.resolve) {
      resolve.reset(curl_slist_append(resolve.release(), r.c_str()));
    }
    reaper = std::thread([this] { Reap(); });
  }

  ~Impl() {
    {
      base::MutexLock lock(mu);
      stopping = true;
      reaper_cv.SignalAll();
    }
    reaper.join();
    base::MutexLock lock(mu);
    idle.clear();
  }

  // While handles are idle, closes every kSweepPeriod those whose
  // connection the server closed or that expired, so that an idle process
  // keeps no dead connection. Sleeps while none is idle.
  void Reap() SITE_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    while (!stopping) {
      if (idle.empty()) {
        reaper_cv.Wait(lock);
        continue;
      }
      const Clock::time_point next = Clock::now() + kSweepPeriod;
      while (!stopping && Clock::now() < next) reaper_cv.WaitUntil(lock, next);
      if (stopping) break;
      std::vector<std::unique_ptr<Handle>> closed;
      TakeExpired(Clock::now(), true, closed);
      if (closed.empty()) continue;
      cv.SignalAll();
      lock.Unlock();
      closed.clear();
      lock.Lock();
    }
  }

  // The URL of `path` below the base URL.
  std::string UrlFor(std::string_view path) const {
    return options.base_url + EncodePath(path);
  }

  // Takes out of the pool the idle handles unused for idle_handle_timeout
  // and, when `sweep`, those whose connection the server closed (a socket
  // of an idle handle with something to read: end of stream, a reset, or
  // bytes nobody asked for). Under mu.
  void TakeExpired(Clock::time_point now, bool sweep,
                   std::vector<std::unique_ptr<Handle>>& out)
      SITE_REQUIRES(mu) {
    std::vector<bool> dead(idle.size(), false);
    if (sweep) {
      std::vector<pollfd> fds;
      std::vector<size_t> owner;
      for (size_t i = 0; i < idle.size(); ++i) {
        for (int fd : idle[i]->sockets) {
          fds.push_back({fd, POLLIN | POLLRDHUP, 0});
          owner.push_back(i);
        }
      }
      if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
        for (size_t k = 0; k < fds.size(); ++k) {
          if (fds[k].revents != 0) dead[owner[k]] = true;
        }
      }
    }
    size_t kept = 0;
    for (size_t i = 0; i < idle.size(); ++i) {
      if (dead[i] || now - idle[i]->idle_since >= options.idle_handle_timeout) {
        out.push_back(std::move(idle[i]));
        --created;
      } else {
        idle[kept++] = std::move(idle[i]);
      }
    }
    idle.resize(kept);
  }

  // A handle within handle_wait, or ErrOverloaded (ErrCancelled when ctx is
  // cancelled meanwhile).
  base::Result<std::unique_ptr<Handle>> Acquire(const base::Context& ctx)
      SITE_EXCLUDES(mu) {
    std::vector<std::unique_ptr<Handle>> expired;
    std::unique_ptr<Handle> h;
    {
      base::MutexLock lock(mu);
      const Clock::time_point deadline = Clock::now() + options.handle_wait;
      for (;;) {
        const Clock::time_point now = Clock::now();
        TakeExpired(now, false, expired);
        if (!idle.empty()) {
          h = std::move(idle.back());
          idle.pop_back();
          break;
        }
        if (created < options.max_handles) {
          ++created;
          break;
        }
        if (ctx.Cancelled()) return {nullptr, ErrCancelled};
        if (now >= deadline) return {nullptr, ErrOverloaded};
        // Wake now and then to notice a cancelled context.
        cv.WaitUntil(lock,
                     std::min(deadline, now + std::chrono::milliseconds(50)));
      }
    }
    expired.clear();
    if (!h) {
      h = std::make_unique<Handle>();
      h->curl = curl_easy_init();
      h->multi = curl_multi_init();
      if (!h->curl || !h->multi) {
        Release(std::move(h), false);
        return {nullptr, base::New("cannot make a curl handle")};
      }
      Configure(*h);
    }
    return {std::move(h), {}};
  }

  // Returns a handle to the pool; one whose transfer failed (`healthy`
  // false) is closed with its connection instead.
  void Release(std::unique_ptr<Handle> h, bool healthy) SITE_EXCLUDES(mu) {
    std::vector<std::unique_ptr<Handle>> closed;
    {
      base::MutexLock lock(mu);
      const Clock::time_point now = Clock::now();
      if (healthy) {
        h->idle_since = now;
        if (idle.empty()) reaper_cv.Signal();
        idle.push_back(std::move(h));
      } else {
        closed.push_back(std::move(h));
        --created;
      }
      TakeExpired(now, true, closed);
      cv.Signal();
    }
  }

  // Closes every idle handle: their connections went to a store that is
  // down.
  void CloseIdle() SITE_EXCLUDES(mu) {
    std::vector<std::unique_ptr<Handle>> closed;
    base::MutexLock lock(mu);
    closed.swap(idle);
    created -= static_cast<int>(closed.size());
    cv.SignalAll();
  }

  // Options that stay the same for every request of a handle.
  void Configure(Handle& h) {
    CURL* c = h.curl;
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.error);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(options.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_USERNAME, options.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, options.password.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "site-webdav/1");
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &h);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &h);
  }

  // Runs the transfer set up on `h` until it ends, `ctx` is cancelled
  // (*cancelled set) or the store's answer begins (`on_answer` runs once,
  // and the transfer goes on).
  CURLcode Transfer(Handle& h, const base::Context& ctx, const Sink& sink,
                    bool* cancelled, const std::function<void()>& on_answer) {
    if (curl_multi_add_handle(h.multi, h.curl) != CURLM_OK)
      return CURLE_FAILED_INIT;
    std::shared_ptr<Waker> waker;
    int subscription = 0;
    if (const auto& signal = ctx.Signal()) {
      waker = std::make_shared<Waker>(h.multi);
      subscription = signal->Subscribe([waker] { waker->Fire(); });
    }
    CURLcode result = CURLE_OK;
    bool told = false;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (!told && sink.answered) {
        told = true;
        on_answer();
      }
      if (mc != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running == 0) {
        result = CURLE_GOT_NOTHING;
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(h.multi, &left)) {
          if (m->msg == CURLMSG_DONE) result = m->data.result;
        }
        break;
      }
      if (waker && waker->fired.load(std::memory_order_acquire)) {
        *cancelled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // libcurl shortens the wait to its own next time-out.
      if (curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
    }
    if (waker) {
      ctx.Signal()->Unsubscribe(subscription);
      waker->Disarm();
    }
    curl_multi_remove_handle(h.multi, h.curl);
    return result;
  }

  // One request on a pooled handle. `method` is "GET", "OPTIONS" or
  // "PROPFIND"; a PROPFIND carries kPropfindBody.
  Reply Perform(const char* method, const std::string& url, const char* depth,
                size_t cap) {
    const base::Context& ctx = CurrentContext();
    Reply reply;
    if (ctx.Cancelled()) {
      reply.cause = ErrCancelled;
      return reply;
    }
    if (base::NoWait::Active()) {  // a transfer waits for the store
      reply.cause = base::WouldWait();
      return reply;
    }
    bool probe = false;
    if (base::Error down = breaker.Admit(&probe)) {
      reply.cause = std::move(down);
      return reply;
    }
    auto [h, acquire_err] = Acquire(ctx);
    if (acquire_err) {
      breaker.Abandoned(probe);
      reply.cause = std::move(acquire_err);
      return reply;
    }
    CURL* c = h->curl;
    const bool propfind = std::string_view(method) == "PROPFIND";
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add = [&](const char* line) {
      headers.reset(curl_slist_append(headers.release(), line));
    };
    std::string depth_line;
    if (depth) {
      depth_line = std::string("Depth: ") + depth;
      add(depth_line.c_str());
    }
    if (propfind) add("Content-Type: application/xml");
    add("Expect:");

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (propfind) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE,
                       static_cast<long>(kPropfindBody.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, kPropfindBody.data());
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST,
                       std::string_view(method) == "GET" ? nullptr : method);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(cap));

    Sink sink;
    sink.cap = cap;
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);

    // Basic only where it may go; Digest always.
    const long allowed =
        basic_ok ? static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST)
                 : static_cast<long>(CURLAUTH_DIGEST);
    bool answered = false;  // the store answered, the breaker knows
    bool healthy = false;   // the handle may be kept
    for (int attempt = 0;; ++attempt) {
      const long remembered = scheme.load(std::memory_order_relaxed);
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, remembered ? remembered : allowed);
      h->error[0] = '\0';
      sink.overflow = false;
      sink.answered = false;
      sink.body.clear();
      bool cancelled = false;
      CURLcode code = Transfer(*h, ctx, sink, &cancelled, [&] {
        if (!answered) breaker.Answered(probe);
        answered = true;
      });
      reply.status = 0;
      if (code == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
      long avail = 0;
      curl_easy_getinfo(c, CURLINFO_HTTPAUTH_AVAIL, &avail);
      const long picked = (avail & CURLAUTH_DIGEST)  ? CURLAUTH_DIGEST
                          : (avail & CURLAUTH_BASIC) ? CURLAUTH_BASIC
                                                     : 0;
      if (code == CURLE_OK && reply.status == 401 && picked == CURLAUTH_BASIC &&
          (remembered == CURLAUTH_DIGEST || !basic_ok)) {
        // Never resent with Basic: after Digest that is a downgrade, and
        // over plain http to another host it shows the password.
        reply.cause =
            remembered == CURLAUTH_DIGEST ? ErrDowngrade : ErrBasicOverHttp;
        healthy = true;
        break;
      }
      if (code == CURLE_OK && picked) {
        if (remembered && reply.status == 401 && picked != remembered &&
            attempt == 0) {
          // The server now asks for Digest instead of Basic (reconfigured):
          // learn it and try once more.
          scheme.store(picked, std::memory_order_relaxed);
          continue;
        }
        if (!remembered) scheme.store(picked, std::memory_order_relaxed);
      }
      if (cancelled) {
        reply.cause = ErrCancelled;
      } else if (code != CURLE_OK) {
        std::string why;
        if (sink.overflow || code == CURLE_FILESIZE_EXCEEDED) {
          why = "answer larger than " + std::to_string(cap) + " bytes";
        } else if (h->error[0]) {
          why = h->error;
        } else {
          why = curl_easy_strerror(code);
        }
        if (IsStoreFailure(code) && !answered) {
          if (breaker.Failed(probe, why)) CloseIdle();
          probe = false;
          reply.cause = base::Make<StoreFailure>(std::move(why));
        } else {
          reply.cause = base::New(std::move(why));
        }
      } else {
        healthy = true;
      }
      break;
    }
    if (!answered) breaker.Abandoned(probe);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
    Release(std::move(h), healthy);
    reply.reason = std::move(sink.reason);
    reply.body = std::move(sink.body);
    return reply;
  }

  // A PROPFIND on `path` parsed; errors as the header says.
  base::Result<std::vector<Response>> Propfind(std::string_view path,
                                               const std::string& url,
                                               const char* depth) {
    Reply r = Perform("PROPFIND", url, depth, options.max_listing_bytes);
    if (r.cause) return {{}, MakePathError("ReadDir", path, r.cause)};
    if (r.status != 207) {
      return {
          {},
          MakePathError("PROPFIND", path, MakeStatusError(r.status, r.reason))};
    }
    auto parsed = ParseMultistatus(r.body);
    if (parsed.err) return {{}, MakePathError("ReadDir", path, parsed.err)};
    return parsed;
  }

  Options options;
  Breaker breaker;
  bool basic_ok = false;  // Basic credentials may be sent to this store
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  base::Mutex mu;
  base::CondVar cv;  // a handle was returned or closed
  std::vector<std::unique_ptr<Handle>> idle
      SITE_GUARDED_BY(mu);  // oldest first
  int created SITE_GUARDED_BY(mu) = 0;
  bool stopping SITE_GUARDED_BY(mu) = false;  // the reaper ends
  base::CondVar reaper_cv;  // handles became idle, or stopping
  std::thread reaper;
  // CURLAUTH_BASIC or CURLAUTH_DIGEST once a challenge was seen, else 0.
  std::atomic<long> scheme{0};
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

std::unique_ptr<Client> Open(Options options) {
  InitCurlOnce();
  return std::unique_ptr<Client>(
      new Client(std::make_unique<Client::Impl>(std::move(options))));
}

base::Error Client::Connect() {
  Impl::Reply r = impl_->Perform("OPTIONS", impl_->options.base_url, "0",
                                 impl_->options.max_listing_bytes);
  if (r.cause) return MakePathError("OPTIONS", "/", r.cause);
  if (r.status < 200 || r.status > 299) {
    return MakePathError("OPTIONS", "/", MakeStatusError(r.status, r.reason));
  }
  return {};
}

base::Result<std::string> Client::Read(std::string_view path) {
  if (HasDotSegment(path))
    return {{}, MakePathError("ReadStream", path, ErrDotSegment)};
  Impl::Reply r = impl_->Perform("GET", impl_->UrlFor(path), nullptr,
                                 impl_->options.max_read_bytes);
  if (r.cause) return {{}, MakePathError("ReadStream", path, r.cause)};
  if (r.status != 200) {
    return {
        {},
        MakePathError("ReadStream", path, MakeStatusError(r.status, r.reason))};
  }
  return {std::move(r.body), {}};
}

base::Result<std::vector<fs::Entry>> Client::ReadDir(std::string_view path) {
  if (HasDotSegment(path))
    return {{}, MakePathError("ReadDir", path, ErrDotSegment)};
  const std::string url = impl_->UrlFor(path);
  auto parsed = impl_->Propfind(path, url, "1");
  if (parsed.err) return {{}, parsed.err};
  const std::vector<Response>& responses = parsed.value;
  const PropStat* self =
      responses.empty() ? nullptr : responses.front().FirstOk();
  if (!self || !self->collection) {
    return {{}, MakePathError("ReadDir", path, MakeStatusError(405, ""))};
  }
  std::vector<fs::Entry> entries;
  entries.reserve(responses.size() - 1);
  Dropped dropped;
  for (size_t i = 1; i < responses.size(); ++i) {
    const PropStat* props = responses[i].FirstOk();
    if (!props) continue;
    if (PlaceOf(responses[i].href, url) != HrefPlace::kChild) {
      dropped.Add(responses[i].href);
      continue;
    }
    auto file =
        std::make_shared<fs::File>(ListingEntry(responses[i], *props, path));
    if (!IsEntryName(file->name)) {
      dropped.Add(responses[i].href);
      continue;
    }
    entries.push_back(std::move(file));
  }
  if (dropped.count > 0) {
    log::Warn(
        "content store listing entries dropped",
        {{"path", path}, {"dropped", dropped.count}, {"first", dropped.first}});
  }
  return {std::move(entries), {}};
}

base::Result<fs::Entry> Client::Stat(std::string_view path) {
  if (HasDotSegment(path))
    return {{}, MakePathError("ReadDir", path, ErrDotSegment)};
  const std::string url = impl_->UrlFor(path);
  auto parsed = impl_->Propfind(path, url, "0");
  if (parsed.err) return {{}, parsed.err};
  Dropped dropped;
  for (const Response& response : parsed.value) {
    const PropStat* props = response.FirstOk();
    if (!props) continue;
    if (PlaceOf(response.href, url) != HrefPlace::kSelf) {
      dropped.Add(response.href);
      continue;
    }
    return {std::make_shared<fs::File>(StatEntry(response, *props, path)), {}};
  }
  if (dropped.count > 0) {
    log::Warn(
        "content store listing entries dropped",
        {{"path", path}, {"dropped", dropped.count}, {"first", dropped.first}});
  }
  return {{},
          MakePathError("ReadDir", path,
                        base::New("no properties with status 200"))};
}

}  // namespace site::webdav
