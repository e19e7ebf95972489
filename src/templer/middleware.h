#pragma once
// The request-path layer: remembers the URL path a request arrived with, so
// that views rendered deep in the chain (after the language prefix has been
// removed from the request) can still build links for the original address.
//
// Thread-safety: the handler returned by Middleware is immutable and may be
// called concurrently; Path only reads the immutable context.

#include <string>

#include "base/context.h"
#include "http/http.h"

namespace site::templer {

// Wraps `next`: for each request, stores the request's percent-decoded URL
// path, as it is at this moment, in the request context and calls `next`
// once with the request carrying that context. The request's own context
// is restored when `next` returns (or throws); everything else `next`
// changes in the request stays, the Url record included, so changes of the
// path made further down are visible to the caller after `next` returns.
// The stored value stays as it was taken.
http::Handler Middleware(http::Handler next);

// The path stored by Middleware with one leading "/" removed (only one; a
// value without a leading "/" is returned unchanged): "/de/some-page" gives
// "de/some-page", "/de/" gives "de/". When `ctx` holds no such value, writes
// the Error record "could not extract request path from context" and
// returns the empty text.
std::string Path(const base::Context& ctx);

}  // namespace site::templer
