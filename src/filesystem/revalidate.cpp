// Background revalidation of the values CachedClient stores: a timer thread
// and three passes, one per key namespace.
//
//   content (webdav:read:P): GET; a value that does not decode is deleted
//     (and the key fails); Stat(P) finding P gone deletes the key (no
//     failure); a ModTime strictly after the stored Age means Read(P) again
//     and SET with a new Age; otherwise EXPIRE renews the key unchanged.
//   listing (webdav:readdir:P) and metadata (webdav:stat:P): ReadDir(P) /
//     Stat(P); P gone deletes the key and fails; otherwise the value is
//     encoded again and SET (an encoding failure writes nothing).
// "Gone" is the content store's own answer that the path is not there (404,
// 410, and for a listing 405: no longer a folder). Any other failure (no
// answer, a refused login, a server error) leaves the key as it is and
// fails: a pass while the content store is down or misconfigured must not
// throw away the copies the site then serves from; they expire at their
// own time if the store stays away.
// Replies of SET, EXPIRE and DEL are ignored.
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "filesystem/cached_client.h"
#include "filesystem/model.h"
#include "log/log.h"

namespace site::filesystem {
namespace {

std::string_view TrimPrefix(std::string_view key, std::string_view prefix) {
  if (key.substr(0, prefix.size()) == prefix) key.remove_prefix(prefix.size());
  return key;
}

// Whether `err` is the content store's answer that the path is not there.
bool Gone(const base::Error& err, bool listing) {
  const auto* status = base::As<StatusError>(err);
  if (status == nullptr) return false;
  const int code = status->status();
  return code == 404 || code == 410 || (listing && code == 405);
}

std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
}

}  // namespace

void CachedClient::RunTimer(std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + period;
  base::MutexLock lock(mu_);
  while (true) {
    while (!stopping_ && !refresh_requested_ && wake_.WaitUntil(lock, next)) {
    }
    const bool requested = stopping_ || refresh_requested_;
    if (stopping_) return;
    refresh_requested_ = false;
    lock.Unlock();
    const auto start = Clock::now();
    const int64_t refreshed = keysRefreshed_.load();
    const int64_t deleted = keysDeleted_.load();
    revalidations_.fetch_add(1);
    revalidate(base::Context());
    // One round at a time: the next (tick or request) waits for this one.
    WaitForPasses();
    log::Log(requested ? log::Level::kInfo : log::Level::kDebug,
             "revalidation complete",
             {{"refreshed", keysRefreshed_.load() - refreshed},
              {"deleted", keysDeleted_.load() - deleted},
              {"duration", Since(start)}});
    lock.Lock();
    if (requested) continue;
    // Ticks missed while the process stood still are dropped, but one is
    // delivered at once.
    next += period;
    if (next < Clock::now()) next = Clock::now();
  }
}

bool CachedClient::RefreshNow() {
  {
    base::MutexLock lock(mu_);
    if (!timer_.joinable() || stopping_) return false;
    refresh_requested_ = true;
  }
  wake_.SignalAll();
  log::Info("revalidation requested");
  return true;
}

void CachedClient::StopRevalidation() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  passes_stop_.store(true);
  wake_.SignalAll();
  if (timer_.joinable()) timer_.join();
  WaitForPasses();
}

void CachedClient::StartPass(void (CachedClient::*pass)(const base::Context&),
                             const base::Context& ctx) {
  std::list<Pass> finished;
  {
    base::MutexLock lock(mu_);
    // Reap passes that have ended, so the list stays as long as the number
    // of passes running.
    for (auto it = passes_.begin(); it != passes_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), passes_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t([this, pass, ctx, done] {
        (this->*pass)(ctx);
        done->store(true);
      });
      passes_.push_back(Pass{std::move(t), std::move(done)});
    } catch (const std::system_error& e) {
      log::Error("could not start revalidation pass",
                 {{"err", std::string(e.what())}});
    }
  }
  for (Pass& p : finished) p.thread.join();
}

void CachedClient::WaitForPasses() {
  std::list<Pass> all;
  {
    base::MutexLock lock(mu_);
    all.swap(passes_);
  }
  for (Pass& p : all) p.thread.join();
}

void CachedClient::revalidate(const base::Context& ctx) {
  StartPass(&CachedClient::revalidateReadDir, ctx);
  StartPass(&CachedClient::revalidateRead, ctx);
  StartPass(&CachedClient::revalidateStat, ctx);
}

