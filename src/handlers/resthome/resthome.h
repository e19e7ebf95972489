#pragma once
// The home and page views: "GET /{$}" lists every page as a picture tile,
// "GET /{uid}" shows one page. Both sit behind the language middleware, so
// they see paths without the language prefix, and answer a failure of the
// page service with a bare 500 (empty body, headers set earlier kept).
//
// Thread-safety: a Handler holds only its page service, which must be safe
// for concurrent use; its handlers may run on any number of threads.

#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "components/page/page.h"
#include "http/http.h"
#include "http/router.h"

namespace site::resthome {

// What the views need from the page service.
class pageService {
 public:
  virtual ~pageService() = default;
  virtual base::Result<std::vector<page::PageHeader>> GetPages(
      const base::Context& ctx) = 0;
  virtual base::Result<page::Page> GetPage(const base::Context& ctx,
                                           std::string_view uid) = 0;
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

 private:
  S& s_;
};

class Handler {
 public:
  // Borrows `src`, which must outlive the handler.
  explicit Handler(pageService& src) : src_(src) {}
  // Owns `src`.
  explicit Handler(std::unique_ptr<pageService> src)
      : src_(*src), owned_(std::move(src)) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // GET /: GetPages, then layouts::Render of pages::Home; 500 on failure.
  void home(http::ResponseWriter& w, http::Request& r);
  // GET /{uid}: GetPage(path value "uid"), then layouts::Render of
  // pages::ContentPage; 500 on any failure (a missing folder included).
  void page(http::ResponseWriter& w, http::Request& r);

 private:
  pageService& src_;
  std::unique_ptr<pageService> owned_;
};

// Registers "GET /{$}" (home) and "GET /{uid}" (page) of `h` on `mux`; a
// conflicting registration aborts start-up (Router::Handle). `h` must
// outlive `mux`'s use of it.
void Register(http::Router& mux, Handler& h);

// Makes the Handler over `srv` (borrowed) and registers it on `mux`.
std::unique_ptr<Handler> New(http::Router& mux, pageService& srv);

// The same for a page service that is not a pageService itself (such as
// page::Service, borrowed); the handler owns the adapter.
template <class S>
requires(!std::is_base_of_v<pageService, S>) std::unique_ptr<Handler> New(
    http::Router& mux, S& srv) {
  auto h = std::make_unique<Handler>(std::make_unique<PageServiceOf<S>>(srv));
  Register(mux, *h);
  return h;
}

}  // namespace site::resthome
