#pragma once
// The page service: finds the site's pages in the content store.
//
// A page is a folder at the content store's root; the folder's name is the
// page identifier. Inside it, one markdown file carries the text whose first
// level-one heading ("# Title") is the page title, and the last picture in
// the listing (content type "image/...") is the cover.
//
// Markdown choice, per folder, with the request's language L (translate::
// Language of the context; empty outside a language prefix): a name of two
// "."-separated pieces "<x>.md" is taken when nothing was chosen yet (first
// wins); a name of three pieces "<x>.L.md" is taken and replaces any earlier
// choice (last wins). Comparisons are exact and case-sensitive.
//
// Reading: GetPages lists the root, then every folder, then reads one
// markdown file per folder: the folder listings go to the FS as one batch
// and the markdown files as another (FS::VisitReadDirMany and
// VisitReadMany, so that texts an FS keeps are not copied), all three in
// one FS::Series per language ("pages <L>"), so that a caching FS can look
// them up ahead from what the last call of the language read (the cached
// client answers an unchanged site in one round trip, a changed one in at
// most three).
//
// Thread-safety: a Service is safe for concurrent use. It holds the FS it
// reads through, which must accept concurrent calls and outlive it.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "filesystem/fs.h"

namespace site::page {

// "not found": the page folder does not exist.
extern const base::Error ErrNotFound;
// "mal formed input": the page's markdown text is not usable.
extern const base::Error ErrMalFormedInput;

struct PageHeader {
  std::string UID;    // the page folder's name
  std::string Title;  // the first level-one heading of the markdown text
  std::string
      CoverImageUID;  // images::UIDFromPath of the cover's path, or empty

  friend bool operator==(const PageHeader&, const PageHeader&) = default;
};

struct Page : PageHeader {
  std::string Content;  // an HTML fragment, inserted into the view unescaped
};

// A page as its folder holds it: the header, the chosen markdown text and
// the folder's listing (for the pictures the text names).
struct PageSource : PageHeader {
  std::string MarkdownPath;                // the markdown file's full path
  std::string Markdown;                    // its text
  std::vector<filesystem::Entry> Entries;  // the folder's listing
};

class Service {
 public:
  // Reads through `fs`, which must outlive the service.
  explicit Service(filesystem::FS& fs);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The headers of every page at the root, in listing order. Root entries
  // whose name begins with "." or "_" are skipped; every other entry is
  // examined (plain files too, which fail). A folder that fails is left out
  // with an Error record "could not open path" (path, err); these records
  // come in listing order. Fails only when the root listing fails, with that
  // error unchanged and no list.
  base::Result<std::vector<PageHeader>> GetPages(
      const base::Context& ctx) const;

  // Validates the folder `uid` as GetPages does and answers with the fixed
  // placeholder page (UID = uid, Title "This is my page Title",
  // CoverImageUID "uid", Content PlaceholderContent()) together with the
  // error of that validation (ErrNotFound for a missing folder), or none.
  // Writes a Debug record "got page" (page, err).
  base::Result<Page> GetPage(const base::Context& ctx,
                             std::string_view uid) const;

  // The folder `uid` as getPageHeaders examines it, with its markdown text
  // and listing, or the error of that examination (ErrNotFound for a
  // missing folder) and an empty source. Writes the Debug record "got page"
  // as GetPage does. The listing and the read are one FS::Series per
  // language ("page <L>"), so that a caching FS can look up the last
  // view's folder and markdown file at the start.
  base::Result<PageSource> GetPageSource(const base::Context& ctx,
                                         std::string_view uid) const;

 private:
  // The header of the folder `uid`, or an empty header and the error:
  // ErrNotFound when the listing fails with a PathError whose direct cause is
  // a StatusError 404; any other listing or read failure unchanged; an error
  // for a folder without a markdown file; an error wrapping
  // ErrMalFormedInput ("mal formed input: no matches for title") for a text
  // without a title line. If the cover's identifier cannot be made, the
  // header comes with that error.
  base::Result<PageHeader> getPageHeaders(const base::Context& ctx,
                                          std::string_view uid) const;

  // The "could not open path" records and the headers of the folders
  // that did not fail, in listing order.
  static base::Result<std::vector<PageHeader>> Collect(
      std::span<const std::string> names,
      std::vector<base::Result<PageHeader>>& results);

  filesystem::FS& fs_;
};

// A service reading through `fs` (see Service).
std::unique_ptr<Service> New(filesystem::FS& fs);

// The placeholder page's HTML fragment (built once; 5102 bytes with the
// default placeholder-image address).
const std::string& PlaceholderContent();

// The title of a markdown text: group 1 of the first match of
// "(?m)^#\s+(.+)$" (bytes, not UTF-8 runes: any byte other than a line feed
// belongs to the title), or false without a match.
bool FindTitle(std::string_view text, std::string* title);

}  // namespace site::page
