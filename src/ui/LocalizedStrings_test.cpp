/*
 * Checks string lookup, locale choice and formatting against the built Strings.bin, and the
 * refusal of bad tables against damaged or hand-made data in memory. The tests build their
 * instances through Table, which hands over the preferred languages and a font check that accepts
 * one family, so results depend neither on the user's language settings nor on the installed
 * fonts. The damage tests patch bytes at the offsets given by strings_layout and then look at
 * Valid, Error and what the lookups give back.
 */
#include "src/ui/LocalizedStrings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/string/testsupport/BuiltLocale.h"
#include "src/ui/StringTableLayout.h"

namespace Bootstrapper {
namespace {

// A file that cannot be opened reads as an empty string, so a missing resource shows up as failed
// expectations in the tests and not as an error here.
std::string BuiltTable() {
  std::ifstream in(std::string(QH_BINARY_DIR) + "/resources/Strings.bin", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The default argument is evaluated at each call, so each table made without explicit data reads
// the file afresh.
LocalizedStrings Table(std::vector<std::string> preferred, std::string data = BuiltTable()) {
  return LocalizedStrings(std::move(data), std::move(preferred),
                          [](const std::string& family) { return family == "Noto Sans CJK JP"; });
}

TEST(LocalizedStrings, PicksThePreferredLanguageAndTranslates) {
  LocalizedStrings fr = Table({"fr_FR"});
  ASSERT_TRUE(fr.Valid()) << fr.Error();
  EXPECT_EQ(fr.CurrentLocale(), "frFR");
  EXPECT_EQ(fr.Text("Button_Install"), "Installer");
  EXPECT_EQ(fr.Text("No_Such_Key"), "{No_Such_Key}");
  // A bare language, a numeric region and a script subtag each reach a locale, so matching is more
  // than comparing codes.
  EXPECT_EQ(Table({"pt"}).CurrentLocale(), "ptBR");
  EXPECT_EQ(Table({"es-419"}).CurrentLocale(), "esMX");
  EXPECT_EQ(Table({"zh-Hant"}).CurrentLocale(), "zhTW");
  // Nothing matches: enUS.
  EXPECT_EQ(Table({"xx-YY", "sv"}).CurrentLocale(), "enUS");
  EXPECT_EQ(Table({}).CurrentLocale(), "enUS");
}

TEST(LocalizedStrings, LocaleLookupIgnoresCaseAndFollowsAliases) {
  LocalizedStrings t = Table({"de-DE"});
  t.Select("ENUS");
  EXPECT_EQ(t.CurrentLocale(), "enUS");
  // enAU and zhHK have no record of their own: the lookup ends at another locale, and it is that
  // locale's code which is reported.
  t.Select("enau");
  EXPECT_EQ(t.CurrentLocale(), "enGB");
  ASSERT_NE(t.FindLocale("zhHK"), nullptr);
  EXPECT_EQ(t.FindLocale("zhHK")->code, "zhTW");
  EXPECT_EQ(t.FindLocale("koKR")->region, "KR");
  // Unknown codes fall back to the locale chosen at start.
  t.Select("xxXX");
  EXPECT_EQ(t.CurrentLocale(), "deDE");
  EXPECT_EQ(t.LocaleCodes().size(), 16u);
  EXPECT_EQ(t.LocaleCodes().front(), "deDE");
  EXPECT_EQ(t.LocaleNames().at("jaJP"), "日本語");
}

// The window runs under the user's locale; the Turkish one folds 'I' past ASCII.
TEST(LocalizedStrings, LocaleLookupIgnoresCaseWhateverTheLocaleSet) {
  // Made before the table, so that filling the case-folding maps, and not just looking up in them,
  // happens under this locale.
  const auto turkish = Corvanta::String::testing::BuiltLocale::Turkish();
  ASSERT_TRUE(turkish.set()) << "localedef needs the Debian package locales";
  LocalizedStrings t = Table({"de-DE"});
  // The code is chosen for its i's: folding by the Turkish rules would not bring 'I' and 'i'
  // together, and these three spellings would stop being one code.
  for (const char* code : {"itit", "ITIT", "itIT"}) {
    ASSERT_NE(t.FindLocale(code), nullptr) << code;
    EXPECT_EQ(t.FindLocale(code)->code, "itIT") << code;
  }
  t.Select("ITIT");
  EXPECT_EQ(t.CurrentLocale(), "itIT");
}

TEST(LocalizedStrings, EveryLocaleHasEveryKeyTranslated) {
  LocalizedStrings t = Table({});
  // Pins the count first, so the loop below cannot pass by running over an empty list.
  ASSERT_EQ(t.LocaleCodes().size(), 16u);
  for (const std::string& code : t.LocaleCodes()) {
    t.Select(code);
    for (const char* key :
         {"Initializing", "Installing_App", "Install_Space_Requirements", "Error_Link_Label", "Menu_Quit", "Bytes"})
      EXPECT_NE(t.Text(key), "{" + std::string(key) + "}") << code << " " << key;
  }
}

TEST(LocalizedStrings, FontListGivesTheFirstInstalledFamily) {
  LocalizedStrings t = Table({});
  // The locale name is matched without regard to case, and the font check in Table accepts just
  // this one family.
  EXPECT_EQ(t.FontFamily("JAJP"), "Noto Sans CJK JP");
  EXPECT_EQ(t.FontFamily("koKR"), "");  // none of its families is installed
  EXPECT_EQ(t.FontFamily("Nope"), "");
}

TEST(LocalizedStrings, ByteSizesUseThreeDigitsAndTheLocaleSeparator) {
  struct Case {
    uint64_t bytes;
    bool dash;
    const char* enUS;
    const char* deDE;
  };
  // 12345000000 is 12.345 GB and shows as 12.3; 123.4 TB shows as 123. TB is the largest unit, so
  // a value of 1234.5 TB keeps four digits instead of moving on to a further unit.
  const Case cases[] = {
      {0, true, "--", "--"},
      {0, false, "0.00 B", "0,00 Byte"},
      {999, false, "999 B", "999 Byte"},
      {1000, false, "1.00 KB", "1,00 KB"},
      {1500000, false, "1.50 MB", "1,50 MB"},
      {12345000000ull, false, "12.3 GB", "12,3 GB"},
      {123400000000000ull, false, "123 TB", "123 TB"},
      {1234500000000000ull, false, "1234 TB", "1234 TB"},
  };
  LocalizedStrings t = Table({});
  for (const Case& c : cases) {
    t.Select("enUS");
    EXPECT_EQ(t.ByteSize(c.bytes, c.dash), c.enUS) << c.bytes;
    t.Select("deDE");
    EXPECT_EQ(t.ByteSize(c.bytes, c.dash), c.deDE) << c.bytes;
  }
}

TEST(LocalizedStrings, TranslationThatDoesNotFitItsArgumentsFallsBackToEnglish) {
  std::string data = BuiltTable();
  // Damage the German unit text into one that wants an integer.
  const std::string german = std::string("%s Byte") + '\0';
  // The NUL is part of the search, so a longer text that merely begins with "%s Byte" does not
  // match.
  const auto at = data.find(german);
  ASSERT_NE(at, std::string::npos);
  // "%s Byte" becomes "%n Byte", a directive that makes printf write through its argument. The
  // length stays the same, so no offset in the table moves.
  data[at + 1] = 'n';
  LocalizedStrings t = Table({"de"}, data);
  // A format that does not fit costs the locale that one text; the table as a whole is still
  // accepted.
  ASSERT_TRUE(t.Valid());
  EXPECT_EQ(t.Text("Bytes"), "%s B");
  // The fallback is per text: the unit is now the English one, while the decimal comma is still
  // that of deDE.
  EXPECT_EQ(t.ByteSize(5, false), "5,00 B");
  // Arguments that do not fit the enUS text either give the key.
  EXPECT_EQ(t.Format("Bytes", 5), "{Bytes}");
  EXPECT_EQ(t.Format("Bytes", std::string("x")), "x B");
}

TEST(LocalizedStrings, DamagedTableIsRefusedWithoutReadingOutsideIt) {
  namespace layout = strings_layout;
  const std::string good = BuiltTable();
  // Writes little-endian, so 0x7FFFFFFF is stored as FF FF FF 7F. The string is taken by value,
  // which leaves the good table untouched for the next entry.
  auto put32 = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  auto put16 = [](std::string s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
    return s;
  };
  std::string noNul = good;
  noNul.back() = 'x';  // the last text of the last locale loses its terminator
  // The last entry must stay last: the loop below exempts it alone from having to be refused. Add
  // new cases above it.
  const std::vector<std::string> damaged = {
      good.substr(0, 10),
      good.substr(0, layout::kHeaderSize + 5),
      good.substr(0, good.size() / 2),
      noNul,
      put32(good, layout::kKeyCount, 0x7FFFFFFF),
      put16(good, layout::kLocaleCount, 0xFFFF),
      put32(good, layout::kLanguageIdsOffset, static_cast<uint32_t>(good.size())),
      put32(good, layout::kFontListsOffset, 0xFFFFFFF0u),
      put32(good, layout::kHeaderSize + layout::kRecordTextTable, static_cast<uint32_t>(good.size() - 4)),
      put16(good, good.size() - 40, 0),  // somewhere inside the last texts: may stay valid
  };
  for (size_t i = 0; i < damaged.size(); ++i) {
    LocalizedStrings t = Table({"en"}, damaged[i]);
    if (i + 1 < damaged.size()) {
      EXPECT_FALSE(t.Valid()) << i;
    }
    if (!t.Valid()) {
      EXPECT_FALSE(t.Error().empty());
      EXPECT_EQ(t.Text("Button_Install"), "{Button_Install}");
      EXPECT_EQ(t.CurrentLocale(), "");
      // The result is the unit's key alone: without a text to format with, the number is dropped
      // too.
      EXPECT_EQ(t.ByteSize(1000, false), "{Kilobytes}");
    }
  }
  EXPECT_EQ(Table({}, "").Text("Initializing"), "{Initializing}");
}

// Thousands of locales sharing one text table of thousands of keys: each offset in range, but the
// locales x keys entries would take hundreds of MiB from a file of about 100 KiB.
TEST(LocalizedStrings, LocalesSharingOneTextTableAreRefused) {
  namespace layout = strings_layout;
  // 2000 x 20000 makes 40 million entries, or 320 MB of 8-byte pointers in a per-locale, per-key
  // list.
  const size_t locales = 2000, keys = 20000;
  // The parts follow one another: header, locale records, 2 bytes per key name, 2 bytes per text,
  // one NUL per locale for the names, and one NUL for the font lists.
  const size_t keyStart = layout::kHeaderSize + locales * layout::kRecordSize;
  const size_t table = keyStart + keys * 2, names = table + keys * 2, fonts = names + locales;
  std::string data(fonts + 1, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(v >> (8 * i));
  };
  // Unlike the helpers of the test above, these two change data in place; the one-locale check at
  // the end relies on that.
  auto put16 = [&](size_t at, uint16_t v) {
    data[at] = static_cast<char>(v);
    data[at + 1] = static_cast<char>(v >> 8);
  };
  // Language ids and display names share the same run of zero bytes, which holds one empty string
  // for each locale.
  put32(layout::kLanguageIdsOffset, static_cast<uint32_t>(names));
  put32(layout::kDisplayNamesOffset, static_cast<uint32_t>(names));
  put32(layout::kFontListsOffset, static_cast<uint32_t>(fonts));
  put32(layout::kKeyCount, keys);
  put16(layout::kLocaleCount, locales);
  for (size_t i = 0; i < locales; ++i) {
    const size_t record = layout::kHeaderSize + i * layout::kRecordSize;
    put32(record + layout::kRecordTextTable, static_cast<uint32_t>(table));
    data.replace(record + layout::kRecordCode, 4, "enUS");
  }
  // Every key is named by the first record's code, "enUS"; every text is the empty one at the table's start.
  for (size_t k = 0; k < keys; ++k) put16(keyStart + 2 * k, layout::kHeaderSize + layout::kRecordCode);
  // Keeps the premise true: the refusal must come from the product of the counts, not from a large
  // file.
  ASSERT_LT(data.size(), size_t{128} << 10);

  LocalizedStrings t = Table({"en"}, data);
  EXPECT_FALSE(t.Valid());
  EXPECT_NE(t.Error().find("cannot fit in the data"), std::string::npos) << t.Error();

  // The same table for one locale is sound.
  put16(layout::kLocaleCount, 1);
  LocalizedStrings one = Table({"en"}, data);
  EXPECT_TRUE(one.Valid()) << one.Error();
  // An empty result means the key was found with an empty text; a missing key would give "{enUS}".
  EXPECT_EQ(one.Text("enUS"), "");
}

}  // namespace
}  // namespace Bootstrapper
