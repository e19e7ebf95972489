/*
 * Reads the language and the translation service out of a request context and builds paths with a
 * language in front. Path looks up the language and hands over to PathForLang, which asks the
 * service whether the first part is already a language code and then joins the rest. A context
 * without these values gives empty or unprefixed results, not a failure.
 */
#include <string>
#include <string_view>
#include <vector>

#include "components/translate/keys.h"
#include "components/translate/translate.h"
#include "http/http.h"
#include "log/log.h"

namespace site::translate {
namespace internal {

const base::Key<std::shared_ptr<const Service>> serviceKey{
    "translationService"};
const base::Key<std::string> languageKey{"language"};

}  // namespace internal

namespace {

// The parts as a list is printed in logs: "[de a]".
std::string ListText(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  out += ']';
  return out;
}

// Joins the non-empty elements with "/" and cleans the result lexically;
// all elements empty gives "".
std::string JoinPath(std::string_view lang,
                     const std::vector<std::string>& parts, size_t from) {
  std::string joined(lang);
  for (size_t i = from; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += parts[i];
  }
  // Returned before CleanPath, so the all-empty result stays "" whatever cleaning would make of an
  // empty string.
  if (joined.empty()) return joined;
  return http::CleanPath(joined);
}

}  // namespace

std::string Language(const base::Context& ctx) {
  const std::string* lang = ctx.Value(internal::languageKey);
  return lang ? *lang : std::string();
}

std::vector<std::string> SupportedLanguages(const base::Context& ctx) {
  const auto* service = ctx.Value(internal::serviceKey);
  // Two separate cases: the key is absent from the context, or it holds an empty shared_ptr.
  if (service == nullptr || *service == nullptr) {
    log::Error(
        "could not extract translation service from context for getting "
        "supported languages");
    return {};
  }
  return (*service)->SupportedLanguages();
}

std::string Path(const base::Context& ctx,
                 const std::vector<std::string>& parts) {
  return PathForLang(ctx, Language(ctx), parts);
}

std::string PathForLang(const base::Context& ctx, std::string_view lang,
                        const std::vector<std::string>& parts) {
  const std::string list = ListText(parts);
  log::Info("path for lang", {{"path", list}});
  const auto* service = ctx.Value(internal::serviceKey);
  if (service == nullptr || *service == nullptr) {
    log::Error(
        "could not extract translation service from context for translating "
        "path",
        {{"ctx", ctx.String()}, {"path", list}});
    // Without the table lang is dropped and a code in parts[0] stays: {"en", "about"} gives
    // "en/about".
    return JoinPath("", parts, 0);
  }
  // A supported code in front is replaced by lang, so "de" with {"en", "about"} gives "de/about".
  // Later parts are not tested, and lang is used unchecked.
  const size_t from =
      (!parts.empty() && (*service)->Supports(parts[0])) ? 1 : 0;
  return JoinPath(lang, parts, from);
}

}  // namespace site::translate
