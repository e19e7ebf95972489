#include "webdav/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <curl/curl.h>

#include "http/http.h"
#include "webdav/multistatus.h"

namespace site::webdav {

const base::Error ErrDotSegment =
    base::New("path has a \".\" or \"..\" segment");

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

struct Handle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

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

}  // namespace

struct Client::Impl {
  // The outcome of one request: a transport failure (cause set) or an answer.
  struct Reply {
    base::Error cause;
    long status = 0;
    std::string reason;
    std::string body;
  };

  explicit Impl(Options o) : options(std::move(o)) {
    if (options.base_url.empty() || options.base_url.back() != '/')
      options.base_url += '/';
    if (options.max_handles < 1) options.max_handles = 1;
  }

  // The URL of `path` below the base URL.
  std::string UrlFor(std::string_view path) const {
    return options.base_url + EncodePath(path);
  }

  std::unique_ptr<Handle> Acquire() {
    std::unique_lock lock(mu);
    cv.wait(lock,
            [&] { return !idle.empty() || created < options.max_handles; });
    if (!idle.empty()) {
      auto h = std::move(idle.back());
      idle.pop_back();
      return h;
    }
    ++created;
    lock.unlock();
    auto h = std::make_unique<Handle>();
    h->curl = curl_easy_init();
    if (h->curl) Configure(*h);
    return h;
  }

  void Release(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    if (h->curl) {
      idle.push_back(std::move(h));
    } else {
      --created;
    }
    cv.notify_one();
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
  }

  // One request on a pooled handle. `method` is "GET", "OPTIONS" or
  // "PROPFIND"; a PROPFIND carries kPropfindBody.
  Reply Perform(const char* method, const std::string& url, const char* depth,
                size_t cap) {
    auto h = Acquire();
    Reply reply;
    if (!h->curl) {
      reply.cause = base::New("cannot make a curl handle");
      Release(std::move(h));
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

    for (int attempt = 0;; ++attempt) {
      const long remembered = scheme.load(std::memory_order_relaxed);
      curl_easy_setopt(
          c, CURLOPT_HTTPAUTH,
          remembered ? remembered
                     : static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
      h->error[0] = '\0';
      sink.overflow = false;
      sink.body.clear();
      CURLcode code = curl_easy_perform(c);
      reply.status = 0;
      if (code == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
      long avail = 0;
      curl_easy_getinfo(c, CURLINFO_HTTPAUTH_AVAIL, &avail);
      if (code == CURLE_OK && avail != 0) {
        const long picked = (avail & CURLAUTH_DIGEST)  ? CURLAUTH_DIGEST
                            : (avail & CURLAUTH_BASIC) ? CURLAUTH_BASIC
                                                       : 0;
        if (remembered && reply.status == 401 && picked &&
            picked != remembered && attempt == 0) {
          // The server now asks for another scheme (reconfigured): learn it
          // and try once more.
          scheme.store(picked, std::memory_order_relaxed);
          continue;
        }
        if (!remembered && picked)
          scheme.store(picked, std::memory_order_relaxed);
      }
      if (code != CURLE_OK) {
        std::string why;
        if (sink.overflow || code == CURLE_FILESIZE_EXCEEDED) {
          why = "answer larger than " + std::to_string(cap) + " bytes";
        } else if (h->error[0]) {
          why = h->error;
        } else {
          why = curl_easy_strerror(code);
        }
        reply.cause = base::New(std::move(why));
      }
      break;
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
    Release(std::move(h));
    reply.reason = std::move(sink.reason);
    reply.body = std::move(sink.body);
    return reply;
  }

  // A PROPFIND on `path` parsed; errors as the header says.
  base::Result<std::vector<Response>> Propfind(std::string_view path,
                                               const char* depth) {
    Reply r =
        Perform("PROPFIND", UrlFor(path), depth, options.max_listing_bytes);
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
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Handle>> idle;
  int created = 0;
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
  auto parsed = impl_->Propfind(path, "1");
  if (parsed.err) return {{}, parsed.err};
  const std::vector<Response>& responses = parsed.value;
  const PropStat* self =
      responses.empty() ? nullptr : responses.front().FirstOk();
  if (!self || !self->collection) {
    return {{}, MakePathError("ReadDir", path, MakeStatusError(405, ""))};
  }
  std::vector<fs::Entry> entries;
  entries.reserve(responses.size() - 1);
  for (size_t i = 1; i < responses.size(); ++i) {
    if (const PropStat* props = responses[i].FirstOk()) {
      entries.push_back(
          std::make_shared<fs::File>(ListingEntry(responses[i], *props, path)));
    }
  }
  return {std::move(entries), {}};
}

base::Result<fs::Entry> Client::Stat(std::string_view path) {
  if (HasDotSegment(path))
    return {{}, MakePathError("ReadDir", path, ErrDotSegment)};
  auto parsed = impl_->Propfind(path, "0");
  if (parsed.err) return {{}, parsed.err};
  for (const Response& response : parsed.value) {
    if (const PropStat* props = response.FirstOk()) {
      return {std::make_shared<fs::File>(StatEntry(response, *props, path)),
              {}};
    }
  }
  return {{},
          MakePathError("ReadDir", path,
                        base::New("no properties with status 200"))};
}

}  // namespace site::webdav
