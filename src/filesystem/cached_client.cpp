/*
 * Puts a read-through cache in front of another FS: a call looks for an encoded value in the
 * valkey store, decodes it on a hit, and on a miss asks the wrapped FS and stores the answer with
 * a limited lifetime. Batches send their GETs in one pipeline and read their misses through in
 * parallel. A named series goes further and fetches at its start what the last series of that name
 * read. Decoded values are also remembered in memory, so an unchanged reply need not be decoded
 * again. Inside a base::NoWait scope a miss fails instead of reaching the wrapped FS.
 */
#include "filesystem/cached_client.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/no_wait.h"
#include "base/parallel_for.h"
#include "filesystem/model.h"
#include "log/log.h"

namespace site::filesystem {

namespace {

std::string Key(std::string_view prefix, std::string_view path) {
  std::string key;
  key.reserve(prefix.size() + path.size());
  key.append(prefix);
  key.append(path);
  return key;
}

// The cache-store keys of a batch's paths, in a vector of this thread's
// that keeps its strings' storage from batch to batch. Valid until the next
// call on this thread; a batch's misses are read through before its call
// returns, so no two batches of one thread overlap.
// Gives `keys` n strings, taking them from `spare` (and giving it those
// left over), so that the strings' storage serves again.
void ResizeKeys(std::vector<std::string>& keys, std::vector<std::string>& spare,
                size_t n) {
  // Going from five keys to two moves three strings to `spare`; a later batch of four takes two of
  // them back with their buffers instead of allocating new ones.
  while (keys.size() > n) {
    spare.push_back(std::move(keys.back()));
    keys.pop_back();
  }
  keys.reserve(n);
  while (keys.size() < n) {
    if (spare.empty()) {
      keys.emplace_back();
    } else {
      keys.push_back(std::move(spare.back()));
      spare.pop_back();
    }
  }
}

std::vector<std::string>& BatchKeys(std::string_view prefix,
                                    std::span<const std::string> paths) {
  // Since the vectors belong to the thread, no lock is needed, but the reference returned must not
  // be kept beyond the batch.
  thread_local std::vector<std::string> keys, spare;
  ResizeKeys(keys, spare, paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    keys[i].assign(prefix).append(paths[i]);
  return keys;
}

// A usable GET: it succeeded, found the key and the value is not empty.
const std::string* Usable(const base::Result<std::optional<std::string>>& got) {
  // The pointer returned points into `got` and is valid only as long as that result lives. A
  // stored empty value counts as a miss.
  if (got.err || !got.value || got.value->empty()) return nullptr;
  return &*got.value;
}

}  // namespace

CachedClient::CachedClient(FS& impl, valkey::Client& cache,
                           std::chrono::nanoseconds refreshtime,
                           std::shared_ptr<FS> impl_owner,
                           std::shared_ptr<valkey::Client> cache_owner)
    : impl_owner_(std::move(impl_owner)),
      cache_owner_(std::move(cache_owner)),
      impl_(impl),
      cache_(cache),
      ttl_(refreshtime * 5),
      listings_(kListingMemoMaxValue, kListingMemoBudget, 3),
      contents_(kContentMemoMaxValue, kContentMemoBudget, 2) {
  // The thread is started in the body, when the members are initialised, because it works on
  // `this`. With a refresh time of zero or less there is no thread. Stored values live five
  // refresh times: 60 seconds give 300.
  if (refreshtime > std::chrono::nanoseconds::zero()) {
    timer_ = std::thread([this, refreshtime] { RunTimer(refreshtime); });
  }
}

CachedClient::~CachedClient() {
  {
    // The flag is set under mu_ so that a waiter checking it under the same lock cannot miss the
    // signal that follows. The join and WaitForPasses come before the members are destroyed.
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  if (timer_.joinable()) timer_.join();
  WaitForPasses();
}

// Fractions of a second are cut off: a refresh time of 500 ms makes ttl_ 2.5 s and the result 2,
// and a ttl_ below one second gives 0.
int64_t CachedClient::TTLSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(ttl_).count();
}

base::Result<std::string> CachedClient::Read(std::string_view path) {
  const std::string key = Key(kReadPrefix, path);
  // Not const, because a hit is decoded inside the reply's own string, which is used up by it.
  Got got = cache_.Get(key);
  base::Result<std::string> out;
  if (ReadHit(key, got, &out.value)) return out;
  return ReadThrough(path, key);
}

// Also reports when the content was fetched: the stored Age on a hit, the current time after a
// read-through, even if that read failed. It does not use contents_, since a remembered record
// holds the decoded text without its Age.
base::Result<std::string> CachedClient::ReadFetched(std::string_view path,
                                                    base::Time* fetched) {
  const std::string key = Key(kReadPrefix, path);
  Got got = cache_.Get(key);
  if (Usable(got)) {
    ContentHitSeen(key);
    readFile rf;
    base::Error err = UnmarshalReadFileInPlace(&*got.value, &rf);
    if (!err) {
      *fetched = rf.Age;
      return {std::move(rf.Content), base::Error()};
    }
    log::Error("could not Unmarshal cache", {{"key", key}, {"err", err}});
  }
  ContentMiss(key);
  base::Result<std::string> read = ReadThrough(path, key);
  *fetched = now_();
  return read;
}

bool CachedClient::ReadHit(const std::string& key, Got& got, std::string* out) {
  // The same string is passed twice, as the bytes to look up and as the buffer that may be
  // overwritten.
  if (Usable(got)) return ContentHit(key, *got.value, &*got.value, out);
  return ContentMiss(key);
}

// Serves a non-empty cached value. `owned` is the string that holds `value` and may be destroyed
// by decoding, or null when the bytes are only lent, in which case they are copied first. With
// `memo_out` a remembered record is handed over there and `out` stays untouched; otherwise its
// text is copied to `out`. A freshly decoded text goes to `out` in both cases.
bool CachedClient::ContentHit(
    const std::string& key, std::string_view value, std::string* owned,
    std::string* out,
    std::shared_ptr<const DecodedMemo<std::string>::Record>* memo_out) {
  ContentHitSeen(key);
  if (auto memo = contents_.Find(key, value)) {
    if (memo_out != nullptr) {
      *memo_out = std::move(memo);
    } else {
      *out = memo->decoded;
    }
    return true;
  }
  std::string copy;
  if (owned == nullptr) {
    copy.assign(value);
    owned = &copy;
  }
  std::string remembered;
  // The copy has to be taken before the next step, because decoding in place overwrites the
  // encoded bytes, and `value` may be a view of them. Values too large for contents_ are spared
  // the copy and leave `remembered` empty.
  if (contents_.Fits(owned->size())) remembered = *owned;
  readFile rf;
  base::Error err = UnmarshalReadFileInPlace(owned, &rf);
  if (!err) {
    *out = std::move(rf.Content);
    if (!remembered.empty())
      contents_.Remember(key, std::move(remembered), *out);
    return true;
  }
  log::Error("could not Unmarshal cache", {{"key", key}, {"err", err}});
  // The hit was counted before decoding, so a value that cannot be decoded raises both the hit and
  // the miss counters. The caller then reads through, and a successful read replaces the bad
  // value.
  return ContentMiss(key);
}

void CachedClient::ContentHitSeen(const std::string& key) {
  base::Count(readHits_);
  base::Count(hits_);
  log::Debug("cache hit", {{"key", key}});
}

// Called once a listing is known to be decodable, unlike ContentHitSeen, so a broken listing
// counts as a miss only.
void CachedClient::ListingHitSeen(const std::string& key) {
  base::Count(readDirHits_);
  base::Count(hits_);
  log::Debug("cache hit", {{"key", key}});
}

// The result is false in every case, so that callers can return it directly as "no hit". Within a
// NoWait scope nothing is counted or logged.
bool CachedClient::ContentMiss(const std::string& key) {
  if (base::NoWait::Active()) return WaitedMiss();
  base::Count(readMisses_);
  base::Count(misses_);
  log::Debug("cache miss", {{"key", key}});
  return false;
}

bool CachedClient::WaitedMiss() {
  (void)base::WouldWait();  // marks the scope failed
  return false;
}

base::Result<std::string> CachedClient::ReadThrough(std::string_view path,
                                                    const std::string& key) {
  // Callers come here after any miss, also within a NoWait scope, so the check is repeated before
  // the wrapped FS is touched.
  if (base::NoWait::Active()) return {{}, base::WouldWait()};
  base::Result<std::string> read = impl_.Read(path);
  // Errors are passed on and not stored, so the next call asks the wrapped FS again.
  if (read.err) return read;
  // The content is moved into the record for encoding and moved out again for the caller, which
  // avoids copying it. If encoding fails, the caller still gets the content without an error.
  readFile rf{now_(), std::move(read.value)};
  auto encoded = MarshalReadFile(rf);
  if (encoded.err) {
    log::Error("could not marshal file for cache",
               {{"key", key}, {"err", encoded.err}});
    return {std::move(rf.Content), base::Error()};
  }
  // A failed write only costs a later miss.
  (void)cache_.Set(key, encoded.value, TTLSeconds());
  return {std::move(rf.Content), base::Error()};
}

base::Result<std::vector<Entry>> CachedClient::ReadDir(std::string_view path) {
  const std::string key = Key(kReadDirPrefix, path);
  const Got got = cache_.Get(key);
  base::Result<std::vector<Entry>> out;
  if (ReadDirHit(key, got, &out.value)) return out;
  return ReadDirThrough(path, key);
}

bool CachedClient::ReadDirHit(const std::string& key, const Got& got,
                              std::vector<Entry>* out) {
  const std::string* value = Usable(got);
  return ListingHit(
      key, value ? std::optional<std::string_view>(*value) : std::nullopt, out);
}

bool CachedClient::ListingHit(
    const std::string& key, std::optional<std::string_view> value,
    std::vector<Entry>* out,
    std::shared_ptr<const DecodedMemo<std::vector<Entry>>::Record>* memo_out) {
  if (value) {
    std::shared_ptr<const DecodedMemo<std::vector<Entry>>::Record> memo =
        listings_.Find(key, *value);
    std::vector<File> files;
    // A remembered record makes the decoding unnecessary. UnmarshalListing returns an error when
    // it fails, so a value that cannot be decoded falls through to the miss below.
    if (memo || !UnmarshalListing(*value, &files)) {
      ListingHitSeen(key);
      if (memo && memo_out != nullptr) {
        *memo_out = std::move(memo);
        return true;
      }
      if (memo) {
        *out = memo->decoded;
        return true;
      }
      out->clear();
      out->reserve(files.size());
      for (File& f : files)
        out->push_back(std::make_shared<const File>(std::move(f)));
      // The copy for listings_ shares the const File objects with the caller's list; only the
      // pointers are duplicated.
      if (listings_.Fits(value->size()))
        listings_.Remember(key, std::string(*value), *out);
      return true;
    }
  }
  if (base::NoWait::Active()) return WaitedMiss();
  base::Count(readDirMisses_);
  base::Count(misses_);
  log::Debug("cache miss", {{"key", key}});
  return false;
}

base::Result<std::vector<Entry>> CachedClient::ReadDirThrough(
    std::string_view path, const std::string& key) {
  if (base::NoWait::Active()) return {{}, base::WouldWait()};
  base::Result<std::vector<Entry>> listed = impl_.ReadDir(path);
  if (listed.err) return listed;
  std::vector<File> files;
  files.reserve(listed.value.size());
  // Converted entries go to the store, while the caller receives the entries of the wrapped FS as
  // they came. If they cannot be encoded, the listing is returned all the same and nothing is
  // stored.
  for (const Entry& e : listed.value) files.push_back(ParseToFile(*e));
  auto encoded = MarshalListing(files);
  if (encoded.err) return listed;
  // A failed write only costs a later miss.
  (void)cache_.Set(key, encoded.value, TTLSeconds());
  return listed;
}

// What a series looked up ahead for one key.
struct CachedClient::Ahead {
  bool usable = false;  // the GET found a value that is not empty
  // The remembered decoding the value matched, else a copy of the value.
  std::shared_ptr<const DecodedMemo<std::vector<Entry>>::Record> listing;
  std::shared_ptr<const DecodedMemo<std::string>::Record> content;
  // Filled only when a usable value matched no remembered record. ContentFrom decodes it in place,
  // so it can serve one read only.
  std::string value;
  bool used = false;
};

class CachedClient::Lookahead {
 public:
  // A recycled one takes the storage the last recycled one of this thread
  // left, and leaves its own for the next.
  explicit Lookahead(bool recycled = false) : recycled_(recycled) {
    if (!recycled_) return;
    Storage& s = Spare();
    keys.swap(s.keys);
    spare_keys_.swap(s.spare_keys);
    lookups.swap(s.lookups);
  }
  ~Lookahead() {
    if (!recycled_) return;
    Storage& s = Spare();
    if (keys.capacity() + spare_keys_.capacity() <=
        s.keys.capacity() + s.spare_keys.capacity()) {
      return;
    }
    keys.swap(s.keys);
    spare_keys_.swap(s.spare_keys);
    lookups.swap(s.lookups);
  }
  Lookahead(const Lookahead&) = delete;
  Lookahead& operator=(const Lookahead&) = delete;

