/*
 * Checks the resource functions against a temporary bundle that each test fills. A text preset to
 * "unchanged" shows when a call leaves its argument alone.
 */
#include "src/ui/BundleResources.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "src/ui/testsupport/TempBundle.h"

namespace Bootstrapper {
namespace {

TEST(BundleResources, LayoutsAreJsonResourcesReadAsUtf8) {
  ui::testing::TempBundle bundle;
  bundle.AddResource("screen.ok.json", R"({"screen": []})");
  bundle.AddResource("screen.latin1.json", "caf\xe9");
  bundle.AddResource("screen.other.txt", "{}");
  ::mkdir((bundle.Resources() + "/screen.folder.json").c_str(), 0700);
  // Presence and readability are separate: the file with a lone 0xe9 byte exists but yields no
  // text. A folder ending in .json does not count as present, nor does a name with a path, even
  // one leading back to an existing file.
  const struct {
    const char* name;
    bool present;
    std::string text;  // what a text of "unchanged" becomes
  } cases[] = {
      {"screen.ok", true, R"({"screen": []})"}, {"screen.latin1", true, "unchanged"},  // present, but not UTF-8
      {"screen.other", false, "unchanged"},     {"screen.folder", false, "unchanged"},
      {"screen.missing", false, "unchanged"},   {"../Resources/screen.ok", false, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasBundleResource(c.name), c.present);
    std::string text = "unchanged";
    GetBundleResource(c.name, text);
    EXPECT_EQ(text, c.text);
  }
}

TEST(BundleResources, SettingsAreReadOnlyWhenPresentAndUtf8) {
  ui::testing::TempBundle bundle;
  std::string text = "unchanged";
  EXPECT_FALSE(GetSettingsText(text));
  // 0xff cannot occur in UTF-8, so the file is found but its content refused.
  bundle.AddResource("Settings.json", "\xff\xfe");
  EXPECT_FALSE(GetSettingsText(text));
  EXPECT_EQ(text, "unchanged");
  bundle.AddResource("Settings.json", R"({"ProductCode": "qhav"})");
  EXPECT_TRUE(GetSettingsText(text));
  EXPECT_EQ(text, R"({"ProductCode": "qhav"})");
}

}  // namespace
}  // namespace Bootstrapper
