#pragma once
// The document frame and the choice between a full page and a fragment.
//
// Thread-safety: Render may be called by any number of request threads at
// once; the frame component is immutable.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "html/html.h"
#include "http/http.h"

namespace site::layouts {

// Renders a view for request `r` into `w`:
//  1. writes "layout:  true" (or "layout:  false" when the query has a
//     parameter named "c", with or without a value) and a line feed to
//     standard output (log::WriteStdout: whole, in order, batched with
//     other requests' lines; held with the records of a held request); it
//     has no other effect;
//  2. writes the Debug record "HX-Request" with "value" = the request's first
//     HX-Request header value ("" when absent);
//  3. for a value of exactly "true", renders `component` alone; otherwise
//     renders Base("hello") with `component` as its children;
//  4. a failed rendering is logged as "error while rendering component"
//     (Error, "err", "ctx"); what was produced has been sent with status
//     200.
// Sets no header of its own.
void Render(const base::Context& ctx, http::ResponseWriter& w,
            const http::Request& r, const html::Component& component);
// The same with `title` as the frame's title instead of "hello"; a
// fragment (step 3) then begins with <title>TITLE</title> (escaped), which
// the client script takes for the document's title.
void Render(const base::Context& ctx, http::ResponseWriter& w,
            const http::Request& r, const html::Component& component,
            std::string_view title);

// The full document frame: doctype, head (title, icon, stylesheet, client
// script and its preload extension from the script CDN, or from the
// embedded /js/htmx-ext-preload.min.js when the build has no script CDN),
// the header with
// the home link and one link per supported language to the current page,
// and the main element holding the children. Reads the language values of
// the translate package and the request path of templer from the context;
// every inserted value is escaped, every href also URL-sanitized. Holds
// `title` by reference.
class BaseComponent final : public html::Component {
 public:
  explicit BaseComponent(std::string_view title) : title_(title) {}
  base::Error Render(const base::Context& ctx,
                     html::Output& out) const override;

 private:
  std::string_view title_;
};

inline BaseComponent Base(std::string_view title) {
  return BaseComponent(title);
}

}  // namespace site::layouts
