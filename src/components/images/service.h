#pragma once
// The rendition service: turns a picture of the content store, addressed by
// its image identifier, into a JPEG that fits a wanted width and height at
// a wanted quality, and keeps each rendition in the cache store for 48 h
// under "img:" followed by a hash of the picture's bytes and the options.
//
// A warm rendition costs the picture's metadata, one GET and the answer:
// the service remembers the digest of each picture's bytes under the
// picture's path and metadata (DigestMemo, 4 MiB at most), so it reads a
// picture's bytes only when it has not seen them under that metadata, or
// to compute a rendition.
//
// Thread-safety: a Service is safe for concurrent use. It borrows the
// content access and the cache store client, which must accept concurrent
// calls and outlive it. Reading sources and computing renditions is
// admitted process-wide (see GetImage): MaxConcurrentRenditions() at once,
// 4 waiting per slot, and kRenditionBudgetBytes of pictures in memory; large
// renditions read from the cache store, by their bytes (kAnswerBudgetBytes).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "components/images/digest_memo.h"
#include "components/images/gate.h"
#include "filesystem/cached_client.h"
#include "filesystem/fs.h"
#include "valkey/client.h"

namespace site::images {

// What the caller wants. 0 means no bound by width or height, and the
// default quality 80. Negative values are accepted (see calculateFit in
// render.h).
struct Options {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Quality = 0;
};

// The result of GetImage.
struct Rendition {
  std::string img;       // the rendition's bytes; empty on failure
  std::string mimeType;  // "image/jpeg" when img is set
  base::Error err;       // set on failure, and beside img after a failed store
  // For a large rendition read from the cache store: its bytes' count
  // against kAnswerBudgetBytes, given back when the last copy of this
  // goes (keep it until the bytes are handed to the client).
  std::shared_ptr<const void> held;
};

// "not an image": the file's content type does not begin with "image".
extern const base::Error ErrNotAnImage;
// "image answers busy": the large renditions that requests hold fill
// kAnswerBudgetBytes; nothing was read. The endpoint answers 503.
extern const base::Error ErrAnswersBusy;

// The content access the service reads pictures through (Read and Stat).
using fileSystem = filesystem::FS;

class Service {
 public:
  // Borrows `fs` and `cache`; `cache` may be null (no cache store).
  Service(fileSystem& fs, valkey::Client* cache);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The rendition of the picture `uid` for `options`:
  //  1. the identifier is decoded and the file's metadata taken with Stat;
  //     its content type must begin with "image" (errors: "could not get
  //     path: <cause>" with the cause reachable, "image file info could not
  //     be fetched", ErrNotAnImage);
  //  2. when the digest of the picture's bytes under this metadata is
  //     remembered: "GET img:<hash>" under ctx; a value (of any length) is
  //     returned as it is, "image/jpeg", no error. Over the cached client
  //     (filesystem::CachedClient) the metadata's cache-store value and
  //     the rendition of the digest the path had last are read in one
  //     pipelined round trip; anything but a decodable metadata value
  //     there falls back to the cached client's Stat;
  //  3. otherwise, or on a miss, a rendering slot is taken (see below), the
  //     bytes reading the picture holds (4/3 of its size: the cached copy
  //     is base64) taken from the budget, the picture's bytes read
  //     ("image file could not be fetched"), their
  //     digest remembered when the bytes are at least as new as the
  //     metadata, and "GET img:<hash>" sent for a key not yet asked for;
  //  4. on a miss the picture (JPEG or PNG, recognised by its leading
  //     bytes) is decoded, fitted, scaled and encoded as baseline JPEG, on
  //     a rendering thread of lower CPU priority (RenderPool), once
  //     the estimated bytes of the work were taken from the budget; a
  //     decoder, limit, budget or encoder failure is returned with no
  //     bytes;
  //  5. "SET img:<hash> <jpeg> EX 172800" under a context of its own (not
  //     cancelled with the request, so finished work is kept). A failed
  //     SET is returned as err beside the complete rendition and
  //     "image/jpeg".
  // A missing key or a failed GET is a miss. Without a cache store client
  // the GETs and the SET are skipped. The hash, and so the key, is that of
  // the bytes read, whatever was remembered.
  //
  // Admission: step 3 waits for a slot while MaxConcurrentRenditions() are
  // taken; when 4 per slot wait already, or after 30 s of waiting, it fails
  // at once with ErrBusy; a cancelled ctx ends the wait with "context
  // canceled". After a wait the remembered digest is tried again (another
  // request may have made the rendition meanwhile). Steps 3 and 4 wait at
  // most 30 s each for budget bytes (ErrBusy); work larger than the whole
  // budget fails at once ("image: the rendition needs N bytes of memory,
  // more than the budget of M").
  //
  // Large answers: the service notes the size of every rendition of at
  // least kLargeRendition bytes it reads or writes, by key. Before a GET of
  // a key noted so, it takes that many bytes from the process's answer
  // budget (kAnswerBudgetBytes, without waiting; a rendition larger than
  // the whole budget goes in alone) and hands them on in Rendition::held;
  // when they are not free it fails at once with ErrAnswersBusy, before
  // anything is read (a pipelined metadata read included). A large value
  // read under a key not noted yet is counted all the same. Renditions
  // below kLargeRendition, and those computed here (bounded by the
  // rendering slots), are never held back by it.
  Rendition GetImage(const base::Context& ctx, std::string_view uid,
                     const Options& options);

