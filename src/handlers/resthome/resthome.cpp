#include "handlers/resthome/resthome.h"

#include "web/layouts/layouts.h"
#include "web/pages/pages.h"

namespace site::resthome {

void Handler::home(http::ResponseWriter& w, http::Request& r) {
  base::Result<std::vector<page::PageHeader>> pages =
      src_.GetPages(r.context());
  if (!pages.ok()) {
    // The page service has written its own records.
    w.WriteHeader(500);
    return;
  }
  layouts::Render(r.context(), w, r, pages::Home(pages.value));
}

void Handler::page(http::ResponseWriter& w, http::Request& r) {
  const std::string uid(r.PathValue("uid"));
  base::Result<page::Page> content = src_.GetPage(r.context(), uid);
  if (!content.ok()) {
    w.WriteHeader(500);
    return;
  }
  layouts::Render(r.context(), w, r, pages::ContentPage(content.value));
}

void Register(http::Router& mux, Handler& h) {
  mux.Handle("GET /{$}",
             [&h](http::ResponseWriter& w, http::Request& r) { h.home(w, r); });
  mux.Handle("GET /{uid}",
             [&h](http::ResponseWriter& w, http::Request& r) { h.page(w, r); });
}

std::unique_ptr<Handler> New(http::Router& mux, pageService& srv) {
  auto h = std::make_unique<Handler>(srv);
  Register(mux, *h);
  return h;
}

}  // namespace site::resthome
