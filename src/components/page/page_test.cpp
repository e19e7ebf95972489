// Unit tests of the page service over a small in-memory FS, for the rules
// that need an exact listing order and for failures a real content store
// cannot be made to show.

#include "components/page/page.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/parallel_for.h"
#include "components/images/uid.h"
#include "components/translate/translate.h"
#include "config/config.h"
#include "http/testing.h"
#include "log/log.h"

namespace site::page {
namespace {

using filesystem::Entry;
using filesystem::File;
using filesystem::PathError;
using filesystem::StatusError;

Entry F(std::string dir, std::string name, std::string content_type = "") {
  auto f = std::make_shared<File>();
  f->name = name;
  f->content_type = std::move(content_type);
  f->path = "/" + dir + "/" + name;
  f->mode = 436;
  return f;
}

Entry D(std::string name) {
  auto f = std::make_shared<File>();
  f->name = name;
  f->is_dir = true;
  f->path = "/" + name + "/";
  return f;
}

// Metadata without content type and path: the service passes it over.
struct BareInfo final : filesystem::BasicFileInfo {
  std::string name;
  std::string Name() const override { return name; }
  int64_t Size() const override { return 0; }
  uint32_t Mode() const override { return 436; }
  base::Time ModTime() const override { return {}; }
  bool IsDir() const override { return false; }
};

base::Error NotFound(std::string path) {
  return base::Make<PathError>("PROPFIND", std::move(path),
                               base::Make<StatusError>(404, "404 Not Found"));
}

// Listings and files by path; a missing listing fails like the content store.
class FakeFS : public filesystem::FS {
 public:
  std::map<std::string, std::vector<Entry>, std::less<>> dirs;
  std::map<std::string, std::string, std::less<>> files;
  std::map<std::string, base::Error, std::less<>> dir_errors, read_errors;

