#pragma once
// The two stores as the site's services see them, with metrics and failure
// records around them: each call is counted and timed in the process's
// metrics registry, and a store that starts to fail is logged once (and
// again at most once a minute while it keeps failing, with the number of
// failures since), its recovery once. So a wrong password or an unreachable
// store shows in the log at Warn or Error however many requests it fails,
// without a record per request.
//
//   content store: site_content_store_requests_total{op},
//     site_content_store_errors_total{op,kind},
//     site_content_store_request_duration_seconds{op}
//     (op read, readdir, stat; kind not_found, refused, status, transport).
//     A 404 is counted as an error of kind not_found but is not a failure of
//     the store (a missing page is an answer). A refused login (401, 403)
//     is logged at Error "content store refused the login", other failures
//     at Warn "content store failing"; "content store answers again" at
//     Info.
//   cache store: site_cache_store_commands_total{op},
//     site_cache_store_errors_total{op}; no records (the cache store client
//     logs "cache store down" and "cache store back" itself). A missing key
//     is no error.
//
// Answers and errors pass unchanged. Thread-safety: both classes accept
// concurrent calls as the wrapped stores do; the wrapped store must outlive
// the wrapper.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "filesystem/fs.h"
#include "valkey/client.h"

namespace site::server {

// The failure state of one store and its records (see above).
class StoreHealth {
 public:
  // `store` names it in records ("content store"); a quiet one keeps the
  // state and writes nothing.
  explicit StoreHealth(std::string store, bool quiet = false)
      : store_(std::move(store)), quiet_(quiet) {}

  // A call that the store answered. Lock-free unless the store was failing.
  void Answered();
  // A call that failed because of the store; `refused` for a refused login.
  void Failed(const base::Error& err, bool refused = false);
  bool failing() const { return failing_.load(std::memory_order_relaxed); }

 private:
  std::string store_;
  const bool quiet_;
  std::atomic<bool> failing_{false};
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_record_;  // guarded by mu_
  uint64_t unrecorded_ = 0;                            // guarded by mu_
  uint64_t failures_ = 0;                              // guarded by mu_
};

class ObservedContentStore final : public filesystem::FS {
 public:
  explicit ObservedContentStore(filesystem::FS& store);
  ~ObservedContentStore() override;

  base::Result<std::string> Read(std::string_view path) override;
  base::Result<std::vector<filesystem::Entry>> ReadDir(
      std::string_view path) override;
  base::Result<filesystem::Entry> Stat(std::string_view path) override;

  const StoreHealth& health() const { return health_; }

 private:
  struct Op;
  void Done(Op& op, std::chrono::steady_clock::time_point start,
            const base::Error& err);

  filesystem::FS& store_;
  StoreHealth health_{"content store"};
  std::unique_ptr<Op> read_, readdir_, stat_;
};

class ObservedCacheStore final : public valkey::Client {
 public:
  explicit ObservedCacheStore(valkey::Client& store);
  ~ObservedCacheStore() override;

  base::Result<std::optional<std::string>> Get(
      std::string_view key, const base::Context& ctx) override;
  std::vector<base::Result<std::optional<std::string>>> GetMany(
      const std::vector<std::string>& keys, const base::Context& ctx) override;
  void VisitMany(const std::vector<std::string>& keys, const GetVisitor& fn,
                 const base::Context& ctx) override;
  base::Error Set(std::string_view key, std::string_view value,
                  int64_t ex_seconds, const base::Context& ctx) override;
  base::Error Expire(std::string_view key, int64_t seconds) override;
  base::Error Del(std::string_view key) override;
  base::Result<valkey::ScanPage> Scan(uint64_t cursor,
                                      std::string_view match) override;

  const StoreHealth& health() const { return health_; }

 private:
  struct Op;
  // A failure under a cancelled context (the visitor went away) says
  // nothing about the store.
  void Done(Op& op, const base::Error& err, const base::Context* ctx = nullptr);
  void DoneMany(size_t keys, uint64_t errors, const base::Error& failed,
                const base::Context& ctx);

  valkey::Client& store_;
  StoreHealth health_{"cache store", true};
  std::unique_ptr<Op> get_, set_, expire_, del_, scan_;
};

}  // namespace site::server