void CachedClient::scanAndProcess(
    const base::Context& ctx, std::string_view match,
    const std::function<base::Error(const std::string& key)>& process) {
  (void)ctx;  // SCAN takes no context; the process functions use it
  uint64_t cursor = 0;
  do {
    base::Result<valkey::ScanPage> page = cache_.Scan(cursor, match);
    if (page.err) {
      log::Error("scan failed", {{"match", match}, {"err", page.err}});
      return;
    }
    for (const std::string& key : page.value.keys) {
      if (passes_stop_.load(std::memory_order_relaxed)) return;
      if (base::Error err = process(key)) {
        log::Debug("process failed", {{"key", key}, {"err", err}});
      }
    }
    cursor = page.value.cursor;
  } while (cursor != 0);
}

void CachedClient::revalidateReadDir(const base::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  scanAndProcess(
      ctx, "webdav:readdir:*", [&](const std::string& key) -> base::Error {
        const std::string_view path = TrimPrefix(key, kReadDirPrefix);
        base::Result<std::vector<Entry>> listed = impl_.ReadDir(path);
        if (listed.err) {
          if (Gone(listed.err, true)) {
            (void)cache_.Del(key);
            keysDeleted_.fetch_add(1);
          }
          return listed.err;
        }
        std::vector<File> files;
        files.reserve(listed.value.size());
        for (const Entry& e : listed.value) files.push_back(ParseToFile(*e));
        auto encoded = MarshalListing(files);
        if (encoded.err) return base::Error();
        (void)cache_.Set(key, encoded.value, TTLSeconds(), ctx);
        keysRefreshed_.fetch_add(1);
        return base::Error();
      });
  log::Debug("revalidation of readDir complete", {{"duration", Since(start)}});
}

void CachedClient::revalidateRead(const base::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  scanAndProcess(
      ctx, "webdav:read:*", [&](const std::string& key) -> base::Error {
        base::Result<std::optional<std::string>> got = cache_.Get(key, ctx);
        if (got.err || !got.value)
          return base::Error();  // gone since the SCAN, or unreachable
        readFile stored;
        if (base::Error err = UnmarshalReadFileInPlace(&*got.value, &stored)) {
          (void)cache_.Del(key);
          keysDeleted_.fetch_add(1);
          return err;
        }

        const std::string_view path = TrimPrefix(key, kReadPrefix);
        base::Result<Entry> stat = impl_.Stat(path);
        if (stat.err && !Gone(stat.err, false)) return stat.err;
        if (stat.err || !stat.value) {
          (void)cache_.Del(key);
          keysDeleted_.fetch_add(1);
          return base::Error();
        }
        if (stat.value->ModTime().After(stored.Age)) {
          base::Result<std::string> read = impl_.Read(path);
          if (read.err) return read.err;
          readFile fresh{now_(), std::move(read.value)};
          auto encoded = MarshalReadFile(fresh);
          if (encoded.err) return encoded.err;
          (void)cache_.Set(key, encoded.value, TTLSeconds(), ctx);
          keysRefreshed_.fetch_add(1);
          return base::Error();
        }
        (void)cache_.Expire(key, TTLSeconds());
        keysRefreshed_.fetch_add(1);
        return base::Error();
      });
  log::Debug("revalidation of read complete", {{"duration", Since(start)}});
}

void CachedClient::revalidateStat(const base::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  scanAndProcess(ctx, "webdav:stat:*",
                 [&](const std::string& key) -> base::Error {
                   const std::string_view path = TrimPrefix(key, kStatPrefix);
                   base::Result<Entry> stat = impl_.Stat(path);
                   if (stat.err && !Gone(stat.err, false)) return stat.err;
                   if (stat.err || !stat.value) {
                     (void)cache_.Del(key);
                     keysDeleted_.fetch_add(1);
                     return stat.err ? stat.err : base::New("no entry");
                   }
                   auto encoded = MarshalJSON(ParseToFile(*stat.value));
                   if (encoded.err) return base::Error();
                   (void)cache_.Set(key, encoded.value, TTLSeconds(), ctx);
                   keysRefreshed_.fetch_add(1);
                   return base::Error();
                 });
  log::Debug("revalidation of Stat complete", {{"duration", Since(start)}});
}

}  // namespace site::filesystem
