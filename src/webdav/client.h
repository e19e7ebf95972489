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
// nonce and counts nc up). A server that moves from Basic to Digest is
// followed; once Digest was used, a 401 that offers only Basic fails with
// ErrDowngrade and nothing is resent. Basic goes over plain http only to a
// loopback host (localhost, 127.0.0.0/8, ::1) or with
// allow_basic_over_http; otherwise such a challenge fails with
// ErrBasicOverHttp. The password is sent only in the auth header; it is
// never part of a URL, an error text or a log record.
//
// Every transfer ends with its request: the calling thread's context
// (ScopedContext) is watched while the transfer runs, and its cancellation
// ends the transfer at once (ErrCancelled). Every request is also bounded
// by connect_timeout and total_timeout, and answers by max_listing_bytes
// (PROPFIND, OPTIONS) or max_read_bytes (GET).
//
// Connections: a pool of at most max_handles curl handles, each keeping
// its connection open between requests; that many transfers run at once.
// A request beyond the limit waits at most handle_wait for a free handle
// and then fails with ErrOverloaded; it fails so at once, without waiting,
// while two requests per handle wait already. A store that stalls (every
// handle in use and no byte from the store on any of them, nor a transfer
// begun or ended, for 1 s) fails a request that finds no free handle at
// once, with a store failure that marks the store down (see Breaker); the
// stalled transfers go on, and an answer on any of them marks it up. Dead
// connections are not kept: a handle whose transfer failed is closed with its
// connection, so is every idle one when the store is found down, so is an idle
// one whose connection the server closed (looked for whenever a request ends,
// and once a second by the client's own thread while handles are idle), and so
// is one left unused for idle_handle_timeout. Redirects are not followed.
//
// Breaker: a connection refused, a time-out before any answer, or a
// connection lost before any answer marks the store down (logged once at
// Warn, "content store down"); for down_first every request fails at once
// with an error that Is ErrUnavailable; then one request goes through as a
// probe while the others keep failing at once; each failed probe doubles
// the wait, up to down_max. Any answer (whatever its status) marks the
// store up again (logged once at Info, "content store back"). Answers such
// as 404 or 401, malformed or over-long answers, and cancelled requests
// never count as store failures.
//
// Errors (fs::PathError{op, path, cause}, path as passed):
//   PROPFIND answered other than 207  op "PROPFIND", cause StatusError
//   GET answered other than 200       op "ReadStream", cause StatusError
//   ReadDir of something not a folder op "ReadDir", cause StatusError 405
//   transport failure, over-long or malformed answer, dot segment, store
//   down or overloaded, cancelled, refused login:
//                                     op "ReadStream" (Read) or "ReadDir"
//                                     (ReadDir, Stat), cause says why
// A StatusError's text is "<code> <reason>", e.g. "404 Not Found". A store
// failure's cause keeps libcurl's text and Is ErrUnavailable; a request
// failed at once while the store is down has the cause text
// "content store unavailable (<last failure>)". Is(err, ErrUnavailable)
// holds for every failure a handler should answer with 503 (store down,
// store failure, overloaded).
//
// Listings: of a PROPFIND answer, only entries whose href lies directly
// inside the requested folder on the base's host and whose name is an
// entry name (see multistatus.h: PlaceOf, IsEntryName) are returned; the
// others are dropped with one Warn record per listing ("content store
// listing entries dropped"). A Stat takes the response for the requested
// resource itself.
//
// Thread-safety: a Client accepts concurrent calls from any number of
// threads; it runs one thread of its own (the idle-handle sweep), ended by
// its destructor. ScopedContext is per thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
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
  // Whole request, body included. Below the HTTP server's 30 s write
  // time-out, so that a page whose transfer failed is still answered.
  std::chrono::milliseconds total_timeout{20000};
  size_t max_listing_bytes = size_t{32} << 20;  // PROPFIND and OPTIONS answers
  size_t max_read_bytes = size_t{512} << 20;    // GET answers
  // Transfers in flight at once; 0: 8 per usable CPU (base::UsableCpus),
  // at least 16 and at most 64.
  int max_handles = 0;
  // The longest wait for a free handle before ErrOverloaded (see above for
  // the requests that fail without waiting).
  std::chrono::milliseconds handle_wait{100};
  // Breaker: how long the store counts as down after a failure, doubled
  // after each failed probe up to down_max.
  std::chrono::milliseconds down_first{1000};
  std::chrono::milliseconds down_max{30000};
  // An idle handle unused this long is closed at the next request.
  std::chrono::milliseconds idle_handle_timeout{30000};
  // Send Basic credentials over plain http to a host that is not loopback.
  bool allow_basic_over_http = false;
  // Host names pinned to addresses, as libcurl's CURLOPT_RESOLVE takes
  // them: "host:port:address".
  std::vector<std::string> resolve;
};

// The cause of a refused path with a "." or ".." segment.
extern const base::Error ErrDotSegment;
// In the chain of every failure that means "the store cannot serve this
// now" (a handler's 503): the store is down or failed, or too many
// transfers are in flight (ErrOverloaded).
// The same value as fs::ErrUnavailable.
extern const base::Error ErrUnavailable;
// Too many transfers in flight: no handle became free within handle_wait.
// Its chain holds ErrUnavailable.
extern const base::Error ErrOverloaded;
// The request's context was cancelled before or during the transfer.
extern const base::Error ErrCancelled;
// After Digest, the server offered only Basic; the request was not resent.
extern const base::Error ErrDowngrade;
// The server asks for Basic over plain http to a host that is not
// loopback, and allow_basic_over_http is off.
extern const base::Error ErrBasicOverHttp;

// Binds the content store requests the calling thread makes while it lives
// to a context: their transfers end when it is cancelled. Scopes nest; the
// innermost counts. Without one a request runs under the background
// context (bounded only by the time-outs). ParallelFor hands the scope on
// to the threads that help its caller.
using ScopedContext = base::ScopedContext;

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

// True when the host of `url` is loopback: "localhost", an IPv4 address in
// 127.0.0.0/8, or ::1 (also IPv4-mapped). False for a URL that cannot be
// read.
bool IsLoopbackUrl(std::string_view url);

}  // namespace site::webdav
