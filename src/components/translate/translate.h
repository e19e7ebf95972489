#pragma once
// Languages and localized paths.
//
// Every address of the dynamic site begins with a language code ("/de/...",
// "/en/..."). Service::Middleware enforces that prefix: a request whose first
// path segment is a supported code is passed on with that segment removed
// and with the language recorded in its context; any other request is
// redirected (302) to the same address below the language that best fits
// its Accept-Language header. The free functions read the language back and
// build addresses below a language prefix.
//
// Thread-safety: a Service is immutable after construction and may be used
// by any number of threads at once; so may the free functions.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "http/http.h"

namespace site::translate {

// Texts of one language, by key.
using Translations = std::map<std::string, std::string>;

// The table of supported languages. A code is supported if and only if it
// is a key of the table; codes compare byte for byte (case-sensitive).
//
// Middleware stores a shared reference to the Service in request contexts,
// so a Service whose Middleware is used must be owned by a std::shared_ptr
// (New gives one).
class Service : public std::enable_shared_from_this<Service> {
 public:
  using Table = std::map<std::string, Translations, std::less<>>;

  Service(Table translations, std::string defaultLanguage)
      : translations_(std::move(translations)),
        defaultLanguage_(std::move(defaultLanguage)) {}

  // Wraps `next`. For each request:
  //  - the decoded path is split at "/" and its non-empty segments kept;
  //  - if the first one is a supported code, the request's (shared) Url
  //    path becomes "/" + the remaining segments joined with "/" ("/de/a/"
  //    gives "/a", "/de" gives "/"), its context gets "translationService"
  //    (this Service) and "language" (the code), and `next` is called once;
  //  - otherwise the answer is http::Redirect with 302 to "/" + the code
  //    chosen by detectLanguage from the first Accept-Language value + the
  //    decoded path as received + ("?" + raw query when not empty), and
  //    `next` is not called.
  http::Handler Middleware(http::Handler next) const;

  // Every supported code, in no fixed order.
  std::vector<std::string> SupportedLanguages() const;
  // The code chosen when the browser names no supported one.
  const std::string& DefaultLanguage() const { return defaultLanguage_; }

  // The supported code for an Accept-Language value: the pieces between ","
  // are visited in order; each is trimmed of white space and cut at its
  // first ";"; the first tag that is a supported code, or whose part before
  // the first "-" is one, wins. Weights are ignored; "*" matches nothing.
  // Without a match (or for an empty value) the default language.
  std::string detectLanguage(std::string_view accept_language) const;

  // True when `code` is a supported language.
  bool Supports(std::string_view code) const;

 private:
  Table translations_;
  std::string defaultLanguage_;
};

// The process's table: "de" and "en", each with the key "home"; default "de".
std::shared_ptr<Service> New();

// The language code stored in `ctx` by Middleware, or the empty text.
std::string Language(const base::Context& ctx);

// The supported codes of the Service stored in `ctx`. Without one, writes
// the Error record "could not extract translation service from context for
// getting supported languages" and returns an empty list.
std::vector<std::string> SupportedLanguages(const base::Context& ctx);

// PathForLang(ctx, Language(ctx), parts).
std::string Path(const base::Context& ctx,
                 const std::vector<std::string>& parts);

// The path of `parts` below `lang`, without a leading slash: "en" and
// {"about"} give "en/about". A first part that is a supported code is
// dropped ({"de", "foo"} below "en" gives "en/foo"). The elements are joined
// like a slash path: empty ones skipped, the rest joined with "/" and
// lexically cleaned; all empty gives "", cleaning away everything gives ".".
// Writes the Info record "path for lang" with "path" = the parts on every
// call. Without a Service in `ctx`, writes the Error record "could not
// extract translation service from context for translating path" with
// "ctx" and "path", and returns the parts alone, joined and cleaned.
std::string PathForLang(const base::Context& ctx, std::string_view lang,
                        const std::vector<std::string>& parts);

}  // namespace site::translate