  // keys: the paths of each group, each after its group's prefix.
  void SetKeys(std::initializer_list<
               std::pair<std::string_view, std::span<const std::string>>>
                   groups) {
    size_t n = 0;
    // The total is needed first because the keys of all groups lie in one vector, which is sized
    // once and then filled by a running index.
    for (const auto& g : groups) n += g.second.size();
    ResizeKeys(keys, spare_keys_, n);
    size_t i = 0;
    for (const auto& [prefix, paths] : groups) {
      for (const std::string& p : paths) keys[i++].assign(prefix).append(p);
    }
  }

  std::vector<std::string> keys;
  std::vector<Ahead> lookups;  // one per key

  // The unused lookup of `key`, now used; null when there is none. Batches
  // mostly ask in the order of the prefetch, so the search starts after
  // the last lookup taken.
  Ahead* Take(const std::string& key) {
    const size_t n = keys.size();
    for (size_t k = 0; k < n; ++k) {
      // The search wraps around the end: with four keys and next_ at 3 it visits 3, 0, 1, 2. A key
      // that was looked up twice has two entries, and each can be taken once.
      const size_t i = next_ + k < n ? next_ + k : next_ + k - n;
      if (!lookups[i].used && keys[i] == key) {
        lookups[i].used = true;
        next_ = i + 1 < n ? i + 1 : 0;
        return &lookups[i];
      }
    }
    return nullptr;
  }

