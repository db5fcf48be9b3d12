/*
 * Runs preference domains against real files in fresh folders under /tmp. One test writes through
 * the class and reads back, the other writes raw property lists to cover element types that the
 * class itself does not write. Each removes its folder at the end.
 */
#include "platform/preferences/Preferences.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace platform::preferences {
namespace {

TEST(PreferenceDomain, WritesKeepOtherKeysAndCreateTheFolder) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/prefs_test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // Neither "nested" nor "prefs" exists yet, so the first write has to make two levels.
  const std::string folder = std::string(pattern) + "/nested/prefs";
  Domain domain("quillhaven", folder);
  // Tests that the optional is empty: a missing file reads as an absent key, not as an error.
  EXPECT_FALSE(domain.ReadString("Launcher/Locale"));
  ASSERT_TRUE(domain.WriteString("Launcher/Locale", "deDE"));
  // This write has to carry over the key of the write before it, which the next reads confirm.
  ASSERT_TRUE(domain.WriteString("Other", "x"));
  EXPECT_EQ(domain.ReadString("Launcher/Locale"), "deDE");
  EXPECT_EQ(domain.ReadString("Other"), "x");
  // A second handle on the same file sees the values: nothing is cached.
  EXPECT_EQ(Domain("quillhaven", folder).ReadString("Launcher/Locale"), "deDE");
  std::ifstream file(domain.Path());
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The slash is an ordinary character of the key, not a path into nested dictionaries.
  EXPECT_NE(text.find("<key>Launcher/Locale</key>"), std::string::npos);
  EXPECT_GT(std::filesystem::remove_all(pattern), 0u);
}

// A user writes a flag with whatever type an editor offers; each is read as a
// boolean: true words and non-zero numbers are true, any other text is false.
TEST(PreferenceDomain, FlagsAreReadFromBooleansNumbersAndTexts) {
  char pattern[] = "/tmp/prefs_test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  struct Case {
    const char* value;  // the property-list element
    // Empty when the element is present but has no reading as a flag, as for a dictionary.
    std::optional<bool> read;
  } cases[] = {
      {"<true/>", true},
      {"<false/>", false},
      {"<integer>1</integer>", true},
      {"<integer>0</integer>", false},
      {"<integer>-3</integer>", true},
      {"<real>0.5</real>", true},
      {"<real>0</real>", false},
      {"<string>YES</string>", true},
      {"<string>yes</string>", true},
      {"<string>true</string>", true},
      {"<string>TRUE</string>", true},
      {"<string> 1</string>", true},
      {"<string>42</string>", true},
      {"<string>NO</string>", false},
      {"<string>false</string>", false},
      {"<string>0</string>", false},
      {"<string></string>", false},
      {"<string>off</string>", false},
      {"<dict/>", std::nullopt},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // ReadBool opens it.
    std::ofstream(folder + "/quillhaven.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Flag</key>" << c.value
        << "</dict></plist>\n";
    EXPECT_EQ(Domain("quillhaven", folder).ReadBool("Flag"), c.read) << c.value;
  }
  // The file of the last case is still there, so this covers a missing key and not a missing file.
  EXPECT_EQ(Domain("quillhaven", folder).ReadBool("Missing"), std::nullopt);
  EXPECT_GT(std::filesystem::remove_all(pattern), 0u);
}

}  // namespace
}  // namespace platform::preferences
