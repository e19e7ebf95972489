#pragma once
// Response framing: the status line and header fields of an answer, from
// what the handler set and what the request asked for, as one pure
// function of its inputs (no sockets, no clocks: the Date text is given).
//
// FrameHead decides how the body is delimited: Content-Length (the
// handler's, or the buffered body's length once the handler returned),
// chunked transfer coding (HTTP/1.1), or the connection's end (HTTP/1.0,
// or "Transfer-Encoding: identity"); whether the connection closes after
// the answer; a Content-Type sniffed from the first body bytes when the
// handler set none; and a Date when the handler set none. The handler's
// own fields are written as it set them, in its order, minus those the
// server manages (Content-Length, Connection, Content-Type,
// Content-Encoding, Date, Transfer-Encoding) where it changed them, which
// follow in the order they were set.
//
// Thread-safety: the functions are safe to call from any thread; the
// cached texts (status lines, the Date of the current second) are per
// process (made once) or per thread.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "http/http.h"

namespace site::http::internal {

// Whether the comma-separated header value `v` holds `token` (ASCII case
// folded).
bool HasToken(std::string_view v, std::string_view token);
// Whether an answer of this status may carry a body (not 1xx, 204, 304).
bool BodyAllowedForStatus(int status);
// "Mon, 02 Jan 2006 15:04:05 GMT" for `t`, made once per second and thread.
const std::string& HttpDate(std::time_t t);
// "HTTP/1.1 404 Not Found\r\n" for versions 10 and 11 (anything below 11
// reads as 1.0) and codes 100 to 999.
const std::string& StatusLine(int version, int code);

// What the head of one answer depends on.
struct HeadInput {
  int version = 11;      // of the request: 10 or 11
  bool is_head = false;  // a HEAD request: no body follows
  int status = 200;
  const Header* fields = nullptr;  // the handler's, as of WriteHeader
  // A valid Content-Length the handler set, else -1.
  int64_t content_length = -1;
  // The body bytes buffered so far, and body bytes written now after them
  // (both only for sniffing the type and, when `final`, the length).
  std::string_view buffered;
  std::string_view next;
  bool final = false;  // the handler returned: `buffered` is the whole body
  bool wants_close = false;         // HTTP/1.1 request with "Connection: close"
  bool wants10_keep_alive = false;  // HTTP/1.0 request with "keep-alive"
  bool request_close = false;       // the request's unread rest forces a close
  bool close_after = false;  // closing after the answer is decided already
  std::string_view date;     // the Date value, when the handler set none
};

struct HeadOutput {
  bool chunking = false;        // the body goes in chunks
  bool close_after = false;     // the connection closes after the answer
  int64_t content_length = -1;  // the body's declared length, or -1
};

// Appends the status line, the fields and the empty line to `out`.
HeadOutput FrameHead(const HeadInput& in, std::string& out);

}  // namespace site::http::internal
