// Product downloads against nginx serving a patch service and a CDN tree
// written by the product generator.

#include "src/Bootstrapper/core/KavoProduct.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/hash/MD5.h"
#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/testsupport/CaptureSink.h"
#include "base/string/Search.h"
#include "kavo/testsupport/TempDir.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"
#include "src/Agent/testsupport/InstalledFiles.h"
#include "src/Bootstrapper/BootstrapperException.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/Bootstrapper/ErrorTables.h"
#include "src/Bootstrapper/core/Locator.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using peers::cdn::ProductFile;

// An array rather than a pointer, because ConfigKey() takes its length with sizeof. With the
// locale "enUS" its one tag selects the files tagged both "Linux" and "enUS".
const char kGoodConfig[] =
    R"({"all":{"config":{"update_method":"containerless_kvdn"}},"platform":{"mac":{"config":{"tags":["Linux"]}}}})";

std::string Hex(const Corvanta::Hash::MD5Digest& d) { return kavo::Key(d.data(), d.size()).ToHexString(); }
std::string Md5Hex(const std::string& text) { return Hex(Corvanta::Hash::MD5(text.data(), text.size())); }

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Replaces a file that is already there, which the damaged archive case relies on. Parent folders
// are made first, so a test can name a deep path directly.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, with no error raised.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file below the folder with the MD5 of its bytes.
std::map<std::string, std::string> Tree(const std::string& folder) {
  // The contents are replaced by their hashes in place, which gives the map the same form as the
  // one from Expected(), so the two can be compared directly.
  std::map<std::string, std::string> files = Agent::testing::InstalledFiles(folder);
  for (auto& [path, bytes] : files) bytes = Md5Hex(bytes);
  return files;
}

// Each report overwrites the code and text of the one before, while the count goes on. Tests
// therefore check the count as well, as a second report would otherwise hide the first.
struct Reported {
  int calls = 0;
  KavoProduct::ErrorCode code = KavoProduct::ERROR_NONE;
  std::string text;
};

