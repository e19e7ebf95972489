#pragma once
// FileServer: serves a read-only in-memory tree.
//
// The request path names a file below the tree's root. Every method is
// served like GET; HEAD gets the headers only. The content type comes from
// the file name's extension. Single and multiple byte ranges are honoured
// (206; multipart/byteranges for several). No Last-Modified or ETag is sent.
// A path naming nothing gets 404 "404 page not found" after Cache-Control,
// Content-Encoding, ETag and Last-Modified set by outer layers are removed.
// A directory without a trailing slash gets 301 to the name with "/"; with
// it, an HTML listing. A path ending in "/index.html" gets 301 to "./".
//
// Thread-safety: the returned handler may be called concurrently.

#include <string_view>

#include "base/file_tree.h"
#include "http/http.h"

namespace site::http {

Handler FileServer(base::FileTree tree);

// The content type for a file name by its extension (".css" gives
// "text/css; charset=utf-8"), or the empty text when unknown.
std::string_view TypeByExtension(std::string_view name);

}  // namespace site::http
