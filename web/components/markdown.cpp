#include "web/components/markdown.h"

#include <md4c.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "components/images/uid.h"
#include "web/components/image_tile.h"

namespace site::components {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void AppendUTF8(std::string& s, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    s.append(kReplacement);
  } else if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// An entity as md4c reports it ("&name;", "&#123;", "&#x7B;"): numeric
// references decoded, the named ones that matter in addresses and titles
// too; any other name is kept as it is (it holds no character that
// escaping or sanitizing would treat specially).
void AppendEntity(std::string& s, std::string_view e) {
  if (e.size() >= 4 && e[1] == '#') {
    uint32_t cp = 0;
    const bool hex = e[2] == 'x' || e[2] == 'X';
    for (size_t i = hex ? 3 : 2; i + 1 < e.size(); ++i) {
      const char c = e[i];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        s.append(e);
        return;
      }
      cp = cp * (hex ? 16 : 10) + d;
      if (cp > 0x10FFFF) cp = 0x110000;  // stays invalid, never overflows
    }
    AppendUTF8(s, cp);
    return;
  }
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"},      {"&lt;", "<"},   {"&gt;", ">"},
      {"&quot;", "\""},    {"&apos;", "'"}, {"&nbsp;", "\xC2\xA0"},
      {"&colon;", ":"},    {"&sol;", "/"},  {"&Tab;", "\t"},
      {"&NewLine;", "\n"},
  };
  for (const auto& [name, text] : kNamed) {
    if (e == name) {
      s.append(text);
      return;
    }
  }
  s.append(e);
}

// The text of an attribute with its entities decoded.
std::string AttributeText(const MD_ATTRIBUTE& a) {
  std::string s;
  s.reserve(a.size);
  for (unsigned i = 0; a.size > 0 && a.substr_offsets[i] < a.size; ++i) {
    const std::string_view piece(a.text + a.substr_offsets[i],
                                 a.substr_offsets[i + 1] - a.substr_offsets[i]);
    switch (a.substr_types[i]) {
      case MD_TEXT_ENTITY:
        AppendEntity(s, piece);
        break;
      case MD_TEXT_NULLCHAR:
        s.append(kReplacement);
        break;
      default:
        s.append(piece);
        break;
    }
  }
  return s;
}

// `s` with every byte that is not a URL character (controls, blank,
// " < > \ ^ ` { | }, DEL and all non-ASCII bytes) percent-encoded.
std::string EncodeURL(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '<' || c == '>' ||
        c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsEntityText(std::string_view s) {
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '&' || c == '#' || c == ';';
    if (!ok) return false;
  }
  return true;
}

// md4c 0.4.8 (Debian 12) reads a little past the end of its input in some
// constructs that the input ends inside (an unclosed link destination, for
// one), and may then report text that runs past the end. It parses a copy
// followed by kPadding line feeds instead, and text it reports is cut off
// at the end of the real input.
constexpr size_t kPadding = 64;
// The copies of one thread, kept for the next rendering unless large.
constexpr size_t kKeptCopyBytes = 256 * 1024;

struct Renderer {
  const MarkdownOptions& opt;
  html::Output& out;
  const char* begin = nullptr;  // the copy that md4c parses
  const char* end = nullptr;    // the end of the input in it
  // When set, the pictures whose size was asked for, with the answers.
  std::vector<std::pair<std::string, std::optional<markdown::Size>>>* asked =
      nullptr;

  // `text` as far as it lies within the input.
  std::string_view Clamp(const char* s, size_t n) const {
    if (s >= begin && s <= end + kPadding && s + n > end) {
      n = s < end ? static_cast<size_t>(end - s) : 0;
    }
    return std::string_view(s, n);
  }

  struct Picture {
    bool open = false;  // an img element was started
    std::optional<markdown::Size> size;
  };
  std::vector<Picture> pictures;  // the pictures being written, innermost last
  // While inside a picture's description only its text is written (into
  // the alt attribute, or as plain text for a refused picture).
  bool InDescription() const { return !pictures.empty(); }

  int Result() const { return out.failed() ? 1 : 0; }