class KavoProductTest : public testing::Test {
 public:  // the case tables arrange the fixture
  void SetUp() override {
    qhav::log::Enable();
    // The sink and the fixture share captured_, which is how Logged() can read what the product
    // wrote while the sink is in use.
    qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured_));
    peers::cdn::ProductOptions options;
    options.tagTypes = {{"Linux", 1}, {"OSX", 1}, {"Windows", 1}, {"enUS", 3}, {"deDE", 3}};
    generator_ = std::make_unique<peers::cdn::ProductGenerator>(root_.path(), options);
    // The tags are laid out so that a wrong selection shows. "Linux" with "enUS" gives bin/agent,
    // data/table.bin and readme.txt; win/only.dll lacks "Linux" and locale/de.txt lacks "enUS".
    // "OSX" with "enUS" gives the same three files, while "Windows" with "enUS" gives readme.txt
    // and win/only.dll.
    files_ = {
        {"bin/agent", std::string(200000, 'a') + "end", {"Linux", "OSX", "enUS", "deDE"}},
        {"data/table.bin", std::string(5000, '\x07'), {"Linux", "OSX", "enUS", "deDE"}},
        {"readme.txt", "read me\n", {"Linux", "OSX", "Windows", "enUS", "deDE"}},
        {"win/only.dll", "the other platform", {"Windows", "enUS", "deDE"}},
        {"locale/de.txt", "Deutsch", {"Linux", "OSX", "deDE"}},
    };
    built_ = generator_->Build(files_);
    peers::NginxOptions o;
    o.root = root_.path();
    o.maxSeconds = 120;
    std::string error;
    server_ = peers::NginxServer::Start(o, &error);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server_
    // without checking it.
    ASSERT_TRUE(server_) << error;
  }
  void TearDown() override { qhav::log::Shutdown(); }

  // The patch-service files of a product: one version row per region and
  // one CDN row, served below /<product>/.
  void Publish(const std::string& product, const std::vector<std::string>& regions, bool configKey = false,
               const std::string& cdnRegion = "us") {
    // The rows carry the server's current address, so this has to be called again after server_ is
    // replaced by one on another port. A cdnRegion other than "us" leaves the product without a
    // CDN row it can use, even as a fallback.
    peers::cdn::PatchServiceRows rows;
    rows.product = product;
    rows.regions = regions;
    rows.cdnName = cdnRegion;
    rows.servers = {server_->BaseUrl()};
    rows.buildId = 4242;
    rows.versionsName = "1.0.4242";
    // With the key the product looks for its configuration on the CDN first. Without it the
    // configuration comes from the patch service, checked against the "blobs" list.
    if (configKey) rows.productConfig = ConfigKey();
    generator_->WritePatchService(rows, built_);
  }
  // The key is the MD5 of the configuration's own bytes. The array's closing zero is left out by
  // the minus one, as it is not part of the file that Write() puts on the server.
  kavo::Key ConfigKey() {
    const auto d = Corvanta::Hash::MD5(kGoodConfig, sizeof kGoodConfig - 1);
    return kavo::Key(d.data(), d.size());
  }
  // The object's path is derived from its key, so the file is found only where the version row's
  // key leads.
  void PublishConfigOnCdn() {
    char path[128];
    ConfigKey().ToCdnPath(path, sizeof path);
    Write(root_ / "tpr/configs/" + path, kGoodConfig);
  }
  // The list and the configuration are passed separately so that a test can make them disagree.
  void PublishBlobs(const std::string& blobs, const std::string& config) {
    Write(root_ / "agent/blobs", blobs);
    Write(root_ / "agent/blob/game", config);
  }

  // Region and branch are both "EU", so publishing just a "us" row forces the fallback. Build 100
  // is below the published 4242, which makes an update available.
  KavoProductData Agent() {
    KavoProductData d("agent");
    d.region = "EU";
    d.branch = "EU";
    d.fallbackBranch = "us";
    d.installedBuild = 100;
    d.installFolder = install_ / "Agent";
    d.locale = "enUS";
    return d;
  }

  // The product keeps a callback that writes into this fixture, so it must not outlive the test.
  // The address uses the lower-cased product code because the published folder has that form:
  // "BTS" is served below /bts.
  std::unique_ptr<KavoProduct> Make(const KavoProductData& d, bool parser = true) {
    return std::make_unique<KavoProduct>(
        d, parser ? std::make_unique<JsonProductConfigParser>() : nullptr,
        [this](KavoProduct::ErrorCode code, const std::string& text) {
          ++reported_.calls;
          reported_.code = code;
          reported_.text = text;
        },
        server_->BaseUrl() + "/" + Corvanta::String::ToLower(d.productCode));
  }

  std::string Logged() {
    std::string all;
    for (const auto& entry : captured_->Entries()) all += entry.text + "\n";
    return all;
  }
  // The files that carry every one of the tags.
  std::map<std::string, std::string> Expected(std::vector<std::string> tags) {
    // A file needs every tag in the list, not just one of them. For "Linux" and "enUS", readme.txt
    // stays and locale/de.txt drops out although it is tagged "Linux". An empty list selects every
    // file.
    std::map<std::string, std::string> out;
    for (const ProductFile& f : files_) {
      bool all = true;
      for (const std::string& t : tags) all = all && std::find(f.tags.begin(), f.tags.end(), t) != f.tags.end();
      if (all) out[f.path] = Md5Hex(f.data);
    }
    return out;
  }

  // Members are destroyed in reverse order, so server_ stops before root_, the folder it serves,
  // goes away.
  kavo::test::TempDir root_, install_;
  std::unique_ptr<peers::cdn::ProductGenerator> generator_;
  std::vector<ProductFile> files_;
  peers::cdn::BuiltProduct built_;
  std::unique_ptr<peers::NginxServer> server_;
  std::shared_ptr<qhav::log::testing::Captured> captured_ = std::make_shared<qhav::log::testing::Captured>();
  Reported reported_;
};

