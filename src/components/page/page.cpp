#include "components/page/page.h"

#include <cstring>
#include <typeinfo>

#include "components/images/uid.h"
#include "components/translate/translate.h"
#include "config/config.h"
#include "log/log.h"

namespace site::page {

const base::Error ErrNotFound = base::New("not found");
const base::Error ErrMalFormedInput = base::New("mal formed input");

namespace {

// The content store's documented not-found failure: a PathError whose own
// cause is a StatusError 404. Wrapped forms do not count.
bool IsNotFound(const base::Error& err) {
  const auto* path_err = dynamic_cast<const filesystem::PathError*>(err.get());
  if (path_err == nullptr) return false;
  const auto* status =
      dynamic_cast<const filesystem::StatusError*>(path_err->cause().get());
  return status != nullptr && status->status() == 404;
}

enum class MarkdownKind { kNone, kPlain, kLanguage };

// Classifies `name` split at every ".": "<x>.md" is plain, "<x>.<lang>.md"
// belongs to the language; everything else is neither.
MarkdownKind ClassifyMarkdown(std::string_view name, std::string_view lang) {
  const size_t first = name.find('.');
  if (first == std::string_view::npos) return MarkdownKind::kNone;
  const size_t second = name.find('.', first + 1);
  if (second == std::string_view::npos) {
    return name.substr(first + 1) == "md" ? MarkdownKind::kPlain
                                          : MarkdownKind::kNone;
  }
  if (name.find('.', second + 1) != std::string_view::npos)
    return MarkdownKind::kNone;
  if (name.substr(first + 1, second - first - 1) == lang &&
      name.substr(second + 1) == "md") {
    return MarkdownKind::kLanguage;
  }
  return MarkdownKind::kNone;
}

// `e` as the File record a cache hit or a content-store listing gives, or
// null for any other kind of entry: a File's fields are read in place
// instead of through the accessors' copies.
const filesystem::File* AsFile(const filesystem::BasicFileInfo* e) {
  if (e == nullptr || typeid(*e) != typeid(filesystem::File)) return nullptr;
  return static_cast<const filesystem::File*>(e);
}

// The path of `info`, "<nil>" for none: a File's own field, or a copy kept
// in *storage.
std::string_view PathOf(const filesystem::FileInfo* info,
                        std::string* storage) {
  if (info == nullptr) return "<nil>";
  if (const filesystem::File* f = AsFile(info)) return f->path;
  *storage = info->Path();
  return *storage;
}

// What a folder's listing says about its page.
struct Choice {
  std::string markdown;  // the full path of the markdown file
  bool has_cover = false;
  std::string cover;  // the full path of the cover picture
  // The folder was listed, with or without a markdown file: its "loaded
  // page infos" record is due.
  bool listed = false;
  bool has_markdown = false;
};

// The "loaded page infos" record of a folder Choose examined.
void LogLoaded(const Choice& c) {
  if (!c.listed) return;
  log::Debug(
      "loaded page infos",
      {{"cover", c.has_cover ? std::string_view(c.cover) : "<nil>"},
       {"content", c.has_markdown ? std::string_view(c.markdown) : "<nil>"}});
}

// Examines the listing of the folder `uid` (the entries and error of
// ReadDir): picks the cover and the markdown file for `lang`; the caller
// writes the choice's "loaded page infos" record (LogLoaded), also when it
// comes with the error of a folder without markdown file. A failed listing
// gives ErrNotFound for the content store's not-found failure and any
// other error unchanged, and no record.
base::Result<Choice> Choose(std::string_view uid,
                            const std::vector<filesystem::Entry>& entries,
                            const base::Error& err, std::string_view lang) {
  if (err) return {{}, IsNotFound(err) ? ErrNotFound : err};
  const filesystem::FileInfo* cover = nullptr;
  const filesystem::FileInfo* markdown = nullptr;
  auto consider = [&](const filesystem::FileInfo* info,
                      std::string_view content_type, std::string_view name) {
    if (content_type.starts_with("image/")) cover = info;
    switch (ClassifyMarkdown(name, lang)) {
      case MarkdownKind::kPlain:
        if (markdown == nullptr) markdown = info;
        break;
      case MarkdownKind::kLanguage:
        markdown = info;
        break;
      case MarkdownKind::kNone:
        break;
    }
  };
  for (const auto& entry : entries) {
    if (const filesystem::File* f = AsFile(entry.get())) {
      consider(f, f->content_type, f->name);
      continue;
    }
    const auto* info = dynamic_cast<const filesystem::FileInfo*>(entry.get());
    if (info == nullptr) continue;
    consider(info, info->ContentType(), info->Name());
  }
  std::string cover_storage, markdown_storage;
  Choice choice;
  choice.listed = true;
  if (cover != nullptr) {
    choice.has_cover = true;
    choice.cover = PathOf(cover, &cover_storage);
  }
  if (markdown == nullptr) {
    return {std::move(choice),
            base::New("no markdown file in " + std::string(uid))};
  }
  choice.has_markdown = true;
  choice.markdown = PathOf(markdown, &markdown_storage);
  return {std::move(choice), {}};
}

// The header of the folder `uid` from its choice and the markdown text (the
// result of Read, or the text a batch hands out).
base::Result<PageHeader> Finish(std::string_view uid, const Choice& choice,
                                const base::Result<std::string_view>& text) {
  if (!text.ok()) return {{}, text.err};
  PageHeader header;
  if (!FindTitle(text.value, &header.Title)) {
    return {{}, base::Wrap("%w: no matches for title", ErrMalFormedInput)};
  }
  header.UID = std::string(uid);
  if (choice.has_cover) {
    base::Result<std::string> image = images::UIDFromPath(choice.cover);
    header.CoverImageUID = std::move(image.value);
    if (!image.ok()) return {std::move(header), image.err};
  }
  return {std::move(header), {}};
}

std::string Describe(const PageHeader& h) {
  return "{" + h.UID + " " + h.Title + " " + h.CoverImageUID + "}";
}

std::string BuildPlaceholderContent() {
  const std::string filler =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit. Sed do eiusmod "
      "tempor "
      "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, "
      "quis nostrud "
      "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. "
      "Duis aute irure "
      "dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat "
      "nulla pariatur. "
      "Excepteur sint occaecat cupidatat non proident, sunt in culpa qui "
      "officia deserunt "
      "mollit anim id est laborum. Curabitur pretium tincidunt lacus, nulla "
      "gravida orci a "
      "odio. Nullam varius, turpis et commodo pharetra, est eros bibendum in "
      "elit.";
  const std::string p = "<p> \n" + filler + " \t</p>";
  auto img = [](std::string_view size) {
    return "<img fetchpriority=\"low\" loading=\"lazy\" src=\"" +
           std::string(config::kPlaceholderImages) + std::string(size) + "\">";
  };
  const std::string parts[] = {
      "<h1>LOL</h1>",
      p,
      img("/500/1000"),
      "<h2>LOL</h2>",
      p,
      img("/600/500"),
      p,
      "<h3>LOL</h3>",
      p,
      "<h2>LOL</h2>",
      p,
      img("/601/500"),
      p,
      "<h2>LOL</h2>",
      p,
      img("/500/500"),
      p,
  };
  std::string out = "\n";
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) out += "\n\t";
    out += parts[i];
  }
  return out;
}

}  // namespace

