#pragma once
// HttpServer: HTTP/1.0 and 1.1 over plain TCP.
//
// Accepting and reading run on I/O threads (Boost.Asio), each with an I/O
// context of its own; accepted connections are dealt to them in turn and
// stay on their thread, so a connection's I/O never crosses threads. Handlers
// run on a worker pool, never on an I/O thread, because they may block for
// seconds on the stores; an idle keep-alive connection holds no thread and no
// read buffer. The pool starts threads on demand up to max_workers; threads
// idle for 30 s end; requests beyond the bound wait for a free thread.
// Of the handlers started less than 10 ms ago only active_workers run at
// once (a handler running longer counts as blocked on a store and leaves
// room for another), so that short handlers that wait on fast stores keep
// a few threads busy instead of making every connection a runnable thread.
//
// Limits: the whole request (head and body) must arrive within
// read_timeout of the start of its reading (for the first request of a
// connection: of the accept; for later ones: of their first byte); the
// answer must be completely written within write_timeout of the moment its
// head was read, else the connection is closed; a kept-alive connection
// with no new request within idle_timeout is closed (idle_timeout 0 means
// read_timeout; a zero read or write time-out means none). A head larger
// than max_header_bytes (plus 4 KiB, as Go allows) is answered with 431, a
// malformed request with 400, an HTTP version other than 1.x with 505, and
// the connection is closed; a read that times out or ends early closes the
// connection without an answer. Request bodies are read within the read
// limit before the handler runs and capped at max_body_bytes
// (Request::body_truncated then tells); an unread rest of up to
// kDiscardBodyBytes is drained to keep the connection, beyond that the
// connection is closed after the answer. Pipelined requests are answered in
// order; "Expect: 100-continue" gets its interim answer; "OPTIONS *" gets
// 200 with an empty body without calling the handler.
//
// Answers (see ResponseWriter): a body that the handler never flushed and
// that ends within 8 KiB goes out with Content-Length (0 for none); after
// Flush or more than 8 KiB it is sent chunked on HTTP/1.1 and ended by
// closing the connection on HTTP/1.0. Past the first 8 KiB, writes of up
// to 8 KiB gather (up to 64 KiB) until Flush or the handler's return, and
// go out together; a larger write goes at once. A handler's Content-Length is
// honoured; writing more fails, writing less closes the connection. HEAD
// answers carry the headers only. Every answer gets a Date header; one
// without Content-Type gets the type DetectContentType finds in its first
// bytes. "Connection: close" (and HTTP/1.0 without keep-alive) is honoured.
//
// Unsent answers: a handler's bytes go to the socket as far as it takes
// them at once; the rest is copied to the connection's queue, written by
// its I/O thread, and the worker is free as soon as the handler returns: a
// slow reader holds memory, never a thread. What the queues hold is
// bounded per connection (max_conn_unsent_bytes, default 16 MiB: a writer
// over it waits for the client, at most until the write time-out closes
// the connection) and for the server (max_unsent_bytes, default 256 MiB).
// Every connection may hold 64 KiB beyond the server's budget, so a normal
// page is never held up by what slow readers hold. When the budget is
// spent, an answer that needs more waits up to 100 ms for room if none of
// it was sent yet, and is then answered with 503 and "Retry-After: 5" (the
// connection is closed after it, the handler's further writes fail); one
// whose bytes already went out waits for room until its write time-out.
// Bytes of the sendfile sources are queued without a copy and count
// against neither bound. The next request of a connection is read once its
// last answer is written.
//
// A handler that throws ends only its own connection: the connection is
// closed and a plain log line "http: panic serving <client>: <what>"
// follows with a stack trace. Transient accept failures (too many open
// files, no buffers...) back off 5 ms, doubling to 1 s, each with a plain
// log line; any other accept failure ends ListenAndServe.
//
// Inline requests: when ServerOptions::runs_inline is set and returns true
// for a request, its handler runs directly on the I/O thread that read it,
// with the same answers, records, time-outs and failure handling. Such a
// handler must never block (in-memory answers only); a rest of its answer
// that the socket does not take at once is kept and written after it
// returns, within the write time-out. The cancellation signal cannot fire
// while an inline handler runs.
//
// Tried requests: when ServerOptions::tries_inline returns true for a
// request, its handler runs first on the I/O thread inside a base::NoWait
// and a log::Held, with its answer kept back. If nothing in it would have
// waited (every store read was answered from memory) and the answer is at
// most 256 KiB, the records and counts commit and the answer goes out as an
// inline one would; the request never meets a worker. Otherwise all of it
// is dropped and the request goes to a worker as any other: the handler
// runs again there, and only that run's answer, records and counts exist.
// A tried handler must leave no other effect behind when its attempt
// fails (code that waits checks base::NoWait first). A target whose
// attempt was dropped goes straight to a worker on that I/O thread for a
// while: 10 ms, doubling with each further drop in a row up to 1 s, until
// an attempt of it is answered.