  void EnterBlock(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_DOC:
      case MD_BLOCK_HTML:
        break;
      case MD_BLOCK_QUOTE:
        out.Raw("<blockquote>\n");
        break;
      case MD_BLOCK_UL:
        out.Raw("<ul>\n");
        break;
      case MD_BLOCK_OL: {
        const auto* d = static_cast<const MD_BLOCK_OL_DETAIL*>(detail);
        if (d->start == 1) {
          out.Raw("<ol>\n");
        } else {
          out.Raw("<ol start=\"").Int(d->start).Raw("\">\n");
        }
        break;
      }
      case MD_BLOCK_LI: {
        const auto* d = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
        if (d->is_task) {
          out.Raw(
              "<li class=\"task-list-item\"><input type=\"checkbox\" "
              "class=\"task-list-item-checkbox\" disabled");
          if (d->task_mark == 'x' || d->task_mark == 'X') out.Raw(" checked");
          out.Raw(">");
        } else {
          out.Raw("<li>");
        }
        break;
      }
      case MD_BLOCK_HR:
        out.Raw("<hr>\n");
        break;
      case MD_BLOCK_H:
        out.Raw("<h")
            .Int(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level)
            .Raw(">");
        break;
      case MD_BLOCK_CODE: {
        const auto* d = static_cast<const MD_BLOCK_CODE_DETAIL*>(detail);
        out.Raw("<pre><code");
        if (d->lang.size > 0) {
          out.Raw(" class=\"language-").Text(AttributeText(d->lang)).Raw("\"");
        }
        out.Raw(">");
        break;
      }
      case MD_BLOCK_P:
        out.Raw("<p>");
        break;
      case MD_BLOCK_TABLE:
        out.Raw("<table>\n");
        break;
      case MD_BLOCK_THEAD:
        out.Raw("<thead>\n");
        break;
      case MD_BLOCK_TBODY:
        out.Raw("<tbody>\n");
        break;
      case MD_BLOCK_TR:
        out.Raw("<tr>\n");
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        out.Raw(type == MD_BLOCK_TH ? "<th" : "<td");
        switch (static_cast<const MD_BLOCK_TD_DETAIL*>(detail)->align) {
          case MD_ALIGN_LEFT:
            out.Raw(" align=\"left\"");
            break;
          case MD_ALIGN_CENTER:
            out.Raw(" align=\"center\"");
            break;
          case MD_ALIGN_RIGHT:
            out.Raw(" align=\"right\"");
            break;
          default:
            break;
        }
        out.Raw(">");
        break;
      }
    }
  }

  void ClosePictures() {
    while (!pictures.empty()) LeavePicture(nullptr);
  }

  void LeaveBlock(MD_BLOCKTYPE type, void* detail) {
    ClosePictures();
    switch (type) {
      case MD_BLOCK_DOC:
      case MD_BLOCK_HTML:
      case MD_BLOCK_HR:
        break;
      case MD_BLOCK_QUOTE:
        out.Raw("</blockquote>\n");
        break;
      case MD_BLOCK_UL:
        out.Raw("</ul>\n");
        break;
      case MD_BLOCK_OL:
        out.Raw("</ol>\n");
        break;
      case MD_BLOCK_LI:
        out.Raw("</li>\n");
        break;
      case MD_BLOCK_H:
        out.Raw("</h")
            .Int(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level)
            .Raw(">\n");
        break;
      case MD_BLOCK_CODE:
        out.Raw("</code></pre>\n");
        break;
      case MD_BLOCK_P:
        out.Raw("</p>\n");
        break;
      case MD_BLOCK_TABLE:
        out.Raw("</table>\n");
        break;
      case MD_BLOCK_THEAD:
        out.Raw("</thead>\n");
        break;
      case MD_BLOCK_TBODY:
        out.Raw("</tbody>\n");
        break;
      case MD_BLOCK_TR:
        out.Raw("</tr>\n");
        break;
      case MD_BLOCK_TH:
        out.Raw("</th>\n");
        break;
      case MD_BLOCK_TD:
        out.Raw("</td>\n");
        break;
    }
  }

  void EnterPicture(const MD_SPAN_IMG_DETAIL& d) {
    Picture pic;
    if (InDescription()) {  // a picture inside a description: its text only
      pictures.push_back(pic);
      return;
    }
    const std::string src = AttributeText(d.src);
    const markdown::PictureRef ref = markdown::ResolvePicture(opt.folder, src);
    switch (ref.kind) {
      case markdown::PictureKind::kInside: {
        base::Result<std::string> uid = images::UIDFromPath(ref.path);
        if (!uid.ok()) break;  // refused: no address can be made
        const std::string addr = "/images/" + uid.value;
        out.Raw("<img src=\"").Text(addr).Raw("\" srcset=\"");
        WriteSrcset(out, addr);
        out.Raw("\" alt=\"");
        pic.open = true;
        if (opt.sizes != nullptr) {
          pic.size = opt.sizes->SizeOf(ref.path);
          if (asked != nullptr) asked->emplace_back(ref.path, pic.size);
        }
        break;
      }
      case markdown::PictureKind::kRemote:
        out.Raw("<img src=\"").URL(EncodeURL(src)).Raw("\" alt=\"");
        pic.open = true;
        break;
      case markdown::PictureKind::kRefused:
        break;
    }
    pictures.push_back(pic);
  }

  // md4c 0.4.8 can leave a picture it never entered (a picture inside a
  // broken picture's description); such a leave is ignored, and pictures
  // still open when their block ends are closed there.
  void LeavePicture(const MD_SPAN_IMG_DETAIL* d) {
    if (pictures.empty()) return;
    const Picture pic = pictures.back();
    pictures.pop_back();
    if (!pic.open) return;
    out.Raw("\"");
    if (d != nullptr && d->title.size > 0)
      out.Raw(" title=\"").Text(AttributeText(d->title)).Raw("\"");
    if (pic.size) {
      // With its size known the picture's box is laid out before it loads;
      // "contain" keeps its proportions where the stylesheet caps its
      // height.
      out.Raw(" width=\"")
          .Int(pic.size->width)
          .Raw("\" height=\"")
          .Int(pic.size->height)
          .Raw("\" style=\"object-fit:contain\"");
    }
    out.Raw(" loading=\"lazy\" decoding=\"async\">");
  }

  void EnterSpan(MD_SPANTYPE type, void* detail) {
    if (type == MD_SPAN_IMG) {
      EnterPicture(*static_cast<const MD_SPAN_IMG_DETAIL*>(detail));
      return;
    }
    if (InDescription()) return;
    switch (type) {
      case MD_SPAN_EM:
        out.Raw("<em>");
        break;
      case MD_SPAN_STRONG:
        out.Raw("<strong>");
        break;
      case MD_SPAN_U:
        out.Raw("<u>");
        break;
      case MD_SPAN_DEL:
        out.Raw("<del>");
        break;
      case MD_SPAN_CODE:
        out.Raw("<code>");
        break;
      case MD_SPAN_A: {
        const auto* d = static_cast<const MD_SPAN_A_DETAIL*>(detail);
        out.Raw("<a href=\"").URL(EncodeURL(AttributeText(d->href))).Raw("\"");
        if (d->title.size > 0)
          out.Raw(" title=\"").Text(AttributeText(d->title)).Raw("\"");
        out.Raw(">");
        break;
      }
      default:  // extensions that are not enabled
        break;
    }
  }

  void LeaveSpan(MD_SPANTYPE type, void* detail) {
    if (type == MD_SPAN_IMG) {
      LeavePicture(static_cast<const MD_SPAN_IMG_DETAIL*>(detail));
      return;
    }
    if (InDescription()) return;
    switch (type) {
      case MD_SPAN_EM:
        out.Raw("</em>");
        break;
      case MD_SPAN_STRONG:
        out.Raw("</strong>");
        break;
      case MD_SPAN_U:
        out.Raw("</u>");
        break;
      case MD_SPAN_DEL:
        out.Raw("</del>");
        break;
      case MD_SPAN_CODE:
        out.Raw("</code>");
        break;
      case MD_SPAN_A:
        out.Raw("</a>");
        break;
      default:
        break;
    }
  }

  void Text(MD_TEXTTYPE type, std::string_view text) {
    switch (type) {
      case MD_TEXT_NULLCHAR:
        out.Raw(kReplacement);
        break;
      case MD_TEXT_BR:
        out.Raw(InDescription() ? " " : "<br>\n");
        break;
      case MD_TEXT_SOFTBR:
        out.Raw(InDescription() ? " " : "\n");
        break;
      case MD_TEXT_ENTITY:
        if (IsEntityText(text)) {
          out.Raw(text);
        } else {
          out.Text(text);
        }
        break;
      case MD_TEXT_HTML:
        if (opt.raw_html && !InDescription()) {
          out.Raw(text);
        } else {
          out.Text(text);
        }
        break;
      default:
        out.Text(text);
        break;
    }
  }
};

