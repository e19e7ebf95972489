#pragma once
// The server's request parser: Beast's HTTP/1 grammar (basic_parser) with
// the request line, the fields and the body going straight into a Request.
// The fields keep their order and spelling as Header::Add stores them; the
// body keeps its first `cap` bytes, and body_total() counts all. The
// caller sets the limits of basic_parser (header_limit, body_limit, eager)
// and feeds it with put. Not thread-safe; one parser per request.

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
    if (f == boost::beast::http::field::expect && !seen_expect_) {
      seen_expect_ = true;
      expect_.assign(v);
    }
    ec = {};
  }
  void on_header_impl(boost::beast::error_code& ec) override { ec = {}; }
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
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

  Request& req_;
  const size_t cap_;
  int hosts_ = 0;
  bool seen_expect_ = false;
  std::string expect_;
  uint64_t total_ = 0;
};

}  // namespace site::http::internal