  base::Result<std::string> Read(std::string_view path) override {
    if (auto it = read_errors.find(path); it != read_errors.end())
      return {{}, it->second};
    if (auto it = files.find(path); it != files.end()) return {it->second, {}};
    return {
        {},
        base::Make<PathError>("ReadStream", std::string(path),
                              base::Make<StatusError>(404, "404 Not Found"))};
  }
  base::Result<std::vector<Entry>> ReadDir(std::string_view path) override {
    if (auto it = dir_errors.find(path); it != dir_errors.end())
      return {{}, it->second};
    if (auto it = dirs.find(path); it != dirs.end()) return {it->second, {}};
    return {{}, NotFound(std::string(path))};
  }
  base::Result<Entry> Stat(std::string_view) override {
    return {{}, base::New("not used")};
  }
};

// Captures log lines while alive, at Debug level.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::Level::kDebug);
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetSinkForTesting(nullptr);
    log::SetLevel(log::Level::kInfo);
  }
  // Lines holding `needle`, in order.
  std::vector<std::string> With(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A context as the language middleware makes it for a request below /lang/;
// the background context for the empty code.
base::Context ContextWithLanguage(const std::string& lang) {
  if (lang.empty()) return base::Context();
  static const auto service = translate::New();
  base::Context out;
  http::Handler h = service->Middleware(
      [&](http::ResponseWriter&, http::Request& r) { out = r.context(); });
  http::testing::Recorder w;
  http::Request r = http::testing::NewRequest("GET", "/" + lang + "/x");
  h(w, r);
  EXPECT_EQ(translate::Language(out), lang);
  return out;
}

TEST(FindTitleTest, FirstLevelOneHeading) {
  struct Case {
    std::string text;
    bool found;
    std::string title;
  } cases[] = {
      {"# Title", true, "Title"},
      {"#Title", false, ""},
      {"## Title", false, ""},
      {"#  Title  ", true, "Title  "},
      {"# Title\r\n", true, "Title\r"},
      {"# \n\nText", true, "Text"},
      {"Intro\n# My Title\n# Second", true, "My Title"},
      {"#\tTabbed", true, "Tabbed"},
      {"#\fFeed", true, "Feed"},
      {"#\x0bVertical", false, ""},  // \v is not white space here
      {"#\xc2\xa0Nbsp", false, ""},  // nor is a no-break space
      {"x# Inline", false, ""},      // only at a line start
      {"\r# CR is no line start", false, ""},
      {"## Two\n# One", true, "One"},
      {"```\n# In code\n```", true, "In code"},
      {"# caf\xc3\xa9 \xe2\x9c\x93", true, "caf\xc3\xa9 \xe2\x9c\x93"},
      {"# bad\xff"
       "byte\nnext",
       true,
       "bad\xff"
       "byte"},              // bytes, not runes
      {"#  \n", true, " "},  // one blank is white space, the other the title
      {"# ", false, ""},
      {"", false, ""},
      {std::string("# a\0b", 5), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string title = "unchanged";
    EXPECT_EQ(FindTitle(c.text, &title), c.found);
    if (c.found) {
      EXPECT_EQ(title, c.title);
    }
  }
}

// FindTitle against the regular expression it stands for, run by RE2 byte
// by byte: every text of up to six bytes over an alphabet of the bytes
// that matter (the heading mark, each kind of white space, \v, a letter).
TEST(FindTitleTest, AgreesWithTheRegularExpression) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 re(R"((?m)^#\s+(.+)$)", options);
  ASSERT_TRUE(re.ok());
  static constexpr char kAlphabet[] = {'#',  ' ',  '\n', '\t',
                                       '\r', '\f', '\v', 'a'};
  constexpr size_t kBase = sizeof kAlphabet;
  size_t checked = 0;
  for (size_t len = 0; len <= 6; ++len) {
    size_t total = 1;
    for (size_t i = 0; i < len; ++i) total *= kBase;
    std::string text(len, ' ');
    for (size_t code = 0; code < total; ++code) {
      size_t c = code;
      for (size_t i = 0; i < len; ++i, c /= kBase)
        text[i] = kAlphabet[c % kBase];
      re2::StringPiece group;
      const bool want = RE2::PartialMatch(text, re, &group);
      std::string title = "unchanged";
      const bool got = FindTitle(text, &title);
      if (got != want ||
          (want && title != std::string(group.data(), group.size()))) {
        ADD_FAILURE() << testing::PrintToString(text) << ": want " << want
                      << " "
                      << testing::PrintToString(
                             std::string(group.data(), group.size()))
                      << ", got " << got << " "
                      << testing::PrintToString(title);
        return;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 290000u);
}

TEST(PageServiceTest, MarkdownChoiceFollowsListingOrder) {
  struct Case {
    std::string name;
    std::string lang;
    std::vector<std::string> listing;  // in order
    std::string want;  // file whose title wins, empty: no markdown
  } cases[] = {
      {"plain first wins", "de", {"a.md", "b.md"}, "a.md"},
      {"language last wins", "de", {"a.de.md", "b.de.md"}, "b.de.md"},
      {"language beats earlier plain",
       "de",
       {"index.md", "index.de.md"},
       "index.de.md"},
      {"language beats later plain",
       "de",
       {"index.de.md", "index.md"},
       "index.de.md"},
      {"other language ignored", "en", {"index.de.md", "index.md"}, "index.md"},
      {"bare .md counts", "de", {".md"}, ".md"},
      {"case matters",
       "de",
       {"about.MD", "about.DE.md", "about.md"},
       "about.md"},
      {"four pieces do not count", "de", {"a.b.de.md", "x.md"}, "x.md"},
      {"no language: empty second piece", "", {"a.md", "b..md"}, "b..md"},
      {"none", "de", {"readme.txt", "md", "a.de.md.bak"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFS fs;
    fs.dirs["/"] = {D("p")};
    for (const auto& n : c.listing) {
      fs.dirs["p"].push_back(F("p", n, "text/markdown; charset=utf-8"));
      fs.files["/p/" + n] = "# " + n + "\n";
    }
    auto srv = New(fs);
    auto got = srv->GetPages(ContextWithLanguage(c.lang));
    ASSERT_TRUE(got.ok());
    if (c.want.empty()) {
      EXPECT_TRUE(got.value.empty());
    } else {
      ASSERT_EQ(got.value.size(), 1u);
      EXPECT_EQ(got.value[0].Title, c.want);
    }
  }
}

TEST(PageServiceTest, LastPictureIsCoverAndOtherEntriesArePassedOver) {
  FakeFS fs;
  fs.dirs["/"] = {D("p")};
  auto bare = std::make_shared<BareInfo>();
  bare->name = "bare.md";
  fs.dirs["p"] = {F("p", "one.jpg", "image/jpeg"),
                  bare,
                  F("p", "x.md"),
                  F("p", "two.png", "image/png"),
                  F("p", "notes.txt", "text/plain"),
                  F("p", "imagex", "imagex/jpeg")};
  fs.files["/p/x.md"] = "# X";
  auto srv = New(fs);
  auto got = srv->GetPages(base::Context());
  ASSERT_TRUE(got.ok()) << got.err.Text();
  ASSERT_EQ(got.value.size(), 1u);
  auto want = images::UIDFromPath("/p/two.png");
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(got.value[0], (PageHeader{"p", "X", want.value}));
}

TEST(PageServiceTest, NotFoundOnlyInItsDocumentedShape) {
  struct Case {
    std::string name;
    base::Error err;
    bool not_found;
  } cases[] = {
      {"path error with status 404", NotFound("p"), true},
      {"status 500",
       base::Make<PathError>("PROPFIND", "p",
                             base::Make<StatusError>(500, "500")),
       false},
      {"not a collection",
       base::Make<PathError>("ReadDir", "p",
                             base::Make<StatusError>(405, "405")),
       false},
      {"wrapped path error", base::Wrap("outer: %w", NotFound("p")), false},
      {"status behind a wrap",
       base::Make<PathError>(
           "PROPFIND", "p",
           base::Wrap("x: %w", base::Make<StatusError>(404, "404"))),
       false},
      {"bare status", base::Make<StatusError>(404, "404 Not Found"), false},
      {"transport",
       base::Make<PathError>("ReadDir", "p", base::New("connection refused")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFS fs;
    fs.dir_errors["p"] = c.err;
    auto srv = New(fs);
    auto got = srv->GetPage(base::Context(), "p");
    if (c.not_found) {
      EXPECT_EQ(got.err, ErrNotFound);
    } else {
      EXPECT_EQ(got.err, c.err);  // given on unchanged
    }
    EXPECT_EQ(got.value.UID, "p");
    EXPECT_EQ(got.value.Title, "This is my page Title");
  }
}

TEST(PageServiceTest, ErrorValuesAndTexts) {
  EXPECT_EQ(ErrNotFound.Text(), "not found");
  EXPECT_EQ(ErrMalFormedInput.Text(), "mal formed input");

  FakeFS fs;
  fs.dirs["notitle"] = {F("notitle", "a.md")};
  fs.files["/notitle/a.md"] = "## Only\n### Lower\n";
  fs.dirs["nomd"] = {F("nomd", "a.txt")};
  fs.dirs["badread"] = {F("badread", "a.md")};
  const base::Error read_err = base::New("read failed");
  fs.read_errors["/badread/a.md"] = read_err;
  auto srv = New(fs);

  auto notitle = srv->GetPage(base::Context(), "notitle");
  EXPECT_EQ(notitle.err.Text(), "mal formed input: no matches for title");
  EXPECT_NE(notitle.err, ErrMalFormedInput);
  EXPECT_EQ(notitle.err.Unwrap(), ErrMalFormedInput);
  EXPECT_TRUE(base::Is(notitle.err, ErrMalFormedInput));

  auto nomd = srv->GetPage(base::Context(), "nomd");
  EXPECT_EQ(nomd.err.Text(), "no markdown file in nomd");
  EXPECT_FALSE(base::Is(nomd.err, ErrNotFound));

  EXPECT_EQ(srv->GetPage(base::Context(), "badread").err, read_err);
}

TEST(PageServiceTest, GetPageSourceGivesTheChosenTextAndListing) {
  FakeFS fs;
  fs.dirs["p"] = {F("p", "cover.jpg", "image/jpeg"), F("p", "index.md"),
                  F("p", "index.de.md")};
  fs.files["/p/index.md"] = "# Plain\ntext";
  fs.files["/p/index.de.md"] = "# Deutsch\nText";
  fs.dirs["notitle"] = {F("notitle", "a.md")};
  fs.files["/notitle/a.md"] = "## Only\n";
  fs.dirs["nomd"] = {F("nomd", "a.txt")};
  fs.dir_errors["missing"] = NotFound("missing");
  auto srv = New(fs);

  auto de = srv->GetPageSource(ContextWithLanguage("de"), "p");
  ASSERT_TRUE(de.ok()) << de.err.Text();
  EXPECT_EQ(de.value.UID, "p");
  EXPECT_EQ(de.value.Title, "Deutsch");
  EXPECT_EQ(de.value.CoverImageUID, images::UIDFromPath("/p/cover.jpg").value);
  EXPECT_EQ(de.value.MarkdownPath, "/p/index.de.md");
  EXPECT_EQ(de.value.Markdown, "# Deutsch\nText");
  EXPECT_EQ(de.value.Entries.size(), 3u);
  auto en = srv->GetPageSource(ContextWithLanguage("en"), "p");
  EXPECT_EQ(en.value.Markdown, "# Plain\ntext");

  EXPECT_EQ(srv->GetPageSource(base::Context(), "missing").err, ErrNotFound);
  EXPECT_TRUE(base::Is(srv->GetPageSource(base::Context(), "notitle").err,
                       ErrMalFormedInput));
  auto nomd = srv->GetPageSource(base::Context(), "nomd");
  EXPECT_TRUE(nomd.err);
  EXPECT_TRUE(nomd.value.Markdown.empty());
  EXPECT_TRUE(nomd.value.Entries.empty());
}

TEST(PageServiceTest, GetPagesSkipsHiddenAndRecordsFailuresInOrder) {
  FakeFS fs;
  fs.dirs["/"] = {D(".git"),          D("_private"), F("", ".hidden"), D("b"),
                  F("", "notes.txt"), D("missing"),  D("a"),           D("")};
  fs.dirs["a"] = {F("a", "a.md")};
  fs.files["/a/a.md"] = "# A";
  fs.dirs["b"] = {F("b", "b.md")};
  fs.files["/b/b.md"] = "# B";
  fs.dir_errors["notes.txt"] = base::Make<PathError>(
      "ReadDir", "notes.txt", base::Make<StatusError>(405, "405"));
  LogCapture logs;
  auto srv = New(fs);
  auto got = srv->GetPages(base::Context());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0].UID, "b");
  EXPECT_EQ(got.value[1].UID, "a");

  auto records = logs.With("could not open path");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find("ERROR could not open path path=notes.txt err="),
            std::string::npos)
      << records[0];
  EXPECT_NE(records[1].find("path=missing err=\"not found\""),
            std::string::npos)
      << records[1];
  EXPECT_NE(records[2].find("path=\"\" err="), std::string::npos) << records[2];
  EXPECT_TRUE(logs.With(".git").empty());
  EXPECT_TRUE(logs.With("_private").empty());
}

TEST(PageServiceTest, RootFailureAndEmptyRoot) {
  FakeFS fs;
  const base::Error root_err = base::New("root down");
  fs.dir_errors["/"] = root_err;
  auto srv = New(fs);
  auto got = srv->GetPages(base::Context());
  EXPECT_EQ(got.err, root_err);
  EXPECT_TRUE(got.value.empty());

  fs.dir_errors.clear();
  fs.dirs["/"] = {};
  got = srv->GetPages(base::Context());
  EXPECT_TRUE(got.ok());
  EXPECT_TRUE(got.value.empty());
}

TEST(PageServiceTest, DebugRecordsNameTheChosenEntries) {
  FakeFS fs;
  fs.dirs["p"] = {F("p", "c.jpg", "image/jpeg"), F("p", "i.md")};
  fs.files["/p/i.md"] = "# T";
  fs.dirs["q"] = {F("q", "i.txt")};
  LogCapture logs;
  auto srv = New(fs);
  auto cover = images::UIDFromPath("/p/c.jpg").value;
  EXPECT_FALSE(srv->GetPage(base::Context(), "p").err);
  EXPECT_TRUE(srv->GetPage(base::Context(), "q").err);

  auto infos = logs.With("loaded page infos");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_NE(
      infos[0].find("DEBUG loaded page infos cover=/p/c.jpg content=/p/i.md"),
      std::string::npos)
      << infos[0];
  EXPECT_NE(infos[1].find("cover=<nil> content=<nil>"), std::string::npos)
      << infos[1];
  auto got = logs.With("got page");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(
      got[0].find("DEBUG got page page=\"{p T " + cover + "}\" err=<nil>"),
      std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find("page=\"{  }\" err=\"no markdown file in q\""),
            std::string::npos)
      << got[1];
}

TEST(PageServiceTest, GetPageServesAnyIdentifier) {
  FakeFS fs;
  for (std::string uid : {"_draft", ".dot", "with blank"}) {
    fs.dirs[uid] = {F(uid, "x.md")};
    fs.files["/" + uid + "/x.md"] = "# X";
  }
  auto srv = New(fs);
  for (std::string uid : {"_draft", ".dot", "with blank"}) {
    SCOPED_TRACE(uid);
    auto got = srv->GetPage(base::Context(), uid);
    EXPECT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value.UID, uid);
    EXPECT_EQ(got.value.Title, "This is my page Title");
    EXPECT_EQ(got.value.CoverImageUID, "uid");
    EXPECT_EQ(got.value.Content, PlaceholderContent());
  }
}

TEST(PlaceholderTest, StructureAndSize) {
  const std::string& c = PlaceholderContent();
  const std::string base(config::kPlaceholderImages);
  // 5102 bytes with a 21-byte base address such as https://picsum.photos;
  // every one of the four pictures carries the address once.
  EXPECT_EQ(c.size(), 5102 + 4 * (base.size() - 21));
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0], '\n');

  // Split into elements at the "\n\t" separators.
  std::vector<std::string> parts;
  size_t pos = 1;
  for (;;) {
    size_t next = c.find("\n\t", pos);
    if (next == std::string::npos) {
      parts.push_back(c.substr(pos));
      break;
    }
    parts.push_back(c.substr(pos, next - pos));
    pos = next + 2;
  }
  const std::string filler_start =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit.";
  auto img = [&](std::string size) {
    return "<img fetchpriority=\"low\" loading=\"lazy\" src=\"" + base + size +
           "\">";
  };
  const std::vector<std::string> want = {"<h1>LOL</h1>",
                                         "p",
                                         img("/500/1000"),
                                         "<h2>LOL</h2>",
                                         "p",
                                         img("/600/500"),
                                         "p",
                                         "<h3>LOL</h3>",
                                         "p",
                                         "<h2>LOL</h2>",
                                         "p",
                                         img("/601/500"),
                                         "p",
                                         "<h2>LOL</h2>",
                                         "p",
                                         img("/500/500"),
                                         "p"};
  ASSERT_EQ(parts.size(), want.size());
  std::string filler;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    if (want[i] != "p") {
      EXPECT_EQ(parts[i], want[i]);
      continue;
    }
    ASSERT_TRUE(parts[i].starts_with("<p> \n")) << parts[i];
    ASSERT_TRUE(parts[i].ends_with(" \t</p>")) << parts[i];
    std::string text = parts[i].substr(5, parts[i].size() - 11);
    EXPECT_TRUE(text.starts_with(filler_start));
    EXPECT_GE(text.size(), 560u);
    EXPECT_LE(text.size(), 600u);
    if (filler.empty()) filler = text;
    EXPECT_EQ(text, filler);  // the same paragraph everywhere
  }
}

// Folder i's listing answers only after every later folder's listing has
// answered, so the batch completes only when all folders are examined at the
// same time (as many as base::ParallelFor runs at once) and the later ones
// finish first; results and records must still come in listing order.
TEST(PageServiceTest, FoldersAreExaminedAtTheSameTimeInListingOrder) {
  static const int kFolders = static_cast<int>(base::ParallelWidth());
  class OrderedFS : public FakeFS {
   public:
    base::Result<std::vector<Entry>> ReadDir(std::string_view path) override {
      if (path == "/") return FakeFS::ReadDir(path);
      const int i = std::stoi(std::string(path.substr(1)));
      {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(20),
                         [&] { return done_above(i); })) {
          stalled = true;
        }
      }
      auto r = FakeFS::ReadDir(path);
      {
        std::lock_guard<std::mutex> lock(mu);
        finished[i] = true;
      }
      cv.notify_all();
      return r;
    }
    bool done_above(int i) {
      for (int k = i + 1; k < kFolders; ++k) {
        if (!finished[k]) return false;
      }
      return true;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<char> finished = std::vector<char>(kFolders, 0);
    bool stalled = false;
  } fs;
  fs.dirs["/"] = {};
  for (int i = 0; i < kFolders; ++i) {
    const std::string name = "f" + std::to_string(i);
    fs.dirs["/"].push_back(D(name));
    if (i % 3 == 0) continue;  // missing: fails
    fs.dirs[name] = {F(name, "x.md")};
    // Built piece by piece: GCC 12 takes the chained concatenation here
    // for an overlapping copy (-Wrestrict) once this file grows.
    std::string path = "/";
    path.append(name).append("/x.md");
    fs.files[path] = "# T" + std::to_string(i);
  }
  LogCapture logs;
  auto srv = New(fs);
  auto got = srv->GetPages(base::Context());
  ASSERT_FALSE(fs.stalled) << "folders were not examined at the same time";
  ASSERT_TRUE(got.ok());
  std::vector<std::string> titles, failed;
  for (const auto& h : got.value) titles.push_back(h.Title);
  for (const auto& l : logs.With("could not open path")) {
    failed.push_back(
        l.substr(l.find("path=") + 5, l.find(" err=") - l.find("path=") - 5));
  }
  std::vector<std::string> want_titles, want_failed;
  for (int i = 0; i < kFolders; ++i) {
    (i % 3 == 0 ? want_failed : want_titles)
        .push_back(i % 3 == 0 ? "f" + std::to_string(i)
                              : "T" + std::to_string(i));
  }
  EXPECT_EQ(titles, want_titles);
  EXPECT_EQ(failed, want_failed);
}

