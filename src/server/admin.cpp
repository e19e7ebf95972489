#include "server/admin.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "filesystem/fs.h"
#include "http/router.h"
#include "metrics/metrics.h"

namespace site::server {
namespace {

using Clock = std::chrono::steady_clock;

// A result this young is used without probing again.
constexpr std::chrono::seconds kFresh{1};
// How long /ready waits for fresh results.
constexpr std::chrono::milliseconds kReadyWait{2500};

void Json(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().SetCanonical("Content-Type", "application/json");
  w.header().SetCanonical("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(body);
  (void)w.Write("\n");
}

}  // namespace

// Runs one store's probe on a thread of its own whenever a fresh result is
// wanted. The thread keeps the state alive; it is left to end on its own
// when the Admin goes (a probe in progress ends within its time-out).
class Admin::Prober {
 public:
  struct Result {
    bool known = false;  // false: no probe ended in time
    base::Error err;
  };

  static std::shared_ptr<Prober> Start(StoreProbe probe) {
    auto p = std::shared_ptr<Prober>(new Prober(std::move(probe)));
    try {
      std::thread([p] { p->Run(); }).detach();
    } catch (const std::system_error&) {
      p->broken_ = true;
    }
    return p;
  }

  // Asks for a fresh result unless the last is fresh; returns the
  // generation to await.
  uint64_t Request() {
    std::lock_guard lock(mu_);
    if (completed_ > 0 && Clock::now() - done_at_ < kFresh) return completed_;
    if (requested_ == completed_) ++requested_;
    wake_.notify_all();
    return requested_;
  }

  Result Await(uint64_t generation, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (broken_) return {true, base::New("could not start the probe")};
    wake_.wait_until(lock, deadline, [&] { return completed_ >= generation; });
    if (completed_ < generation) return {};
    return {true, err_};
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    wake_.notify_all();
  }

 private:
  explicit Prober(StoreProbe probe) : probe_(std::move(probe)) {}

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || requested_ > completed_; });
      if (stop_) return;
      const uint64_t generation = requested_;
      lock.unlock();
      base::Error err = probe_();
      lock.lock();
      err_ = std::move(err);
      done_at_ = Clock::now();
      completed_ = generation;
      wake_.notify_all();
    }
  }

  const StoreProbe probe_;
  std::mutex mu_;
  std::condition_variable wake_;
  uint64_t requested_ = 0;  // guarded by mu_
  uint64_t completed_ = 0;  // guarded by mu_
  base::Error err_;         // guarded by mu_
  Clock::time_point done_at_;
  bool stop_ = false;
  bool broken_ = false;
};

Admin::Admin(StoreProbe content, StoreProbe cache)
    : content_(Prober::Start(std::move(content))),
      cache_(cache ? Prober::Start(std::move(cache)) : nullptr) {}

Admin::~Admin() {
  content_->Stop();
  if (cache_) cache_->Stop();
}

void Admin::SetServing() { serving_.store(true); }
void Admin::SetStopping() { stopping_.store(true); }

void Admin::Ready(http::ResponseWriter& w) {
  const Clock::time_point deadline = Clock::now() + kReadyWait;
  const uint64_t content_gen = content_->Request();
  const uint64_t cache_gen = cache_ ? cache_->Request() : 0;
  const Prober::Result content = content_->Await(content_gen, deadline);
  std::string cache_state = "absent";
  if (cache_) {
    const Prober::Result cache = cache_->Await(cache_gen, deadline);
    cache_state = cache.known && !cache.err ? "up" : "down";
  }
  const bool up = content.known && !content.err;
  std::string body;
  if (up) {
    body = R"({"status":"ready","content_store":"up","cache_store":")" +
           cache_state + "\"}";
  } else {
    std::string reason = "content store does not answer";
    if (!content.known) {
      reason = "content store does not answer in time";
    } else if (const auto* status =
                   base::As<filesystem::StatusError>(content.err)) {
      reason =
          status->status() == 401 || status->status() == 403
              ? "content store refused the login"
              : "content store answers " + std::to_string(status->status());
    }
    body = R"({"status":"not ready","reason":")" + reason +
           R"(","content_store":"down","cache_store":")" + cache_state + "\"}";
  }
  Json(w, up ? 200 : 503, body);
}

http::Handler Admin::Handler() {
  // The router lives as long as the handler that refers to it.
  auto router = std::make_shared<http::Router>();
  router->Handle("GET /health",
                 [this](http::ResponseWriter& w, http::Request&) {
                   if (stopping_.load()) {
                     Json(w, 503, R"({"status":"stopping"})");
                   } else {
                     Json(w, 200, R"({"status":"serving"})");
                   }
                 });
  router->Handle("GET /ready",
                 [this](http::ResponseWriter& w, http::Request&) { Ready(w); });
  router->Handle("GET /metrics", [](http::ResponseWriter& w, http::Request&) {
    std::string text = metrics::Default().Expose();
    w.header().SetCanonical("Content-Type", std::string(metrics::kContentType));
    w.header().SetCanonical("Cache-Control", "no-store");
    (void)w.Write(text);
  });
  return [router](http::ResponseWriter& w, http::Request& r) {
    router->Serve(w, r);
  };
}

}  // namespace site::server
