#include "components/images/uid.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#include "base/base64.h"
#include "base/error.h"
#include "base/mutex.h"

namespace site::images {
namespace {

base::Error IllegalBase64(size_t offset) {
  return base::New("illegal base64 data at input byte " +
                   std::to_string(offset));
}

// The error offsets are the ones Go's encoding/base64 reports, so log lines
// read the same as elsewhere.
base::Result<std::string> DecodeBase64URL(std::string_view src) {
  std::string out;
  if (int64_t at = base::DecodeBase64(src, &out, base::kRawURLBase64); at >= 0)
    return {{}, IllegalBase64(static_cast<size_t>(at))};
  return {std::move(out), {}};
}

// Ends a z_stream on every way out.
struct InflateGuard {
  z_stream* zs;
  ~InflateGuard() { inflateEnd(zs); }
};

// A level-9 raw deflater that is reset between identifiers: setting a
// level-9 compressor up and down costs far more than compressing a path,
// and a reset compressor writes exactly the bytes of a fresh one.
class Deflater {
 public:
  Deflater() = default;
  ~Deflater() { Drop(); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Makes the compressor on first use (or after a failure); otherwise it is
  // already reset.
  base::Error Ready() {
    if (live_) return {};
    zs = z_stream{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      base::Error err = base::New(std::string("flate: ") +
                                  (zs.msg ? zs.msg : "cannot start deflater"));
      zs = z_stream{};
      return err;
    }
    live_ = true;
    return {};
  }

  // Readies the compressor for the next path; a compressor that cannot be
  // reset is made anew next time. An output buffer grown for an unusually
  // long path is given back.
  void Release() {
    if (deflateReset(&zs) != Z_OK) Drop();
    if (out.size() > kKeptOutput) std::string().swap(out);
  }

  void Drop() {
    if (live_) deflateEnd(&zs);
    live_ = false;
    zs = z_stream{};
  }

  z_stream zs{};
  std::string out;  // the compressed bytes of the current path

 private:
  static constexpr size_t kKeptOutput = 4096;
  bool live_ = false;
};

// Reset deflaters for any thread to take; at most kKept wait idle, so the
// memory they hold (about 270 KB each) does not grow with the number of
// threads that ever made an identifier.
class DeflaterPool {
 public:
  std::unique_ptr<Deflater> Take() SITE_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Deflater> d = std::move(idle_.back());
        idle_.pop_back();
        return d;
      }
    }
    return std::make_unique<Deflater>();
  }
  void Give(std::unique_ptr<Deflater> d) SITE_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (idle_.size() < kKept) idle_.push_back(std::move(d));
  }

 private:
  static constexpr size_t kKept = 4;
  base::Mutex mu_;
  std::vector<std::unique_ptr<Deflater>> idle_ SITE_GUARDED_BY(mu_);
};

// Identifiers already made, by path, for the whole process. UIDFromPath is
// a pure function of the path, so a remembered identifier is exactly what
// compressing again would give, and the home page asks for the same few
// covers on every request. Bounded in bytes; when full it starts over.
class Memo {
 public:
  static constexpr size_t kMaxPath = 1024;  // longer paths are not kept

  bool Find(std::string_view path, std::string* uid) const SITE_EXCLUDES(mu_) {
    base::ReaderLock lock(mu_);
    auto it = map_.find(path);
    if (it == map_.end()) return false;
    *uid = it->second;
    return true;
  }

  void Add(std::string_view path, const std::string& uid) SITE_EXCLUDES(mu_) {
    if (path.size() > kMaxPath) return;
    const size_t cost = path.size() + uid.size() + kEntryOverhead;
    base::WriterLock lock(mu_);
    if (bytes_ + cost > kMaxBytes) {
      map_.clear();
      bytes_ = 0;
    }
    if (map_.emplace(path, uid).second) bytes_ += cost;
  }

 private:
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr size_t kEntryOverhead = 96;  // node, hash slot, strings
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> map_
      SITE_GUARDED_BY(mu_);
  size_t bytes_ SITE_GUARDED_BY(mu_) = 0;
};

