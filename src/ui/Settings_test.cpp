/*
 * Checks what the settings record holds and logs after good and bad documents, how it configures
 * code-signature checks, and what ProductInfo answers from it. The tests load JSON text into local
 * records, except the ProductInfo test, which overwrites the process's record behind a guard that
 * restores it. The game option, the log sinks and the code-signature settings are also shared by
 * the process, so fixtures or the tests themselves reset them to keep one test from affecting the
 * next.
 */
#include "src/ui/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/testsupport/CaptureSink.h"
#include "base/process/CodeSignature.h"
#include "peers/pki/TestAuthority.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/ui/BundleResources.h"
#include "src/ui/ProductInfo.h"
#include "src/ui/testsupport/ShippedBundle.h"
#include "src/ui/testsupport/TempBundle.h"

namespace Bootstrapper {
namespace {

// "IsLauncher" has the wrong type and "Ignored" is a key that Parse does not ask for. Neither may
// make the load fail.
const char kFull[] = R"({
  "DefaultLocale": "enUS", "DefaultRegion": "US", "BaseSetupName": "Quillhaven Setup",
  "ProductUid": "qhav", "ClientProductCode": "App", "ProductCode": "BTS",
  "DetermineLocaleType": "qx2", "HasLocaleSpecificUid": true, "IsAurelleTool": false,
  "IsLauncher": "yes", "Ignored": 5,
  "resource_map": {"logo": "logo_qhav.png", "title": "{title_key}"}
})";

class GameOption : public testing::Test {
 protected:
  // The game option outlives the test, and a leftover value would choose the entry in any later
  // document with a "game_map".
  void TearDown() override { GetInstallerOptions().game.clear(); }
};

class SettingsLog : public testing::Test {
 protected:
  void SetUp() override {
    qhav::log::Enable();
    qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured_));
  }
  void TearDown() override {
    qhav::log::Shutdown();
    GetInstallerOptions().game.clear();
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const auto& entry : captured_->Entries()) texts.push_back(entry.text);
    return texts;
  }
  std::shared_ptr<qhav::log::testing::Captured> captured_ = std::make_shared<qhav::log::testing::Captured>();
};

// The log grows across both loads: the first leaves two messages, so the second load's own
// messages start at index 2. The game option is empty here, which makes that load fall back to the
// only entry of its map.
TEST_F(SettingsLog, MissingKeysAndAbsentGameAreLogged) {
  Settings s;
  EXPECT_FALSE(s.Load(R"({"BaseSetupName":"B","ProductUid":"u","ClientProductCode":"c"})"));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Missing Setting: ProductCode", "Failed to parse settings"}));
  Settings g;
  EXPECT_TRUE(
      g.Load(R"({"game_map":{"x":{"BaseSetupName":"B","ProductUid":"u","ClientProductCode":"c","ProductCode":"p"}}})"));
  EXPECT_EQ(Texts().back(), "Successfully initialized settings");
  EXPECT_EQ(Texts()[2], "No required UID specified for settings");
}

TEST(Settings, ReadsEveryKeyOfAFullDocument) {
  Settings s;
  EXPECT_TRUE(s.Load(kFull));
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.defaultLocale, "enUS");
  EXPECT_EQ(s.defaultRegion, "US");
  EXPECT_EQ(s.baseSetupName, "Quillhaven Setup");
  EXPECT_EQ(s.productUid, "qhav");
  EXPECT_EQ(s.clientProductCode, "App");
  EXPECT_EQ(s.productCode, "BTS");
  EXPECT_EQ(s.determineLocaleType, "qx2");
  EXPECT_TRUE(s.hasLocaleSpecificUid);
  EXPECT_FALSE(s.isLauncher);  // a string there is skipped silently
  EXPECT_FALSE(s.hasGameMap);
  EXPECT_EQ(s.resourceMap.at("title"), "{title_key}");
}