// A FakeFS that also answers batches: each path of a batch goes through
// FakeFS's own per-path answer, each exactly once. Notes the batches, the
// series started and the batches that came without the series open at the
// time, and counts per-path calls made from outside.
class BatchFakeFS final : public FakeFS {
 public:
  base::Result<std::string> Read(std::string_view path) override {
    per_path_calls.fetch_add(1);
    return FakeFS::Read(path);
  }
  base::Result<std::vector<Entry>> ReadDir(std::string_view path) override {
    if (path != "/") per_path_calls.fetch_add(1);
    return FakeFS::ReadDir(path);
  }
  void VisitReadDirMany(std::span<const std::string> paths,
                        const DirVisitor& fn, Series* s) override {
    Note(s);
    dir_batches.emplace_back(paths.begin(), paths.end());
    std::vector<base::Result<std::vector<Entry>>> out(paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
      out[i] = FakeFS::ReadDir(paths[i]);
    for (size_t i = 0; i < paths.size(); ++i) fn(i, out[i].value, out[i].err);
  }
  void VisitReadMany(std::span<const std::string> paths, const TextVisitor& fn,
                     Series* s) override {
    Note(s);
    read_batches.emplace_back(paths.begin(), paths.end());
    std::vector<base::Result<std::string>> out(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) out[i] = FakeFS::Read(paths[i]);
    for (size_t i = 0; i < paths.size(); ++i) {
      fn(i, base::Result<std::string_view>{out[i].value, out[i].err});
    }
  }

  // A series that notes when it ends.
  struct Open final : Series {
    explicit Open(BatchFakeFS& fs) : fs(fs) {}
    ~Open() override { fs.open = nullptr; }
    BatchFakeFS& fs;
  };
  std::unique_ptr<Series> StartSeries(std::string_view name) override {
    EXPECT_EQ(open, nullptr) << "a series is still open";
    series.emplace_back(name);
    auto s = std::make_unique<Open>(*this);
    open = s.get();
    return s;
  }

  std::vector<std::vector<std::string>> dir_batches, read_batches;
  std::vector<std::string> series;  // the names, in order
  Series* open = nullptr;
  std::atomic<int> per_path_calls{0};
  std::atomic<int> outside_series{0};  // batches without the open series

 private:
  void Note(Series* s) {
    if (s == nullptr || s != open) outside_series.fetch_add(1);
  }
};

// Every rule GetPages applies, in one root: hidden entries, a plain file, a
// missing folder, a listing failure, no markdown, a failed read, no title,
// the markdown choice for the language, covers.
template <typename FS>
void FillEveryCase(FS& fs) {
  fs.dirs["/"] = {D(".git"), D("_private"), F("", "notes.txt"),
                  D("b"),    D("missing"),  D("lang"),
                  D("nomd"), D("badread"),  D("notitle"),
                  D("pics"), D("a"),        D("broken")};
  fs.dirs["a"] = {F("a", "a.md")};
  fs.files["/a/a.md"] = "# A";
  fs.dirs["b"] = {F("b", "b.md"), F("b", "c.md")};
  fs.files["/b/b.md"] = "Intro\n# B\n# Second";
  fs.files["/b/c.md"] = "# C";
  fs.dir_errors["notes.txt"] = base::Make<PathError>(
      "ReadDir", "notes.txt", base::Make<StatusError>(405, "405"));
  fs.dirs["lang"] = {F("lang", "index.de.md"), F("lang", "index.md")};
  fs.files["/lang/index.de.md"] = "# Deutsch";
  fs.files["/lang/index.md"] = "# English";
  fs.dirs["nomd"] = {F("nomd", "readme.txt", "text/plain")};
  fs.dirs["badread"] = {F("badread", "x.md")};
  fs.read_errors["/badread/x.md"] = base::New("read failed");
  fs.dirs["notitle"] = {F("notitle", "x.md")};
  fs.files["/notitle/x.md"] = "## Two only";
  fs.dirs["pics"] = {F("pics", "one.jpg", "image/jpeg"), F("pics", "x.md"),
                     F("pics", "two.png", "image/png")};
  fs.files["/pics/x.md"] = "# Pictures";
  fs.dir_errors["broken"] = base::New("connection refused");
}

// The records without their time stamps and line ends.
std::vector<std::string> Untimed(std::vector<std::string> lines) {
  for (auto& l : lines) {
    l = l.size() >= 20 ? l.substr(20) : l;
    if (!l.empty() && l.back() == '\n') l.pop_back();
  }
  return lines;
}

TEST(PageServiceTest, BatchesGiveWhatPathByPathGives) {
  for (const std::string lang : {"de", "en", ""}) {
    SCOPED_TRACE("language " + lang);
    const base::Context ctx = ContextWithLanguage(lang);
    FakeFS plain;
    BatchFakeFS batch;
    FillEveryCase(plain);
    FillEveryCase(batch);

    base::Result<std::vector<PageHeader>> want, got;
    std::vector<std::string> want_failed, got_failed, want_infos, got_infos;
    {
      LogCapture logs;
      want = New(plain)->GetPages(ctx);
      want_failed = Untimed(logs.With("could not open path"));
      want_infos = Untimed(logs.With("loaded page infos"));
    }
    {
      LogCapture logs;
      got = New(batch)->GetPages(ctx);
      got_failed = Untimed(logs.With("could not open path"));
      got_infos = Untimed(logs.With("loaded page infos"));
    }
    ASSERT_TRUE(want.ok());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value, want.value);
    EXPECT_EQ(got_failed, want_failed);  // in listing order, both ways
    EXPECT_EQ(got_failed.size(), 6u);
    EXPECT_NE(got_failed[1].find("path=missing err=\"not found\""),
              std::string::npos)
        << got_failed[1];
    // Both ways the records come in listing order, after all listings.
    EXPECT_EQ(got_infos, want_infos);

    // The root, one batch of listings (hidden entries skipped, listing
    // order), one of markdown files; nothing path by path.
    const std::vector<std::string> folders = {
        "notes.txt", "b",       "missing", "lang", "nomd",
        "badread",   "notitle", "pics",    "a",    "broken"};
    ASSERT_EQ(batch.dir_batches.size(), 2u);
    EXPECT_EQ(batch.dir_batches[0], std::vector<std::string>{"/"});
    EXPECT_EQ(batch.dir_batches[1], folders);
    ASSERT_EQ(batch.series.size(), 1u);
    EXPECT_EQ(batch.series[0], "pages " + lang);
    std::vector<std::string> markdown = {
        "/b/b.md",       lang == "de" ? "/lang/index.de.md" : "/lang/index.md",
        "/badread/x.md", "/notitle/x.md",
        "/pics/x.md",    "/a/a.md"};
    ASSERT_EQ(batch.read_batches.size(), 1u);
    EXPECT_EQ(batch.read_batches[0], markdown);
    std::vector<std::string> contents;
    for (const std::string& l : got_infos)
      contents.push_back(l.substr(l.find("content=") + 8));
    EXPECT_EQ(contents, (std::vector<std::string>{
                            markdown[0], markdown[1], "<nil>", markdown[2],
                            markdown[3], markdown[4], markdown[5]}));
    EXPECT_EQ(batch.per_path_calls.load(), 0);
    EXPECT_EQ(batch.outside_series.load(), 0);
  }
}

