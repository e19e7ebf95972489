/*
 * Splits requests by the first non-empty path segment. If it is a supported language code, the
 * segment is cut off and the next handler runs with the service and the language in its context.
 * If not, the answer is a 302 to the same path below a language picked from Accept-Language, and
 * the next handler is not called.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "components/translate/keys.h"
#include "components/translate/translate.h"

namespace site::translate {
namespace {

// "/" + lang + path + ("?" + query when not empty).
std::string RedirectTarget(std::string_view lang, std::string_view path,
                           std::string_view query) {
  std::string target;
  target.reserve(1 + lang.size() + path.size() + 1 + query.size());
  target.push_back('/');
  target.append(lang);
  target.append(path);
  if (!query.empty()) {
    target.push_back('?');
    target.append(query);
  }
  return target;
}

// "/" + the non-empty segments of `rest` joined with "/".
std::string JoinSegments(std::string_view rest) {
  std::string out(1, '/');
  // Empty segments add nothing, so "//a//b/" becomes "/a/b" and an empty rest stays "/".
  for (size_t i = 0; i < rest.size();) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    if (j > i) {
      if (out.size() > 1) out.push_back('/');
      out.append(rest.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

http::Handler Service::Middleware(http::Handler next) const {
  // The handler shares ownership, so the service lives as long as the handler does. This needs a
  // Service already held by a shared_ptr.
  return [self = shared_from_this(), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) {
    std::string_view path = r.url->path;
    // The first non-empty segment and what follows it.
    std::string_view first, rest;
    if (size_t start = path.find_first_not_of('/');
        start != std::string_view::npos) {
      // Without a further slash find gives npos, which min turns into the path length: "/en"
      // yields "en" and an empty rest.
      const size_t end = std::min(path.find('/', start), path.size());
      first = path.substr(start, end - start);
      rest = path.substr(end);
    }
    if (first.empty() || !self->Supports(first)) {
      const std::string lang =
          self->detectLanguage(r.header.Get("Accept-Language"));
      http::Redirect(w, r, RedirectTarget(lang, path, r.url->raw_query), 302);
      return;
    }
    // first and rest are views into r.url->path, so the code is copied before that string is
    // overwritten. JoinSegments has finished reading rest by the time its result is assigned.
    std::string lang(first);
    // Changed in place: the Url record is shared with the outer layers.
    r.url->path = JoinSegments(rest);
    http::Request inner = r.WithContext(
        r.context()
            .With(internal::serviceKey, std::shared_ptr<const Service>(self))
            .With(internal::languageKey, std::move(lang)));
    next(w, inner);
  };
}

}  // namespace site::translate
