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

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "components/markdown/pictures.h"
#include "html/html.h"

namespace site::components {

class MarkdownMemo;

struct MarkdownOptions {
  // The content-store path of the page folder ("/coast"), against which
  // picture references are resolved.
  std::string_view folder;
  // Let raw HTML of the text through unchanged.
  bool raw_html = false;
  // Picture sizes for the width and height attributes; null: none.
  markdown::PictureSizes::View* sizes = nullptr;
  // Markup of earlier renderings to reuse; null: every text is parsed.
  MarkdownMemo* memo = nullptr;
};

// The markup of texts rendered before, so that an unchanged page is not
// parsed again. Rendering is a function of the text, the folder, the raw
// HTML choice and the picture sizes it asked for, so the markup of a
// remembered text is written again only when all of them are equal (the
// sizes are asked for again, and compared). Texts of at most kMaxTextBytes
// are remembered, about kBudgetBytes of texts and markup in all; when
// that is passed, everything is forgotten at once.
//
// Thread-safety: safe for concurrent use. Entries are immutable and
// shared, so one in use stays valid after it was forgotten.
class MarkdownMemo {
 public:
  static constexpr size_t kMaxTextBytes = 256 * 1024;
  static constexpr size_t kBudgetBytes = 16 * 1024 * 1024;

  struct Entry {
    std::string key;  // folder, raw HTML choice, sizes or not, text hash
    std::string text;
    // The pictures whose size the rendering asked for, with the answers.
    std::vector<std::pair<std::string, std::optional<markdown::Size>>> pictures;
    std::string markup;
  };

  std::shared_ptr<const Entry> Find(const std::string& key) const;
  void Remember(std::shared_ptr<const Entry> entry);
  // How many renderings reused an entry (for tests).
  int64_t reuses() const { return reuses_.load(); }
  void CountReuse() { reuses_.fetch_add(1); }

 private:
  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_
      SITE_GUARDED_BY(mu_);
  size_t bytes_ SITE_GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> reuses_{0};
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
