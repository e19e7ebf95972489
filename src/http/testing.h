#pragma once
// Helpers for handler tests: a recording ResponseWriter and a request maker.
//
// Thread-safety: none; one test thread.

#include <string>
#include <string_view>

#include "http/http.h"

namespace site::http::testing {

class Recorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
    sent_header_ = header_;
  }
  base::Error Write(std::string_view data) override {
    WriteHeader(200);
    ++writes_;
    if (fail_writes_) return base::New("write: broken pipe");
    body_.append(data);
    return {};
  }
  base::Error Flush() override {
    WriteHeader(200);
    ++flushes_;
    return fail_writes_ ? base::New("write: broken pipe") : base::Error();
  }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // The headers as they were when the status was sent.
  const Header& sent_header() const {
    return wrote_header_ ? sent_header_ : header_;
  }
  int writes() const { return writes_; }
  int flushes() const { return flushes_; }
  // Makes every later Write and Flush fail.
  void FailWrites() { fail_writes_ = true; }

 private:
  Header header_, sent_header_;
  bool wrote_header_ = false;
  bool fail_writes_ = false;
  int status_ = 200;
  int writes_ = 0, flushes_ = 0;
  std::string body_;
};

// A request for `target` ("/a?x=1") with method `method`.
inline Request NewRequest(std::string_view method, std::string_view target) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  ParseTarget(target, r.url.get());
  return r;
}

}  // namespace site::http::testing
