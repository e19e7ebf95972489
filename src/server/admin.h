#pragma once
// The admin listener's handler: a separate HTTP server (never on the public
// port) for the operator's checks.
//
//   GET /health   200 {"status":"serving"} while the process serves (from
//                 SetServing on); before that 503 {"status":"starting"},
//                 once a stop has begun 503 {"status":"stopping"}
//   GET /ready    200 while the content store answers, else 503; either way
//                 a JSON object with "status" ("ready" or "not ready"),
//                 "content_store" and "cache_store" ("up", "down", and for
//                 the cache store "absent" when it could not be reached at
//                 start and is not used), and when not ready a short
//                 "reason"
//   GET /metrics  the metrics registry in the Prometheus text format
//   anything else 404; another method on these paths 405
//
// /ready never waits long on a store: each store is probed on a thread of
// its own (one probe at a time, each bounded by the prober's own
// time-out), a result at most one second old is used as it is, and a
// request waits at most about 2.5 s for a fresh one. A store whose probe
// does not end in that time counts as down.
//
// Thread-safety: the handler is safe for concurrent calls; SetStopping may
// be called from any thread, as SetServing.

#include <atomic>
#include <functional>
#include <memory>

#include "base/error.h"
#include "http/http.h"

namespace site::server {

// Checks one store; an error when it does not answer.
using StoreProbe = std::function<base::Error()>;

class Admin {
 public:
  // `content` probes the content store; `cache` the cache store, or null
  // when there is none. The probes are called on the prober threads and
  // must be bounded in time.
  Admin(StoreProbe content, StoreProbe cache);
  ~Admin();
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  http::Handler Handler();
  // The public listener serves: /health answers 200 from now on.
  void SetServing();
  // /health answers 503 from now on.
  void SetStopping();

 private:
  class Prober;
  void Ready(http::ResponseWriter& w);

  std::shared_ptr<Prober> content_;
  std::shared_ptr<Prober> cache_;  // null without a cache store
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace site::server
