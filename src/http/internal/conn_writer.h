#pragma once
// The answer side of one request: the ResponseWriter the handler writes
// to (buffering, gathering, chunking, Content-Length checks, sniffing, the
// 503 refusal when the budget of unsent bytes has no room), and the calls
// that run the server's handler with it, on a worker or inline on the
// connection's I/O thread. See server.h for the rules an answer follows.
//
// Thread-safety: a writer belongs to the thread that runs its handler.

#include <functional>
#include <memory>

#include "http/http.h"

namespace site::http::internal {

class Session;

// The worker pool's job for `req`: runs the handler ("OPTIONS *" gets an
// empty 200 without it), completes the answer, and tells the session
// (HandlerDone) whether the connection may serve another request. A
// handler that throws is logged as a panic and ends its connection.
std::function<void()> AnswerOnWorker(std::shared_ptr<Session> session,
                                     std::shared_ptr<Request> req,
                                     bool close_after, bool options_star);

// Runs the handler for `req` on the calling thread, the session's I/O
// thread; the caller marks the session inline around the call.
struct InlineOutcome {
  bool keep = false;       // the connection may serve another request
  bool failed = false;     // the handler threw
  bool abandoned = false;  // TryInline: nothing happened, ask a worker
};
InlineOutcome AnswerInline(Session& session, Request& req, bool close_after);

// Tries the handler for `req` on the calling thread, the session's I/O
// thread, inside a base::NoWait and a log::Held, with an answer that is
// kept until the handler returns. When something in it would have waited
// (the scope failed) or the answer grew beyond 256 KiB, the attempt is
// abandoned: its records, counted additions and answer bytes are dropped,
// nothing was sent, and the request must go to a worker as if never tried
// (its Url is restored to a fresh record as it came; its context is scoped
// by the handlers; the router's path values are set again by the next
// run; handlers change nothing else of a request). Otherwise
// the scopes commit and the answer goes out as AnswerInline's would. The
// caller marks the session inline around the call.
InlineOutcome TryInline(Session& session, Request& req, bool close_after);

}  // namespace site::http::internal
