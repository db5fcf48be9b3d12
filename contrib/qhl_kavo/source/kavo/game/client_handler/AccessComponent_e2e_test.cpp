// The access component of a client handler over two generated builds served
// by nginx, whose patch manifest carries the patch from build 1's encoding
// table to build 2's: a storage that holds build 1 starts build 2 with the
// new table made from the old one and the patch, so the table itself never
// crosses the network; with the patch damaged the table is fetched whole.

#include "kavo/client_handler/AccessComponent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "kavo/client_handler/ClientHandler.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/manifest/InstallManifest.h"
#include "kavo/testsupport/FileBytes.h"
#include "kavo/testsupport/HandlerRef.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/QueryRead.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "kavo/testsupport/TwoBuilds.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"

namespace kavo {
namespace {

using peers::cdn::BuiltArtifact;
using peers::cdn::BuiltProduct;
using peers::cdn::ProductFile;

class AccessComponentE2E : public testing::Test {
 protected:
  void SetUp() override {
    peers::cdn::ProductOptions o;
    o.encodingPatchInManifest = true;
    gen_ = std::make_unique<peers::cdn::ProductGenerator>(root_.path(), o);
    files1_ = test::Build1Files();
    build1_ = gen_->Build(files1_);
    files2_ = test::Build2Files();
    build2_ = gen_->Build(files2_);
    ASSERT_FALSE(build2_.artifacts.at("encoding").patchKey.IsEmpty());
    ASSERT_FALSE(build2_.patchManifestKey.IsEmpty());
  }

  ClientHandlerParams Params(const BuiltProduct& build, const peers::NginxServer& server, const std::string& base) {
    info_ = MakeInstallationInfo(build.buildKey, build.cdnKey, "tpr/product", {server.BaseUrl() + "/"}, "1.0", "Linux",
                                 "", Key(), "");
    ClientHandlerParams p;
    p.installationInfo = &info_;
    p.basePath = base;
    return p;
  }

  std::string Url(const char* kind, const Key& key) const {
    return "\"GET " + gen_->ObjectPath(kind, key).substr(root_.path().size()) + " ";
  }

  test::TempDir root_;
  std::unique_ptr<peers::cdn::ProductGenerator> gen_;
  std::vector<ProductFile> files1_, files2_;
  BuiltProduct build1_, build2_;
  InstallationInfo info_;
};

TEST_F(AccessComponentE2E, Build2sEncodingTableIsPatchedFromBuild1s) {
  const BuiltArtifact& table1 = build1_.artifacts.at("encoding");
  const BuiltArtifact& table2 = build2_.artifacts.at("encoding");
  struct Case {
    const char* name;
    bool damaged;  // the patch to the table, on the host build 2 starts from
  };
  for (const Case& c : {Case{"sound patch", false}, Case{"damaged patch", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir base, tree;
    std::filesystem::copy(root_.path(), tree.path(), std::filesystem::copy_options::recursive);
    if (c.damaged) {
      const std::string patch = tree.path() + gen_->ObjectPath("patch", table2.patchKey).substr(root_.path().size());
      std::string bytes = test::ReadFile(patch);
      ASSERT_GT(bytes.size(), 40u);
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
      test::WriteFile(patch, bytes);
    }
    auto server = test::Serve(tree.path());
    ASSERT_TRUE(server);
    {
      // Build 1 as a previous run left it: its table stored.
      Error e = E_FAILURE;
      test::HandlerRef h{ClientHandler::Initialize(Params(build1_, *server, base.path()), &e, nullptr)};
      ASSERT_EQ(e, E_SUCCESS);
      ASSERT_EQ(test::Read(h.h->GetDataStorageHandler(), table1.eKey, table1.eSize, QF_LOCAL_ONLY).size(),
                table1.eSize);
    }
    const size_t before = test::CountOf(server->ReadAccessLog(), "\n");

    Error e = E_FAILURE;
    test::LogCapture log;
    test::HandlerRef h{ClientHandler::Initialize(Params(build2_, *server, base.path()), &e, nullptr)};
    ASSERT_EQ(e, E_SUCCESS) << log.All();
    // Stored as the CDN has it, whichever way it came.
    EXPECT_TRUE(test::Read(h.h->GetDataStorageHandler(), table2.eKey, table2.eSize, QF_LOCAL_ONLY) ==
                test::ReadFile(gen_->ObjectPath("data", table2.eKey)));

    // Build 2 by key and by name through the table.
    for (const ProductFile& f : files2_) {
      const peers::cdn::BuiltFile& b = build2_.files.at(f.path);
      EXPECT_EQ(test::Read(h.h, b.cKey, b.cSize), f.data) << f.path;
    }
    const BuiltArtifact& im = build2_.artifacts.at("install");
    const std::string manifest = test::Read(h.h, im.cKey, im.data.size());
    ASSERT_EQ(manifest, im.data);
    InstallManifest parsed;
    ASSERT_GT(parsed.ParseBinary(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()), 0u);
    ASSERT_EQ(parsed.Entries().size(), files2_.size());
    for (const InstallEntry& entry : parsed.Entries()) {
      for (const ProductFile& f : files2_) {
        if (f.path == entry.installPath) {
          EXPECT_EQ(test::Read(h.h, entry.contentKey, entry.contentSize), f.data) << f.path;
        }
      }
    }

    // The reads came after the start, so once the archive's range is logged
    // every request of the start is too.
    std::vector<std::string> urls = {Url("patch", table2.patchKey), Url("data", build2_.files.at("bin/app").archive)};
    if (c.damaged) urls.push_back(Url("data", table2.eKey));
    const std::string served = test::AccessLogWith(*server, urls);
    EXPECT_GT(test::CountOf(served, "\n"), before);
    EXPECT_EQ(test::CountOf(served, Url("patch", table2.patchKey)), 1u) << served;
    EXPECT_EQ(test::CountOf(served, Url("data", table2.eKey)), c.damaged ? 1u : 0u) << served;
    EXPECT_FALSE(log.Contains("failed to patch encoding table")) << "a failed patch falls back to the table itself";
  }
}

}  // namespace
}  // namespace kavo