 private:
  // The content type of `info`; empty when it has none.
  static std::string MimeOf(const filesystem::Entry& info);
  // The picture's bytes (step 3); *fresh tells whether they are known to be
  // at least as new as `info`.
  base::Result<std::string> ReadSource(const std::string& path,
                                       const filesystem::BasicFileInfo& info,
                                       bool* fresh);
  // A GET of `key`: the value on a hit.
  std::optional<std::string> Lookup(const base::Context& ctx,
                                    const std::string& key);

  fileSystem& fs_;
  valkey::Client* cache_;
  // fs_ when it is the cached client: its copies carry their fetch time,
  // and its metadata is read beside the rendition in one round trip.
  filesystem::CachedClient* cached_;
  DigestMemo digests_;
  SizeMemo sizes_;
};

// Makes a Service (see the constructor).
std::unique_ptr<Service> New(fileSystem& fs, valkey::Client* cache);

// How many renditions the process computes at once: the CPUs it may use
// (base::UsableCpus at the first call).
int MaxConcurrentRenditions();

// What the process-wide admission holds now, and the most sources it ever
// held in memory at once (for tests and benchmarks).
struct AdmissionState {
  int slots = 0;             // MaxConcurrentRenditions()
  int waiting = 0;           // callers waiting for a slot
  int sources = 0;           // sources being read or held now
  int most_sources = 0;      // the most at once so far
  int64_t budget_used = 0;   // bytes taken from the budget now
  int64_t answers_held = 0;  // bytes taken from the answer budget now
};
AdmissionState Admitted();

// The bytes of decoded pictures and canvases all renditions together may
// hold at once: room for one 50-megapixel picture at full size, or for one
// enlargement to the largest canvas of a 12-megapixel picture.
inline constexpr int64_t kRenditionBudgetBytes = int64_t{448} << 20;

// The bytes of large renditions (kLargeRendition and more) read from the
// cache store that requests may hold at once until their answers are
// handed to the clients (see GetImage). Beside the HTTP server's 256 MiB
// of unsent answers, it keeps a flood of requests for a large rendition
// from fetching it many times over before the server refuses them.
inline constexpr int64_t kAnswerBudgetBytes = int64_t{64} << 20;
inline constexpr int64_t kLargeRendition = int64_t{256} << 10;

}  // namespace site::images
