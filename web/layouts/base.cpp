#include <string>
#include <string_view>
#include <vector>

#include "components/translate/translate.h"
#include "config/config.h"
#include "templer/middleware.h"
#include "web/layouts/layouts.h"

namespace site::layouts {
namespace {

// Where the embedded copy of the preload extension is served.
constexpr std::string_view kEmbeddedPreload = "/js/htmx-ext-preload.min.js";

// Splits at every "/", keeping empty pieces ("" gives one empty piece).
std::vector<std::string> SplitPath(std::string_view s) {
  std::vector<std::string> parts;
  while (true) {
    const size_t slash = s.find('/');
    parts.emplace_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

base::Error BaseComponent::Render(const base::Context& ctx,
                                  html::Output& out) const {
  const html::Component& children = out.TakeChildren();
  out.Raw("<!doctype html><html lang=\"")
      .Text(translate::Language(ctx))
      .Raw(
          "\"><head><meta charset=\"UTF-8\"><meta name=\"viewport\" "
          "content=\"width=device-width, "
          "initial-scale=1.0\"><title>")
      .Text(title_)
      .Raw(
          "</title><link rel=\"icon\" type=\"image/png\" "
          "href=\"/favicon.png\"><link "
          "fetchpriority=\"high\" href=\"/css/output.css\" "
          "rel=\"stylesheet\"><script "
          "fetchpriority=\"low\" src=\"/js/htmx.min.js\"></script><script "
          "src=\"");
  // Without a script CDN the extension is one of the embedded files.
  if (config::kScriptCDN.empty()) {
    out.Raw(kEmbeddedPreload);
  } else {
    out.Text(config::kScriptCDN).Raw("/npm/htmx-ext-preload@2.1.2");
  }
  out.Raw("\" integrity=\"")
      .Text(config::kPreloadIntegrity)
      .Raw(
          "\" crossorigin=\"anonymous\"></script></head><body class=\"bg-black "
          "dark\" "
          "hx-boost=\"true\" hx-target=\"main\" hx-ext=\"preload\"><header "
          "class=\"fixed z-50 "
          "mix-blend-difference p-1 w-full flex justify-between "
          "items-start\"><a "
          "class=\"text-white text-2xl\" href=\"");
  if (out.failed()) return out.err();
  out.URL({"/", translate::Path(ctx, {""})})
      .Raw("\">")
      .Text(config::kSiteName)
      .Raw("</a><nav class=\"flex gap-2 p-2\">");
  if (out.failed()) return out.err();
  const std::vector<std::string> parts = SplitPath(templer::Path(ctx));
  for (const std::string& code : translate::SupportedLanguages(ctx)) {
    out.Raw("<a href=\"")
        .URL({"/", translate::PathForLang(ctx, code, parts)})
        .Raw("\" hreflang=\"")
        .Text(code)
        .Raw(
            "\" data-no-translate class=\"text-white hover:underline "
            "uppercase\">")
        .Text(code)
        .Raw("</a>");
    if (out.failed()) return out.err();
  }
  out.Raw("</nav></header><main class=\"text-white\">");
  out.Render(ctx, children);
  return out.Raw("</main></body></html>").err();
}

}  // namespace site::layouts
