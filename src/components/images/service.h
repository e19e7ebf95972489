#pragma once
// The rendition service: turns a picture of the content store, addressed by
// its image identifier, into a JPEG that fits a wanted width and height at
// a wanted quality, and keeps each rendition in the cache store for 48 h
// under "img:" followed by a hash of the picture's bytes and the options.
//
// Thread-safety: a Service is safe for concurrent use. It borrows the
// content access and the cache store client, which must accept concurrent
// calls and outlive it. At most MaxConcurrentRenditions() renditions are
// computed at once in the process; further callers wait (see GetImage).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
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
};

// "not an image": the file's content type does not begin with "image".
extern const base::Error ErrNotAnImage;

// The content access the service reads pictures through (Read and Stat).
using fileSystem = filesystem::FS;

class Service {
 public:
  // Borrows `fs` and `cache`; `cache` may be null (no cache store).
  Service(fileSystem& fs, valkey::Client* cache);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The rendition of the picture `uid` for `options`:
  //  1. the identifier is decoded, the file's content type checked and its
  //     bytes read (errors: "could not get path: <cause>" with the cause
  //     reachable, "image file info could not be fetched", ErrNotAnImage,
  //     "image file could not be fetched");
  //  2. "GET img:<hash>" under ctx; a value (of any length) is returned as
  //     it is, "image/jpeg", no error. A missing key or a failed GET is a
  //     miss;
  //  3. on a miss the picture (JPEG or PNG, recognised by its leading
  //     bytes) is decoded, fitted, scaled and encoded as baseline JPEG; a
  //     decoder, limit or encoder failure is returned with no bytes;
  //  4. "SET img:<hash> <jpeg> EX 172800" under ctx. A failed SET is
  //     returned as err beside the complete rendition and "image/jpeg".
  // Without a cache store client steps 2 and 4 are skipped.
  //
  // Step 3 waits for a free slot while MaxConcurrentRenditions() are being
  // computed; a cancelled ctx ends the wait with "context canceled".
  Rendition GetImage(const base::Context& ctx, std::string_view uid,
                     const Options& options);

 private:
  struct Source {
    std::string bytes;
    std::string mimeType;
    base::Error err;
  };
  // The picture's bytes and content type for `uid` (step 1).
  Source getImage(std::string_view uid);
  // The content type of the file at `path`; empty when Stat gave none.
  base::Result<std::string> getMime(std::string_view path);

  fileSystem& fs_;
  valkey::Client* cache_;
};

// Makes a Service (see the constructor).
std::unique_ptr<Service> New(fileSystem& fs, valkey::Client* cache);

// How many renditions the process computes at once: the number of cores.
int MaxConcurrentRenditions();

}  // namespace site::images
