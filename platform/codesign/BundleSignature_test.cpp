/*
 * Exercises bundle verification end to end on real folders: a small bundle is built, signed
 * through a test authority, altered or left alone, and then checked for status, organisation and
 * detail. The fixture's tests share keys but put their bundles in a subfolder per test. The tests
 * of BuildManifest and OpenFileMatchesManifest need no keys, so they stand outside the fixture and
 * remove their own folders.
 */
#include "platform/codesign/BundleSignature.h"

#include "peers/pki/TestAuthority.h"
#include "platform/codesign/BundleManifest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace platform::codesign {
namespace {

namespace fs = std::filesystem;
using peers::SignBundle;
using peers::TestAuthority;

// Replaces a file that is already there. The stream closes at the end of its statement, so the
// content is on file when the function returns.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A small bundle with an executable, a resource whose name has a space, and a link.
void MakeBundle(const std::string& bundle) {
  WriteFile(bundle + "/Contents/Info.plist", "<plist><dict/></plist>\n");
  WriteFile(bundle + "/Contents/MacOS/Tool", "#!/bin/sh\nexit 0\n");
  // Mode 0700 gives the group and others nothing, so the test of a signed bundle's modes can see
  // them widened.
  fs::permissions(bundle + "/Contents/MacOS/Tool", fs::perms::owner_all);
  WriteFile(bundle + "/Contents/Resources/a b.txt", "resource with a space in its name\n");
  // The target is relative to the link's own folder. Its 7 bytes of text, not the resource's
  // content, are what the manifest digests.
  fs::create_symlink("a b.txt", bundle + "/Contents/Resources/alias");
}

// One authority and its signers for the whole suite: making keys is the slow part.
class BundleSignatureTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. No test object exists at that point, hence the
  // static pointers.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qh-codesign-XXXXXX";
    root_ = new std::string(mkdtemp(tmpl));
    trusted_ = new TestAuthority(*root_, "Trusted");
    stranger_ = new TestAuthority(*root_, "Stranger");
    maker_ = new TestAuthority::Leaf(trusted_->IssueSigner("maker", "Quillhaven Test Works"));
    other_ = new TestAuthority::Leaf(trusted_->IssueSigner("other", "Someone Else"));
    nameless_ = new TestAuthority::Leaf(trusted_->IssueSigner("nameless", ""));
    // Has the same organisation name as maker_ but comes from the other authority, so the two
    // differ in their chain and not in what they claim to be.
    outsider_ = new TestAuthority::Leaf(stranger_->IssueSigner("outsider", "Quillhaven Test Works"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete maker_;
    delete other_;
    delete nameless_;
    delete outsider_;
    delete trusted_;
    delete stranger_;
    delete root_;
  }

  std::string NewBundle(const std::string& name) {
    // The running test's name is part of the path, which keeps apart the "Tool.app" bundles that
    // several tests make.
    std::string b = *root_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/" + name;
    MakeBundle(b);
    return b;
  }
  // Names trusted_ alone, which is what makes a signer issued by stranger_ untrusted.
  TrustAnchors Anchors() const { return {trusted_->CertificateFile(), ""}; }

  static std::string* root_;
  static TestAuthority* trusted_;
  static TestAuthority* stranger_;
  static TestAuthority::Leaf* maker_;
  static TestAuthority::Leaf* other_;
  static TestAuthority::Leaf* nameless_;
  static TestAuthority::Leaf* outsider_;
};

std::string* BundleSignatureTest::root_;
TestAuthority* BundleSignatureTest::trusted_;
TestAuthority* BundleSignatureTest::stranger_;
TestAuthority::Leaf* BundleSignatureTest::maker_;
TestAuthority::Leaf* BundleSignatureTest::other_;
TestAuthority::Leaf* BundleSignatureTest::nameless_;
TestAuthority::Leaf* BundleSignatureTest::outsider_;

TEST_F(BundleSignatureTest, FixtureBundlesGiveTheirOutcome) {
  struct Case {
    const char* name;
    TestAuthority::Leaf* signer;  // null: left unsigned
    // Runs between signing and checking, so what it changes is not covered by the signature.
    std::function<void(const std::string&)> afterSigning;
    SignatureStatus expected;
    const char* organization;
    const char* detailHas;
  };
  auto none = [](const std::string&) {};
  const Case cases[] = {
      {"signed", maker_, none, SignatureStatus::kValid, "Quillhaven Test Works", ""},
      {"unsigned", nullptr, none, SignatureStatus::kUnsigned, "", "no manifest"},
      {"changed", maker_, [](const std::string& b) { WriteFile(b + "/Contents/Resources/a b.txt", "tampered\n"); },
       SignatureStatus::kInvalid, "", "'Contents/Resources/a b.txt' was changed"},
      {"added", maker_, [](const std::string& b) { WriteFile(b + "/Contents/MacOS/payload", "x"); },
       SignatureStatus::kInvalid, "", "'Contents/MacOS/payload' is not in the manifest"},
      {"removed", maker_, [](const std::string& b) { fs::remove(b + "/Contents/Info.plist"); },
       SignatureStatus::kInvalid, "", "'Contents/Info.plist' is missing"},
      {"relinked", maker_,
       [](const std::string& b) {
         fs::remove(b + "/Contents/Resources/alias");
         // The link's digest changes with its target text; the file it now points to is not read.
         fs::create_symlink("/etc/passwd", b + "/Contents/Resources/alias");
       },
       SignatureStatus::kInvalid, "", "'Contents/Resources/alias' was changed"},
      {"other CA", outsider_, none, SignatureStatus::kUntrusted, "", "not trusted"},
      {"other organisation", other_, none, SignatureStatus::kValid, "Someone Else", ""},
      {"no organisation", nameless_, none, SignatureStatus::kValid, "", ""},
      {"damaged signature", maker_,
       [](const std::string& b) {
         std::string sig = b + "/" + kSignatureFile;
         auto size = fs::file_size(sig);
         // Half of a CMS structure no longer parses, so the check ends at d2i_CMS_bio, before any
         // signature is verified.
         fs::resize_file(sig, size / 2);
       },
       SignatureStatus::kInvalid, "", ""},
      {"manifest edited to match", maker_,
       [](const std::string& b) {
         // The manifest is rebuilt to list the added file, so bundle and manifest agree again. The
         // old signature was made over the earlier text, and the first CMS_verify is what rejects
         // it.
         WriteFile(b + "/Contents/MacOS/payload", "x");
         std::string manifest, error;
         ASSERT_TRUE(BuildManifest(b, &manifest, &error)) << error;
         WriteFile(b + "/" + kManifestFile, manifest);
       },
       SignatureStatus::kInvalid, "", "does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bundle = NewBundle(std::string(c.name) + ".app");
    if (c.signer) {
      // A failed ASSERT ends the whole test, whereas the EXPECT checks below let the remaining
      // cases run.
      ASSERT_TRUE(SignBundle(bundle, *c.signer));
    }
    c.afterSigning(bundle);
    SignatureCheck r = VerifyBundleSignature(bundle, Anchors());
    EXPECT_EQ(r.status, c.expected) << r.detail;
    // VerifyBundleSignature fills in the organisation for kValid alone, so the other outcomes are
    // expected to have none, even where the certificate names one.
    EXPECT_EQ(r.organization, c.organization);
    EXPECT_NE(r.detail.find(c.detailHas), std::string::npos) << r.detail;
  }
}

// A file's path and its bundle's path get the same verdict because both go through BundleRootFor,
// which also drops a trailing slash.
TEST_F(BundleSignatureTest, AFileInsideABundleIsCheckedAsItsBundle) {
  std::string bundle = NewBundle("Tool.app");
  ASSERT_TRUE(SignBundle(bundle, *maker_));
  SignatureCheck r = VerifyBundleSignature(bundle + "/Contents/MacOS/Tool", Anchors());
  EXPECT_EQ(r.status, SignatureStatus::kValid) << r.detail;
  EXPECT_EQ(BundleRootFor(bundle + "/Contents/MacOS/Tool"), bundle);
  EXPECT_EQ(BundleRootFor(bundle + "/"), bundle);
}

// Whoever runs the program checks its signature: a signed bundle is readable
// by everyone and writable by its owner only, whatever the signer's umask.
TEST_F(BundleSignatureTest, ASignedBundleIsReadableByEveryone) {
  std::string bundle = NewBundle("Tool.app");
  // Under this umask new files come out as 0600 and new folders as 0700, so the modes expected
  // below cannot come from the defaults.
  const mode_t saved = ::umask(077);
  const bool signedOk = SignBundle(bundle, *maker_);
  ::umask(saved);
  // Asserted after the umask is restored, as a failure returns at once and would leave 077 in
  // force for later tests.
  ASSERT_TRUE(signedOk);
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    // stat follows links, so a link would merely have its target checked a second time.
    if (entry.is_symlink()) continue;
    struct stat st;
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    // Folders and files their owner can execute should be 0755, the rest 0644: the tool made as
    // 0700 becomes 0755, Info.plist 0644. The 07777 mask below also catches stray setuid, setgid
    // and sticky bits.
    const mode_t wanted = S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) ? 0755 : 0644;
    EXPECT_EQ(st.st_mode & 07777, wanted) << entry.path();
  }
}