// Both live as long as the process (never destroyed, so that threads still
// running at exit may use them).
DeflaterPool& Deflaters() {
  static DeflaterPool* const pool = new DeflaterPool;
  return *pool;
}
Memo& Remembered() {
  static Memo* const memo = new Memo;
  return *memo;
}

base::Result<std::string> Compress(std::string_view path) {
  std::unique_ptr<Deflater> owned = Deflaters().Take();
  Deflater& d = *owned;
  if (base::Error err = d.Ready()) return {{}, err};
  z_stream& zs = d.zs;
  std::string& buf = d.out;
  const size_t bound = deflateBound(&zs, static_cast<uLong>(path.size()));
  if (buf.size() < bound) buf.resize(bound);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(path.data()));
  zs.avail_in = static_cast<uInt>(path.size());
  zs.next_out = reinterpret_cast<Bytef*>(buf.data());
  zs.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    base::Error err = base::New(std::string("flate: ") +
                                (zs.msg ? zs.msg : "compression failed"));
    d.Drop();
    Deflaters().Give(std::move(owned));
    return {{}, err};
  }
  std::string uid;
  base::AppendBase64(uid, std::string_view(buf.data(), zs.total_out),
                     base::kRawURLBase64);
  d.Release();
  Deflaters().Give(std::move(owned));
  return {std::move(uid), {}};
}

base::Result<std::string> Inflate(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) {
    return {{},
            base::New(std::string("flate: ") +
                      (zs.msg ? zs.msg : "cannot start inflater"))};
  }
  InflateGuard guard{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());

  std::string out;
  // One byte beyond the cap tells an over-long path from one of exactly
  // kMaxPathBytes.
  const size_t limit = kMaxPathBytes + 1;
  size_t chunk = 256;
  for (;;) {
    const size_t used = out.size();
    const size_t grow = std::min(chunk, limit - used);
    out.resize(used + grow);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(grow);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR ||
        rc == Z_STREAM_ERROR) {
      return {{},
              base::New("flate: corrupt input before offset " +
                        std::to_string(zs.total_in))};
    }
    // Z_OK or Z_BUF_ERROR: no progress is possible when the input is used
    // up while the output still has room.
    if (zs.avail_in == 0 && zs.avail_out != 0)
      return {{}, base::New("unexpected EOF")};
    if (out.size() >= limit) {
      return {{},
              base::New("image path exceeds " + std::to_string(kMaxPathBytes) +
                        " bytes")};
    }
    chunk *= 2;
  }
  if (out.size() > kMaxPathBytes) {
    return {{},
            base::New("image path exceeds " + std::to_string(kMaxPathBytes) +
                      " bytes")};
  }
  return {std::move(out), {}};
}

}  // namespace

base::Result<std::string> UIDFromPath(std::string_view path) {
  if (path.size() > std::numeric_limits<uInt>::max() / 2) {
    return {{}, base::New("flate: path too long to compress")};
  }
  // The uid is a function of the path alone: each thread keeps the last
  // few it made or found, so that a page's tiles ask the shared memo (and
  // its lock) only once per thread.
  struct Recent {
    std::string path, uid;
  };
  static constexpr size_t kRecent = 256;
  static constexpr size_t kRecentPath = 256;
  thread_local std::unique_ptr<Recent[]> recent;
  Recent* slot = nullptr;
  if (path.size() <= kRecentPath) {
    if (!recent) recent.reset(new Recent[kRecent]);
    slot = &recent[std::hash<std::string_view>{}(path) % kRecent];
    if (!slot->uid.empty() && slot->path == path) return {slot->uid, {}};
  }
  std::string uid;
  if (!Remembered().Find(path, &uid)) {
    base::Result<std::string> made = Compress(path);
    if (!made.ok()) return made;
    Remembered().Add(path, made.value);
    uid = std::move(made.value);
  }
  if (slot != nullptr) {
    slot->path.assign(path);
    slot->uid = uid;
  }
  return {std::move(uid), {}};
}

base::Result<std::string> PathFromUID(std::string_view uid) {
  base::Result<std::string> raw = DecodeBase64URL(uid);
  if (raw.err) return {{}, raw.err};
  return Inflate(raw.value);
}

}  // namespace site::images
