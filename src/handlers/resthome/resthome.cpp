#include "handlers/resthome/resthome.h"

#include <string>

#include "config/config.h"
#include "fs/fs.h"
#include "log/log.h"
#include "web/components/markdown.h"
#include "web/layouts/layouts.h"
#include "web/pages/pages.h"

namespace site::resthome {

base::Result<page::PageSource> pageService::GetPageSource(const base::Context&,
                                                          std::string_view) {
  return {{}, base::New("the page service has no markdown view")};
}

std::shared_ptr<components::MarkdownMemo> NewMarkdownMemo() {
  return std::make_shared<components::MarkdownMemo>();
}

namespace {

// A content store that is down or full is a failure of the moment: 503
// with a hint when to come back, where any other failure is 500. The body
// stays empty either way.
void WriteFailure(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, fs::ErrUnavailable)) {
    w.header().Set("Retry-After", "5");
    w.WriteHeader(503);
    return;
  }
  w.WriteHeader(500);
}

}  // namespace

Options ParseOptions(const char* page_content, const char* raw_html) {
  Options o;
  const std::string_view content = page_content ? page_content : "";
  if (content == "markdown") {
    o.markdown = true;
  } else if (!content.empty() && content != "placeholder") {
    log::Error("unknown PAGE_CONTENT value", {{"value", content}});
  }
  const std::string_view raw = raw_html ? raw_html : "";
  if (raw == "1") {
    o.raw_html = true;
  } else if (!raw.empty() && raw != "0") {
    log::Error("unknown PAGE_RAW_HTML value", {{"value", raw}});
  }
  return o;
}

void Handler::home(http::ResponseWriter& w, http::Request& r) {
  base::Result<std::vector<page::PageHeader>> pages =
      src_.GetPages(r.context());
  if (!pages.ok()) {
    // The page service has written its own records.
    WriteFailure(w, pages.err);
    return;
  }
  if (options_.markdown) {
    layouts::Render(r.context(), w, r, pages::Home(pages.value),
                    config::kSiteName);
    return;
  }
  layouts::Render(r.context(), w, r, pages::Home(pages.value));
}

void Handler::page(http::ResponseWriter& w, http::Request& r) {
  if (options_.markdown) {
    markdownPage(w, r);
    return;
  }
  const std::string uid(r.PathValue("uid"));
  base::Result<page::Page> content = src_.GetPage(r.context(), uid);
  if (!content.ok()) {
    WriteFailure(w, content.err);
    return;
  }
  layouts::Render(r.context(), w, r, pages::ContentPage(content.value));
}

void Handler::markdownPage(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.context();
  const std::string uid(r.PathValue("uid"));
  base::Result<page::PageSource> source = src_.GetPageSource(ctx, uid);
  if (!source.ok()) {
    if (base::Is(source.err, page::ErrNotFound)) {
      w.WriteHeader(404);
      layouts::Render(ctx, w, r, pages::NotFound(), pages::NotFoundTitle(ctx));
      return;
    }
    WriteFailure(w, source.err);
    return;
  }
  const std::string folder = "/" + uid;
  std::optional<markdown::PictureSizes::View> sizes;
  if (options_.sizes != nullptr)
    sizes.emplace(*options_.sizes, folder, source.value.Entries);
  components::MarkdownOptions md;
  md.folder = folder;
  md.raw_html = options_.raw_html;
  md.sizes = sizes ? &*sizes : nullptr;
  md.memo = memo_.get();
  layouts::Render(ctx, w, r, pages::MarkdownPage(source.value, md),
                  pages::PageTitle(source.value.Title));
}

void Register(http::Router& mux, Handler& h) {
  mux.Handle("GET /{$}",
             [&h](http::ResponseWriter& w, http::Request& r) { h.home(w, r); });
  mux.Handle("GET /{uid}",
             [&h](http::ResponseWriter& w, http::Request& r) { h.page(w, r); });
}

std::unique_ptr<Handler> New(http::Router& mux, pageService& srv,
                             Options options) {
  auto h = std::make_unique<Handler>(srv, options);
  Register(mux, *h);
  return h;
}

}  // namespace site::resthome
