#pragma once
// The home and page views: "GET /{$}" lists every page as a picture tile,
// "GET /{uid}" shows one page: the placeholder page, or in the markdown
// view (Options) the page's own text under its cover. Both sit behind the
// language middleware, so they see paths without the language prefix, and
// answer a failure of the page service with a bare 500 (empty body, headers set
// earlier kept).
//
// Thread-safety: a Handler holds only its page service, which must be safe
// for concurrent use; its handlers may run on any number of threads.

#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "components/markdown/pictures.h"
#include "components/page/page.h"
#include "http/http.h"
#include "http/router.h"

namespace site::components {
class MarkdownMemo;
}

namespace site::resthome {

// What the views need from the page service.
class pageService {
 public:
  virtual ~pageService() = default;
  virtual base::Result<std::vector<page::PageHeader>> GetPages(
      const base::Context& ctx) = 0;
  virtual base::Result<page::Page> GetPage(const base::Context& ctx,
                                           std::string_view uid) = 0;
  // For the markdown view (page::Service::GetPageSource). The default
  // fails: a service without it serves only the placeholder view.
  virtual base::Result<page::PageSource> GetPageSource(const base::Context& ctx,
                                                       std::string_view uid);
};

// Presents any object with GetPages and GetPage of those shapes (such as
// page::Service) as a pageService. Borrows `s`, which must outlive it.
template <class S>
class PageServiceOf final : public pageService {
 public:
  explicit PageServiceOf(S& s) : s_(s) {}
  base::Result<std::vector<page::PageHeader>> GetPages(
      const base::Context& ctx) override {
    return s_.GetPages(ctx);
  }
  base::Result<page::Page> GetPage(const base::Context& ctx,
                                   std::string_view uid) override {
    return s_.GetPage(ctx, uid);
  }
  base::Result<page::PageSource> GetPageSource(const base::Context& ctx,
                                               std::string_view uid) override {
    if constexpr (requires { s_.GetPageSource(ctx, uid); }) {
      return s_.GetPageSource(ctx, uid);
    } else {
      return pageService::GetPageSource(ctx, uid);
    }
  }

 private:
  S& s_;
};

// What the page view shows.
struct Options {
  // false: the placeholder page (PAGE_CONTENT=placeholder, the default);
  // true: the page's own markdown text (PAGE_CONTENT=markdown).
  bool markdown = false;
  // Let raw HTML of the markdown through (PAGE_RAW_HTML=1).
  bool raw_html = false;
  // Sizes of the pictures inside pages (borrowed, may be null: no width
  // and height attributes).
  markdown::PictureSizes* sizes = nullptr;
};

// The options for the values of PAGE_CONTENT and PAGE_RAW_HTML: an
// unset or empty PAGE_CONTENT and "placeholder" give the placeholder
// view, "markdown" the markdown view; PAGE_RAW_HTML "1" lets raw HTML
// through, unset, empty and "0" do not. Any other value is logged as an
// Error record ("unknown PAGE_CONTENT value" or "unknown PAGE_RAW_HTML
// value", with "value") and the default is taken.
Options ParseOptions(const char* page_content, const char* raw_html);

// The markup memo of a markdown view (components::MarkdownMemo).
std::shared_ptr<components::MarkdownMemo> NewMarkdownMemo();

class Handler {
 public:
  // Borrows `src`, which must outlive the handler.
  explicit Handler(pageService& src, Options options = {})
      : src_(src), options_(options), memo_(NewMarkdownMemo()) {}
  // Owns `src`.
  explicit Handler(std::unique_ptr<pageService> src, Options options = {})
      : src_(*src),
        owned_(std::move(src)),
        options_(options),
        memo_(NewMarkdownMemo()) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // GET /: GetPages, then layouts::Render of pages::Home; 500 on failure.
  void home(http::ResponseWriter& w, http::Request& r);
  // GET /{uid}: GetPage(path value "uid"), then layouts::Render of
  // pages::ContentPage; 500 on any failure (a missing folder included).
  // In the markdown view: GetPageSource, then layouts::Render of
  // pages::MarkdownPage titled pages::PageTitle(title); a missing folder
  // (page::ErrNotFound) answers 404 with pages::NotFound in the frame,
  // any other failure 500 with an empty body.
  void page(http::ResponseWriter& w, http::Request& r);

 private:
  void markdownPage(http::ResponseWriter& w, http::Request& r);

  pageService& src_;
  std::unique_ptr<pageService> owned_;
  Options options_;
  // Markup of the pages' texts, so that an unchanged text is not parsed
  // again.
  std::shared_ptr<components::MarkdownMemo> memo_;
};

// Registers "GET /{$}" (home) and "GET /{uid}" (page) of `h` on `mux`; a
// conflicting registration aborts start-up (Router::Handle). `h` must
// outlive `mux`'s use of it.
void Register(http::Router& mux, Handler& h);

// Makes the Handler over `srv` (borrowed) and registers it on `mux`.
std::unique_ptr<Handler> New(http::Router& mux, pageService& srv,
                             Options options = {});

// The same for a page service that is not a pageService itself (such as
// page::Service, borrowed); the handler owns the adapter.
template <class S>
requires(!std::is_base_of_v<pageService, S>) std::unique_ptr<Handler> New(
    http::Router& mux, S& srv, Options options = {}) {
  auto h = std::make_unique<Handler>(std::make_unique<PageServiceOf<S>>(srv),
                                     options);
  Register(mux, *h);
  return h;
}

}  // namespace site::resthome