 private:
  struct Storage {
    std::vector<std::string> keys, spare_keys;
    std::vector<Ahead> lookups;
  };
  static Storage& Spare() {
    thread_local Storage spare;
    return spare;
  }

  const bool recycled_;
  std::vector<std::string> spare_keys_;
  size_t next_ = 0;
};

// Sends a GET for every key of `kept` in one pipeline and keeps the
// replies; the first `dirs` keys are listings, the rest contents. A failed
// pipeline leaves the keys it did not answer unusable (misses).
void CachedClient::LookUp(Lookahead& kept, size_t dirs) {
  // Each key starts as not usable, and only a good reply changes that. Nothing is counted or
  // logged here; ListingFrom and ContentFrom do it when a lookup is really read, so a wrong guess
  // leaves the counters alone.
  kept.lookups.assign(kept.keys.size(), Ahead{});
  cache_.VisitMany(kept.keys,
                   [&](size_t i, const valkey::Client::GotView& got) {
                     if (got.err || !got.value || got.value->empty()) return;
                     Ahead& a = kept.lookups[i];
                     a.usable = true;
                     if (i < dirs) {
                       a.listing = listings_.Find(kept.keys[i], *got.value);
                       if (a.listing) return;
                     } else {
                       a.content = contents_.Find(kept.keys[i], *got.value);
                       if (a.content) return;
                     }
                     // The bytes are needed after this callback has returned, so they are copied
                     // out of the reply. A matched record makes that unnecessary.
                     a.value.assign(*got.value);
                   });
}

// What the last series of one name read: its listings, then its contents,
// each in the order of their batches.
struct CachedClient::Plan {
  std::vector<std::string> dirs, files;
};

// A series of this client: the lookups made ahead from the last series of
// its name, and the paths its batches read, compared as they come with
// what the last series read. Only a series that read something else is
// remembered (at its end), so an unchanged one copies no path.
class CachedClient::KeptSeries final : public FS::Series {
 public:
  // The series keeps a reference to the client and calls it when it ends, so the client must
  // outlive it.
  KeptSeries(CachedClient& client, std::string_view name,
             std::shared_ptr<const Plan> last)
      : client_(client), name_(name), last_(std::move(last)) {}
  ~KeptSeries() override {
    // A series over the limit makes the client forget the name, so the next one of that name has
    // no plan to start from.
    if (too_long_) {
      client_.RememberPlan(name_, nullptr);
      return;
    }
    if (next_ == nullptr) {
      // Matching means having read the whole last plan, not just its start. If the last series
      // listed five directories and this one the first three, Diverge makes a plan of those three,
      // which replaces the old one.
      const bool same = last_ != nullptr &&
                        dirs_matched_ == last_->dirs.size() &&
                        files_matched_ == last_->files.size();
      if (same || (last_ == nullptr && dirs_matched_ + files_matched_ == 0))
        return;
      Diverge();
    }
    client_.RememberPlan(name_, std::move(next_));
  }
  KeptSeries(const KeptSeries&) = delete;
  KeptSeries& operator=(const KeptSeries&) = delete;