namespace {

// RE2's \s: [\t\n\f\r ].
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

// What a leftmost-first search for "(?m)^#\s+(.+)$" finds, worked out by
// hand: at the first "#" that begins a line and is followed by a run of
// white space W (line feeds included), the greedy \s+ takes all of W when a
// byte follows it; that byte is no white space and so no line feed, and
// (.+) runs from it to the end of its line. When W runs to the end of the
// text, \s+ gives back bytes until (.+) can start at a byte of W other than
// a line feed; all bytes after it are line feeds, so the title is that one
// byte. A "#" without such a byte (or without white space) does not match
// and the search goes on at the next line start.
bool FindTitle(std::string_view text, std::string* title) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* line = begin; line < end;) {
    const char* next = static_cast<const char*>(
        std::memchr(line, '\n', static_cast<size_t>(end - line)));
    next = next != nullptr ? next + 1 : end;
    if (*line == '#') {
      const char* const ws = line + 1;
      const char* p = ws;
      while (p < end && IsSpace(*p)) ++p;
      if (p > ws) {
        if (p < end) {
          const char* stop = static_cast<const char*>(
              std::memchr(p, '\n', static_cast<size_t>(end - p)));
          if (stop == nullptr) stop = end;
          title->assign(p, static_cast<size_t>(stop - p));
          return true;
        }
        // W reaches the end: the last byte of W after its first that is
        // not a line feed.
        for (const char* q = end - 1; q > ws; --q) {
          if (*q != '\n') {
            title->assign(1, *q);
            return true;
          }
        }
      }
      // A run of white space ending the text holds no later line start
      // that could match: every later "#" would need a byte after W too,
      // and a line starting inside W starts with white space, not "#".
    }
    line = next;
  }
  return false;
}

const std::string& PlaceholderContent() {
  static const std::string* const content =
      new std::string(BuildPlaceholderContent());
  return *content;
}

Service::Service(filesystem::FS& fs) : fs_(fs) { PlaceholderContent(); }

Service::~Service() = default;

std::unique_ptr<Service> New(filesystem::FS& fs) {
  return std::make_unique<Service>(fs);
}

namespace {

// Appends the names of the root entries GetPages examines, in listing
// order: all but those beginning with "." or "_".
void AddExamined(const std::vector<filesystem::Entry>& root,
                 std::vector<std::string>* names) {
  for (const auto& entry : root) {
    if (entry == nullptr) continue;
    std::string name = entry->Name();
    if (!name.starts_with('.') && !name.starts_with('_'))
      names->push_back(std::move(name));
  }
}

}  // namespace

