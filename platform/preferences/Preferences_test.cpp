#include "platform/preferences/Preferences.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::preferences {
namespace {

TEST(PreferenceDomain, WritesKeepOtherKeysAndCreateTheFolder) {
  char pattern[] = "/tmp/prefs_test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = std::string(pattern) + "/nested/prefs";
  Domain domain("quillhaven", folder);
  EXPECT_FALSE(domain.ReadString("Launcher/Locale"));
  ASSERT_TRUE(domain.WriteString("Launcher/Locale", "deDE"));
  ASSERT_TRUE(domain.WriteString("Other", "x"));
  EXPECT_EQ(domain.ReadString("Launcher/Locale"), "deDE");
  EXPECT_EQ(domain.ReadString("Other"), "x");
  // A second handle on the same file sees the values: nothing is cached.
  EXPECT_EQ(Domain("quillhaven", folder).ReadString("Launcher/Locale"), "deDE");
  std::ifstream file(domain.Path());
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<key>Launcher/Locale</key>"), std::string::npos);
  EXPECT_GT(std::filesystem::remove_all(pattern), 0u);
}

}  // namespace
}  // namespace platform::preferences
