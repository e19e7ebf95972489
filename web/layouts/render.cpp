#include <string_view>

#include "http/query.h"
#include "log/log.h"
#include "web/layouts/layouts.h"

namespace site::layouts {
namespace {

void RenderWithTitle(const base::Context& ctx, http::ResponseWriter& w,
                     const http::Request& r, const html::Component& component,
                     std::string_view title, bool title_in_fragment) {
  const bool has_c = http::QueryValue(r.url->raw_query, "c").has_value();
  log::WriteStdout(has_c ? "layout:  false\n" : "layout:  true\n");
  const std::string_view hx = r.header.Get("HX-Request");
  log::Debug("HX-Request", {{"value", hx}});
  base::Error err;
  if (hx == "true" && title_in_fragment) {
    // The client script takes a fragment's title element for the
    // document's title.
    auto titled = html::Func([&](const base::Context& c, html::Output& o) {
      o.Raw("<title>").Text(title).Raw("</title>").Render(c, component);
    });
    err = html::Render(ctx, w, titled);
  } else if (hx == "true") {
    err = html::Render(ctx, w, component);
  } else {
    err = html::Render(ctx, w, Base(title), component);
  }
  if (err) {
    log::Error("error while rendering component",
               {{"err", err}, {"ctx", ctx.String()}});
  }
}

}  // namespace

void Render(const base::Context& ctx, http::ResponseWriter& w,
            const http::Request& r, const html::Component& component) {
  RenderWithTitle(ctx, w, r, component, "hello", false);
}

void Render(const base::Context& ctx, http::ResponseWriter& w,
            const http::Request& r, const html::Component& component,
            std::string_view title) {
  RenderWithTitle(ctx, w, r, component, title, true);
}

}  // namespace site::layouts
