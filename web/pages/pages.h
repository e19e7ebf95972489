#pragma once
// The page components of the two HTML views: Home (one picture tile per
// page, the title as a link) and ContentPage (one page under a placeholder
// tile). Rendered through layouts::Render, inside the document frame or
// alone.
//
// The components hold references to the values they were made with, which
// must outlive the rendering; they are immutable and may be rendered by many
// threads at once.

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "components/page/page.h"
#include "html/html.h"

namespace site::pages {

// For every header, in order, an ImageTile of "/images/" + CoverImageUID
// whose overlay is a link to "/" + UID (sanitized, escaped) holding the
// escaped Title in an h2. Nothing else; an empty list writes nothing.
class HomeComponent final : public html::Component {
 public:
  explicit HomeComponent(const std::vector<page::PageHeader>& pages)
      : pages_(pages) {}
  base::Error Render(const base::Context& ctx,
                     html::Output& out) const override;

 private:
  const std::vector<page::PageHeader>& pages_;
};

// An ImageTile of the placeholder-image service's /1000/500 picture with the
// escaped Title in an h2, then the page's Content, unescaped, inside a
// section.
class ContentPageComponent final : public html::Component {
 public:
  explicit ContentPageComponent(const page::Page& content)
      : content_(content) {}
  base::Error Render(const base::Context& ctx,
                     html::Output& out) const override;

 private:
  const page::Page& content_;
};

inline HomeComponent Home(const std::vector<page::PageHeader>& pages) {
  return HomeComponent(pages);
}
inline ContentPageComponent ContentPage(const page::Page& content) {
  return ContentPageComponent(content);
}

}  // namespace site::pages