base::Result<std::vector<PageHeader>> Service::GetPages(
    const base::Context& ctx) const {
  // The root listing, then all folder listings in one batch, then all
  // markdown files in another, in one series per language: while the root
  // and the folders stay as they were, a caching FS can look all of it up
  // at the start.
  const std::string lang = translate::Language(ctx);
  const std::unique_ptr<filesystem::FS::Series> series =
      fs_.StartSeries("pages " + lang);

  static const std::string kRoot = "/";
  base::Error root_err;
  std::vector<std::string> names;
  fs_.VisitReadDirMany(
      std::span<const std::string>(&kRoot, 1),
      [&](size_t, const std::vector<filesystem::Entry>& entries,
          const base::Error& err) {
        root_err = err;
        if (!err) AddExamined(entries, &names);
      },
      series.get());
  if (root_err) return {{}, root_err};

  const size_t n = names.size();
  std::vector<base::Result<PageHeader>> results(n);
  std::vector<Choice> choices(n);
  std::vector<std::string> paths;
  std::vector<size_t> chosen;  // the folder of each path
  paths.reserve(n);
  chosen.reserve(n);
  fs_.VisitReadDirMany(
      names,
      [&](size_t i, const std::vector<filesystem::Entry>& entries,
          const base::Error& err) {
        base::Result<Choice> c = Choose(names[i], entries, err, lang);
        choices[i] = std::move(c.value);
        if (!c.ok()) {
          results[i].err = c.err;
          return;
        }
        paths.push_back(choices[i].markdown);
        chosen.push_back(i);
      },
      series.get());
  {
    log::Gather gather;
    for (const Choice& c : choices) LogLoaded(c);
  }
  fs_.VisitReadMany(
      paths,
      [&](size_t j, const base::Result<std::string_view>& text) {
        const size_t i = chosen[j];
        results[i] = Finish(names[i], choices[i], text);
      },
      series.get());
  return Collect(names, results);
}

base::Result<std::vector<PageHeader>> Service::Collect(
    std::span<const std::string> names,
    std::vector<base::Result<PageHeader>>& results) {
  base::Result<std::vector<PageHeader>> out;
  out.value.reserve(names.size());
  log::Gather gather;
  for (size_t i = 0; i < names.size(); ++i) {
    auto& r = results[i];
    if (!r.ok()) {
      log::Error("could not open path", {{"path", names[i]}, {"err", r.err}});
      continue;
    }
    out.value.push_back(std::move(r.value));
  }
  return out;
}

base::Result<PageHeader> Service::getPageHeaders(const base::Context& ctx,
                                                 std::string_view uid) const {
  base::Result<std::vector<filesystem::Entry>> dir = fs_.ReadDir(uid);
  base::Result<Choice> choice =
      Choose(uid, dir.value, dir.err, translate::Language(ctx));
  LogLoaded(choice.value);
  if (!choice.ok()) return {{}, choice.err};
  const base::Result<std::string> text = fs_.Read(choice.value.markdown);
  return Finish(uid, choice.value,
                base::Result<std::string_view>{text.value, text.err});
}

base::Result<PageSource> Service::GetPageSource(const base::Context& ctx,
                                                std::string_view uid) const {
  // The listing and the read in one series per language, so that a
  // caching FS can look up what the last view of the language read (the
  // same page, while one is viewed again and again) at the start.
  const std::string lang = translate::Language(ctx);
  const std::unique_ptr<filesystem::FS::Series> series =
      fs_.StartSeries("page " + lang);
  const std::string folder(uid);
  base::Result<std::vector<filesystem::Entry>> dir;
  fs_.VisitReadDirMany(
      std::span<const std::string>(&folder, 1),
      [&](size_t, const std::vector<filesystem::Entry>& entries,
          const base::Error& err) {
        dir.value = entries;
        dir.err = err;
      },
      series.get());
  base::Result<Choice> choice = Choose(uid, dir.value, dir.err, lang);
  LogLoaded(choice.value);
  base::Result<PageSource> src;
  if (choice.ok()) {
    base::Result<std::string> text;
    fs_.VisitReadMany(
        std::span<const std::string>(&choice.value.markdown, 1),
        [&](size_t, const base::Result<std::string_view>& t) {
          text.value.assign(t.value);
          text.err = t.err;
        },
        series.get());
    base::Result<PageHeader> header =
        Finish(uid, choice.value,
               base::Result<std::string_view>{text.value, text.err});
    src.err = header.err;
    if (!src.err) {
      static_cast<PageHeader&>(src.value) = std::move(header.value);
      src.value.MarkdownPath = std::move(choice.value.markdown);
      src.value.Markdown = std::move(text.value);
      src.value.Entries = std::move(dir.value);
    }
  } else {
    src.err = choice.err;
  }
  log::Debug("got page",
             {{"page", Describe(src.ok() ? src.value : PageHeader{})},
              {"err", src.err}});
  return src;
}

base::Result<Page> Service::GetPage(const base::Context& ctx,
                                    std::string_view uid) const {
  base::Result<PageHeader> header = getPageHeaders(ctx, uid);
  log::Debug("got page",
             {{"page", Describe(header.ok() ? header.value : PageHeader{})},
              {"err", header.err}});
  Page page;
  page.UID = std::string(uid);
  page.Title = "This is my page Title";
  page.CoverImageUID = "uid";
  page.Content = PlaceholderContent();
  return {std::move(page), header.err};
}

}  // namespace site::page