TEST(Settings, MissingRequiredKeyKeepsTheOthersAndFails) {
  Settings s;
  // "ProductCode" is present but is a number, which counts as missing.
  EXPECT_FALSE(s.Load(R"({"BaseSetupName":"B","ProductUid":"u","ClientProductCode":"c",
                          "ProductCode":7,"DefaultLocale":"deDE"})"));
  EXPECT_FALSE(s.loaded);
  EXPECT_EQ(s.baseSetupName, "B");
  EXPECT_EQ(s.defaultLocale, "deDE");
  EXPECT_EQ(s.productCode, "");
}

TEST(Settings, NonStringResourceFailsAfterTheKeysBeforeIt) {
  Settings s;
  // Parse reads the required keys before "resource_map", so they are filled by the time the 1
  // throws. The entry "a" has been stored by then as well.
  EXPECT_FALSE(s.Load(R"({"BaseSetupName":"B","ProductUid":"u","ClientProductCode":"c",
                          "ProductCode":"p","resource_map":{"a":"x","b":1}})"));
  EXPECT_EQ(s.productCode, "p");
  EXPECT_EQ(s.resourceMap.at("a"), "x");
  EXPECT_FALSE(s.loaded);
  EXPECT_FALSE(Settings().Load("{not json"));
  EXPECT_FALSE(Settings().Load(""));
}

// The maker's own signer: its organisation and anchors come from the bundle's settings, so that a
// bundle it signed checks as valid and one signed by anyone else does not.
TEST(Settings, CodeSignatureSettingsComeFromTheBundle) {
  ui::testing::TempBundle setup;
  peers::TestAuthority maker(setup.Resources(), "Maker");
  peers::TestAuthority stranger(setup.Resources() + "/..", "Stranger");
  // Stored under the relative name that the document below uses, which Load resolves against this
  // resource folder.
  std::filesystem::copy_file(maker.CertificateFile(), setup.Resources() + "/MakerAnchors.pem");

  auto makeBundle = [&](const std::string& name, const peers::TestAuthority& ca, const std::string& organization) {
    const std::string bundle = setup.Path() + "/../" + name + ".app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::ofstream(bundle + "/Contents/MacOS/Client") << "#!/bin/sh\n";
    EXPECT_TRUE(peers::SignBundle(bundle, ca.IssueSigner(name, organization)));
    return bundle;
  };
  // Each rejected bundle differs from the accepted one in a single respect: the second in its
  // organisation, the third in the authority that issued its signer. Each case therefore tests one
  // condition by itself.
  const std::string ours = makeBundle("Ours", maker, "Quill Makers Ltd");
  const std::string otherOrganization = makeBundle("OtherOrg", maker, "Someone Else");
  const std::string foreign = makeBundle("Foreign", stranger, "Quill Makers Ltd");

  // Clears whatever an earlier load in this process has set, so that the first check really runs
  // without anchors.
  Corvanta::System::SetCodeSignatureSettings({});
  EXPECT_EQ(Corvanta::System::CheckCodeSignature(ours.c_str()).code, Corvanta::System::kSignatureFailed)
      << "no anchors before the settings are read";

  Settings s;
  // Load itself installs the process-wide signature settings, which is why the same bundle that
  // failed above is valid below with no further call.
  ASSERT_TRUE(s.Load(R"({"BaseSetupName":"B","ProductUid":"u","ClientProductCode":"c","ProductCode":"p",
      "CodeSignature":{"Organization":"Quill Makers Ltd","TrustAnchorFile":"MakerAnchors.pem"}})"));
  EXPECT_TRUE(s.hasCodeSignature);
  EXPECT_EQ(s.codeSignature.trustAnchorFile, setup.Resources() + "/MakerAnchors.pem");
  struct Case {
    const std::string& bundle;
    int32_t code;
  } cases[] = {{ours, Corvanta::System::kSignatureValid},
               {otherOrganization, Corvanta::System::kSignatureOtherOrganization},
               {foreign, Corvanta::System::kSignatureUntrusted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    EXPECT_EQ(Corvanta::System::CheckCodeSignature(c.bundle.c_str()).code, c.code);
  }
  Corvanta::System::SetCodeSignatureSettings({});
}

// The outer "ProductCode" is not read, because Parse continues with the chosen entry only. The
// distinct uids show which entry was taken.
const char kGameMap[] = R"({"ProductCode":"ignored", "game_map": {
  "first": {"BaseSetupName":"F","ProductUid":"f","ClientProductCode":"c","ProductCode":"pf"},
  "qx2": {"BaseSetupName":"Q","ProductUid":"q","ClientProductCode":"c","ProductCode":"pq"},
  "a_b": {"BaseSetupName":"AB","ProductUid":"ab","ClientProductCode":"c","ProductCode":"pab"}}})";