// GetPageSource gives what path by path gives, its listing and read in
// one series per language.
TEST(PageServiceTest, GetPageSourceIsOneSeriesPerLanguage) {
  BatchFakeFS fs;
  FakeFS plain;
  for (FakeFS* f : {static_cast<FakeFS*>(&fs), &plain}) {
    f->dirs["lang"] = {F("lang", "index.de.md"), F("lang", "index.md"),
                       F("lang", "cover.jpg", "image/jpeg")};
    f->files["/lang/index.de.md"] = "# Deutsch\n";
    f->files["/lang/index.md"] = "# English\n";
    f->dir_errors["missing"] = NotFound("missing");
  }
  auto srv = New(fs);
  auto reference = New(plain);
  const base::Context de = ContextWithLanguage("de");
  const base::Context en = ContextWithLanguage("en");
  for (const base::Context* ctx : {&de, &de, &en}) {
    auto got = srv->GetPageSource(*ctx, "lang");
    auto want = reference->GetPageSource(*ctx, "lang");
    ASSERT_TRUE(got.ok()) << got.err.Text();
    EXPECT_EQ(static_cast<const PageHeader&>(got.value),
              static_cast<const PageHeader&>(want.value));
    EXPECT_EQ(got.value.Markdown, want.value.Markdown);
    EXPECT_EQ(got.value.MarkdownPath, want.value.MarkdownPath);
    EXPECT_EQ(got.value.Entries.size(), 3u);
  }
  EXPECT_EQ(fs.series,
            (std::vector<std::string>{"page de", "page de", "page en"}));
  EXPECT_EQ(fs.read_batches.size(), 3u);
  EXPECT_EQ(fs.outside_series.load(), 0);
  EXPECT_EQ(fs.per_path_calls.load(), 0);
  EXPECT_EQ(fs.open, nullptr);
  EXPECT_EQ(srv->GetPageSource(de, "missing").err, ErrNotFound);
}

