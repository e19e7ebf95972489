/*
 * Checks the language table, the matching of Accept-Language values and the building of localized
 * paths, together with the log records these write. The middleware itself is not run: WithLanguage
 * puts a Service and a code into a context under the internal keys, and the context functions read
 * them back from there. Where records matter, a LogCapture takes over the log sink for its scope,
 * so it has to be created before the calls it observes.
 */
#include "components/translate/translate.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/translate/keys.h"
#include "log/log.h"

namespace site::translate {
namespace {

using ::testing::UnorderedElementsAre;

// Collects the log lines written while it lives, without their timestamp.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds `this`, so the object must stay where it was built, and the destructor has to
    // remove the sink before lines_ goes away. The first 20 characters of each line are cut off; a
    // shorter line would make substr throw.
    log::SetSinkForTesting(
        [this](std::string_view l) { lines_.emplace_back(l.substr(20)); });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// A context as the language middleware leaves it.
base::Context WithLanguage(std::shared_ptr<const Service> s, std::string lang) {
  return base::Context()
      .With(internal::serviceKey, std::move(s))
      .With(internal::languageKey, std::move(lang));
}

TEST(TranslateTest, NewHoldsTheSiteTable) {
  auto s = New();
  EXPECT_THAT(s->SupportedLanguages(), UnorderedElementsAre("de", "en"));
  EXPECT_EQ(s->DefaultLanguage(), "de");
  EXPECT_TRUE(s->Supports("de"));
  EXPECT_FALSE(s->Supports("DE"));
  EXPECT_FALSE(s->Supports(""));
}

TEST(TranslateTest, EmptyTableHasNoLanguages) {
  // The constructor does not look the default up in the table, so "de" is kept here although no
  // language is supported.
  Service s({}, "de");
  EXPECT_TRUE(s.SupportedLanguages().empty());
  EXPECT_EQ(s.detectLanguage("de"), "de");  // the default, not a match
}

TEST(TranslateTest, DetectLanguage) {
  // The first piece that matches wins. "fr-CH, fr;q=0.9, en;q=0.8" is cut to the tags "fr-CH",
  // "fr" and "en"; neither "fr-CH" nor its part "fr" is supported, so "en" is the answer.
  struct Case {
    std::string accept, want;
  } cases[] = {
      {"", "de"},
      {"en", "en"},
      {"de", "de"},
      {"en-US,de", "en"},
      {"fr-CH, fr;q=0.9, en;q=0.8", "en"},
      {"en;q=0.1, de;q=0.9", "en"},  // weights ignored
      {"EN", "de"},
      {"En", "de"},
      {"*", "de"},
      {"de_CH", "de"},
      {"en_GB", "de"},      // underscore is no separator
      {"en ;q=0.5", "de"},  // the blank before ";" spoils the tag
      {"  en  ", "en"},     // blanks around a piece are trimmed
      {"\ten-GB;q=0.8\t", "en"},
      {"fr,\xC2\xA0"
       "en",
       "en"},  // Unicode white space is trimmed too
      {"en-", "en"},
      {"-en", "de"},
      {"fr,,en", "en"},
      {",", "de"},
      {"fr;en", "de"},  // only the part before ";" is the tag
      {"x-en,de", "de"},
      {"de-CH-1996", "de"},
  };
  auto s = New();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(s->detectLanguage(c.accept), c.want);
  }
}

TEST(TranslateTest, LanguageFromContext) {
  EXPECT_EQ(Language(base::Context()), "");
  EXPECT_EQ(Language(WithLanguage(New(), "en")), "en");
}

TEST(TranslateTest, SupportedLanguagesFromContext) {
  {
    // The block ends this capture, whose destructor clears the sink, before the next capture
    // installs its own.
    LogCapture logs;
    EXPECT_THAT(SupportedLanguages(WithLanguage(New(), "de")),
                UnorderedElementsAre("de", "en"));
    EXPECT_TRUE(logs.lines().empty());
  }
  LogCapture logs;
  EXPECT_TRUE(SupportedLanguages(base::Context()).empty());
  EXPECT_THAT(
      logs.lines(),
      testing::ElementsAre(
          "ERROR could not extract translation service from context for "
          "getting supported languages\n"));
}

TEST(TranslateTest, PathForLang) {
  // The parts are cleaned together with the language, so ".." can remove it: "en/../x" becomes
  // "x", and "en/x/../../.." climbs one step above its start and leaves "..".
  struct Case {
    std::string lang;
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {"en", {""}, "en"},
      {"en", {"de", "foo"}, "en/foo"},
      {"en", {"de", ""}, "en"},
      {"en", {"foo", "de"}, "en/foo/de"},
      {"en", {}, "en"},
      {"en", {"..", "x"}, "x"},
      {"", {"x"}, "x"},
      {"", {""}, ""},
      {"", {}, ""},
      {"", {".."}, ".."},
      {"", {"."}, "."},
      {"en", {"de", "a", "", "b"}, "en/a/b"},
      {"en", {"en", "about"}, "en/about"},
      {"de", {"DE", "x"}, "de/DE/x"},  // only a supported code is dropped
      {"en", {"a//b/", "./c"}, "en/a/b/c"},
      {"en", {"x", "..", "..", ".."}, ".."},
  };
  auto s = New();
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + " " + ::testing::PrintToString(c.parts));
    // The context says "de" throughout, so the results show that the `lang` argument decides and
    // not the stored language.
    EXPECT_EQ(PathForLang(WithLanguage(s, "de"), c.lang, c.parts), c.want);
  }
  // Exactly one record per case also means that no Error record was written.
  EXPECT_EQ(logs.lines().size(), std::size(cases));
}

TEST(TranslateTest, PathForLangLogsEveryCall) {
  LogCapture logs;
  PathForLang(WithLanguage(New(), "de"), "en", {"de", "a"});
  PathForLang(WithLanguage(New(), "de"), "en", {""});
  PathForLang(WithLanguage(New(), "de"), "en", {});
  // A list holding one empty part and an empty list print alike, as [], while a value with a blank
  // in it is quoted.
  EXPECT_THAT(logs.lines(),
              testing::ElementsAre("INFO path for lang path=\"[de a]\"\n",
                                   "INFO path for lang path=[]\n",
                                   "INFO path for lang path=[]\n"));
}

TEST(TranslateTest, PathForLangWithoutServiceJoinsThePartsAlone) {
  LogCapture logs;
  // Only the Service is left out. Without its table "de" cannot be recognised as a code, so it is
  // not dropped, and "en" is not put in front either.
  const base::Context ctx =
      base::Context().With(internal::languageKey, std::string("en"));
  EXPECT_EQ(PathForLang(ctx, "en", {"de", "a"}), "de/a");
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[0], "INFO path for lang path=\"[de a]\"\n");
  EXPECT_EQ(logs.lines()[1],
            "ERROR could not extract translation service from context for "
            "translating path "
            "ctx=\"" +
                ctx.String() + "\" path=\"[de a]\"\n");
}

TEST(TranslateTest, PathUsesTheRequestLanguage) {
  LogCapture logs;
  EXPECT_EQ(Path(WithLanguage(New(), "en"), {""}), "en");
  EXPECT_EQ(Path(WithLanguage(New(), "en"), {"de", "about"}), "en/about");
  // The leading "de" is dropped as a code and the empty part is skipped, which leaves the language
  // alone.
  EXPECT_EQ(Path(WithLanguage(New(), "de"), {"de", ""}), "de");
}

}  // namespace
}  // namespace site::translate