  const CachedClient& client() const { return client_; }

  // Notes the paths of a batch of listings or contents.
  void Saw(bool listings, std::span<const std::string> paths) {
    if (too_long_) return;
    if (next_ == nullptr) {
      size_t& matched = listings ? dirs_matched_ : files_matched_;
      if (last_ != nullptr) {
        const std::vector<std::string>& was =
            listings ? last_->dirs : last_->files;
        // The length is compared first because std::equal reads as many elements of `was` as there
        // are paths. With {a, b, c} and one matched, the batch {b, c} matches up to three, while
        // {b, d} diverges with {a} kept. Listings and contents are compared separately, so the
        // order between the two kinds does not matter.
        if (matched + paths.size() <= was.size() &&
            std::equal(paths.begin(), paths.end(), was.begin() + matched)) {
          matched += paths.size();
          return;
        }
      }
      Diverge();
    }
    std::vector<std::string>& into = listings ? next_->dirs : next_->files;
    if (next_->dirs.size() + next_->files.size() + paths.size() >
        kMaxSeriesPaths) {
      // From now on Saw returns at once and the destructor drops the plan. Matching batches need
      // no such test, as the last plan was itself recorded within the limit.
      too_long_ = true;
      next_.reset();
      return;
    }
    into.insert(into.end(), paths.begin(), paths.end());
  }

