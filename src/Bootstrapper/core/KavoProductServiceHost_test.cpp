// Product downloads with the patch service's address as the program builds it:
// the region, the host suffix and the fixed port 1119. That address exists only
// inside the private network qh_netns makes, so ctest runs this test there
// (bootstrapper_core.KavoProductOnTheServiceHost); elsewhere it is skipped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/hash/MD5.h"
#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/testsupport/CaptureSink.h"
#include "kavo/testsupport/TempDir.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"
#include "peers/netns/PrivateNetwork.h"
#include "src/Agent/testsupport/InstalledFiles.h"
#include "src/Bootstrapper/core/KavoProduct.h"
#include "src/Bootstrapper/core/Locator.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;

// Also the name qh_netns is given in CMakeLists.txt.
constexpr char kHostSuffix[] = ".patch.demo.invalid";
// The method is read from all/config and the tags from platform/mac/config. The "Linux" tag picks
// the Agent file below, so finding that file installed shows that this text was applied.
constexpr char kConfig[] =
    R"({"all":{"config":{"update_method":"containerless_kvdn"}},"platform":{"mac":{"config":{"tags":["Linux"]}}}})";

std::string Md5Hex(const std::string& text) {
  const auto d = Corvanta::Hash::MD5(text.data(), text.size());
  return kavo::Key(d.data(), d.size()).ToHexString();
}

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::map<std::string, std::string> Tree(const std::string& folder) { return Agent::testing::InstalledFiles(folder); }

TEST(KavoProductServiceHostTest, ProductsComeFromTheRegionsHostOnPort1119) {
  // The skip comes before the log sink and the host suffix are touched, so a skipped run leaves
  // both as they were.
  if (!peers::InPrivateNetwork()) GTEST_SKIP() << "needs the private network of qh_netns";
  auto captured = std::make_shared<qhav::log::testing::Captured>();
  qhav::log::Enable();
  qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured));
  // The suffix is shared by the whole process, so the old one is kept and put back at the end. It
  // must be set before a product is constructed, because the constructor fixes the address.
  const std::string savedSuffix = GetPatchServiceHostSuffix();
  SetPatchServiceHostSuffix(kHostSuffix);

  kavo::test::TempDir root, install;
  peers::NginxOptions o;
  o.root = root.path();
  // The port is part of the address the product builds, so the server cannot take a free one here.
  o.port = 1119;
  o.maxSeconds = 120;
  std::string error;
  auto server = peers::NginxServer::Start(o, &error);
  ASSERT_TRUE(server) << error;

  peers::cdn::ProductOptions options;
  options.tagTypes = {{"Linux", 1}, {"OSX", 1}, {"enUS", 3}};
  peers::cdn::ProductGenerator generator(root.path(), options);
  // Each file carries a different platform tag, so a tree of exactly one file shows which tag the
  // update used.
  const std::vector<peers::cdn::ProductFile> files = {
      {"Quillhaven Setup.app/Contents/MacOS/Quillhaven Setup", std::string(100000, 's'), {"OSX", "enUS"}},
      {"Agent.app/Contents/MacOS/Agent", std::string(70000, 'a'), {"Linux", "enUS"}},
  };
  const peers::cdn::BuiltProduct built = generator.Build(files);

  struct Case {
    const char* code;
    const char* branch;
    bool config;  // the configuration and its checksum list come from the patch service
    const char* expectedFile;
  };
  const Case cases[] = {
      {"bts", "qhav", false, "Quillhaven Setup.app/Contents/MacOS/Quillhaven Setup"},
      {"agent", "us", true, "Agent.app/Contents/MacOS/Agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    peers::cdn::PatchServiceRows rows;
    rows.product = c.code;
    // The version row is named after the branch. For bts that is "qhav" while the region is "us",
    // so the row has to be found by branch.
    rows.regions = {c.branch};
    rows.servers = {server->BaseUrl()};
    rows.buildId = 4300;
    rows.versionsName = "1.0.4300";
    generator.WritePatchService(rows, built);
    // No configuration key is put in the version rows, so the product turns to the checksum list
    // and the file it vouches for.
    if (c.config) {
      Write(root / (std::string(c.code) + "/blobs"), "all|x|" + Md5Hex(kConfig) + "\n");
      Write(root / (std::string(c.code) + "/blob/game"), kConfig);
    }

    KavoProductData d(c.code);
    // Given in upper case on purpose: the host must come out as "us".
    d.region = "US";
    d.branch = c.branch;
    // One below the published 4300, the smallest gap that still makes an update available.
    d.installedBuild = 4299;
    d.installFolder = install / c.code;
    d.locale = "enUS";
    d.usesProductConfig = c.config;
    int errors = 0;
    KavoProduct product(d, c.config ? std::make_unique<JsonProductConfigParser>() : nullptr,
                        [&](KavoProduct::ErrorCode, const std::string&) { ++errors; });
    EXPECT_EQ(product.PatchServiceBase().ToString(qhl::URL::ALL),
              std::string("http://us") + kHostSuffix + ":1119/" + c.code);
    ASSERT_TRUE(product.FetchVersions(nullptr));
    EXPECT_EQ(product.RemoteBuild(), 4300);
    EXPECT_TRUE(product.IsUpdateAvailable());
    ASSERT_TRUE(product.Update(nullptr));
    EXPECT_EQ(errors, 0);
    const auto tree = Tree(install / c.code);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.begin()->first, c.expectedFile);
    // Index 1 is the Agent's file, the one tagged "Linux"; index 0 is the setup's, tagged "OSX".
    EXPECT_EQ(tree.begin()->second, files[c.config ? 1 : 0].data);
  }
  // The two cases make six patch service requests: versions and cdns for bts, and versions, cdns,
  // blobs and blob/game for agent.
  const std::string log = server->WaitForAccessLog(6);
  for (const char* path :
       {"GET /bts/versions", "GET /bts/cdns", "GET /agent/versions", "GET /agent/blobs", "GET /agent/blob/game"}) {
    EXPECT_NE(log.find(path), std::string::npos) << path << " not asked for:\n" << log;
  }
  SetPatchServiceHostSuffix(savedSuffix);
  qhav::log::Shutdown();
}

}  // namespace
}  // namespace Bootstrapper