// Each call makes one series named by its language, hands it to its three
// steps (the root, the folders in listing order, the markdown files) and
// ends it before it returns; what a caching FS looks up ahead from it is
// the cached client's business.
TEST(PageServiceTest, EachCallIsOneSeriesNamedByItsLanguage) {
  BatchFakeFS fs;
  fs.dirs["/"] = {D("b"), D("lang"), D("nomd")};
  fs.dirs["b"] = {F("b", "b.md")};
  fs.files["/b/b.md"] = "# B";
  fs.dirs["lang"] = {F("lang", "index.de.md"), F("lang", "index.md")};
  fs.files["/lang/index.de.md"] = "# Deutsch";
  fs.files["/lang/index.md"] = "# English";
  fs.dirs["nomd"] = {F("nomd", "readme.txt", "text/plain")};
  auto srv = New(fs);
  using Paths = std::vector<std::string>;
  struct Call {
    std::string lang;
    Paths markdown;
  } calls[] = {
      {"de", {"/b/b.md", "/lang/index.de.md"}},
      {"de", {"/b/b.md", "/lang/index.de.md"}},
      {"en", {"/b/b.md", "/lang/index.md"}},
      {"", {"/b/b.md", "/lang/index.md"}},
  };
  for (size_t k = 0; k < std::size(calls); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(srv->GetPages(ContextWithLanguage(calls[k].lang)).ok());
    EXPECT_EQ(fs.open, nullptr) << "the series outlives the call";
    ASSERT_EQ(fs.series.size(), k + 1);
    EXPECT_EQ(fs.series[k], "pages " + calls[k].lang);
    ASSERT_EQ(fs.dir_batches.size(), 2 * (k + 1));
    EXPECT_EQ(fs.dir_batches[2 * k], Paths{"/"});
    EXPECT_EQ(fs.dir_batches[2 * k + 1], (Paths{"b", "lang", "nomd"}));
    ASSERT_EQ(fs.read_batches.size(), k + 1);
    EXPECT_EQ(fs.read_batches[k], calls[k].markdown);
  }
  EXPECT_EQ(fs.outside_series.load(), 0);
}

