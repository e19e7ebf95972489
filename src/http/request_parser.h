#pragma once
// The server's request parser: Beast's HTTP/1 grammar (basic_parser) with
// the request line, the fields and the body going straight into a Request.
// The fields keep their order and spelling as Header::Add stores them; the
// body keeps its first `cap` bytes, and body_total() counts all. The
// caller sets the limits of basic_parser (header_limit, body_limit, eager)
// and feeds it with put. Not thread-safe; one parser per request.
//
// Framing is stricter than Beast's: a Transfer-Encoding other than the one
// coding "chunked" (over all its fields) fails the head with
// error::bad_transfer_encoding, since the body's end could not be told
// ("chunked, identity", "xchunked", "identity", "gzip, chunked", two
// "chunked"). Beast waits for a CRLF to end a chunk line; BareLineFeed
// tells a caller that got need_more that the waiting bytes hold a line end
// without CR there, which no further byte can mend.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/http.h"

namespace site::http::internal {

// Parses one request straight into a Request: the request line and the
// fields as they arrive, the body up to `cap` bytes (the rest is counted
// and dropped). Beast's own parser would first build a message of its own.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& req, size_t cap) : req_(req), cap_(cap) {}

  int version() const { return req_.version; }
  // Host fields seen.
  int hosts() const { return hosts_; }
  // The first Expect field's value.
  std::string_view expect() const { return expect_; }
  // Body bytes seen, kept or not.
  uint64_t body_total() const { return total_; }

  // After put gave need_more: whether `unconsumed` (the bytes put did not
  // take) lies in a chunk's size line or the trailer and holds an LF
  // without a CR before it. Such a line never ends for Beast's parser.
  bool BareLineFeed(std::string_view unconsumed) const {
    if (!is_header_done() || !chunked() || is_done() || in_chunk_data_)
      return false;
    for (size_t i = unconsumed.find('\n'); i != std::string_view::npos;
         i = unconsumed.find('\n', i + 1)) {
      if (i == 0 || unconsumed[i - 1] != '\r') return true;
    }
    return false;
  }

 private:
  void on_request_impl(boost::beast::http::verb,
                       boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
    ec = {};
  }
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::beast::error_code& ec) override {
    ec = boost::beast::http::error::bad_version;  // never called for requests
  }
  void on_field_impl(boost::beast::http::field f,
                     boost::beast::string_view name,
                     boost::beast::string_view value,
                     boost::beast::error_code& ec) override {
    const std::string_view v(value.data(), value.size());
    req_.header.Add(std::string_view(name.data(), name.size()), v);
    if (f == boost::beast::http::field::host) ++hosts_;
    if (f == boost::beast::http::field::transfer_encoding) CountCodings(v);
    if (f == boost::beast::http::field::expect && !seen_expect_) {
      seen_expect_ = true;
      expect_.assign(v);
    }
    ec = {};
  }
  void on_header_impl(boost::beast::error_code& ec) override {
    ec = {};
    if (te_fields_ && !(codings_ == 1 && only_chunked_)) {
      ec = boost::beast::http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(boost::beast::string_view body,
                           boost::beast::error_code& ec) override {
    ec = {};
    const size_t room = req_.body.size() < cap_ ? cap_ - req_.body.size() : 0;
    req_.body.append(body.data(), std::min(room, body.size()));
    total_ += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            boost::beast::error_code& ec) override {
    ec = {};
    in_chunk_data_ = size > 0;
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain,
                                 boost::beast::string_view body,
                                 boost::beast::error_code& ec) override {
    const size_t n = on_body_impl(body, ec);
    if (n >= remain) in_chunk_data_ = false;
    return n;
  }

  // The codings of one Transfer-Encoding field, counted into codings_.
  void CountCodings(std::string_view v) {
    ++te_fields_;
    AnyListElement(v, [this](std::string_view t) {
      ++codings_;
      only_chunked_ = AsciiEqualFold(t, "chunked");
      return false;
    });
  }
  void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

  Request& req_;
  const size_t cap_;
  int hosts_ = 0;
  bool seen_expect_ = false;
  std::string expect_;
  uint64_t total_ = 0;
  int te_fields_ = 0;
  int codings_ = 0;
  bool only_chunked_ = false;  // the last coding seen is "chunked"
  bool in_chunk_data_ = false;
};

}  // namespace site::http::internal