Renderer& Of(void* userdata) { return *static_cast<Renderer*>(userdata); }

}  // namespace

base::Error MarkdownComponent::Render(const base::Context&,
                                      html::Output& out) const {
  if (text_.size() > std::numeric_limits<MD_SIZE>::max()) {
    out.Fail(base::New("markdown: the text is too long"));
    return out.err();
  }
  // An unchanged text whose pictures kept their sizes: the markup of its
  // last rendering.
  std::shared_ptr<MarkdownMemo::Entry> fresh;
  if (options_.memo != nullptr && text_.size() <= MarkdownMemo::kMaxTextBytes) {
    std::string key;
    key.reserve(options_.folder.size() + 24);
    key.append(options_.folder)
        .append(1, '\0')
        .append(options_.raw_html ? "r" : "e")
        .append(options_.sizes != nullptr ? "s" : "n")
        .append(std::to_string(std::hash<std::string_view>{}(text_)));
    if (auto e = options_.memo->Find(key); e != nullptr && e->text == text_) {
      bool same = true;
      for (const auto& [path, size] : e->pictures) {
        same = same && options_.sizes != nullptr &&
               options_.sizes->SizeOf(path) == size;
      }
      if (same) {
        options_.memo->CountReuse();
        return out.Raw(e->markup).err();
      }
    }
    fresh = std::make_shared<MarkdownMemo::Entry>();
    fresh->key = std::move(key);
    fresh->text = std::string(text_);
  }

  thread_local std::string copy;
  copy.reserve(text_.size() + kPadding);
  copy.assign(text_).append(kPadding, '\n');
  Renderer r{options_,
             out,
             copy.data(),
             copy.data() + text_.size(),
             fresh ? &fresh->pictures : nullptr,
             {}};
  if (fresh) out.StartCapture(&fresh->markup);
  MD_PARSER parser{};
  parser.flags = MD_DIALECT_GITHUB | (options_.raw_html ? 0 : MD_FLAG_NOHTML);
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    Of(u).EnterBlock(t, d);
    return Of(u).Result();
  };
  parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    Of(u).LeaveBlock(t, d);
    return Of(u).Result();
  };
  parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) {
    Of(u).EnterSpan(t, d);
    return Of(u).Result();
  };
  parser.leave_span = [](MD_SPANTYPE t, void* d, void* u) {
    Of(u).LeaveSpan(t, d);
    return Of(u).Result();
  };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    Of(u).Text(t, Of(u).Clamp(s, n));
    return Of(u).Result();
  };
  const int rc =
      md_parse(copy.data(), static_cast<MD_SIZE>(text_.size()), &parser, &r);
  r.ClosePictures();
  if (fresh) {
    out.EndCapture();
    if (rc == 0 && !out.failed()) options_.memo->Remember(std::move(fresh));
  }
  if (copy.capacity() > kKeptCopyBytes) std::string().swap(copy);
  if (out.failed()) return out.err();
  if (rc != 0) out.Fail(base::New("markdown: the parser failed"));
  return out.err();
}

std::shared_ptr<const MarkdownMemo::Entry> MarkdownMemo::Find(
    const std::string& key) const {
  base::MutexLock lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void MarkdownMemo::Remember(std::shared_ptr<const Entry> entry) {
  const size_t cost = entry->key.size() + entry->text.size() +
                      entry->markup.size() + 64 * entry->pictures.size() + 128;
  if (cost > kBudgetBytes) return;
  std::shared_ptr<const Entry> old;  // released outside the lock
  std::unordered_map<std::string, std::shared_ptr<const Entry>> forgotten;
  base::MutexLock lock(mu_);
  if (bytes_ + cost > kBudgetBytes) {
    forgotten.swap(entries_);
    bytes_ = 0;
  }
  auto [it, added] = entries_.try_emplace(entry->key, nullptr);
  if (!added) {
    const Entry& e = *it->second;
    bytes_ -= e.key.size() + e.text.size() + e.markup.size() +
              64 * e.pictures.size() + 128;
    old = std::move(it->second);
  }
  bytes_ += cost;
  it->second = std::move(entry);
}

}  // namespace site::components
