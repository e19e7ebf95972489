// Fuzzes the markdown view: md4c and the renderer over any text, with and
// without raw HTML, and the picture reference and header parsers.
// Input: one byte of flags (bit 0: raw HTML passes), then the text. Every
// picture the text names "reads" as the text itself, so that header
// probing sees arbitrary bytes too.
//
// Checks: rendering never fails; without raw HTML every tag in the output
// is one the renderer writes, and every href and src value passes URL
// sanitizing (or is the inert address); a resolved picture path stays
// below the page folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/markdown/pictures.h"
#include "filesystem/fs.h"
#include "html/html.h"
#include "http/http.h"
#include "http/testing.h"
#include "web/components/markdown.h"

using namespace site;

namespace {

// Every file reads as `bytes`; every folder lists one picture "x.jpg".
class EchoFS : public filesystem::FS {
 public:
  explicit EchoFS(std::string_view bytes) : bytes_(bytes) {}
  base::Result<std::string> Read(std::string_view) override {
    return {std::string(bytes_), {}};
  }
  base::Result<std::vector<filesystem::Entry>> ReadDir(
      std::string_view path) override {
    auto f = std::make_shared<filesystem::File>();
    f->name = "x.jpg";
    f->path = std::string(path) + "/x.jpg";
    return {{f}, {}};
  }
  base::Result<filesystem::Entry> Stat(std::string_view) override {
    return {nullptr, base::New("no")};
  }

 private:
  std::string_view bytes_;
};

bool IsTagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void CheckTags(const std::string& out) {
  static const std::string_view kTags[] = {
      "h1",  "h2",     "h3",    "h4",    "h5",    "h6",         "p",
      "em",  "strong", "u",     "del",   "code",  "pre",        "a",
      "img", "ul",     "ol",    "li",    "input", "blockquote", "hr",
      "br",  "table",  "thead", "tbody", "tr",    "th",         "td"};
  for (size_t i = out.find('<'); i != std::string::npos;
       i = out.find('<', i + 1)) {
    size_t j = i + 1;
    if (j < out.size() && out[j] == '/') ++j;
    const size_t name_start = j;
    while (j < out.size() && IsTagChar(out[j])) ++j;
    const std::string_view name(out.data() + name_start, j - name_start);
    bool known = false;
    for (std::string_view t : kTags) known = known || t == name;
    if (!known || j >= out.size() || (out[j] != '>' && out[j] != ' ')) abort();
  }
}

void CheckAddresses(const std::string& out) {
  for (std::string_view attr : {" href=\"", " src=\""}) {
    for (size_t i = out.find(attr); i != std::string::npos;
         i = out.find(attr, i + 1)) {
      const size_t start = i + attr.size();
      const size_t end = out.find('"', start);
      if (end == std::string::npos) abort();
      const std::string_view value(out.data() + start, end - start);
      if (value != html::kInertURL && !html::IsSafeURL({value})) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool raw_html = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1,
                              size - 1);

  (void)markdown::ProbeSize(text);
  const markdown::PictureRef ref = markdown::ResolvePicture("/page", text);
  if (ref.kind == markdown::PictureKind::kInside) {
    if (!ref.path.starts_with("/page/") ||
        ref.path.find("/../") != std::string::npos ||
        ref.path.ends_with("/..") || ref.path.find("//") != std::string::npos)
      abort();
  } else if (!ref.path.empty()) {
    abort();
  }

  EchoFS fs(text);
  markdown::PictureSizes sizes(fs);
  const std::vector<filesystem::Entry> entries;
  markdown::PictureSizes::View view(sizes, "/page", entries);
  components::MarkdownOptions options;
  options.folder = "/page";
  options.raw_html = raw_html;
  options.sizes = &view;
  http::testing::Recorder w;
  if (html::Render(base::Context(), w, components::Markdown(text, options)))
    abort();
  if (!raw_html) {
    CheckTags(w.body());
    CheckAddresses(w.body());
  }
  return 0;
}