TEST(PageServiceTest, BatchWithoutFoldersOrMarkdown) {
  BatchFakeFS fs;
  fs.dirs["/"] = {D(".git"), D("nomd")};
  fs.dirs["nomd"] = {F("nomd", "a.txt")};
  LogCapture logs;
  auto got = New(fs)->GetPages(base::Context());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value.empty());
  ASSERT_EQ(fs.read_batches.size(), 1u);
  EXPECT_TRUE(fs.read_batches[0].empty());
  EXPECT_EQ(logs.With("could not open path").size(), 1u);
}

TEST(PageServiceTest, ConcurrentCallersShareThePool) {
  FakeFS fs;
  fs.dirs["/"] = {};
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const std::string name = std::string("p").append(std::to_string(i));
    names.push_back(name);
    fs.dirs["/"].push_back(D(name));
    fs.dirs[name] = {F(name, "x.md")};
    fs.files["/" + name + "/x.md"] = "# " + name;
  }
  auto srv = New(fs);
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto got = srv->GetPages(base::Context());
        bool ok = got.ok() && got.value.size() == 40;
        for (size_t i = 0; ok && i < got.value.size(); ++i) {
          ok = got.value[i].Title == names[i];
        }
        if (ok) good.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 8 * 50);
}

}  // namespace
}  // namespace site::page
