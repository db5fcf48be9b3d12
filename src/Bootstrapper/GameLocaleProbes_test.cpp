/*
 * Tests the two text parsers on literal strings and the two detectors on small game folders built
 * in a scratch area. The detector tests add files step by step and ask again, so each new answer
 * shows which source outranks the earlier one.
 */
#include "src/Bootstrapper/GameLocaleProbes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/file/testsupport/ScratchFolder.h"

namespace Bootstrapper {
namespace {

using Corvanta::File::testing::ScratchFolder;

// Low byte first, as the mark FF FE says. The zero high byte is right for ASCII text only.
std::string Utf16WithMark(const std::string& ascii) {
  std::string bytes = "\xFF\xFE";
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

TEST(GameLocaleProbes, ProductLocaleText) {
  struct Case {
    std::string bytes;
    std::string locale;
  };
  // The explicit length 5 keeps the zero byte inside the string; the plain literal would end at
  // "en".
  const Case cases[] = {
      {"frfr", "frFR"},
      {"deDE\r\n", "deDE"},
      {std::string("en\0US", 5), ""},
      {"xxYY", ""},
      {"enG", ""},
      {"", ""},
      {Utf16WithMark("kokr"), "koKR"},
      {Utf16WithMark("ptBRjunk"), "ptBR"},
      {Utf16WithMark("ab"), ""},
      {"\xFF\xFE", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProductLocaleFromText(c.bytes), c.locale) << c.bytes;
}

TEST(GameLocaleProbes, AshvaleSettingsText) {
  struct Case {
    std::string text;
    std::string locale;
  };
  // In the third case "SET textLocale" is passed over, because the pattern wants locale right
  // after the white space.
  const Case cases[] = {
      {"SET locale \"DEde\"\n", "deDE"},
      {"set   LOCALE\t\"enCN\"", "enCN"},
      {"SET textLocale \"frFR\"\nSET locale \"esMX\"", "esMX"},
      {"SET locale \"plPL\"", ""},  // not an Ashvale locale
      {"SET locale frFR", ""},
      {"SET locale \"frFRx\"", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AsvLocaleFromSettingsText(c.text), c.locale) << c.text;
}

TEST(GameLocaleProbes, RunOnceFilesAreReadByRank) {
  ScratchFolder game;
  ::mkdir((game / "AVC").c_str(), 0700);
  game.Write("AVC/runonce.avc", "SET locale \"ruRU\"");
  game.Write("AVC/runonce-vrn.avc", "SET locale \"itIT\"");
  game.Write("AVC/RunOnce-Zed.avc", "SET locale \"esES\"");
  std::string locale;
  // vrn has rank 1 and wins over runonce.avc with rank 4 and over the Zed file, which has none.
  ASSERT_TRUE(DetectAsvLocale(game.path(), locale));
  EXPECT_EQ(locale, "itIT");

  // Rank 0 now goes ahead of vrn, although both files name a locale.
  game.Write("AVC/runonce-qel.avc", "SET locale \"zhTW\"");
  ASSERT_TRUE(DetectAsvLocale(game.path(), locale));
  EXPECT_EQ(locale, "zhTW");

  EXPECT_LT(RunOnceRank("runonce-qel.avc"), RunOnceRank("RUNONCE-VRN.avc"));
  EXPECT_LT(RunOnceRank("runonce-vrn.avc"), RunOnceRank("runonce.avc"));
  EXPECT_LT(RunOnceRank("runonce.avc"), RunOnceRank("runonce-other.avc"));
}

TEST(GameLocaleProbes, AshvaleFallsBackToConfigThenDataFolders) {
  ScratchFolder game;
  std::string locale = "keep";
  EXPECT_FALSE(DetectAsvLocale(game.path(), locale));
  // A failed probe leaves the caller's value in place.
  EXPECT_EQ(locale, "keep");

  ::mkdir((game / "Data").c_str(), 0700);
  ::mkdir((game / "Data/ptPT").c_str(), 0700);
  ::mkdir((game / "Data/enGB").c_str(), 0700);
  ASSERT_TRUE(DetectAsvLocale(game.path(), locale));
  // enGB stands before ptPT in the table, though its folder was made later.
  EXPECT_EQ(locale, "enGB");

  ::mkdir((game / "AVC").c_str(), 0700);
  // A run-once file without a locale line does not end the search: Config.avc is read next and
  // wins over the data folders.
  game.Write("AVC/runonce.avc", "nothing here");
  game.Write("AVC/Config.avc", "SET locale \"kokr\"");
  ASSERT_TRUE(DetectAsvLocale(game.path(), locale));
  EXPECT_EQ(locale, "koKR");
}

TEST(GameLocaleProbes, QX2AssetProbeTakesTheFirstCodeOfTheTable) {
  ScratchFolder game;
  std::string locale;
  EXPECT_FALSE(DetectQX2Locale(game.path(), locale));
  ::mkdir((game / "Mods").c_str(), 0700);
  ::mkdir((game / "Mods/Core.QX2Mod").c_str(), 0700);
  game.Write("Mods/Core.QX2Mod/ruRU.QX2Assets", "");
  game.Write("Mods/Core.QX2Mod/deDE.QX2Assets", "");
  ASSERT_TRUE(DetectQX2Locale(game.path(), locale));
  // Both files exist; deDE comes before ruRU in the table.
  EXPECT_EQ(locale, "deDE");
}

}  // namespace
}  // namespace Bootstrapper
