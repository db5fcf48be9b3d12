/*
 * Checks that applying a parsed settings object replaces exactly the addresses, folder and
 * endpoints it names. These values are global to the process, so the fixture saves them before
 * each test and writes them back afterwards, which keeps one test's addresses from reaching the
 * next.
 */
#include "src/Bootstrapper/core/SystemSettings.h"

#include <gtest/gtest.h>

#include "platform/bundle/Bundle.h"
#include "platform/folders/SpecialFolders.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/BootstrapperAnalytics/Endpoints.h"
#include "src/json/Reader.h"

namespace Bootstrapper {
namespace {

json::Object Parse(const std::string& text) {
  json::Object object;
  json::Reader::Read(text, object);
  return object;
}

class SystemSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    suffix_ = GetPatchServiceHostSuffix();
    redirect_ = GetRedirectServiceAddress();
    endpoints_ = qha::analytics::GetEndpoints();
    bundle_ = platform::bundle::MainBundlePath();
  }
  void TearDown() override {
    SetPatchServiceHostSuffix(suffix_);
    SetRedirectServiceAddress(redirect_);
    qha::analytics::SetEndpoints(endpoints_);
    platform::folders::SetSharedDataFolder("");
    platform::bundle::SetMainBundlePath(bundle_);
  }
  std::string suffix_, redirect_, bundle_;
  qha::analytics::Endpoints endpoints_;
};

TEST_F(SystemSettingsTest, EachGivenAddressReplacesTheBuiltInOne) {
  // Set before the settings are applied, because the relative CAFile is joined to the bundle path:
  // "/b/Setup.app" and "ca.pem" give "/b/Setup.app/Contents/Resources/ca.pem".
  platform::bundle::SetMainBundlePath("/b/Setup.app");
  ApplySystemSettings(Parse(R"({"PatchServiceHostSuffix": ".patch.demo.invalid",
      "RedirectServiceAddress": "http://127.0.0.1:9", "SharedDataFolder": "/tmp/qh-shared",
      "Analytics": {"BIIngestUrl": "http://127.0.0.1:7/bi", "TelemetryUrl": "https://127.0.0.1:8/t",
                    "CAFile": "ca.pem"}})"));
  EXPECT_EQ(GetPatchServiceHostSuffix(), ".patch.demo.invalid");
  EXPECT_EQ(GetRedirectServiceAddress(), "http://127.0.0.1:9");
  EXPECT_EQ(platform::folders::Path(platform::folders::Folder::kSharedData), "/tmp/qh-shared");
  const qha::analytics::Endpoints endpoints = qha::analytics::GetEndpoints();
  EXPECT_EQ(endpoints.biIngestUrl, "http://127.0.0.1:7/bi");
  EXPECT_EQ(endpoints.telemetryUrl, "https://127.0.0.1:8/t");
  // CollectUrl is left out of the object above, so it must keep the saved value: the endpoints are
  // replaced one by one, not as a whole.
  EXPECT_EQ(endpoints.collectUrl, endpoints_.collectUrl);
  EXPECT_EQ(endpoints.caFile, "/b/Setup.app/Contents/Resources/ca.pem");
}

TEST_F(SystemSettingsTest, NothingGivenChangesNothing) {
  // A number stands where an object is expected. It must count as absent, leaving the endpoints
  // alone rather than failing or clearing them.
  ApplySystemSettings(Parse(R"({"Analytics": 3})"));
  EXPECT_EQ(GetPatchServiceHostSuffix(), suffix_);
  EXPECT_EQ(GetRedirectServiceAddress(), redirect_);
  EXPECT_EQ(qha::analytics::GetEndpoints().biIngestUrl, endpoints_.biIngestUrl);
}

}  // namespace
}  // namespace Bootstrapper
