#include "web/pages/pages.h"

#include <string>
#include <string_view>

#include "config/config.h"
#include "web/components/image_tile.h"

namespace site::pages {
namespace {

const std::string& PlaceholderTile() {
  static const std::string* const src =
      new std::string(std::string(config::kPlaceholderImages) + "/1000/500");
  return *src;
}

}  // namespace

base::Error HomeComponent::Render(const base::Context& ctx,
                                  html::Output& out) const {
  std::string src;
  for (const page::PageHeader& p : pages_) {
    src.assign("/images/").append(p.CoverImageUID);
    auto link = html::Func([&p](const base::Context&, html::Output& o) {
      o.Raw("<a class=\"flex items-center justify-center h-full \" href=\"")
          .URL({"/", p.UID})
          .Raw(
              "\" preload=\"mouseover\"><h2 class=\"text-3xl font-bold "
              "text-white "
              "hover:underline text-shadow-lg\">")
          .Text(p.Title)
          .Raw("</h2></a>");
    });
    out.Render(ctx, components::ImageTile(src), link);
    if (out.failed()) break;
  }
  return out.err();
}

base::Error ContentPageComponent::Render(const base::Context& ctx,
                                         html::Output& out) const {
  auto heading = html::Func([this](const base::Context&, html::Output& o) {
    o.Raw(
         "<h2 class=\"flex items-center justify-center h-full text-3xl "
         "font-bold  "
         "text-shadow-lg\">")
        .Text(content_.Title)
        .Raw("</h2>");
  });
  out.Render(ctx, components::ImageTile(PlaceholderTile()), heading);
  out.Raw(
      "<div class=\"flex items-start justify-center pt-8 bg-black min-h-screen "
      "px-12\">"
      "<section class=\"max-w-6xl w-full prose prose-invert text-justify\">");
  out.Render(ctx, html::Raw(content_.Content));
  return out.Raw("</section></div>").err();
}

}  // namespace site::pages
