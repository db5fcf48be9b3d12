/*
 * Checks the conversion of locale names and the ranking of matches on fixed inputs, so the
 * environment of the test run plays no part.
 */
#include "platform/preferences/Languages.h"

#include <gtest/gtest.h>

namespace platform::preferences {
namespace {

TEST(Languages, LocaleNamesBecomeTags) {
  EXPECT_EQ(LanguageTag("pt_BR.UTF-8@euro"), "pt-BR");
  EXPECT_EQ(LanguageTag("de"), "de");
  EXPECT_EQ(LanguageTag("C.UTF-8"), "");
  EXPECT_EQ(LanguageTag("POSIX"), "");
}

TEST(Languages, BestLocalizationPrefersExactThenBareThenSameLanguage) {
  // The order matters: "pt" has no bare entry and takes the first of its language, "pt-BR", while
  // "en-AU" passes over "en-US" and "en-GB" for the bare "en".
  const std::vector<std::string> ids = {"en-US", "en-GB", "en", "de", "pt-BR", "pt-PT", "zh-TW"};
  struct Case {
    std::vector<std::string> preferred;
    const char* best;
  };
  const Case cases[] = {
      {{"en_GB"}, "en-GB"},    {{"en-AU"}, "en"},    {{"pt"}, "pt-BR"},  {{"PT-pt"}, "pt-PT"},
      {{"fr", "de-AT"}, "de"}, {{"zh-CN"}, "zh-TW"}, {{"fr", "ja"}, ""}, {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BestLocalization(ids, c.preferred), c.best);
}

}  // namespace
}  // namespace platform::preferences
