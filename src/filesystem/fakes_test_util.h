#pragma once
// Test helpers: an in-memory cache store and content store that can be told
// to fail, and a capture of log records.
//
// Thread-safety: the fakes and the capture lock internally; the revalidation
// passes call them from their own threads.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filesystem/fs.h"
#include "log/log.h"
#include "valkey/client.h"

namespace site::filesystem::testing {

// Log records as "LEVEL message key=value ...", without the time stamp.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::Level::kDebug);
    log::SetSinkForTesting([this](std::string_view line) {
      if (line.size() >= 20) line.remove_prefix(20);  // "2006/01/02 15:04:05 "
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetSinkForTesting(nullptr);
    log::SetLevel(log::Level::kInfo);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The records that begin with any of `prefixes`, in order.
  std::vector<std::string> Matching(
      std::initializer_list<std::string_view> prefixes) {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      for (std::string_view p : prefixes) {
        if (l.compare(0, p.size(), p) == 0) {
          out.push_back(l);
          break;
        }
      }
    }
    return out;
  }
  size_t Count(std::string_view prefix) { return Matching({prefix}).size(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An in-memory cache store. SCAN returns the matching keys (a pattern is a
// prefix followed by "*") in pages of `page_size` keys, in key order, with
// the next key's index as cursor. GetMany notes one "GET key" per key, like
// Get, and counts its calls (get_many_calls()).
class FakeCache final : public valkey::Client {
 public:
  struct Stored {
    std::string value;
    int64_t ex = 0;
  };

  base::Result<std::optional<std::string>> Get(
      std::string_view key, const base::Context& = base::Context()) override {
    std::lock_guard<std::mutex> lock(mu_);
    Note("GET " + std::string(key));
    if (fail_get) return {std::nullopt, base::New("GET refused")};
    auto it = data_.find(std::string(key));
    if (it == data_.end()) return {std::nullopt, base::Error()};
    return {it->second.value, base::Error()};
  }
  std::vector<base::Result<std::optional<std::string>>> GetMany(
      const std::vector<std::string>& keys,
      const base::Context& ctx = base::Context()) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++get_many_calls_;
    }
    std::vector<base::Result<std::optional<std::string>>> out;
    for (const auto& k : keys) {
      if (out.size() >= fail_get_many_from) {
        // The connection broke here: no answer for this key or any after.
        out.push_back({std::nullopt, base::New("GET: connection reset")});
        continue;
      }
      out.push_back(Get(k, ctx));
    }
    return out;
  }
  base::Error Set(std::string_view key, std::string_view value, int64_t ex,
                  const base::Context& = base::Context()) override {
    std::lock_guard<std::mutex> lock(mu_);
    Note("SET " + std::string(key) + " EX " + std::to_string(ex));
    if (fail_set) return base::New("SET refused");
    data_[std::string(key)] = Stored{std::string(value), ex};
    return base::Error();
  }
  base::Error Expire(std::string_view key, int64_t seconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    Note("EXPIRE " + std::string(key) + " " + std::to_string(seconds));
    auto it = data_.find(std::string(key));
    if (it != data_.end()) it->second.ex = seconds;
    return base::Error();
  }
  base::Error Del(std::string_view key) override {
    std::lock_guard<std::mutex> lock(mu_);
    Note("DEL " + std::string(key));
    data_.erase(std::string(key));
    return base::Error();
  }
  base::Result<valkey::ScanPage> Scan(uint64_t cursor,
                                      std::string_view match) override {
    std::unique_lock<std::mutex> lock(mu_);
    Note("SCAN " + std::to_string(cursor) + " " + std::string(match));
    scans_++;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_scans_; });
    if (fail_scan_at >= 0 && scans_ > static_cast<uint64_t>(fail_scan_at)) {
      return {{}, base::New("SCAN refused")};
    }
    std::string_view prefix = match.substr(0, match.find('*'));
    std::vector<std::string> keys;
    for (const auto& [k, v] : data_) {
      if (k.compare(0, prefix.size(), prefix) == 0) keys.push_back(k);
    }
    for (const auto& k : phantom_keys) {
      if (k.compare(0, prefix.size(), prefix) == 0) keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    valkey::ScanPage page;
    size_t end = std::min(keys.size(), static_cast<size_t>(cursor) + page_size);
    for (size_t i = cursor; i < end; i++) page.keys.push_back(keys[i]);
    page.cursor = end < keys.size() ? end : 0;
    return {std::move(page), base::Error()};
  }

  // Test controls (set before use or under no concurrent calls).
  bool fail_get = false;
  // GetMany fails for the key at this index and every later one.
  size_t fail_get_many_from = static_cast<size_t>(-1);
  bool fail_set = false;
  int fail_scan_at = -1;  // SCANs after this many fail (counted over all)
  size_t page_size = 1000;
  std::vector<std::string> phantom_keys;  // returned by SCAN, never stored

  // Forgets every stored value.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    data_.clear();
  }
  void Put(const std::string& key, std::string value, int64_t ex = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    data_[key] = Stored{std::move(value), ex};
  }
  std::optional<Stored> Peek(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }
  void ClearCommands() {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.clear();
  }
  // Holds every SCAN until ReleaseScans().
  void HoldScans() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_scans_ = true;
  }
  void ReleaseScans() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_scans_ = false;
    }
    changed_.notify_all();
  }
  // Waits until at least `n` SCANs have been received.
  void AwaitScans(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return scans_ >= n; });
  }
  uint64_t scans() {
    std::lock_guard<std::mutex> lock(mu_);
    return scans_;
  }
  uint64_t get_many_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return get_many_calls_;
  }
  std::chrono::steady_clock::time_point first_scan() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_scan_;
  }

 private:
  void Note(std::string c) {
    if (c.rfind("SCAN", 0) == 0 && scans_ == 0)
      first_scan_ = std::chrono::steady_clock::now();
    commands_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Stored> data_;
  std::vector<std::string> commands_;
  uint64_t scans_ = 0;
  uint64_t get_many_calls_ = 0;
  bool hold_scans_ = false;
  std::chrono::steady_clock::time_point first_scan_;
};

