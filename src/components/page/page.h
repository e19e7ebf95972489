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
// markdown file per folder. When the FS also offers filesystem::BatchFS
// (the cached client does), the folder listings go as one batch and the
// markdown files as another (VisitReadMany, so that remembered texts are
// not copied); the paths the previous call of the same language read are
// prefetched together with the root listing (BatchFS::Prefetch), so that a
// warm cache answers an unchanged site in one round trip, and a changed one
// in at most three. The remembered paths only steer the lookups; results
// never depend on them. Otherwise the folders are examined one call per
// path, several at the same time.
//
// Thread-safety: a Service is safe for concurrent use. It holds the FS it
// reads through, which must accept concurrent calls and outlive it, and a
// small pool of worker threads that GetPages uses to examine folders (or a
// batch's cache misses) at the same time.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "filesystem/batch_fs.h"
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
  // Reads through `fs`, which must outlive the service. Starts the worker
  // threads (fewer, or none, when the system refuses threads: the caller of
  // GetPages then does all the work itself).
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
  // as GetPage does. With a BatchFS, the markdown file the last call for
  // the same folder and language read is looked up together with the
  // listing (one round trip while it stays the choice; at most
  // kMaxSources such guesses are remembered).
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

  // Runs fn(0) ... fn(n - 1) on this thread and on pool threads that are
  // idle at the time; returns when every call has returned.
  void ForEach(size_t n, const std::function<void(size_t)>& fn) const;

  // The "could not open path" records and the headers of the folders
  // that did not fail, in listing order.
  static base::Result<std::vector<PageHeader>> Collect(
      std::span<const std::string> names,
      std::vector<base::Result<PageHeader>>& results);

  // What the last GetPages of a language read, to look it up ahead next
  // time (a guess: results never depend on it). At most kMaxPlans
  // languages are remembered.
  struct Plan;
  static constexpr size_t kMaxPlans = 8;
  std::shared_ptr<const Plan> PlanFor(const std::string& lang) const;
  void Remember(const std::string& lang,
                std::shared_ptr<const Plan> plan) const;

  struct Pool;

  static constexpr size_t kMaxSources = 4096;
  mutable base::Mutex sources_mu_;
  // "<language>/<uid>" -> the markdown path GetPageSource read last.
  mutable std::unordered_map<std::string, std::string> sources_
      SITE_GUARDED_BY(sources_mu_);

  filesystem::FS& fs_;
  std::unique_ptr<Pool> pool_;
  filesystem::ParallelFor parallel_;  // ForEach, for batches' misses
  mutable std::mutex plans_mu_;
  mutable std::vector<std::pair<std::string, std::shared_ptr<const Plan>>>
      plans_;  // guarded by plans_mu_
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
