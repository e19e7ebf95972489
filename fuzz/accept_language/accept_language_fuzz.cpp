// Fuzzes the language middleware's outside inputs: the Accept-Language
// value and the request path, and the localized path builder.
// Input: "accept-language\npath".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "components/translate/translate.h"
#include "http/http.h"
#include "log/log.h"

using namespace site;

namespace {

class NullWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  base::Error Write(std::string_view) override { return {}; }
  base::Error Flush() override { return {}; }
  http::Header header_;
  int status_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto service = [] {
    log::SetSinkForTesting([](std::string_view) {});
    return translate::New();
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view accept = in, path = "/";
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    accept = in.substr(0, nl);
    path = in.substr(nl + 1);
  }
  const std::string lang = service->detectLanguage(accept);
  if (!service->Supports(lang)) abort();

  NullWriter w;
  http::Request r;
  r.method = "GET";
  r.url->path = std::string(path);
  r.header.Add("Accept-Language", accept);
  int calls = 0;
  std::string seen_lang;
  service->Middleware([&](http::ResponseWriter&, http::Request& inner) {
    ++calls;
    seen_lang = translate::Language(inner.context());
    std::vector<std::string> parts;
    for (size_t i = 0;;) {
      size_t j = path.find('/', i);
      parts.emplace_back(
          path.substr(i, j == std::string_view::npos ? j : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    for (const std::string& code :
         translate::SupportedLanguages(inner.context())) {
      (void)translate::PathForLang(inner.context(), code, parts);
    }
  })(w, r);
  if (calls == 1) {
    // Passed on: a supported prefix, and a rooted path without empty segments.
    if (!service->Supports(seen_lang)) abort();
    const std::string& p = r.url->path;
    if (p.empty() || p[0] != '/' || p.find("//") != std::string::npos) abort();
    if (p.size() > 1 && p.back() == '/') abort();
  } else if (calls != 0 || w.status_ != 302 || !w.header_.Has("Location")) {
    abort();
  }
  return 0;
}
