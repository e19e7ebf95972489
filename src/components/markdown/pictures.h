#pragma once
// Pictures inside a page's text: where a picture reference of the markdown
// leads, and the size of the pictures it names, read once from their
// headers and remembered.
//
// Thread-safety: ResolvePicture and ProbeSize are stateless. A
// PictureSizes is safe for concurrent use; a PictureSizes::View belongs to
// one rendering (one thread).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "filesystem/fs.h"

namespace site::markdown {

// What a picture reference of a page's text names.
enum class PictureKind {
  kInside,   // a file in the page folder or below it: `path` is its
             // content-store path
  kRemote,   // an absolute http or https address, written as it is
  kRefused,  // anything else: leaves the folder (".." segments, absolute
             // paths, other hosts), another scheme, a query or fragment,
             // a bad percent escape or a control character
};

struct PictureRef {
  PictureKind kind = PictureKind::kRefused;
  std::string path;  // kInside only
};

// Classifies the destination `dest` of a picture in the text of the page
// folder `folder` (a content-store path such as "/coast", without a final
// "/"). A relative destination is percent-decoded and split at "/"; "."
// segments are dropped, a ".." or empty segment refuses it; the path is
// folder + "/" + the segments joined by "/" ("harbour.jpg" in "/coast"
// gives "/coast/harbour.jpg"). Scheme names are compared without regard to
// case; "http:" and "https:" count as absolute only when followed by "//".
PictureRef ResolvePicture(std::string_view folder, std::string_view dest);

struct Size {
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The pixel size a picture's header gives: a PNG's IHDR, or a JPEG's first
// start-of-frame segment (whatever its coding process), as the decoders of
// the rendition service read them (orientation metadata is not applied
// there either). Nothing for other data, a truncated header or a side of 0.
std::optional<Size> ProbeSize(std::string_view bytes);

// Remembers the sizes of pictures by path, each together with the size and
// modification time of the file it was read from: a file that changed is
// read again. A picture is read through the FS only when nothing is
// remembered for it (at most kMaxEntries paths of at most kMaxPathBytes;
// when full, everything is forgotten at once).
class PictureSizes {
 public:
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxPathBytes = 1024;

  // Borrows `fs`, which must outlive the object and accept concurrent calls.
  explicit PictureSizes(filesystem::FS& fs) : fs_(fs) {}
  PictureSizes(const PictureSizes&) = delete;
  PictureSizes& operator=(const PictureSizes&) = delete;

  // The size lookups of one page view. A picture's file entry comes from
  // the page folder's listing handed in (borrowed: it must outlive the
  // view) or, for a picture in a subfolder, from a listing of that folder
  // made by the view (at most kMaxFolders of them; pictures of further
  // folders get no size).
  class View {
   public:
    static constexpr size_t kMaxFolders = 8;

    View(PictureSizes& sizes, std::string_view folder,
         const std::vector<filesystem::Entry>& entries)
        : sizes_(sizes), folder_(folder), entries_(entries) {}
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // The size of the picture at `path` (a kInside path of ResolvePicture),
    // or nothing when its folder holds no such file, the folder cannot be
    // listed, the file cannot be read or its header gives no size.
    std::optional<Size> SizeOf(std::string_view path);

   private:
    const filesystem::BasicFileInfo* EntryOf(std::string_view path);

    PictureSizes& sizes_;
    std::string folder_;
    const std::vector<filesystem::Entry>& entries_;
    // Listings of subfolders this view made (empty after a failure).
    std::vector<std::pair<std::string, std::vector<filesystem::Entry>>> listed_;
  };

  // How many pictures were read so far (for tests).
  int64_t reads() const {
    base::MutexLock lock(mu_);
    return reads_;
  }

 private:
  struct Known {
    int64_t file_size = 0;
    int64_t mod_seconds = 0;
    int32_t mod_nanos = 0;
    std::optional<Size> size;  // nothing: the header gave none
  };
  std::optional<Size> Get(std::string_view path,
                          const filesystem::BasicFileInfo& entry);

  filesystem::FS& fs_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, Known> known_ SITE_GUARDED_BY(mu_);
  int64_t reads_ SITE_GUARDED_BY(mu_) = 0;
};

}  // namespace site::markdown
