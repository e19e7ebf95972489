#pragma once
// HttpServer: HTTP/1.0 and 1.1 over plain TCP.
//
// Accepting and reading run on I/O threads (Boost.Asio); handlers run on a
// worker pool, never on an I/O thread, because they may block for seconds
// on the stores; an idle keep-alive connection holds no thread.
//
// Limits: the whole request (head and body) must arrive within
// read_timeout of the start of its reading; the answer must be completely
// written within write_timeout of the moment its head was read; a kept-alive
// connection with no new request within idle_timeout is closed; the head is
// limited to max_header_bytes. Request bodies are read within the read
// limit and capped at max_body_bytes; an unread rest of up to
// kDiscardBodyBytes is drained to keep the connection, beyond that the
// connection is closed after the answer. Pipelined requests are answered in
// order. A handler that throws ends only its own connection: a plain log
// line names the client address and the fault, followed by a trace.
// Transient accept failures back off 5 ms, doubling to 1 s, each with a
// plain log line.
//
// The request's Context carries a cancellation signal that fires when the
// client goes away while its request is being handled.
//
// Thread-safety: ListenAndServe is called once; the handler must be safe for
// concurrent calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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
  int io_threads = 0;  // 0: one per core, at most 4
  int max_workers =
      0;  // 0: a default bound on handler threads (grows on demand)
};

inline constexpr size_t kDiscardBodyBytes = 256 * 1024;

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address and serves; returns only when serving fails, with the
  // failure (for example the bind error). `on_listening`, when set, is
  // called with the bound port once listening has started.
  base::Error ListenAndServe(
      std::function<void(int port)> on_listening = nullptr);

  // Stops serving (tests only); ListenAndServe then returns an error.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft open-files limit to the hard limit.
void RaiseOpenFileLimit();

}  // namespace site::http
