// The download component over nginx serving a generated product whose
// objects are encrypted whole.

#include "kavo/client_handler/DownloadComponent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kavo/MD5Util.h"
#include "kavo/download/DownloadHandler.h"
#include "kavo/game/download/testsupport/LentDownloader.h"
#include "kavo/testsupport/FileBytes.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"

namespace kavo {
namespace {

// These 32 characters are used as raw key bytes, not as hex digits. The same value encrypts the
// generated objects, fills the key file and serves as the direct key.
const std::string kObjectKey = "0123456789abcdefFEDCBA9876543210";

// Generates a product with encrypted objects, serves its folder through nginx and lends the
// component a downloader that knows this server. The branch entry names the key "prodkey", and the
// file "prodkey.pk" in a separate folder holds it, so a test chooses its key source through the
// parameters alone.
class DownloadComponentE2E : public testing::Test {
 protected:
  void SetUp() override {
    peers::cdn::ProductOptions o;
    o.patches = false;
    o.objectKey = kObjectKey;
    gen_ = std::make_unique<peers::cdn::ProductGenerator>(root_.path(), o);
    built_ = gen_->Build({{"a.txt", "first file", {"Linux"}}});
    nginx_ = test::Serve(root_.path());
    ASSERT_TRUE(nginx_);
    lent_.Get()->GetServerSet("default")->Add(DownloadUtil::MakeServerInfo((nginx_->BaseUrl() + "/").c_str()));
    info_ =
        MakeInstallationInfo(built_.buildKey, built_.cdnKey, "/tpr/product", {}, "1.0", "Linux", "prodkey", Key(), "");
    std::string file = kObjectKey;
    uint8_t digest[16];
    ComputeMD5(digest, file.data(), file.size());
    // The file is 36 bytes long: the 32 key bytes and the first 4 bytes of their MD5.
    file.append(reinterpret_cast<const char*>(digest), 4);  // the key file's check
    keys_.WriteFile("prodkey.pk", file);
  }

  // Leaves out both key sources and the patch flag. The pointers refer to the fixture's members,
  // so changes to info_ reach the next create call.
  DownloadComponent::Parameters Params() {
    DownloadComponent::Parameters p;
    p.installationInfo = &info_;
    p.downloader = lent_.Get();
    return p;
  }

  // The build configuration through the config handler, and whether its
  // bytes hash to its key (true only for the plain text).
  bool ReadsPlainBuildConfig(DownloadComponent& c) {
    // The stored object is encrypted and serves only for its length, which the handler is expected
    // to return unchanged.
    const std::string stored = test::ReadFile(gen_->ObjectPath("config", built_.buildKey));
    std::vector<uint8_t> out(stored.size());
    QueryParams q;
    q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
    q.key = built_.buildKey;
    q.span = {0, out.size()};
    q.data = out.data();
    QueryResult r = c.configHandler->Query(q);
    EXPECT_EQ(r.error, E_SUCCESS);
    EXPECT_EQ(r.bytes, stored.size());
    Key md5;
    ComputeMD5Key(md5, out.data(), out.size());
    return md5 == built_.buildKey;
  }

  // The folders come first so that they are destroyed last, after the server that reads from them.
  test::TempDir root_, keys_;
  std::unique_ptr<peers::cdn::ProductGenerator> gen_;
  peers::cdn::BuiltProduct built_;
  std::unique_ptr<peers::NginxServer> nginx_;
  test::LentDownloader lent_;
  InstallationInfo info_;
};

TEST_F(DownloadComponentE2E, HandlersPerAreaDecryptWithTheBranchKey) {
  DownloadComponent c;
  DownloadComponent::Parameters p = Params();
  p.keyDirectory = keys_.path().c_str();
  ASSERT_EQ(CreateDownloadComponent(c, p), E_SUCCESS);
  EXPECT_EQ(c.cdnPath, "/tpr/product");
  EXPECT_EQ(c.downloader, lent_.Get());
  EXPECT_EQ(c.key.length(), 32u);
  EXPECT_TRUE(c.wrapped);
  ASSERT_TRUE(c.configHandler && c.dataHandler && c.dataIndexHandler);
  EXPECT_FALSE(c.patchHandler || c.patchIndexHandler) << "no patch flag";
  EXPECT_TRUE(ReadsPlainBuildConfig(c));

  // A second call keeps what is there, adds the patch handlers, wraps them.
  IQueryHandler* config = c.configHandler.Get();
  p.patch = true;
  ASSERT_EQ(CreateDownloadComponent(c, p), E_SUCCESS);
  // The same pointer means that the handler was neither created anew nor wrapped a second time.
  EXPECT_EQ(c.configHandler.Get(), config);
  ASSERT_TRUE(c.patchHandler && c.patchIndexHandler);
  EXPECT_EQ(dynamic_cast<DownloadHandler*>(c.patchHandler.Get()), nullptr) << "wrapped like the others";
}

// The second row names a key file that doesn't exist, so its success shows that the directory
// isn't consulted when a direct key is given. The last row is the same without the direct key and
// fails. A missing key name or directory is no error; it just leaves the handlers unwrapped.
TEST_F(DownloadComponentE2E, KeySourcesAndTheirFailures) {
  struct Case {
    const char* name;
    const char* keyName;  // of the branch entry
    bool direct;          // the key given in the parameters
    const char* directory;
    Error expected;
    bool wrapped;
  };
  const std::string dir = keys_.path();
  const Case cases[] = {
      {"direct key", "", true, nullptr, E_SUCCESS, true},
      {"direct key before the directory", "absent", true, dir.c_str(), E_SUCCESS, true},
      {"no key name", "", false, dir.c_str(), E_SUCCESS, false},
      {"no directory", "prodkey", false, nullptr, E_SUCCESS, false},
      {"missing key file", "absent", false, dir.c_str(), E_INVALID_PANGOLINKEY, false},
  };
  for (const Case& c : cases) {
    // info_ is shared by all rows, so each one sets the name it needs.
    info_.FindBranch(nullptr)->encryptionKeyName = c.keyName;
    DownloadComponent component;
    DownloadComponent::Parameters p = Params();
    if (c.direct) {
      std::memcpy(p.key, kObjectKey.data(), 32);
      p.keyLength = 32;
    }
    p.keyDirectory = c.directory;
    test::LogCapture log;
    ASSERT_EQ(CreateDownloadComponent(component, p), c.expected) << c.name;
    EXPECT_EQ(component.wrapped, c.wrapped) << c.name;
    EXPECT_EQ(component.key.IsSet(), c.wrapped) << c.name;
    if (c.expected == E_SUCCESS) {
      // Without a key the read still succeeds but returns the encrypted bytes, whose hash doesn't
      // match the build key.
      EXPECT_EQ(ReadsPlainBuildConfig(component), c.wrapped) << c.name;
    }
  }

  // Without installation info the handlers sit at the root of the servers.
  DownloadComponent bare;
  DownloadComponent::Parameters p = Params();
  p.installationInfo = nullptr;
  ASSERT_EQ(CreateDownloadComponent(bare, p), E_SUCCESS);
  EXPECT_EQ(bare.cdnPath, "");
  // The static_cast holds only because no key was given, so the slot contains the download handler
  // itself and not a wrapper.
  EXPECT_EQ(static_cast<DownloadHandler*>(bare.dataIndexHandler.Get())->UrlOf(built_.buildKey).ToString(),
            std::string("/") + CdnPath("data", built_.buildKey, ".index").c_str());
}

}  // namespace
}  // namespace kavo