TEST_F(GameOption, GameMapEntryIsChosenByTheGameUpToItsLastUnderscore) {
  struct Case {
    const char* game;
    bool ok;
    const char* uid;
  };
  // "a_b_c" finds "a_b" only because the cut is at the last underscore; the first would leave "a",
  // which has no entry. An empty game takes the first entry, and "zz_deDE" looks for "zz", finds
  // nothing and leaves the uid empty.
  for (const Case& c : {Case{"qx2_enUS", true, "q"}, Case{"a_b_c", true, "ab"}, Case{"", true, "f"},
                        Case{"qx2", true, "q"}, Case{"zz_deDE", false, ""}}) {
    GetInstallerOptions().game = c.game;
    Settings s;
    EXPECT_EQ(s.Load(kGameMap), c.ok) << c.game;
    // Holds for the failing case too, since the flag is set before the entry is looked up.
    EXPECT_TRUE(s.hasGameMap);
    EXPECT_EQ(s.productUid, c.uid) << c.game;
  }
  // The game is still "zz_deDE" from the last case, so the empty map fails at the lookup of "zz".
  // The 3 throws when it is taken as an object, and Load reports that as false.
  EXPECT_FALSE(Settings().Load(R"({"game_map": {}})"));
  EXPECT_FALSE(Settings().Load(R"({"game_map": 3})"));  // Bad cast
}

// The process reads its settings once, from the shipped bundle; a test that
// loads another document into the record puts the process's back.
class ProcessSettings {
 public:
  ProcessSettings() {
    ui::testing::ShippedBundle::Use();
    // The shipped bundle must be in use before this call, which may be the one that performs the
    // process's only load. The copy is written back into the same object later, so references to
    // the record stay valid.
    saved_ = Settings::Instance();
  }
  ~ProcessSettings() { Settings::Instance() = saved_; }

 private:
  Settings saved_;
};

TEST(ProductInfo, AnswersFromTheBundleSettings) {
  // Constructed before the temporary bundle, so that the once-only load cannot read that bundle's
  // document.
  ProcessSettings restored;
  ui::testing::TempBundle bundle;
  bundle.AddResource("Settings.json", kFull);
  // The document has no key for this: Parse sets the flag from the presence of the resource in the
  // bundle.
  bundle.AddResource("screen.interstitial.json", "{}");
  // This bundle's document, read into the process's record as the first load would.
  std::string text;
  GetSettingsText(text);
  Settings& s = Settings::Instance();
  // Load leaves fields alone when their keys are absent, so the record starts out empty to keep
  // the shipped values from showing through.
  s = Settings();
  ASSERT_TRUE(s.Load(text));
  ProductInfo& info = ProductInfo::Instance();
  EXPECT_EQ(info.GetAppBundleName(), "Quillhaven Setup.app");
  EXPECT_EQ(info.GetProductUid(), "qhav");
  EXPECT_EQ(info.GetProductCode(), "BTS");
  EXPECT_TRUE(info.HasLocaleSpecificUid());
  EXPECT_FALSE(info.IsAurelleTool());
  EXPECT_TRUE(info.HasInterstitial());

  // The argument is both key and result: a name in "resource_map" is replaced by its value, and an
  // unknown one is left unchanged.
  std::string name = "logo";
  EXPECT_TRUE(info.GetResource(name));
  EXPECT_EQ(name, "logo_qhav.png");
  name = "absent";
  EXPECT_FALSE(info.GetResource(name));
  EXPECT_EQ(name, "absent");

  std::string locale = "keep";
  EXPECT_FALSE(info.DetectGameLocale("/nowhere", locale));  // no probe registered
  EXPECT_EQ(locale, "keep");
  ProductInfo::Destroy();
}

}  // namespace
}  // namespace Bootstrapper