TEST_F(BundleSignatureTest, PathsOutsideBundlesAndMissingAnchors) {
  std::string bundle = NewBundle("Tool.app");
  ASSERT_TRUE(SignBundle(bundle, *maker_));
  EXPECT_EQ(VerifyBundleSignature("", Anchors()).status, SignatureStatus::kFailed);
  // The name ends in ".app" but there is no such folder, so BundleRootFor climbs to the top
  // without a match and the missing path gives kFailed.
  EXPECT_EQ(VerifyBundleSignature(*root_ + "/nowhere.app", Anchors()).status, SignatureStatus::kFailed);
  // This file exists but lies in no bundle, which counts as unsigned rather than as a failed
  // check.
  EXPECT_EQ(VerifyBundleSignature(trusted_->CertificateFile(), Anchors()).status, SignatureStatus::kUnsigned);
  // The bundle is properly signed, so the anchors are the one thing at fault in this check and the
  // next: here none are given, there the file does not exist.
  EXPECT_EQ(VerifyBundleSignature(bundle, TrustAnchors{}).status, SignatureStatus::kFailed);
  EXPECT_EQ(VerifyBundleSignature(bundle, TrustAnchors{*root_ + "/none.pem", ""}).status, SignatureStatus::kFailed);
}

TEST(BundleManifestTest, ListsFilesAndLinksSortedAndSkipsTheSignatureFolder) {
  char tmpl[] = "/tmp/qh-manifest-XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string b = root + "/M.app";
  MakeBundle(b);
  // Leaves a stale manifest where a signed bundle has one; the listing below must not contain it.
  WriteFile(b + "/" + kManifestFile, "old");
  std::string manifest, error;
  ASSERT_TRUE(BuildManifest(b, &manifest, &error)) << error;
  // A file's digest is over its bytes, a link's over its target text.
  EXPECT_EQ(manifest.substr(0, manifest.find('\n') + 1),
            "5fd558bd65ed385a06bf4eb31782c81975b5052c729bee73a9eaa22033b8b917 Contents/Info.plist\n");
  EXPECT_NE(
      manifest.find("cd6c4a051a480e945b3d907e87ba10ce76ee2e02a29e4dac7ea0751b3d9af24d Contents/Resources/alias\n"),
      std::string::npos)
      << manifest;
  // A line is 64 hex digits, a space and the path, so the path starts at index 65.
  std::istringstream in(manifest);
  std::vector<std::string> paths;
  std::string line;
  while (std::getline(in, line)) paths.push_back(line.substr(65));
  // A space is a lower byte than 'l', which puts "a b.txt" before "alias".
  EXPECT_EQ(paths, (std::vector<std::string>{"Contents/Info.plist", "Contents/MacOS/Tool", "Contents/Resources/a b.txt",
                                             "Contents/Resources/alias"}));
  // A FIFO has no fixed content to digest. Walk refuses the whole bundle because of it instead of
  // leaving it out of the listing.
  mkfifo((b + "/Contents/fifo").c_str(), 0600);
  EXPECT_FALSE(BuildManifest(b, &manifest, &error));
  EXPECT_NE(error.find("special file"), std::string::npos) << error;
  fs::remove_all(root);
}

}  // namespace
}  // namespace platform::codesign