// A content-store entry of a type of its own, so tests can tell it from
// the File records the cached client makes.
struct DavEntry final : FileInfo {
  File f;
  std::string Name() const override { return f.name; }
  int64_t Size() const override { return f.size; }
  uint32_t Mode() const override { return f.mode; }
  base::Time ModTime() const override { return f.mod_time; }
  bool IsDir() const override { return f.is_dir; }
  std::string ContentType() const override { return f.content_type; }
  std::string Path() const override { return f.path; }
};

// An in-memory content store. Paths are looked up exactly as passed. A
// path without an entry fails with `not_found` wrapped in a PathError.
class FakeFS final : public FS {
 public:
  base::Result<std::string> Read(std::string_view path) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("Read " + std::string(path));
    if (auto e = Failure(path)) return {std::string(), e};
    if (auto r = read_failures_.find(std::string(path));
        r != read_failures_.end()) {
      return {std::string(), r->second};
    }
    auto it = contents_.find(std::string(path));
    if (it == contents_.end())
      return {std::string(), NotFound("ReadStream", path)};
    return {it->second, base::Error()};
  }
  base::Result<std::vector<Entry>> ReadDir(std::string_view path) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("ReadDir " + std::string(path));
    if (auto e = Failure(path)) return {{}, e};
    auto it = dirs_.find(std::string(path));
    if (it == dirs_.end()) return {{}, NotFound("PROPFIND", path)};
    return {it->second, base::Error()};
  }
  base::Result<Entry> Stat(std::string_view path) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("Stat " + std::string(path));
    if (auto e = Failure(path)) return {nullptr, e};
    auto it = stats_.find(std::string(path));
    if (it == stats_.end()) return {nullptr, NotFound("PROPFIND", path)};
    return {it->second, base::Error()};
  }

  // A file with `content` and modification time `mod_time`, visible to
  // Read and Stat.
  void PutFile(const std::string& path, std::string content,
               base::Time mod_time) {
    std::lock_guard<std::mutex> lock(mu_);
    contents_[path] = std::move(content);
    auto e = std::make_shared<DavEntry>();
    e->f.name = path.substr(path.rfind('/') + 1);
    e->f.size = static_cast<int64_t>(contents_[path].size());
    e->f.mode = 436;
    e->f.mod_time = mod_time;
    e->f.content_type = "text/plain; charset=utf-8";
    e->f.path = path;
    stats_[path] = e;
  }
  void PutDir(const std::string& path, std::vector<Entry> entries) {
    std::lock_guard<std::mutex> lock(mu_);
    dirs_[path] = std::move(entries);
    auto e = std::make_shared<DavEntry>();
    e->f.mode = 2147484157;
    e->f.is_dir = true;
    e->f.path = path;
    stats_[path] = e;
  }
  void PutStat(const std::string& path, Entry e) {
    std::lock_guard<std::mutex> lock(mu_);
    stats_[path] = std::move(e);
  }
  void Remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    contents_.erase(path);
    dirs_.erase(path);
    stats_.erase(path);
  }
  // Every call on `path` fails with `err`.
  void Fail(const std::string& path, base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_[path] = std::move(err);
  }
  // Read of `path` fails with `err`; Stat still answers.
  void FailRead(const std::string& path, base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    read_failures_[path] = std::move(err);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

 private:
  base::Error Failure(std::string_view path) {
    auto it = failures_.find(std::string(path));
    if (it != failures_.end()) return it->second;
    return base::Error();
  }
  static base::Error NotFound(std::string op, std::string_view path) {
    return base::Make<PathError>(std::move(op), std::string(path),
                                 base::Make<StatusError>(404, "404 Not Found"));
  }
  std::mutex mu_;
  std::map<std::string, std::string> contents_;
  std::map<std::string, std::vector<Entry>> dirs_;
  std::map<std::string, Entry> stats_;
  std::map<std::string, base::Error> failures_;
  std::map<std::string, base::Error> read_failures_;
  std::vector<std::string> calls_;
};

inline Entry MakeEntry(std::string name, std::string path, bool dir,
                       base::Time mod_time) {
  auto e = std::make_shared<DavEntry>();
  e->f.name = std::move(name);
  e->f.path = std::move(path);
  e->f.is_dir = dir;
  e->f.mode = dir ? 2147484157u : 436u;
  e->f.size = dir ? 0 : 12;
  e->f.mod_time = mod_time;
  e->f.content_type = dir ? "" : "text/markdown; charset=utf-8";
  return e;
}

}  // namespace site::filesystem::testing
