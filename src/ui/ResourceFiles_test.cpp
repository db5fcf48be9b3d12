// The bundle's own Settings document, as it ships.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "src/ui/Settings.h"

namespace Bootstrapper {
namespace {

// A missing file reads as empty text and goes to Load as such. The ASSERT stops the test there,
// since the later checks read what Load filled in.
TEST(ShippedSettings, LoadsWithEveryRequiredKey) {
  std::ifstream in(std::string(QH_SOURCE_DIR) + "/resources/Settings.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Settings settings;
  ASSERT_TRUE(settings.Load(text));
  // Composed the same way as in ProductInfo::GetAppBundleName, so this pins the name that function
  // gives.
  EXPECT_EQ(settings.baseSetupName + ".app", "Quillhaven Setup.app");
  EXPECT_FALSE(settings.resourceMap.empty());
}

}  // namespace
}  // namespace Bootstrapper
