#pragma once
// The content store client: a WebDAV server read through the FS interface
// with GET (Read) and PROPFIND (ReadDir, Stat), over libcurl.
//
// Requests go to the base URL without its final "/", a "/", and the path
// without one leading "/", every segment percent-encoded (all but
// A-Z a-z 0-9 - . _ ~). A path with a "." or ".." segment is refused before
// anything is sent (PathError with cause ErrDotSegment).
//
// Login: Basic or Digest, whichever the server asks for. The first answer's
// challenge fixes the scheme for later requests, so that no request pays a
// second round trip for a 401 (Digest: a pooled handle keeps the server's
// nonce and counts nc up). The password is sent only in the auth header; it
// is never part of a URL, an error text or a log record.
//
// Connections: a pool of at most max_handles curl handles, each keeping
// its connection open between requests; callers beyond the limit wait for
// a free handle. Redirects are not followed. Every request is bounded by
// connect_timeout and total_timeout, and answers by max_listing_bytes
// (PROPFIND, OPTIONS) or max_read_bytes (GET).
//
// Errors (fs::PathError{op, path, cause}, path as passed):
//   PROPFIND answered other than 207  op "PROPFIND", cause StatusError
//   GET answered other than 200       op "ReadStream", cause StatusError
//   ReadDir of something not a folder op "ReadDir", cause StatusError 405
//   transport failure, over-long or malformed answer, dot segment:
//                                     op "ReadStream" (Read) or "ReadDir"
//                                     (ReadDir, Stat), cause says why
// A StatusError's text is "<code> <reason>", e.g. "404 Not Found".
//
// Thread-safety: a Client accepts concurrent calls from any number of
// threads.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "fs/fs.h"

namespace site::webdav {

struct Options {
  std::string
      base_url;  // e.g. "https://host/remote.php/dav/files/test/website"
  std::string user;
  std::string password;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{
      60000};                                   // whole request, body included
  size_t max_listing_bytes = size_t{32} << 20;  // PROPFIND and OPTIONS answers
  size_t max_read_bytes = size_t{512} << 20;    // GET answers
  int max_handles = 64;                         // concurrent requests
};

// The cause of a refused path with a "." or ".." segment.
extern const base::Error ErrDotSegment;

class Client final : public fs::FS {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // OPTIONS on the root with "Depth: 0". No error for any 2xx answer;
  // otherwise PathError{"OPTIONS", "/", StatusError or transport cause}.
  // The client stays usable after a failure.
  base::Error Connect();

  // GET; the whole body of a 200 answer.
  base::Result<std::string> Read(std::string_view path) override;
  // PROPFIND with "Depth: 1" on `path`: the folder's entries (not the folder
  // itself) in the server's order, each a fs::File.
  base::Result<std::vector<fs::Entry>> ReadDir(std::string_view path) override;
  // PROPFIND with "Depth: 0" on `path`: its entry, a fs::File.
  base::Result<fs::Entry> Stat(std::string_view path) override;

 private:
  friend std::unique_ptr<Client> Open(Options options);
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes a client; does not contact the server. A "/" is appended to the
// base URL if missing.
std::unique_ptr<Client> Open(Options options);

}  // namespace site::webdav
