#pragma once
// The page components of the two HTML views: Home (one picture tile per
// page, the title as a link) and ContentPage (one page under a placeholder
// tile). Rendered through layouts::Render, inside the document frame or
// alone.
//
// The components hold references to the values they were made with, which
// must outlive the rendering; they are immutable and may be rendered by many
// threads at once.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "components/page/page.h"
#include "html/html.h"
#include "web/components/markdown.h"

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

// The markdown view of a page: an ImageTile of the page's cover
// ("/images/" + CoverImageUID; without a cover the heading stands alone
// on black) with the escaped Title in an h2, then the page's markdown
// text rendered by components::Markdown with `options`, inside the same
// section as ContentPage's content.
class MarkdownPageComponent final : public html::Component {
 public:
  MarkdownPageComponent(const page::PageSource& source,
                        const components::MarkdownOptions& options)
      : source_(source), options_(options) {}
  base::Error Render(const base::Context& ctx,
                     html::Output& out) const override;

 private:
  const page::PageSource& source_;
  components::MarkdownOptions options_;
};

// The view of a page folder that does not exist: a short message in the
// request's language (German for "de", English otherwise).
class NotFoundComponent final : public html::Component {
 public:
  base::Error Render(const base::Context& ctx,
                     html::Output& out) const override;
};

// The document title of the not-found view in the request's language,
// followed by the site name.
std::string NotFoundTitle(const base::Context& ctx);

// The document title of a page: its title, " – " and the site name.
std::string PageTitle(std::string_view title);

inline MarkdownPageComponent MarkdownPage(
    const page::PageSource& source,
    const components::MarkdownOptions& options) {
  return MarkdownPageComponent(source, options);
}
inline NotFoundComponent NotFound() { return NotFoundComponent(); }

inline HomeComponent Home(const std::vector<page::PageHeader>& pages) {
  return HomeComponent(pages);
}
inline ContentPageComponent ContentPage(const page::Page& content) {
  return ContentPageComponent(content);
}

}  // namespace site::pages