TEST_F(KavoProductTest, AgentFallsBackToUsAndInstallsTheConfiguredTags) {
  // Neither a version row nor a CDN row exists for "eu", so the branch and the region each have to
  // fall back to "us". The two log messages checked below belong to these two separate lookups.
  Publish("agent", {"us"}, /*configKey=*/true);
  PublishConfigOnCdn();
  auto product = Make(Agent());
  EXPECT_EQ(product->PatchServiceBase().ToString(qhl::URL::ALL), server_->BaseUrl() + "/agent");
  std::vector<float> progress;
  ASSERT_TRUE(product->FetchVersions([&](float f) { progress.push_back(f); })) << Logged();
  // An exact match: fetching the versions reports its start and its end and nothing between them.
  EXPECT_EQ(progress, (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(product->RemoteBuild(), 4242);
  EXPECT_TRUE(product->IsUpdateAvailable());
  EXPECT_NE(Logged().find("Branch not found in build config, eu"), std::string::npos);

  progress.clear();
  ASSERT_TRUE(product->Update([&](float f) { progress.push_back(f); })) << Logged();
  EXPECT_EQ(reported_.calls, 0) << reported_.text;
  EXPECT_EQ(Tree(install_ / "Agent"), Expected({"Linux", "enUS"}));
  // The number of steps in between depends on the update, so just the first and last values are
  // fixed.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0f);
  EXPECT_EQ(progress.back(), 1.0f);
  const std::string log = Logged();
  EXPECT_NE(log.find("Region not found in config, eu"), std::string::npos);
  EXPECT_NE(log.find("Beginning Download:  productCode=agent locale=enUS downloadRegion=eu"), std::string::npos) << log;
  // The configuration came from the CDN, so the patch service's checksum list was never asked.
  EXPECT_EQ(server_->WaitForAccessLog(3).find("/agent/blobs"), std::string::npos);

  // A second run finds the folder current.
  ASSERT_TRUE(product->Update(nullptr)) << Logged();
  EXPECT_EQ(Tree(install_ / "Agent"), Expected({"Linux", "enUS"}));
}

// The Agent is started from its install folder, which must be the user's
// alone: a folder others may write is refused as the Agent's, and would let
// them put a bundle of their own there.
TEST_F(KavoProductTest, TheFoldersAnUpdateMakesAreNotWritableByOthers) {
  Publish("agent", {"us"}, /*configKey=*/true);
  PublishConfigOnCdn();
  KavoProductData d = Agent();
  d.installFolder = install_ / "Quillhaven/Agent";
  auto product = Make(d);
  // The mask belongs to the whole process. Setting it to 022 makes the expected mode independent
  // of the caller's setting: 0777 without 022 is 0755. The result is kept in a variable so that
  // the old mask is back before an assertion can leave the test.
  const mode_t mask = ::umask(022);
  const bool updated = product->FetchVersions(nullptr) && product->Update(nullptr);
  ::umask(mask);
  ASSERT_TRUE(updated) << Logged();
  // The parent folder does not exist beforehand either, so the update makes both levels and both
  // are checked.
  for (const std::string& folder : {install_ / "Quillhaven", install_ / "Quillhaven/Agent"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    // The mask 07777 keeps the set-user, set-group and sticky bits in the comparison along with
    // the permissions, so none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << folder;
  }
}

TEST_F(KavoProductTest, SetupProductNeedsNoConfigurationAndUsesTheLocaleTag) {
  Publish("bts", {"bts-branch"});
  KavoProductData d("BTS");
  // Matches the published "bts-branch" because the product lower-cases its names.
  d.branch = "BTS-Branch";
  // Equal to the published build, so no update is offered. Update() still installs when called, as
  // it leaves the comparison of builds to its caller.
  d.installedBuild = 4242;
  d.installFolder = install_ / "Setup";
  d.usesProductConfig = false;
  d.locale = "enUS";
  auto product = Make(d, /*parser=*/false);
  ASSERT_TRUE(product->FetchVersions(nullptr)) << Logged();
  EXPECT_FALSE(product->IsUpdateAvailable());
  ASSERT_TRUE(product->Update(nullptr)) << Logged();
  // With no configuration to name the tags, the update uses "OSX" and the locale.
  EXPECT_EQ(Tree(install_ / "Setup"), Expected({"OSX", "enUS"}));
  EXPECT_NE(Logged().find("No remote product config needed for bts"), std::string::npos);
}

TEST_F(KavoProductTest, TheChecksummedConfigurationMustBeThereAndMatch) {
  const std::string good = Md5Hex(kGoodConfig);
  // The tags are an array, but without a single string in it. The parser skips such entries, which
  // leaves no tags and must fail the update instead of installing untagged content.
  const std::string noStrings = R"({"all":{"config":{"update_method":"containerless_kvdn"}},)"
                                R"("platform":{"mac":{"config":{"tags":[1,true]}}}})";
  // The method's name is compared with its case, and the log repeats it as it was written.
  const std::string upperMethod = R"({"all":{"config":{"update_method":"Containerless_KVDN"}},)"
                                  R"("platform":{"mac":{"config":{"tags":["Linux"]}}}})";
  struct Case {
    const char* name;
    std::string blobs;  // empty: no "blobs" file
    std::string config;
    bool ok;
    std::string logged;
  };
  // The rows differ in one thing at a time. The checksum is the third field of the line starting
  // with "all"; the second may be empty, and a carriage return at the line's end does no harm.
  // Thirty of the 32 digits are not enough, even though they are the right ones.
  const Case cases[] = {
      {"valid", "Name!STRING:0|Size!DEC:4|Hash!HEX:16\nall|31|" + good + "\n", kGoodConfig, true, ""},
      {"empty pieces count", "header\r\nall||" + good + "\r\n", kGoodConfig, true, ""},
      {"no checksum list", "", kGoodConfig, false, "Failed to obtain product config metadata for validation"},
      {"no all piece", "some|thing\n", kGoodConfig, false,
       "Failed to parse blobs file for agent. Content: \"some|thing\n\""},
      {"short checksum", "all|x|" + good.substr(0, 30) + "\n", kGoodConfig, false,
       "Blob md5 mismatch, got=" + good + " expected=" + good.substr(0, 30)},
      {"wrong checksum", "all|x|" + Md5Hex("other") + "\n", kGoodConfig, false,
       "Blob md5 mismatch, got=" + good + " expected=" + Md5Hex("other")},
      {"tags without strings", "all|x|" + Md5Hex(noStrings) + "\n", noStrings, false, "Missing tags in product config"},
      {"method in another case", "all|x|" + Md5Hex(upperMethod) + "\n", upperMethod, false,
       "Unsupported update method, Containerless_KVDN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are emptied for each case: a leftover "blobs" file would supply the list one case
    // must lack, and leftover installed files would break the check for an empty folder.
    fs::remove_all(root_ / "agent");
    fs::remove_all(install_ / "Agent");
    // Published without a configuration key, so the product has to go through the checksum list.
    Publish("agent", {"eu"});
    if (!c.blobs.empty())
      PublishBlobs(c.blobs, c.config);
    else
      Write(root_ / "agent/blob/game", c.config);
    reported_ = {};
    captured_->entries.clear();
    auto product = Make(Agent());
    ASSERT_TRUE(product->FetchVersions(nullptr)) << Logged();
    EXPECT_EQ(product->Update(nullptr), c.ok) << Logged();
    if (c.ok) {
      EXPECT_EQ(reported_.calls, 0);
      EXPECT_EQ(Tree(install_ / "Agent"), Expected({"Linux", "enUS"}));
    } else {
      EXPECT_EQ(reported_.calls, 1);
      EXPECT_NE(reported_.code, KavoProduct::ERROR_NONE);
      EXPECT_NE(Logged().find(c.logged), std::string::npos) << Logged();
      // The configuration is judged before any product file is installed, so a refusal leaves
      // nothing behind.
      EXPECT_TRUE(Tree(install_ / "Agent").empty());
    }
  }
}

TEST_F(KavoProductTest, FailuresAreReportedOnceWithTheirCode) {
  struct Case {
    const char* name;
    std::function<void(KavoProductTest&, KavoProductData&)> arrange;
    bool fetch;  // FetchVersions first
    bool fetchOk;
    KavoProduct::ErrorCode code;
    std::string text;  // of the report; "<folder>" for the install folder
    std::string logged;
  };
  const Case cases[] = {
      {"update before the versions", [](KavoProductTest& t, KavoProductData&) { t.Publish("agent", {"us"}); }, false,
       false, KavoProduct::ERROR_INTERNAL, "", "Attempt to download without syncing with remote service first"},
      {"branch and fallback missing",
       [](KavoProductTest& t, KavoProductData& d) {
         // Neither "eu" nor "tw" has a row. The fallback is given in upper case and logged in
         // lower case.
         t.Publish("agent", {"kr"});
         d.fallbackBranch = "TW";
       },
       true, false, KavoProduct::ERROR_CONFIGURATION, "", "Fallback branch not found in build config, tw"},
      {"empty versions file", [](KavoProductTest& t, KavoProductData&) { Write(t.root_ / "agent/versions", ""); }, true,
       false, KavoProduct::ERROR_EMPTY_FILE, "", "Sync retrieved an empty file"},
      {"no versions file", [](KavoProductTest&, KavoProductData&) {}, true, false, KavoProduct::ERROR_NETWORK, "",
       "Failed to download versions file"},
      {"no install folder",
       [](KavoProductTest& t, KavoProductData& d) {
         // The report's text is the folder, which is empty here, so the expected text is empty as
         // well.
         t.Publish("agent", {"us"});
         d.installFolder.clear();
       },
       true, true, KavoProduct::ERROR_UNSUPPORTED_FOLDER, "<folder>",
       "Installation to network folders is not supported: "},
      {"folder below a file",
       [](KavoProductTest& t, KavoProductData& d) {
         t.Publish("agent", {"us"});
         // A regular file stands where a parent folder is needed, so the folder cannot be created
         // whatever the user's permissions are.
         Write(t.install_ / "file", "x");
         d.installFolder = t.install_ / "file/Agent";
       },
       true, true, KavoProduct::ERROR_CREATE_FOLDER, "<folder>", "Failed to create download directory: "},
      {"no CDN row", [](KavoProductTest& t, KavoProductData&) { t.Publish("agent", {"us"}, false, "kr"); }, true, true,
       KavoProduct::ERROR_CONFIGURATION, "", "Fallback region not found in config, us"},
      {"archives missing from the CDN",
       [](KavoProductTest& t, KavoProductData&) {
         t.Publish("agent", {"us"}, true);
         t.PublishConfigOnCdn();
         // The configurations stay in place, so the update gets as far as asking for content
         // before it fails.
         for (const kavo::Key& a : t.built_.archives) fs::remove(t.generator_->ObjectPath("data", a));
       },
       true, true, KavoProduct::ERROR_CONTENT, "", "KVDN Error: code=9"},
      // Damaged content is a failed download, never a message naming one of the product's files.
      {"an archive damaged on the CDN",
       [](KavoProductTest& t, KavoProductData&) {
         t.Publish("agent", {"us"}, true);
         t.PublishConfigOnCdn();
         for (const kavo::Key& a : t.built_.archives) {
           const std::string path = t.generator_->ObjectPath("data", a);
           std::string bytes = Read(path);
           // Inverting a byte always changes it. The run starts in the middle and the second bound
           // keeps it inside a short archive: of 100 bytes, 50 to 99 are inverted.
           for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64 && i < bytes.size(); ++i)
             bytes[i] = static_cast<char>(~bytes[i]);
           Write(path, bytes);
         }
       },
       true, true, KavoProduct::ERROR_CONTENT, "", "KVDN Error: code=10"},
      // Last: the generated tree stays without it.
      {"build configuration missing from the CDN",
       [](KavoProductTest& t, KavoProductData&) {
         t.Publish("agent", {"us"}, true);
         t.PublishConfigOnCdn();
         fs::remove(t.generator_->ObjectPath("config", t.built_.buildKey));
       },
       true, true, KavoProduct::ERROR_INTERNAL, "", "KVDN Error: code=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without a versions file arranges nothing and relies on this removal.
    fs::remove_all(root_ / "agent");
    reported_ = {};
    captured_->entries.clear();
    KavoProductData d = Agent();
    // Runs before Make(), because the product copies its data when constructed and later changes
    // to d would not reach it.
    c.arrange(*this, d);
    auto product = Make(d);
    if (c.fetch) {
      EXPECT_EQ(product->FetchVersions(nullptr), c.fetchOk) << Logged();
    }
    // Skipped when the fetch was meant to fail: that failure has already been reported, and an
    // update without versions would add a second report. The case with no fetch does call it,
    // since that is the error it looks for.
    if (!c.fetch || c.fetchOk) {
      EXPECT_FALSE(product->Update(nullptr)) << Logged();
    }
    EXPECT_EQ(reported_.calls, 1);
    EXPECT_EQ(reported_.code, c.code) << Logged();
    // The folder is known only after arrange has run, so the table holds a placeholder that is
    // replaced here.
    EXPECT_EQ(reported_.text, c.text == "<folder>" ? d.installFolder : c.text);
    EXPECT_NE(Logged().find(c.logged), std::string::npos) << Logged();
  }
}

TEST_F(KavoProductTest, AnUnreachablePatchServiceIsAFailure) {
  // A port nothing listens on: nginx is stopped after its port was learnt.
  const std::string base = server_->BaseUrl() + "/agent";
  // Stopped after its address was copied, since BaseUrl() needs the running server object.
  server_.reset();
  KavoProductData d = Agent();
  KavoProduct product(
      d, std::make_unique<JsonProductConfigParser>(),
      [this](KavoProduct::ErrorCode code, const std::string&) {
        ++reported_.calls;
        reported_.code = code;
      },
      base);
  EXPECT_FALSE(product.FetchVersions(nullptr));
  EXPECT_EQ(reported_.calls, 1);
  EXPECT_NE(reported_.code, KavoProduct::ERROR_NONE);
  // The build number keeps its initial zero when no versions were read.
  EXPECT_EQ(product.RemoteBuild(), 0);
}

// A patch service that refuses connections for a moment (restarting, or the
// network not yet up) is asked again after growing pauses before the run fails.
TEST_F(KavoProductTest, APatchServiceThatRefusesForAMomentIsAskedAgain) {
  Publish("agent", {"us"}, true);
  PublishConfigOnCdn();
  // The product's address is fixed when it is made, so the server has to return on this same port.
  // Both are taken before the server is stopped.
  const int port = server_->Port();
  auto product = Make(Agent());
  server_.reset();
  std::thread back([this, port] {
    // Back once the service was asked again after a refusal, the pause grown.
    const std::string again = "The patch service did not answer; asking again in";
    // Two messages mean that the product has paused twice. The loop gives up after 500 waits of 10
    // ms, about five seconds, and starts the server anyway, so a product that never asks again
    // cannot hang the thread.
    for (int i = 0; i < 500 && CountOf(Logged(), again) < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    peers::NginxOptions o;
    o.root = root_.path();
    o.port = port;
    o.maxSeconds = 120;
    std::string error;
    server_ = peers::NginxServer::Start(o, &error);
  });
  const bool fetched = product->FetchVersions(nullptr);
  // Joined before any assertion, as leaving the test with a running thread would end the process.
  // It also hands server_ back: the thread writes it, and this one reads it only from here on.
  back.join();
  ASSERT_TRUE(server_) << "port " << port << " was taken meanwhile";
  EXPECT_TRUE(fetched) << Logged();
  EXPECT_EQ(product->RemoteBuild(), 4242);
  EXPECT_EQ(reported_.calls, 0);
  EXPECT_GE(CountOf(Logged(), "The patch service did not answer; asking again in"), 2u) << Logged();
}

TEST_F(KavoProductTest, ACancelledProductStopsWithoutAReport) {
  Publish("agent", {"us"}, true);
  PublishConfigOnCdn();
  auto product = Make(Agent());
  // The versions must be there first. Without them the update fails with a report of its own, and
  // the silence checked below would prove nothing.
  ASSERT_TRUE(product->FetchVersions(nullptr));
  product->CancelAll();
  std::vector<float> progress;
  EXPECT_FALSE(product->Update([&](float f) { progress.push_back(f); }));
  EXPECT_EQ(reported_.calls, 0);
  // The update announces its start before it notices the cancel, and never reports the closing
  // 1.0.
  EXPECT_EQ(progress, (std::vector<float>{0.0f}));
  EXPECT_TRUE(Tree(install_ / "Agent").empty());
  EXPECT_NE(Logged().find("CancelAll received"), std::string::npos);
}

// The small text files are capped: a body beyond the cap stops its download
// with an error that says so, instead of growing memory with the server's bytes.
TEST_F(KavoProductTest, OversizedSmallFilesEndWithAClearError) {
  // 5 MiB is 5242880 bytes, which is above the cap of 4194304.
  constexpr uint64_t kOversized = 5u << 20;
  for (const char* file : {"versions", "cdns"}) {
    SCOPED_TRACE(file);
    fs::remove_all(root_ / "agent");
    Publish("agent", {"us"}, true);
    PublishConfigOnCdn();
    // The file grows by zero bytes at its end, so the rows at its start stay correct and the size
    // is what gets it refused.
    fs::resize_file(root_ / ("agent/" + std::string(file)), kOversized);  // sparse: takes no room
    reported_ = {};
    captured_->entries.clear();
    auto product = Make(Agent());
    const bool fetched = product->FetchVersions(nullptr);
    // The versions table is read by FetchVersions() and the CDN table by Update(), so an oversized
    // "cdns" file shows up one call later.
    EXPECT_EQ(fetched, std::string(file) != "versions");
    if (fetched) {
      EXPECT_FALSE(product->Update(nullptr));
    }
    EXPECT_EQ(reported_.calls, 1);
    EXPECT_EQ(reported_.code, KavoProduct::ERROR_CONFIGURATION);
    EXPECT_NE(Logged().find("is larger than 4194304 bytes"), std::string::npos) << Logged();
  }
}

// The configuration found on the CDN by its key is taken only when its MD5 is
// that key; otherwise the checksummed copy of the patch service is used.
TEST_F(KavoProductTest, TheConfigurationOnTheCdnMustMatchItsKey) {
  Publish("agent", {"us"}, true);
  char path[128];
  ConfigKey().ToCdnPath(path, sizeof path);
  // Valid in form and with a supported method, but tagged "Windows". Had it been used,
  // win/only.dll would be installed and bin/agent would be missing.
  const std::string forged = R"({"all":{"config":{"update_method":"containerless_kvdn"}},)"
                             R"("platform":{"mac":{"config":{"tags":["Windows"]}}}})";
  // Stored under the genuine configuration's key, so just the hash of its bytes gives it away.
  Write(root_ / "tpr/configs/" + path, forged);
  // The patch service offers the genuine text, so the update can still succeed after the CDN copy
  // is turned down.
  PublishBlobs("all|x|" + Md5Hex(kGoodConfig) + "\n", kGoodConfig);
  auto product = Make(Agent());
  ASSERT_TRUE(product->FetchVersions(nullptr)) << Logged();
  ASSERT_TRUE(product->Update(nullptr)) << Logged();
  EXPECT_EQ(reported_.calls, 0);
  EXPECT_EQ(Tree(install_ / "Agent"), Expected({"Linux", "enUS"}));
  EXPECT_NE(Logged().find("Product config does not match its key " + ConfigKey().ToHexString()), std::string::npos)
      << Logged();
}

// A cancel while the configuration is on its way is a quiet stop, not a
// configuration error.
TEST_F(KavoProductTest, ACancelDuringTheConfigurationDownloadIsAQuietStop) {
  peers::NginxOptions o;
  o.root = root_.path();
  o.maxSeconds = 120;
  // The configuration drips: the cancel finds its download in flight.
  o.extraServerConfig = "location /tpr/configs/ { limit_rate 1; }\n";
  std::string error;
  server_ = peers::NginxServer::Start(o, &error);
  ASSERT_TRUE(server_) << error;
  // Published after the server was replaced, so that the rows carry the new server's address.
  Publish("agent", {"us"}, true);
  PublishConfigOnCdn();
  auto product = Make(Agent());
  ASSERT_TRUE(product->FetchVersions(nullptr)) << Logged();
  std::thread canceller([&] {
    // The cdns table is logged once it was served; the configuration comes next.
    for (int i = 0; i < 600 && server_->ReadAccessLog().find("/agent/cdns") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // nginx logs a request only once answered, so nothing marks the dripping
    // configuration's start: the cancel comes well after the table instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    product->CancelAll();
  });
  EXPECT_FALSE(product->Update(nullptr));
  canceller.join();
  EXPECT_EQ(reported_.calls, 0) << Logged();
  // This is what the log would hold if the cut-off configuration had been parsed as though it were
  // complete.
  EXPECT_EQ(Logged().find("Missing tags"), std::string::npos) << Logged();
  EXPECT_TRUE(Tree(install_ / "Agent").empty());
}

TEST(KavoProductDataTest, NamesAreLowerCasedAndTheAddressIsBuiltFromTheRegion) {
  KavoProductData d("Agent");
  d.region = "EU";
  d.branch = "EU";
  d.fallbackBranch = "US";
  d.installFolder = "C:\\Games\\Agent";
  // No parser or callback is needed, as this test makes no download. Leaving out the address makes
  // the constructor build it from the region.
  KavoProduct product(d, nullptr, nullptr);
  EXPECT_EQ(product.Data().productCode, "agent");
  EXPECT_EQ(product.Data().region, "eu");
  EXPECT_EQ(product.Data().branch, "eu");
  EXPECT_EQ(product.Data().fallbackBranch, "us");
  // Backslashes become slashes, but unlike the names the folder keeps its upper and lower case.
  EXPECT_EQ(product.Data().installFolder, "C:/Games/Agent");
  EXPECT_EQ(product.PatchServiceBase().ToString(qhl::URL::ALL),
            "http://eu" + GetPatchServiceHostSuffix() + ":1119/agent");
}

TEST(ThrowForProductErrorTest, EachCodeBecomesItsSetupError) {
  struct Case {
    KavoProduct::ErrorCode code;
    int32_t setupCode;
    ErrorParameters parameters;
  };
  // The text travels as "message", "file" or "directory", depending on the setup error, and is
  // dropped where the parameters are empty. ERROR_NONE throws too, and 11, one past the last named
  // code, ends in the same general error 2000.
  const Case cases[] = {
      {KavoProduct::ERROR_NONE, 2000, {{"message", "t"}}},
      {KavoProduct::ERROR_INTERNAL, 2000, {{"message", "t"}}},
      {KavoProduct::ERROR_CONFIGURATION, 41, {}},
      {KavoProduct::ERROR_EMPTY_FILE, 41, {}},
      {KavoProduct::ERROR_NETWORK, 40, {}},
      {KavoProduct::ERROR_CONTENT, 74, {}},
      {KavoProduct::ERROR_DECRYPTION, 74, {}},
      {KavoProduct::ERROR_FILE_IO, 52, {{"file", "t"}}},
      {KavoProduct::ERROR_CREATE_FOLDER, 50, {{"directory", "t"}}},
      {KavoProduct::ERROR_UNSUPPORTED_FOLDER, 15, {{"directory", "t"}}},
      {KavoProduct::ERROR_DISK_SPACE, 12, {}},
      {static_cast<KavoProduct::ErrorCode>(11), 2000, {{"message", "t"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    try {
      ThrowForProductError(c.code, "t");
      ADD_FAILURE() << "nothing thrown";
    } catch (const BootstrapperException& e) {
      EXPECT_EQ(e.code, c.setupCode);
      EXPECT_EQ(e.parameters, c.parameters);
    }
  }
}

// Each failure the update can report, followed to the text the user reads.
TEST(ProductErrorForTest, EveryUpdateFailureShowsItsSetupText) {
  using namespace kavo::clupdater;
  // Just the beginnings of the messages. The second includes the file name, which shows that the
  // text given to ThrowForProductError reaches the user.
  const std::string download = "Something went wrong while downloading a required update.";
  const std::string write = "Something went wrong while trying to write a file (\"Data/a.bin\").";
  const std::string full = "Your hard drive is full!";
  struct Case {
    ErrorCode update;
    KavoProduct::ErrorCode product;
    int32_t setupCode;
    const std::string& shown;  // the start of the English text
  };
  const Case cases[] = {
      {CLU_ENCRYPTION_KEY, KavoProduct::ERROR_DECRYPTION, 74, download},
      {CLU_BUILD_CONFIG, KavoProduct::ERROR_CONTENT, 74, download},
      {CLU_CDN_CONFIG, KavoProduct::ERROR_CONTENT, 74, download},
      {CLU_ARCHIVE_GROUP, KavoProduct::ERROR_CONTENT, 74, download},
      {CLU_INSTALL_MANIFEST, KavoProduct::ERROR_CONTENT, 74, download},
      {CLU_ENCODING_TABLE, KavoProduct::ERROR_CONTENT, 74, download},
      {CLU_INSTALL_IO, KavoProduct::ERROR_FILE_IO, 52, write},
      {CLU_INSTALL_DOWNLOAD, KavoProduct::ERROR_CONTENT, 74, download},
      {CLU_INSTALL_DATA, KavoProduct::ERROR_CONTENT, 74, download},
      {CLU_CLEANUP_ROLLED_BACK, KavoProduct::ERROR_FILE_IO, 52, write},
      {CLU_CLEANUP_REPAIR, KavoProduct::ERROR_FILE_IO, 52, write},
      {CLU_KEYRING, KavoProduct::ERROR_DECRYPTION, 74, download},
      {CLU_INSTALL_CRYPTKEY, KavoProduct::ERROR_DECRYPTION, 74, download},
      {CLU_INSTALL_TOO_MUCH_DATA, KavoProduct::ERROR_DISK_SPACE, 12, full},
      {CLU_INSTALL_DISK_FULL, KavoProduct::ERROR_DISK_SPACE, 12, full},
  };
  // The message texts are looked up in these tables, so they have to be loaded before the first
  // case and are cleared after the last.
  ErrorTables::Initialize("enUS");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int32_t>(c.update));
    const std::optional<KavoProduct::ErrorCode> product = ProductErrorFor(c.update);
    // Goes on to the next code rather than leaving the test, so one gap does not hide others and
    // the tables are still cleared.
    if (!product) {
      ADD_FAILURE() << "left unmapped";
      continue;
    }
    EXPECT_EQ(*product, c.product);
    try {
      ThrowForProductError(*product, "Data/a.bin");
      ADD_FAILURE() << "nothing thrown";
    } catch (const BootstrapperException& e) {
      EXPECT_EQ(e.code, c.setupCode);
      const std::string shown = GetBootstrapperErrorMessage(e.code, e.parameters);
      // A search backwards from position 0 can match there alone, so this tests that the message
      // begins with the expected text.
      EXPECT_EQ(shown.rfind(c.shown, 0), 0u) << shown;
    }
  }
  ErrorTables::Clear();
  // Values the update never reports are left to the caller's "unhandled" path.
  for (int32_t unnamed : {-1, 0, 5, 17}) EXPECT_FALSE(ProductErrorFor(static_cast<ErrorCode>(unnamed))) << unnamed;
}

TEST(JsonProductConfigParserTest, TagsAndMethodOnlyFromTheirExactPlaces) {
  struct Case {
    const char* text;
    std::vector<std::string> tags;
    std::string method;
  };
  // Values of the wrong type are passed over instead of failing the document: from "A", 2, "B",
  // null, "C" the three strings remain in order. A lone string in place of the array gives no
  // tags, a number gives no method, and tags under "win" are not read.
  const Case cases[] = {
      {kGoodConfig, {"Linux"}, "containerless_kvdn"},
      {R"({"platform":{"mac":{"config":{"tags":["A",2,"B",null,"C"]}}}})", {"A", "B", "C"}, ""},
      {R"({"platform":{"mac":{"config":{"tags":"A"}}},"all":{"config":{"update_method":7}}})", {}, ""},
      {R"({"platform":{"mac":[]},"all":{"config":[]}})", {}, ""},
      {R"({"platform":{"win":{"config":{"tags":["A"]}}}})", {}, ""},
      {"not json", {}, ""},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new parser for each case, so a result cannot come from the text before it.
    JsonProductConfigParser parser;
    parser.Parse(c.text);
    EXPECT_EQ(parser.GetTags(), c.tags);
    EXPECT_EQ(parser.GetUpdateMethod(), c.method);
  }
  // A broken document after a good one leaves nothing of the good one.
  JsonProductConfigParser parser;
  parser.Parse(kGoodConfig);
  parser.Parse("{\"all\":");
  EXPECT_TRUE(parser.GetTags().empty());
}

}  // namespace
}  // namespace Bootstrapper
