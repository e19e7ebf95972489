#include "web/pages/pages.h"

#include <string>
#include <string_view>

#include "components/translate/translate.h"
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

namespace {

// The page's heading over its tile, as ContentPage writes it.
void WriteHeading(html::Output& o, std::string_view title) {
  o.Raw(
       "<h2 class=\"flex items-center justify-center h-full text-3xl "
       "font-bold  "
       "text-shadow-lg\">")
      .Text(title)
      .Raw("</h2>");
}

constexpr std::string_view kSectionStart =
    "<div class=\"flex items-start justify-center pt-8 bg-black min-h-screen "
    "px-12\">"
    "<section class=\"max-w-6xl w-full prose prose-invert text-justify\">";
constexpr std::string_view kSectionEnd = "</section></div>";

bool German(const base::Context& ctx) {
  return translate::Language(ctx) == "de";
}

}  // namespace

base::Error MarkdownPageComponent::Render(const base::Context& ctx,
                                          html::Output& out) const {
  auto heading = html::Func([this](const base::Context&, html::Output& o) {
    WriteHeading(o, source_.Title);
  });
  if (source_.CoverImageUID.empty()) {
    out.Raw("<div class=\"h-96\">");
    out.Render(ctx, heading);
    out.Raw("</div>");
  } else {
    const std::string src = "/images/" + source_.CoverImageUID;
    out.Render(ctx, components::ImageTile(src), heading);
  }
  out.Raw(kSectionStart);
  out.Render(ctx, components::Markdown(source_.Markdown, options_));
  return out.Raw(kSectionEnd).err();
}

base::Error NotFoundComponent::Render(const base::Context& ctx,
                                      html::Output& out) const {
  out.Raw("<div class=\"h-96\">");
  WriteHeading(out, German(ctx) ? "Nicht gefunden" : "Not found");
  out.Raw("</div>").Raw(kSectionStart).Raw("<p>");
  out.Text(German(ctx) ? "Diese Seite gibt es nicht."
                       : "There is no page at this address.");
  return out.Raw("</p>").Raw(kSectionEnd).err();
}

std::string NotFoundTitle(const base::Context& ctx) {
  return PageTitle(German(ctx) ? "Nicht gefunden" : "Not found");
}

std::string PageTitle(std::string_view title) {
  std::string s;
  s.reserve(title.size() + 5 + config::kSiteName.size());
  s.append(title).append(" \u2013 ").append(config::kSiteName);
  return s;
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