  Lookahead ahead{true};

 private:
  // From here on the paths go to a plan of their own, which starts with
  // the ones that matched so far.
  void Diverge() {
    next_ = std::make_unique<Plan>();
    if (last_ == nullptr) return;
    next_->dirs.assign(last_->dirs.begin(),
                       last_->dirs.begin() + dirs_matched_);
    next_->files.assign(last_->files.begin(),
                        last_->files.begin() + files_matched_);
  }

  CachedClient& client_;
  const std::string name_;
  const std::shared_ptr<const Plan> last_;
  size_t dirs_matched_ = 0, files_matched_ = 0;
  std::unique_ptr<Plan> next_;  // set once the series read something else
  bool too_long_ = false;
};

std::unique_ptr<FS::Series> CachedClient::StartSeries(std::string_view name) {
  std::shared_ptr<const Plan> plan = PlanFor(name);
  auto series = std::make_unique<KeptSeries>(*this, name, plan);
  if (plan != nullptr) {
    // Listings come first because LookUp tells the two kinds apart only by position, using the
    // number of directories as the boundary.
    series->ahead.SetKeys(
        {{kReadDirPrefix, plan->dirs}, {kReadPrefix, plan->files}});
    if (!series->ahead.keys.empty()) LookUp(series->ahead, plan->dirs.size());
  }
  return series;
}

std::shared_ptr<const CachedClient::Plan> CachedClient::PlanFor(
    std::string_view name) const {
  // Returning a shared pointer lets a running series keep its plan while another one replaces it
  // under the same name.
  base::MutexLock lock(plans_mu_);
  for (const auto& [n, plan] : plans_) {
    if (n == name) return plan;
  }
  return nullptr;
}

void CachedClient::RememberPlan(std::string_view name,
                                std::shared_ptr<const Plan> plan) {
  std::shared_ptr<const Plan> old;  // released outside the lock
  base::MutexLock lock(plans_mu_);
  for (auto it = plans_.begin(); it != plans_.end(); ++it) {
    if (it->first != name) continue;
    old = std::move(it->second);
    if (plan == nullptr) {
      plans_.erase(it);
    } else {
      it->second = std::move(plan);
    }
    return;
  }
  // When the table of names is full, new names are not remembered, while known ones can still be
  // replaced or removed above.
  if (plan != nullptr && plans_.size() < kMaxSeriesNames)
    plans_.emplace_back(std::string(name), std::move(plan));
}

bool CachedClient::ListingFrom(
    const std::string& key, Ahead& a, std::vector<Entry>* out,
    std::shared_ptr<const DecodedMemo<std::vector<Entry>>::Record>* memo_out) {
  // The record was matched when the series began, but the hit is counted and logged now, as a
  // fresh lookup would do.
  if (a.listing) {
    ListingHitSeen(key);
    *memo_out = std::move(a.listing);
    return true;
  }
  return ListingHit(
      key, a.usable ? std::optional<std::string_view>(a.value) : std::nullopt,
      out, memo_out);
}

bool CachedClient::ContentFrom(
    const std::string& key, Ahead& a, std::string* out,
    std::shared_ptr<const DecodedMemo<std::string>::Record>* memo_out) {
  if (!a.usable) return ContentMiss(key);
  if (a.content) {
    ContentHitSeen(key);
    *memo_out = std::move(a.content);
    return true;
  }
  // The value belongs to this lookup alone, so it is passed as the buffer to decode in, without a
  // copy.
  return ContentHit(key, a.value, &a.value, out, memo_out);
}

// Finds the lookups for a batch, one pointer per key in the same order. An empty result tells the
// caller to send its own pipeline. The pointers lead into the series and into `more`, so both must
// outlive their use.
std::vector<CachedClient::Ahead*> CachedClient::Covered(
    Series* series, std::span<const std::string> paths,
    const std::vector<std::string>& keys, bool listings, Lookahead& more) {
  std::vector<Ahead*> looked;
  auto* kept = dynamic_cast<KeptSeries*>(series);
  // The cast gives null for no series or one of another kind. A series of another CachedClient is
  // turned away too, since its lookups were made in that client's store.
  if (kept == nullptr || &kept->client() != this) return looked;
  // Noted before the early return below, so that a series with no keys looked up ahead still
  // leaves a plan for the next one.
  kept->Saw(listings, paths);
  if (kept->ahead.keys.empty()) return looked;
  looked.resize(keys.size());
  std::vector<size_t> rest;
  for (size_t i = 0; i < keys.size(); ++i) {
    looked[i] = kept->ahead.Take(keys[i]);
    if (looked[i] == nullptr) {
      rest.push_back(i);
      more.keys.push_back(keys[i]);
    }
  }
  if (rest.empty()) return looked;
  // The uncovered keys share one pipeline. If only b of a, b, c is uncovered, `more` holds b alone
  // and looked[1] points to more.lookups[0]. The addresses are taken only afterwards, because
  // LookUp fills that vector anew.
  LookUp(more, listings ? more.keys.size() : 0);
  for (size_t j = 0; j < rest.size(); ++j) looked[rest[j]] = &more.lookups[j];
  return looked;
}

void CachedClient::VisitReadDirMany(std::span<const std::string> paths,
                                    const DirVisitor& fn, Series* series) {
  if (paths.empty()) return;
  std::vector<std::string>& keys = BatchKeys(kReadDirPrefix, paths);
  std::vector<base::Result<std::vector<Entry>>> out(paths.size());
  std::vector<std::shared_ptr<const DecodedMemo<std::vector<Entry>>::Record>>
      memos(paths.size());
  std::vector<size_t> misses;
  Lookahead more;
  const std::vector<Ahead*> looked = Covered(series, paths, keys, true, more);
  {
    // The records of the hits and misses go to the log together (not
    // those of the read-throughs, which may run on other threads).
    log::Gather gather;
    // Since `paths` is not empty here, an empty `looked` can only mean that nothing was looked up
    // ahead.
    if (!looked.empty()) {
      for (size_t i = 0; i < paths.size(); ++i) {
        if (!ListingFrom(keys[i], *looked[i], &out[i].value, &memos[i]))
          misses.push_back(i);
      }
    } else {
      cache_.VisitMany(keys, [&](size_t i, const valkey::Client::GotView& got) {
        std::optional<std::string_view> value;
        if (!got.err && got.value && !got.value->empty()) value = got.value;
        if (!ListingHit(keys[i], value, &out[i].value, &memos[i]))
          misses.push_back(i);
      });
    }
  }
  // Other threads may run this, but `keys` is a captured reference to the calling thread's vector,
  // not their own. Each call writes only its own slot of `out`, so no lock is needed.
  base::ParallelFor(misses.size(), [&](size_t j) {
    const size_t i = misses[j];
    out[i] = ReadDirThrough(paths[i], keys[i]);
  });
  for (size_t i = 0; i < paths.size(); ++i) {
    // The shared record keeps the listing alive during the visit, even if listings_ drops it
    // meanwhile. `keys` is no longer used from here on, so the visitor may start another batch on
    // this thread.
    if (memos[i]) {
      fn(i, memos[i]->decoded, base::Error());
    } else {
      fn(i, out[i].value, out[i].err);
    }
  }
}

void CachedClient::VisitReadMany(std::span<const std::string> paths,
                                 const TextVisitor& fn, Series* series) {
  if (paths.empty()) return;
  std::vector<std::string>& keys = BatchKeys(kReadPrefix, paths);
  std::vector<base::Result<std::string>> out(paths.size());
  std::vector<std::shared_ptr<const DecodedMemo<std::string>::Record>> memos(
      paths.size());
  std::vector<size_t> misses;
  Lookahead more;
  const std::vector<Ahead*> looked = Covered(series, paths, keys, false, more);
  {
    log::Gather gather;  // as in VisitReadDirMany
    if (!looked.empty()) {
      for (size_t i = 0; i < paths.size(); ++i) {
        if (!ContentFrom(keys[i], *looked[i], &out[i].value, &memos[i]))
          misses.push_back(i);
      }
    } else {
      cache_.VisitMany(keys, [&](size_t i, const valkey::Client::GotView& got) {
        // Null is passed because the reply's bytes are only lent here; ContentHit makes its own
        // copy if it has to decode them.
        const bool hit = !got.err && got.value && !got.value->empty()
                             ? ContentHit(keys[i], *got.value, nullptr,
                                          &out[i].value, &memos[i])
                             : ContentMiss(keys[i]);
        if (!hit) misses.push_back(i);
      });
    }
  }
  base::ParallelFor(misses.size(), [&](size_t j) {
    const size_t i = misses[j];
    out[i] = ReadThrough(paths[i], keys[i]);
  });
  // The visitor gets views into the records or into `out`, in path order and not in the order in
  // which the reads finished.
  for (size_t i = 0; i < paths.size(); ++i) {
    if (memos[i]) {
      fn(i, base::Result<std::string_view>{memos[i]->decoded, {}});
    } else {
      fn(i, base::Result<std::string_view>{out[i].value, out[i].err});
    }
  }
}

base::Result<Entry> CachedClient::Stat(std::string_view path) {
  const std::string key = Key(kStatPrefix, path);
  const auto got = cache_.Get(key);
  if (const std::string* value = Usable(got)) {
    File f;
    // A value that cannot be decoded is treated as a miss without a record of its own. Stat counts
    // in the shared counters only and remembers nothing in memory.
    if (!UnmarshalJSON(*value, &f)) {
      base::Count(hits_);
      log::Debug("cache hit", {{"key", key}});
      return {std::make_shared<const File>(std::move(f)), base::Error()};
    }
  }
  if (base::NoWait::Active()) return {nullptr, base::WouldWait()};
  base::Count(misses_);
  log::Debug("cache miss", {{"key", key}});

  base::Result<Entry> stat = impl_.Stat(path);
  // An answer without an entry is passed on and not stored, since there is nothing to convert.
  if (stat.err || !stat.value) return stat;
  // The caller gets the converted File that is also stored, so a miss gives the same kind of entry
  // as a later hit.
  auto f = std::make_shared<const File>(ParseToFile(*stat.value));
  auto encoded = MarshalJSON(*f);
  if (encoded.err) return {std::move(f), encoded.err};
  // A failed write only costs a later miss.
  (void)cache_.Set(key, encoded.value, TTLSeconds());
  return {std::move(f), base::Error()};
}

std::shared_ptr<CachedClient> NewCachedClient(
    std::shared_ptr<FS> impl, std::shared_ptr<valkey::Client> cache,
    std::chrono::nanoseconds refreshtime) {
  // The references are taken before the pointers are moved into the call and stay valid, since
  // moving a shared_ptr leaves its object in place. Neither pointer may be null.
  FS& fs = *impl;
  valkey::Client& client = *cache;
  return std::make_shared<CachedClient>(fs, client, refreshtime,
                                        std::move(impl), std::move(cache));
}

std::unique_ptr<CachedClient> NewCachedClient(
    FS& impl, valkey::Client& cache, std::chrono::nanoseconds refreshtime) {
  // No owners are passed, so the caller must keep `impl` and `cache` alive until the client is
  // destroyed.
  return std::make_unique<CachedClient>(impl, cache, refreshtime);
}

}  // namespace site::filesystem