//
// The request's Context carries a cancellation signal that fires when the
// client goes away (end of stream or reset seen while the handler runs), or
// when the connection is closed for a time-out. Callbacks subscribed to it
// run on an I/O thread and must be quick.
//
// Thread-safety: ListenAndServe is called once, from any thread; Shutdown
// may be called from any thread. The handler must be safe for concurrent
// calls. ListenAndServe must have returned before the server is destroyed;
// the destructor waits for running handlers to end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace site::http {

struct ServerOptions {
  // ":8080" (all addresses), "127.0.0.1:0", "[::1]:8080".
  std::string addr = ":8080";
  Handler handler;
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 1 << 20;
  // Called on the I/O thread for every request before its handler; true
  // runs the handler inline (see above). Must be quick and thread-safe.
  std::function<bool(const Request&)> runs_inline;
  // Called on the I/O thread for every request that does not run inline;
  // true tries the handler there first (see "Tried requests" above). Must
  // be quick and thread-safe.
  std::function<bool(const Request&)> tries_inline;
  // Read-only memory that stays unchanged while the server lives (the
  // embedded static files). The server copies it once into an unnamed
  // file (in /var/tmp, else a memory file; nothing is left behind) and
  // sends a body written in one piece of at least 24 KiB that lies
  // wholly inside one of these blocks from there with sendfile, sparing
  // the copy into the socket; the bytes on the wire are the same.
  std::vector<std::string_view> sendfile_sources;
  int io_threads = 0;   // 0: one per usable core (CPU affinity), at most 4
  int max_workers = 0;  // 0: at most 512 handler threads, started on demand
  // Handlers that run at once, not counting those running longer than
  // 10 ms (taken to be blocked on a store): more wait for one to end or to
  // pass 10 ms. 0: six per usable core. Negative: no such bound.
  int active_workers = 0;
  // Bounds of the bytes kept for clients that read slower than handlers
  // write (see above). 0: 256 MiB for the server, 16 MiB per connection.
  size_t max_unsent_bytes = 0;
  size_t max_conn_unsent_bytes = 0;
};

inline constexpr size_t kDiscardBodyBytes = 256 * 1024;

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address and serves; returns only when serving fails, with the
  // failure. A bind failure reads as Go's ("listen tcp :8080: bind: address
  // already in use", "listen tcp: address 65536: invalid port"). ":8080"
  // listens on every IPv6 and IPv4 address (IPv4 only where IPv6 is
  // missing). `on_listening`, when set, is called with the bound port once
  // listening has started, before the first accept.
  base::Error ListenAndServe(
      std::function<void(int port)> on_listening = nullptr);

  // Stops serving: the listener and every connection are closed and
  // ListenAndServe returns "http: Server closed" (the admin server's stop;
  // tests use it too).
  void Shutdown();

  // Graceful stop: stops accepting at once, closes idle kept-alive
  // connections, lets requests in flight finish and their answers be
  // written (each such connection is closed after its answer) for at most
  // `drain`, then closes whatever remains; ListenAndServe then returns
  // "http: Server closed". Callable from any thread, also more than once
  // (a later call with a shorter drain shortens the wait).
  void Shutdown(std::chrono::nanoseconds drain);

  // Connections currently open (accepted and not yet closed). Thread-safe.
  size_t OpenConnections() const;

  // Tried requests so far (see "Tried requests"): answered on the I/O
  // thread, and dropped there (then answered by a worker). Thread-safe.
  struct TriedCounts {
    uint64_t answered = 0;
    uint64_t dropped = 0;
  };
  TriedCounts Tried() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft open-files limit (RLIMIT_NOFILE) to the hard limit, so
// that many connections can be open at once. Failures are ignored.
void RaiseOpenFileLimit();

}  // namespace site::http
