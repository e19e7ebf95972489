#pragma once
// The JSON values kept in the cache store, byte for byte:
//
//   metadata ("webdav:stat:" keys, listing elements):
//     {"name":"…","size":0,"mode":0,"modTime":"…","isDir":false,"contentType":"…","path":"…"}
//   listing ("webdav:readdir:" keys): [<metadata>,…], "[]" when empty
//   cached content ("webdav:read:" keys): {"age":"…","content":"<base64>"}
//
// Every key is always written, in that order, without whitespace. Strings
// are escaped as the standard JSON escapes (\" \\ \n \r \t), other control
// characters as \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 \u2029, and every byte that is not valid UTF-8 as
// \ufffd. Times are the RFC 3339 texts of time_text.h; contents are padded
// standard base64.
//
// Decoding accepts any well-formed JSON of the right shape: keys match
// case-insensitively, unknown keys are ignored, a repeated key's last value
// wins, null or an absent key leaves a field at its zero value (a null
// "content" empties it), a null document gives the zero record or the empty
// listing. A value of the wrong JSON type, a number out of the field's range
// (size: int64, mode: uint32, integers only), a bad time text or bad base64
// fails. In strings, invalid UTF-8 and unpaired surrogate escapes become
// U+FFFD. On failure the output record is left as it was. Metadata and
// listings in the exact shape the encoder writes, with strings that hold no
// escape, are read without a JSON parser, to the same values.
//
// Thread-safety: every function is reentrant; decoding keeps per-thread
// parser buffers for small documents.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "filesystem/fs.h"

namespace site::filesystem {

// The cached content of one file: when it was fetched from the content
// store (server clock, after the fetch) and its bytes.
struct readFile {
  base::Time Age;
  std::string Content;
};

// The metadata encoding of `f`. Fails when its modification time cannot be
// written (year outside 0..9999, offset of 24 h or more).
base::Result<std::string> MarshalJSON(const File& f);

// Decodes a metadata encoding into `f`, replacing all seven fields; on
// failure returns the error and leaves `f` unchanged.
base::Error UnmarshalJSON(std::string_view data, File* f);

// A File with the five basic values of `info`, plus its content type and
// path when it is also a FileInfo (else both empty).
File ParseToFile(const BasicFileInfo& info);

// The listing encoding of `files`, each element as MarshalJSON writes it.
// Fails when any element fails.
base::Result<std::string> MarshalListing(const std::vector<File>& files);

// Decodes a listing encoding into `files` (replacing its content); on
// failure returns the error and leaves `files` unchanged.
base::Error UnmarshalListing(std::string_view data, std::vector<File>* files);

// The content encoding of `rf`. Fails when its Age cannot be written.
base::Result<std::string> MarshalReadFile(const readFile& rf);

// Decodes a content encoding into `rf`; on failure returns the error and
// leaves `rf` unchanged. Values in the exact shape MarshalReadFile writes
// take a fast path that decodes the content in one vectorised pass.
base::Error UnmarshalReadFile(std::string_view data, readFile* rf);

// UnmarshalReadFile over a value the caller gives up: a value in the exact
// shape MarshalReadFile writes is decoded inside its own buffer, which then
// becomes rf->Content (so Content's capacity is the value's size, about 4/3
// of the content). On success *data is left empty; on failure it is
// unchanged and so is `rf`.
base::Error UnmarshalReadFileInPlace(std::string* data, readFile* rf);

}  // namespace site::filesystem
