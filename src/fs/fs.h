#pragma once
// The file-system interface through which the site sees the content store,
// the metadata interfaces of its entries, the plain File record, and the
// shape of content-store failures (PathError with a StatusError cause).
//
// A package of its own below the content store client, which implements
// the interface, and the site's packages, which read through it (they know
// the names as filesystem::FS, filesystem::File, ... from filesystem/fs.h).
//
// Thread-safety: FS implementations accept concurrent calls. Entries are
// immutable values shared through shared_ptr.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace site::fs {

inline constexpr uint32_t kModeDir = 0x80000000u;  // the directory bit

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
class FS {
 public:
  virtual ~FS() = default;
  // The whole content of the file at `path`.
  virtual base::Result<std::string> Read(std::string_view path) = 0;
  // The entries of the folder at `path`, in listing order.
  virtual base::Result<std::vector<Entry>> ReadDir(std::string_view path) = 0;
  // The metadata of the file or folder at `path`.
  virtual base::Result<Entry> Stat(std::string_view path) = 0;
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
