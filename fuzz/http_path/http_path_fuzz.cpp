// Fuzzes request targets through the path helpers and the site's two
// routers (static files and a language-stripping catch-all in front of the
// home, page and image routes).
// Input: a request target, optionally preceded by "GET ", "HEAD " or "POST ".
//
// Invariants: the helpers are idempotent and round-trip; a 307 answer
// points at a canonical path that is served without a further 307; no
// Location header carries a control byte or a byte above 0x7E.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "http/router.h"
#include "http/testing.h"

using namespace site;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HeaderSafe(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// The query as a Location header carries it: non-ASCII and control bytes
// percent-escaped.
std::string EscapedQuery(std::string_view q) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : q) {
    if (c < 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool IsCanonical(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

struct Routes {
  http::Router top, inner;
  std::string last;  // which stub answered

  Routes() {
    auto stub = [this](std::string name, bool uid) {
      return [this, name, uid](http::ResponseWriter& w, http::Request& r) {
        last = name;
        if (uid) Check(!r.PathValue("uid").empty());
        (void)w.Write(name);
      };
    };
    inner.Handle("GET /{$}", stub("home", false));
    inner.Handle("GET /{uid}", stub("page", true));
    inner.Handle("GET /images/{uid}", stub("image", true));
    inner.Handle("/", stub("inner-static", false));
    for (const char* f : {"/css/input.css", "/css/output.css", "/favicon.png",
                          "/fonts/Outfit-Latin-Variable.woff2",
                          "/fonts/Outfit-LatinExt-Variable.woff2",
                          "/js/htmx.min.js", "/robots.txt"}) {
      top.Handle(f, stub("static", false));
    }
    top.Handle("/", [this](http::ResponseWriter& w, http::Request& r) {
      std::vector<std::string> segs;
      std::string_view p = r.url->path;
      for (size_t i = 0; i < p.size();) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) segs.emplace_back(p.substr(i, j - i));
        i = j + 1;
      }
      if (segs.empty() || (segs[0] != "de" && segs[0] != "en")) {
        // The language redirect: "/" + code + decoded path + raw query.
        std::string target = "/de" + r.url->path;
        if (!r.url->raw_query.empty()) target += "?" + r.url->raw_query;
        http::Redirect(w, r, target, 302);
        last = "language";
        return;
      }
      std::string rest = "/";
      for (size_t k = 1; k < segs.size(); ++k)
        rest += (k > 1 ? "/" : "") + segs[k];
      r.url->path = rest;
      last = "inner";  // a 307 from here on is the inner router's
      inner.Serve(w, r);
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Routes* routes = new Routes();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string method = "GET";
  for (std::string_view m : {"GET ", "HEAD ", "POST "}) {
    if (in.substr(0, m.size()) == m) {
      method = std::string(m.substr(0, m.size() - 1));
      in.remove_prefix(m.size());
      break;
    }
  }

  // Path helpers.
  const std::string canon = http::CanonicalPath(in);
  Check(IsCanonical(canon));
  Check(http::CanonicalPath(canon) == canon);
  const std::string clean = http::CleanPath(in);
  Check(http::CleanPath(clean) == clean);

  http::Url url;
  if (!http::ParseTarget(in, &url)) return 0;
  const std::string escaped = url.EscapedPath();
  std::string decoded;
  Check(http::PercentDecode(escaped, &decoded) && decoded == url.path);
  for (unsigned char c : escaped)
    Check(c > 0x20 && c < 0x7f && c != '?' && c != '#');
  std::string round;
  Check(http::PercentDecode(http::EscapePath(url.path), &round) &&
        round == url.path);

  // Routing.
  http::testing::Recorder w;
  http::Request r = http::testing::NewRequest(method, in);
  routes->last.clear();
  routes->top.Serve(w, r);
  Check(w.status() != 404 && w.status() != 405);  // both routers end in "/"
  const std::string location(w.sent_header().Get("Location"));
  Check(HeaderSafe(location));
  if (w.status() == 307) {
    // Either router's redirect names a canonical path and keeps the query.
    http::Url target;
    Check(http::ParseTarget(location, &target));
    Check(IsCanonical(target.EscapedPath()));
    Check(target.raw_query == EscapedQuery(url.raw_query));
    if (routes->last.empty()) {
      // The top router's: no handler ran, and the target is not redirected
      // by the top router again. (Decoding below the language prefix can
      // make new dot segments, which the inner router then redirects.)
      http::testing::Recorder again;
      http::Request r2 = http::testing::NewRequest(method, location);
      routes->last.clear();
      routes->top.Serve(again, r2);
      Check(again.status() != 307 || routes->last == "inner");
    }
  }
  return 0;
}