namespace platform::codesign {
namespace {

TEST(OpenFileMatchesManifestTest, ComparesTheOpenedContentNotThePath) {
  char tmpl[] = "/tmp/qh-openfile-XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string path = root + "/Tool";
  std::ofstream(path) << "good";
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string hex;
  ASSERT_TRUE(DigestOpenFile(fd, &hex));
  // The first line has another path and a digest that fits nothing here, so a match shows that the
  // line is picked by path.
  std::string manifest = "00 Contents/Info.plist\n" + hex + " Contents/MacOS/Tool\n";
  EXPECT_TRUE(OpenFileMatchesManifest(manifest, "Contents/MacOS/Tool", fd));
  EXPECT_FALSE(OpenFileMatchesManifest(manifest, "Contents/MacOS/Other", fd));
  // The path now names another file; the open one is still the checked one.
  fs::rename(path, path + ".old");
  // The new text is as long as the old one, so the size alone could not tell the files apart.
  std::ofstream(path) << "evil";
  // After the rename the descriptor still refers to the first file. It has been digested before,
  // and the digest can be taken again because reading starts at offset 0 whatever the file
  // position.
  EXPECT_TRUE(OpenFileMatchesManifest(manifest, "Contents/MacOS/Tool", fd));
  int other = open(path.c_str(), O_RDONLY);
  EXPECT_FALSE(OpenFileMatchesManifest(manifest, "Contents/MacOS/Tool", other));
  close(other);
  close(fd);
  fs::remove_all(root);
}

}  // namespace
}  // namespace platform::codesign
