#pragma once
// The WebDAV multistatus answer (RFC 4918) of a PROPFIND and the file
// records made from it. Pure functions over bytes: no I/O, no state.
//
// The parser matches elements by namespace URI ("DAV:"), never by prefix,
// so D:, lp1:, ns0: or a default xmlns all work, and so do re-declared
// namespaces on nested elements. Elements it does not know are skipped with
// everything inside them. A DOCTYPE is refused (a multistatus never needs
// one; refusing it rules out entity expansion).
//
// Thread-safety: every function is reentrant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "fs/fs.h"

namespace site::webdav {

// One <propstat>: the properties of a response that share one status.
// Only the properties the client asks for are kept; has_* says whether the
// element was present at all (a 404 propstat names missing properties).
struct PropStat {
  std::string status;  // text of <status>, e.g. "HTTP/1.1 200 OK"
  bool has_displayname = false;
  std::string displayname;
  bool has_content_length = false;
  std::string content_length;
  bool has_last_modified = false;
  std::string last_modified;
  bool has_content_type = false;
  std::string content_type;
  bool collection = false;  // <resourcetype> holds <collection>

  // True when the status text contains "200".
  bool Ok() const { return status.find("200") != std::string::npos; }
};

// One <response>: the resource's href (the first one, as written, with XML
// entities resolved) and its propstats in document order.
struct Response {
  std::string href;
  std::vector<PropStat> propstats;

  // The first propstat whose status contains "200", or nullptr.
  const PropStat* FirstOk() const;
};

// Parses a multistatus body. Fails (with the parser's message and line)
// on malformed XML, a DOCTYPE, or a root element other than DAV:multistatus.
base::Result<std::vector<Response>> ParseMultistatus(std::string_view body);

// Percent-decodes `s`; escapes may use either case. nullopt when a "%" is
// not followed by two hex digits. "+" stays "+".
std::optional<std::string> PercentDecode(std::string_view s);

// The path of an href: an absolute path is returned as it is; for a full
// URL ("scheme://authority/path") or a network-path reference
// ("//authority/path") the part from the first "/" after the authority
// ("/" when there is none). A query or fragment is dropped.
std::string_view HrefPath(std::string_view href);

// The last segment of an href's path with trailing "/" dropped, still
// percent-encoded ("" for the root).
std::string_view HrefLastSegment(std::string_view href);

// Where an href lies, seen from the resource a PROPFIND was sent to.
enum class HrefPlace {
  kSelf,       // the requested resource itself
  kChild,      // directly inside it: one more path segment
  kElsewhere,  // anything else
};

// Where `href` lies relative to `request_url`, the URL the PROPFIND went to
// ("scheme://authority/path", path percent-encoded). Paths are compared
// segment by segment after percent-decoding, so the case of escapes and
// which characters a server escapes do not matter; empty segments (a
// trailing "/", a doubled one) are ignored. A full URL or a network-path
// reference ("//host/path") must name the request's host (compared without
// case; port and scheme are not compared, so that a server behind a
// TLS-terminating proxy that writes "http://" still matches); an absolute
// path is taken on the request's host; any other reference is resolved
// below the requested path. kElsewhere for any "." or ".." segment
// (escaped or not) and for a segment other than the last that cannot be
// decoded; the last segment of a child may be undecodable (its entry is
// then named by its displayname).
HrefPlace PlaceOf(std::string_view href, std::string_view request_url);

// True for a name a listed or stat entry may carry: not empty, not "." or
// "..", and free of NUL and "/".
bool IsEntryName(std::string_view name);

// An RFC 1123 date ("Tue, 22 Dec 2026 02:29:24 GMT", zone GMT or UTC,
// surrounding blanks ignored) as a time at offset 0; nullopt if malformed.
std::optional<base::Time> ParseHttpDate(std::string_view text);

// A getcontentlength value: a decimal integer 0..INT64_MAX, surrounding
// blanks ignored; nullopt if malformed.
std::optional<int64_t> ParseContentLength(std::string_view text);

// The mode words of content-store entries.
inline constexpr uint32_t kDirMode = fs::kModeDir | 0775;  // 2147484157
inline constexpr uint32_t kFileMode = 0664;                // 436

// The record of a listed entry made from `props` of `response`, for the
// folder `folder_path` that was listed:
//   name: the href's last segment, percent-decoded, trailing "/" dropped
//         (the displayname if decoding fails);
//   path: folder_path made to begin and end with "/", the name, and "/"
//         for a folder;
//   size: getcontentlength, 0 if absent, malformed or a folder;
//   mode: kDirMode or kFileMode; mod_time: getlastmodified, else the Unix
//   epoch; is_dir: resourcetype holds a collection; content_type: as sent.
fs::File ListingEntry(const Response& response, const PropStat& props,
                      std::string_view folder_path);

// The record of a Stat of `path`: as ListingEntry, except that the name is
// the displayname when present and an entry name (IsEntryName), else the
// href's last segment percent-decoded when that is one, else the last
// segment of `path`; and the path is `path` plus "/" for a folder lacking
// it.
fs::File StatEntry(const Response& response, const PropStat& props,
                   std::string_view path);

}  // namespace site::webdav
