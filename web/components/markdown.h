#pragma once
// A page's markdown text as markup: CommonMark with GitHub's tables,
// strikethrough, task lists and autolinks, parsed by md4c and written
// straight into the rendering's output while it is parsed.
//
// What is written, beyond md4c's usual HTML shapes:
//  - raw HTML of the text (blocks and inline tags) is written as text,
//    escaped, unless `raw_html` is set; then it passes unchanged;
//  - every link address goes through the output's URL sanitizing
//    (html::Output::URL), after entity decoding, with bytes outside the
//    URL characters percent-encoded;
//  - a picture whose reference stays inside the page folder
//    (markdown::ResolvePicture) becomes a rendition of the rendition
//    service: src "/images/<identifier of its path>", a srcset in the
//    tiles' width steps (WriteSrcset), the alt text, width and height from
//    its header when `sizes` knows them, loading="lazy" decoding="async";
//    an absolute http(s) picture keeps its address (sanitized); any other
//    reference is refused and only its description is written, as text.
//
// Thread-safety: the component is immutable; rendering it uses `sizes`,
// which belongs to that rendering.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "components/markdown/pictures.h"
#include "html/html.h"

namespace site::components {

struct MarkdownOptions {
  // The content-store path of the page folder ("/coast"), against which
  // picture references are resolved.
  std::string_view folder;
  // Let raw HTML of the text through unchanged.
  bool raw_html = false;
  // Picture sizes for the width and height attributes; null: none.
  markdown::PictureSizes::View* sizes = nullptr;
};

// Renders `text` (held by reference, as `options.folder`: both must
// outlive the rendering). Fails only when writing fails, or with "markdown:
// the parser failed" when md4c gives up (it does so only when memory runs
// out); what was written until then stays written.
class MarkdownComponent final : public html::Component {
 public:
  MarkdownComponent(std::string_view text, const MarkdownOptions& options)
      : text_(text), options_(options) {}
  base::Error Render(const base::Context& ctx,
                     html::Output& out) const override;

 private:
  std::string_view text_;
  MarkdownOptions options_;
};

inline MarkdownComponent Markdown(std::string_view text,
                                  const MarkdownOptions& options) {
  return MarkdownComponent(text, options);
}

}  // namespace site::components
