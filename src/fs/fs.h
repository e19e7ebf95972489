#pragma once
// The file-system interface through which the site sees the content store,
// the metadata interfaces of its entries, the plain File record, and the
// shape of content-store failures (PathError with a StatusError cause).
//
// A package of its own below the content store client, which implements
// the interface, and the site's packages, which read through it (they know
// the names as filesystem::FS, filesystem::File, ... from filesystem/fs.h).
//
// Thread-safety: FS implementations accept concurrent calls (a Series is
// the one exception: see there). Entries are immutable values shared
// through shared_ptr.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/parallel_for.h"
#include "base/result.h"
#include "base/time.h"

namespace site::fs {

inline constexpr uint32_t kModeDir = 0x80000000u;  // the directory bit

// The content store cannot be reached or takes no more work right now (it
// is down, stalled, or has too many transfers in flight): a failure of the
// moment, not an answer about the path. Implementations put it in the
// chain of such errors, so that callers can answer 503 instead of 500 and
// keep what they hold instead of taking the failure as the path's end.
inline const base::Error ErrUnavailable =
    base::New("content store unavailable");

class BasicFileInfo {
 public:
  virtual ~BasicFileInfo() = default;
  virtual std::string Name() const = 0;
  virtual int64_t Size() const = 0;
  virtual uint32_t Mode() const = 0;
  virtual base::Time ModTime() const = 0;
  virtual bool IsDir() const = 0;
  // Opaque platform data; nothing reads it.
  virtual const void* Sys() const { return nullptr; }
};

class FileInfo : public BasicFileInfo {
 public:
  // The media type as the content store reports it (may be empty).
  virtual std::string ContentType() const = 0;
  // The full path in the content store, usable with Read, ReadDir and Stat.
  virtual std::string Path() const = 0;
};

using Entry = std::shared_ptr<const BasicFileInfo>;

// The content store as the site sees it.
//
// Besides one path at a time, paths can be read in batches, so that an FS
// whose store answers many lookups in one round trip (the cached client)
// can do so. The batch defaults call ReadDir and Read once per path,
// several paths at the same time (base::ParallelFor); an FS that overrides
// them gives, for every path, what those calls give, with the same side
// effects. A path given twice in one batch is looked up twice, before
// either lookup's result is stored anywhere.
class FS {
 public:
  virtual ~FS() = default;
  // The whole content of the file at `path`.
  virtual base::Result<std::string> Read(std::string_view path) = 0;
  // The entries of the folder at `path`, in listing order.
  virtual base::Result<std::vector<Entry>> ReadDir(std::string_view path) = 0;
  // The metadata of the file or folder at `path`.
  virtual base::Result<Entry> Stat(std::string_view path) = 0;

  // A series of batches that a caller makes again and again in much the
  // same shape, under a name of its choosing (the home page: the root, its
  // folders, one markdown file per folder). StartSeries makes it; the
  // caller hands it to each batch of the series, one batch after the other
  // on one thread, and the series ends when it is destroyed, which must be
  // before the FS is. An FS may look up at the start, all at once, what
  // the last series of the same name read; results never depend on it.
  class Series {
   public:
    virtual ~Series() = default;
  };
  // The default keeps nothing and gives null. Batches given null, or a
  // series another FS made, work as they do without one.
  virtual std::unique_ptr<Series> StartSeries(std::string_view name) {
    (void)name;
    return nullptr;
  }

  // Calls fn(i, entries, err) once for every path, in order, after all of
  // them were listed, with what ReadDir(paths[i]) gives; `entries` is valid
  // only during the call, so that an FS may hand out a listing it keeps
  // without copying it.
  using DirVisitor = std::function<void(
      size_t i, const std::vector<Entry>& entries, const base::Error& err)>;
  virtual void VisitReadDirMany(std::span<const std::string> paths,
                                const DirVisitor& fn,
                                Series* series = nullptr) {
    (void)series;
    std::vector<base::Result<std::vector<Entry>>> dirs(paths.size());
    base::ParallelFor(paths.size(),
                      [&](size_t i) { dirs[i] = ReadDir(paths[i]); });
    for (size_t i = 0; i < dirs.size(); ++i) fn(i, dirs[i].value, dirs[i].err);
  }

  // Calls fn(i, text) once for every path, in order, after all of them
  // were read, with what Read(paths[i]) gives; the text is valid only
  // during the call (as for VisitReadDirMany).
  using TextVisitor =
      std::function<void(size_t i, const base::Result<std::string_view>& text)>;
  virtual void VisitReadMany(std::span<const std::string> paths,
                             const TextVisitor& fn, Series* series = nullptr) {
    (void)series;
    std::vector<base::Result<std::string>> texts(paths.size());
    base::ParallelFor(paths.size(),
                      [&](size_t i) { texts[i] = Read(paths[i]); });
    for (size_t i = 0; i < texts.size(); ++i) {
      fn(i, base::Result<std::string_view>{texts[i].value, texts[i].err});
    }
  }
};

// File: a plain value record implementing FileInfo. Each accessor returns its
// field unchanged.
struct File final : public FileInfo {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;
  base::Time mod_time;
  bool is_dir = false;
  std::string content_type;
  std::string path;

  std::string Name() const override { return name; }
  int64_t Size() const override { return size; }
  uint32_t Mode() const override { return mode; }
  base::Time ModTime() const override { return mod_time; }
  bool IsDir() const override { return is_dir; }
  std::string ContentType() const override { return content_type; }
  std::string Path() const override { return path; }
};

// A failed operation on a path: "<op> <path>: <cause>".
class PathError final : public base::ErrorValue {
 public:
  PathError(std::string op, std::string path, base::Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Text() const override {
    return op_ + " " + path_ + ": " + cause_.Text();
  }
  base::Error Unwrap() const override { return cause_; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  const base::Error& cause() const { return cause_; }

 private:
  std::string op_, path_;
  base::Error cause_;
};

// An HTTP status other than the expected one: "404 Not Found".
class StatusError final : public base::ErrorValue {
 public:
  explicit StatusError(int status, std::string text)
      : status_(status), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int status() const { return status_; }

 private:
  int status_;
  std::string text_;
};

}  // namespace site::fs
