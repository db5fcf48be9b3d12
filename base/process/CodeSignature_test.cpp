/*
 * Builds tiny bundles in a temporary folder, signs them with certificates from two test
 * authorities and checks the code that each kind of bundle yields. Only one authority is named in
 * the settings, which are shared by the whole process and so are put back at the end. A second
 * test pins the wording of the refusal line.
 */
#include "base/process/CodeSignature.h"

#include "peers/pki/TestAuthority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace Corvanta::System {
namespace {

namespace fs = std::filesystem;

// The files only need to exist and have content that can be signed; nothing here is run.
void MakeBundle(const std::string& bundle) {
  fs::create_directories(bundle + "/Contents/MacOS");
  std::ofstream(bundle + "/Contents/Info.plist") << "<plist><dict/></plist>\n";
  std::ofstream(bundle + "/Contents/MacOS/Client") << "binary\n";
}

TEST(CodeSignatureTest, ResultCodesForEveryKindOfBundle) {
  char tmpl[] = "/tmp/qh-sig-XXXXXX";
  std::string root = mkdtemp(tmpl);
  peers::TestAuthority maker(root, "Maker");
  peers::TestAuthority stranger(root, "Stranger");
  auto expected = maker.IssueSigner("expected", "Quillhaven Test Works, Inc.");
  auto shouting = maker.IssueSigner("shouting", "QUILLHAVEN TEST WORKS, INC.");
  auto other = maker.IssueSigner("other", "Another Works");
  auto nameless = maker.IssueSigner("nameless", "");
  // Carries the expected organisation name but comes from the authority that is not an anchor. The
  // result must be untrusted, so a matching name alone is not enough.
  auto outsider = stranger.IssueSigner("outsider", "Quillhaven Test Works, Inc.");

  CodeSignatureSettings settings;
  settings.expectedOrganization = "Quillhaven Test Works, Inc.";
  settings.trustAnchorFile = maker.CertificateFile();
  SetCodeSignatureSettings(settings);

  struct Case {
    const char* name;
    const peers::TestAuthority::Leaf* signer;
    bool tamper;
    int32_t code;
  };
  const Case cases[] = {
      {"signed", &expected, false, kSignatureValid},
      {"organisation in other case", &shouting, false, kSignatureValid},
      {"other organisation", &other, false, kSignatureOtherOrganization},
      {"no organisation", &nameless, false, kSignatureNoOrganization},
      {"unsigned", nullptr, false, kSignatureUnsigned},
      {"changed after signing", &expected, true, kSignatureInvalid},
      {"signed by another CA", &outsider, false, kSignatureUntrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bundle = root + "/" + c.name + ".app";
    MakeBundle(bundle);
    if (c.signer) {
      ASSERT_TRUE(peers::SignBundle(bundle, *c.signer));
    }
    // Rewrites the program after signing, so its content no longer agrees with what was signed.
    if (c.tamper) std::ofstream(bundle + "/Contents/MacOS/Client") << "patched\n";
    CodeSignatureResult r = CheckCodeSignature(bundle.c_str());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.details1, 0);
    EXPECT_EQ(r.details2, 0);
  }

  std::string bundle = root + "/signed.app";
  std::string backslashed = bundle;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  // Only the leading slash is kept, so the check passes only if the other separators are converted
  // back.
  backslashed[0] = '/';
  EXPECT_EQ(CheckCodeSignature(backslashed.c_str()).code, kSignatureValid);
  EXPECT_EQ(CheckCodeSignature("").code, kSignatureFailed);
  EXPECT_EQ(CheckCodeSignature(nullptr).code, kSignatureFailed);
  // This bundle fails the full check with kSignatureOtherOrganization. The static check ignores
  // the organisation and finds it valid.
  EXPECT_EQ(CheckStaticCode((root + "/other organisation.app").c_str()), kSignatureValid);
  // Eight bytes hold seven characters and the terminator, so "Another Works" comes back as
  // "Another".
  char org[8];
  EXPECT_TRUE(GetSignerOrganization((root + "/other organisation.app").c_str(), org, sizeof org));
  EXPECT_STREQ(org, "Another");

  // The anchor folder was never set, so no anchor is left at all, and the bundle that passed above
  // must now fail.
  settings.trustAnchorFile.clear();
  SetCodeSignatureSettings(settings);
  EXPECT_EQ(CheckCodeSignature(bundle.c_str()).code, kSignatureFailed) << "no anchors, no trust";
  SetCodeSignatureSettings(CodeSignatureSettings{});
  fs::remove_all(root);
}

TEST(CodeSignatureTest, TheRefusalLine) {
  CodeSignatureResult r;
  r.code = 6;
  EXPECT_EQ(DescribeSignatureFailure("/Apps/Client.app", r),
            "Corvanta code signature check failed on '/Apps/Client.app', not launching. Error=6 OS err "
            "details1=0 OS err details2=0");
}

}  // namespace
}  // namespace Corvanta::System
