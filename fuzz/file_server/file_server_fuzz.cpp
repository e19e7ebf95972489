// Fuzzes the static file handler with the request parts a client controls:
// the path and the Range, If-Range, If-None-Match and If-Match headers.
// Input: five lines, "target\nrange\nif-range\nif-none-match\nif-match";
// missing lines are empty, empty header lines are not sent. The method is
// GET, or HEAD when the target starts with "HEAD ".
//
// Invariants: a known status; Content-Length matches the body; a 206 for
// one range carries exactly the bytes its Content-Range names; a multipart
// 206 has well-formed parts whose bytes match the file; no Location header
// carries a control byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_tree.h"
#include "http/file_server.h"
#include "http/http.h"
#include "http/testing.h"

using namespace site;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::string& Css() {
  static const std::string* s = [] {
    auto* css = new std::string;
    for (int i = 0; i < 300; ++i)
      css->push_back(static_cast<char>('a' + i % 26));
    return css;
  }();
  return *s;
}

// Parses "bytes A-B/N" into A, B, N.
bool ParseContentRange(std::string_view v, long long* a, long long* b,
                       long long* n) {
  std::string s(v);
  return std::sscanf(s.c_str(), "bytes %lld-%lld/%lld", a, b, n) == 3;
}

std::string_view FileFor(std::string_view path) {
  if (path.find("robots") != std::string_view::npos)
    return "User-agent: *\nAllow: /\n";
  if (path.find("docs") != std::string_view::npos) return "<p>docs</p>";
  return Css();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const http::Handler handler = http::FileServer(base::FileTree({
      {"robots.txt", "User-agent: *\nAllow: /\n"},
      {"css/output.css", Css()},
      {"docs/index.html", "<p>docs</p>"},
      {"empty.txt", ""},
  }));
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (lines.size() < 4) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    lines.push_back(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  lines.push_back(in);
  lines.resize(5);

  std::string method = "GET";
  std::string_view target = lines[0];
  if (target.substr(0, 5) == "HEAD ") {
    method = "HEAD";
    target.remove_prefix(5);
  }
  http::testing::Recorder w;
  http::Request r = http::testing::NewRequest(method, target);
  if (r.url->path.empty()) r.url->path = "/";
  static constexpr const char* kHeaders[] = {"Range", "If-Range",
                                             "If-None-Match", "If-Match"};
  for (int i = 0; i < 4; ++i) {
    if (!lines[i + 1].empty()) r.header.Add(kHeaders[i], lines[i + 1]);
  }
  handler(w, r);

  const http::Header& h = w.sent_header();
  const int status = w.status();
  Check(status == 200 || status == 206 || status == 301 || status == 304 ||
        status == 404 || status == 412 || status == 416 || status == 500);
  for (unsigned char c : h.Get("Location")) Check(c >= 0x20 && c != 0x7f);
  // File contents are not written for HEAD (a listing is, and the server
  // drops it).
  if (method == "HEAD" && h.Has("Accept-Ranges")) Check(w.body().empty());
  if (method == "GET" && h.Has("Content-Length")) {
    Check(h.Get("Content-Length") == std::to_string(w.body().size()));
  }
  if (status != 206 || method != "GET") return 0;

  const std::string_view file = FileFor(r.url->path);
  std::string_view ct = h.Get("Content-Type");
  constexpr std::string_view kMultipart = "multipart/byteranges; boundary=";
  if (ct.substr(0, kMultipart.size()) != kMultipart) {
    long long a, b, n;
    Check(ParseContentRange(h.Get("Content-Range"), &a, &b, &n));
    Check(n == static_cast<long long>(file.size()) && 0 <= a && a <= b &&
          b < n);
    Check(w.body() == file.substr(a, b - a + 1));
    return 0;
  }
  const std::string delim = "--" + std::string(ct.substr(kMultipart.size()));
  std::string_view body = w.body();
  int parts = 0;
  while (true) {
    Check(body.substr(0, delim.size()) == delim);
    body.remove_prefix(delim.size());
    if (body == "--\r\n") break;
    Check(body.substr(0, 2) == "\r\n");
    size_t head_end = body.find("\r\n\r\n");
    Check(head_end != std::string_view::npos);
    std::string_view head = body.substr(2, head_end - 2);
    size_t cr = head.find("Content-Range: ");
    Check(cr != std::string_view::npos);
    std::string_view range_line =
        head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    long long a, b, n;
    Check(ParseContentRange(range_line, &a, &b, &n));
    Check(n == static_cast<long long>(file.size()) && 0 <= a && a <= b &&
          b < n);
    body.remove_prefix(head_end + 4);
    Check(body.substr(0, b - a + 1) == file.substr(a, b - a + 1));
    body.remove_prefix(b - a + 1);
    Check(body.substr(0, 2) == "\r\n");
    body.remove_prefix(2);
    ++parts;
  }
  Check(parts >= 2);
  return 0;
}
