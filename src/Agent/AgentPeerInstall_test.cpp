// The Agent performing an install by itself: the client asks the loopback
// Agent to install a product that nginx serves from a generated CDN tree.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/hash/MD5.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"
#include "peers/client_stub/ClientStub.h"
#include "src/Agent/AgentManagerImpl.h"
#include "src/Agent/testsupport/AgentInstall.h"
#include "src/Agent/testsupport/AgentRun.h"
#include "src/Agent/testsupport/InstalledFiles.h"
#include "src/Agent/testsupport/RecordingListener.h"
#include "src/json/Reader.h"

namespace Agent {
namespace {

namespace fs = std::filesystem;
using peers::cdn::ProductFile;
using Tree = std::map<std::string, std::string>;

std::string Bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

Tree Files(const std::string& folder) { return testing::InstalledFiles(folder); }

// The setup program's side: answers the form with the install folder.
class FolderContext : public InstallContext {
 public:
  FolderContext(AgentManagerImpl& manager, std::string folder, std::string patchUrl, std::string product)
      : manager_(manager), folder_(std::move(folder)), patchUrl_(std::move(patchUrl)), product_(std::move(product)) {}
  std::string GetUid() override { return "g1"; }
  std::string GetPatchUrl() override { return patchUrl_; }
  std::string GetProduct() override { return product_; }
  std::string GetDataset() override { return "enUS"; }
  std::string GetExtra() override { return ""; }
  InstallType GetInstallType() override { return INSTALL_TORRENT; }
  void OnRegistered() override {}
  void OnInstallNotStarted() override {}
  void OnInstallStarted() override {}
  // Answers the folder; once the form comes back with it checked, confirms it.
  void OnInstallFormRequest(const Corvanta::Lock::RefPtr<InstallForm>& form) override {
    const bool checked = form->game_dir.game_dir == folder_;
    requiredSpace = form->game_dir.required_space;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      forms_.push_back(form->game_dir.default_ + form->game_dir.dirname + " " + form->game_dir.game_dir + " " +
                       std::to_string(form->game_dir.error));
      seen_.notify_all();
    }
    // A refused folder waits for the user to choose another.
    if (checked && form->game_dir.error != 0) return;
    ParsedData answers;
    const std::string option = shortcut.empty() ? "" : ", \"shortcut\": \"" + shortcut + "\"";
    json::Reader::Read(
        "{\"game_dir\": \"" + folder_ + "\", \"eula\": true" + option + (checked ? ", \"finalized\": true}" : "}"),
        answers.Object());
    manager_.SubmitInstallForm("g1", answers);
  }
  // "<proposed folder> <answered folder> <result>" of every form, until one holds `part`.
  std::vector<std::string> WaitForForm(const std::string& part) {
    std::unique_lock<std::mutex> hold(mutex_);
    seen_.wait_for(hold, std::chrono::seconds(30), [&] {
      return std::any_of(forms_.begin(), forms_.end(),
                         [&](const std::string& f) { return f.find(part) != std::string::npos; });
    });
    return forms_;
  }

  std::atomic<int64_t> requiredSpace{-1};  // of the latest form
  std::string shortcut;                    // the answer's shortcut option, none when empty

 private:
  AgentManagerImpl& manager_;
  std::string folder_, patchUrl_, product_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<std::string> forms_;
};

// Also keeps the share of every progress report, in order.
class ProgressListener : public testing::RecordingListener {
 public:
  void OnInstallProgress(const std::string& uid, const Corvanta::Lock::RefPtr<InstallProgressInfo>& p) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      shares_.push_back(p->progress);
      arrived_.notify_all();
    }
    RecordingListener::OnInstallProgress(uid, p);
  }
  std::vector<double> Shares() {
    std::lock_guard<std::mutex> hold(mutex_);
    return shares_;
  }
  // Until a report of an install under way, neither at its start nor done.
  bool WaitForHalfWay() {
    std::unique_lock<std::mutex> hold(mutex_);
    return arrived_.wait_for(hold, std::chrono::seconds(30), [this] {
      return std::any_of(shares_.begin(), shares_.end(), [](double s) { return s > 0 && s < 1; });
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<double> shares_;
};

class AgentPeerInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cdn_ = install_.Root() + "/cdn";
    folder_ = install_.Root() + "/games/g1";
    fs::create_directories(cdn_);
    files_ = {
        {"bin/game", Bytes(300000, 1), {"Linux"}},
        {"data/big.dat", Bytes(500000, 2), {"Linux"}},
        {"data/other.dll", "another platform's", {"Windows"}},
        {"readme.txt", "read me\n", {"Linux", "Windows"}},
        {"share/loose.bin", Bytes(5000, 3), {"Linux"}},
    };
    options_.loosePaths = {"share/loose.bin"};
    options_.archiveBytes = 400000;  // more than one archive
    generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_, options_);
    built_ = generator_->Build(files_);

    peers::NginxOptions o;
    o.root = cdn_;
    o.maxSeconds = 120;
    std::string error;
    server_ = peers::NginxServer::Start(o, &error);
    ASSERT_TRUE(server_) << error;
  }
  // The Agent is told the product directly instead of asking the patch service.
  void UseProductFile(std::vector<std::string> options = {}) {
    const std::string product = install_.Root() + "/product.txt";
    std::ofstream(product) << "build " << built_.buildKey.ToHexString() << "\n"
                           << "cdn " << built_.cdnKey.ToHexString() << "\n"
                           << "path " << options_.cdnPath << "\n"
                           << "host " << server_->BaseUrl() << "\n"
                           << "tags Linux\nversion 2.0\n";
    options.push_back("--product=" + product);
    install_.SetOptions(options);
  }
  // The patch service's tables of the product "qhc", served by the CDN's nginx.
  void PublishPatchService(const kavo::Key& productConfig = kavo::Key()) {
    peers::cdn::PatchServiceRows rows;
    rows.product = "qhc";
    rows.regions = {"us", "eu"};
    rows.servers = {server_->BaseUrl()};
    rows.buildId = 77;
    rows.versionsName = "3.1.77";
    rows.productConfig = productConfig;
    generator_->WritePatchService(rows, built_);
  }
  void TearDown() override {
    if (manager_) manager_->RemoveListener(&heard_);
    manager_.reset();
  }

  void StartInstall(const std::string& patchUrl = "http://127.0.0.1:9/patch",
                    const std::string& product = "g1product") {
    ASSERT_GT(install_.Start(), 0);
    manager_ = testing::StartedManager(install_, &heard_);
    context_ = std::make_unique<FolderContext>(*manager_, folder_, patchUrl, product);
    ASSERT_TRUE(manager_->Install(context_.get()));
  }

  testing::AgentInstall install_;
  std::string cdn_, folder_;
  std::vector<ProductFile> files_;
  peers::cdn::ProductOptions options_;
  std::unique_ptr<peers::cdn::ProductGenerator> generator_;
  peers::cdn::BuiltProduct built_;
  std::unique_ptr<peers::NginxServer> server_;
  ProgressListener heard_;
  std::unique_ptr<AgentManagerImpl> manager_;
  std::unique_ptr<FolderContext> context_;
};

TEST_F(AgentPeerInstallTest, TheAgentInstallsTheProductIntoTheAnsweredFolder) {
  UseProductFile();
  StartInstall();
  ASSERT_TRUE(heard_.WaitFor("UpdateCompleted g1 fresh")) << ::testing::PrintToString(heard_.Calls());
  manager_->RemoveInstallContext(context_.get());

  Tree expected;
  for (const ProductFile& f : files_)
    if (std::find(f.tags.begin(), f.tags.end(), "Linux") != f.tags.end()) expected[f.path] = f.data;
  EXPECT_TRUE(Files(folder_) == expected) << Files(folder_).size() << " files";

  auto calls = heard_.Calls();
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  EXPECT_LT(at("InstallFormAccepted g1"), at("InstallProgress g1 1200"));
  EXPECT_LT(at("InstallProgress g1 1200"), at("UpdateCompleted g1 fresh"));
  const std::vector<double> shares = heard_.Shares();
  ASSERT_FALSE(shares.empty());
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << ::testing::PrintToString(shares);
  EXPECT_EQ(shares.back(), 1.0);
  EXPECT_TRUE(heard_.errors.empty());
}

// The form tells what the product's files take once installed: the sizes
// of the files of the install's tags, so the user sees the space needed.
TEST_F(AgentPeerInstallTest, TheFormSaysHowMuchSpaceTheProductNeeds) {
  UseProductFile();
  StartInstall();
  context_->WaitForForm(folder_);
  manager_->RemoveInstallContext(context_.get());
  int64_t linux = 0;
  for (const ProductFile& f : files_)
    if (std::find(f.tags.begin(), f.tags.end(), "Linux") != f.tags.end()) linux += f.data.size();
  EXPECT_EQ(context_->requiredSpace.load(), linux);
}

// The form's shortcut option does what the form says: a confirmed install
// with it puts the client into the desktop's application menu; without it, not.
class AgentShortcutTest : public AgentPeerInstallTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AgentShortcutTest, TheShortcutOptionAddsTheClientToTheApplicationMenu) {
  const std::string option = GetParam();
  const std::string menu = install_.Root() + "/applications";
  UseProductFile({"--menu-folder=" + menu});
  ASSERT_GT(install_.Start(), 0);
  manager_ = testing::StartedManager(install_, &heard_);
  context_ = std::make_unique<FolderContext>(*manager_, folder_, "http://127.0.0.1:9/patch", "g1product");
  context_->shortcut = option;
  ASSERT_TRUE(manager_->Install(context_.get()));
  ASSERT_TRUE(heard_.WaitFor("UpdateCompleted g1 fresh")) << ::testing::PrintToString(heard_.Calls());
  manager_->RemoveInstallContext(context_.get());
  const std::string entry = menu + "/g1.desktop";
  if (option != "all") {
    EXPECT_FALSE(fs::exists(entry));
    return;
  }
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + folder_ + "/Quillhaven.app/Contents/MacOS/Quillhaven\"\n"), std::string::npos)
      << text;
}

INSTANTIATE_TEST_SUITE_P(Options, AgentShortcutTest, ::testing::Values("all", "none", ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return *info.param ? std::string(info.param) : std::string("absent");
                         });

// The form proposes the Agent's default folder; a folder the Agent cannot
// make comes back refused at once, and nothing is installed.
TEST_F(AgentPeerInstallTest, TheFormProposesAFolderAndRefusesOneTheAgentCannotMake) {
  install_.SetOptions({"--default-folder=" + install_.Root() + "/Games"});
  folder_ = "/proc/qh-none/g1";
  StartInstall();
  const std::vector<std::string> forms = context_->WaitForForm(" 800");
  manager_->RemoveInstallContext(context_.get());
  ASSERT_GE(forms.size(), 2u) << ::testing::PrintToString(forms);
  EXPECT_EQ(forms.front(), install_.Root() + "/Games/Quillhaven  0");
  EXPECT_EQ(forms.back(), install_.Root() + "/Games/Quillhaven /proc/qh-none/g1 800");
  EXPECT_EQ(install_.Bodies().find("finalized"), std::string::npos) << "never confirmed";
  auto calls = heard_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "UpdateCompleted g1 fresh"), 0);
}

// A folder of exactly `length` bytes below `base`, in names the file system takes.
std::string FolderOfLength(const std::string& base, size_t length) {
  std::string folder = base;
  for (char c = 'a'; folder.size() < length; ++c)
    folder += "/" + std::string(std::min<size_t>(length - folder.size() - 1, 200), c);
  return folder;
}

// A folder in which a path of the product would be longer than the Agent's update takes is
// refused in the form, with the Agent's "too long" result, before anything is made there: the
// user can choose a shorter one. The path lies in the client's bundle, as the client's files do,
// where the update leaves room for the bundle's copy; one byte less installs.
struct LongFolderCase {
  const char* name;
  size_t joined;  // the longest path's length with the folder
  bool refused;
};

class AgentLongFolderTest : public AgentPeerInstallTest, public ::testing::WithParamInterface<LongFolderCase> {};

TEST_P(AgentLongFolderTest, AFolderTooLongForTheProductsPathsIsRefusedInTheForm) {
  const LongFolderCase& c = GetParam();
  const std::string deep = "Quillhaven.app/Contents/Resources/" + std::string(200, 'r') + "/deep.dat";
  files_.push_back({deep, "the longest path\n", {"Linux"}});
  built_ = generator_->Build(files_);
  folder_ = FolderOfLength(install_.Root() + "/games", c.joined - 1 - deep.size());
  ASSERT_EQ(folder_.size() + 1 + deep.size(), c.joined);
  UseProductFile();
  StartInstall();
  if (!c.refused) {
    ASSERT_TRUE(heard_.WaitFor("UpdateCompleted g1 fresh")) << ::testing::PrintToString(heard_.Calls());
    manager_->RemoveInstallContext(context_.get());
    EXPECT_TRUE(fs::exists(folder_ + "/" + deep));
    return;
  }
  const std::vector<std::string> forms = context_->WaitForForm(" 807");
  manager_->RemoveInstallContext(context_.get());
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms.back().substr(forms.back().find(' ') + 1), folder_ + " 807");
  EXPECT_EQ(install_.Bodies().find("finalized"), std::string::npos) << "never confirmed";
  EXPECT_TRUE(heard_.errors.empty()) << ::testing::PrintToString(heard_.Calls());
  EXPECT_FALSE(fs::exists(install_.Root() + "/games")) << "nothing made";
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentLongFolderTest,
                         ::testing::Values(LongFolderCase{"AtTheLimit", 1017, true},
                                           LongFolderCase{"FarPastIt", 1500, true},
                                           LongFolderCase{"OneByteShort", 1016, false}),
                         [](const ::testing::TestParamInfo<LongFolderCase>& info) {
                           return std::string(info.param.name);
                         });

// A build whose manifest names a path the update refuses, whatever the folder: the install
// fails telling that the Agent could not follow the build, and why; not as a network failure.
struct RefusedPathCase {
  const char* name;
  std::vector<ProductFile> added;
  const char* why;  // in the error's message
};

class AgentRefusedPathTest : public AgentPeerInstallTest, public ::testing::WithParamInterface<RefusedPathCase> {};

TEST_P(AgentRefusedPathTest, ABuildWithAPathTheUpdateRefusesFailsSayingWhy) {
  const RefusedPathCase& c = GetParam();
  files_.insert(files_.end(), c.added.begin(), c.added.end());
  built_ = generator_->Build(files_);
  UseProductFile();
  StartInstall();
  ASSERT_TRUE(heard_.WaitFor("Error g1 2800")) << ::testing::PrintToString(heard_.Calls());
  manager_->RemoveInstallContext(context_.get());
  ASSERT_EQ(heard_.errors.size(), 1u) << ::testing::PrintToString(heard_.Calls());
  const std::string message = heard_.errors[0].details["error_message"];
  EXPECT_NE(message.find(c.why), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(folder_ + "/readme.txt")) << "nothing of the build installed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentRefusedPathTest,
    ::testing::Values(RefusedPathCase{"AFileNamedLikeAFolder",
                                      {{"z", "a file\n", {"Linux"}}, {"z/w.txt", "below it\n", {"Linux"}}},
                                      "named like the folder"},
                      RefusedPathCase{"ANameLongerThanTheFileSystemTakes",
                                      {{"names/" + std::string(256, 'x'), "x\n", {"Linux"}}},
                                      "longer than 255 bytes"},
                      RefusedPathCase{"TheUpdatesOwnRecordsName",
                                      {{"update.lock", "not the lock\n", {"Linux"}}},
                                      "keeps its own records"}),
    [](const ::testing::TestParamInfo<RefusedPathCase>& info) { return std::string(info.param.name); });

// An install folder on a volume too small for the product: the Agent says the
// disk is full, with its own code for it, which the setup program shows as such.
TEST_F(AgentPeerInstallTest, AFullDiskIsReportedAsSuch) {
  const std::string small = install_.Root() + "/small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a size-limited tmpfs here (" << std::strerror(errno) << ")";
  folder_ = small + "/g1";
  UseProductFile();
  StartInstall();
  const bool heard = heard_.WaitFor("Error g1 2160");
  manager_->RemoveInstallContext(context_.get());
  ::umount2(small.c_str(), MNT_DETACH);
  EXPECT_TRUE(heard) << ::testing::PrintToString(heard_.Calls());
}

TEST_F(AgentPeerInstallTest, AnObjectMissingOnTheCdnReachesTheListener) {
  UseProductFile();
  fs::remove(generator_->ObjectPath("data", built_.files.at("share/loose.bin").eKey));
  StartInstall();
  // Told as a failed download, after the retries, with a code whose text says so.
  ASSERT_TRUE(heard_.WaitFor("Error g1 2120")) << ::testing::PrintToString(heard_.Calls());
  manager_->RemoveInstallContext(context_.get());
  auto calls = heard_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "UpdateCompleted g1 fresh"), 0);
  EXPECT_FALSE(fs::exists(folder_ + "/share/loose.bin"));
}

// The Agent holds the install once its first file is in place, so the client
// sees it half way; then the install is let go, or the client aborts it.
struct HeldCase {
  const char* name;
  bool abort;
};

class AgentHeldInstallTest : public AgentPeerInstallTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(AgentHeldInstallTest, AnInstallHeldHalfWayReportsItsProgressAndEndsAsTheClientSays) {
  PublishPatchService();
  install_.SetOptions({"--hold-installs"});
  StartInstall(server_->BaseUrl() + "/patch", "qhc");
  ASSERT_TRUE(heard_.WaitForHalfWay()) << ::testing::PrintToString(heard_.Shares());
  Tree expected;
  for (const ProductFile& f : files_)
    if (std::find(f.tags.begin(), f.tags.end(), "Linux") != f.tags.end()) expected[f.path] = f.data;
  if (GetParam().abort) {
    manager_->CancelUpdate("g1");
    ASSERT_TRUE(heard_.WaitFor("OperationStatus g1 1/2")) << ::testing::PrintToString(heard_.Calls());
    EXPECT_NE(install_.Requests().find("DELETE /install/j1"), std::string::npos);
    manager_->RemoveInstallContext(context_.get());
    auto calls = heard_.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "UpdateCompleted g1 fresh"), 0);
    EXPECT_FALSE(Files(folder_) == expected) << "an aborted install is not complete";
    return;
  }
  manager_->SendRequest("/peer/release", "{}", [](int) {});
  ASSERT_TRUE(heard_.WaitFor("UpdateCompleted g1 fresh")) << ::testing::PrintToString(heard_.Calls());
  manager_->RemoveInstallContext(context_.get());
  EXPECT_TRUE(Files(folder_) == expected);
  const std::vector<double> shares = heard_.Shares();
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << ::testing::PrintToString(shares);
  EXPECT_EQ(shares.back(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentHeldInstallTest,
                         ::testing::Values(HeldCase{"LetGo", false}, HeldCase{"Aborted", true}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// The whole road of the client: the Agent installs the signed client bundle
// from the CDN and then starts the installed copy, whose signature still holds.
TEST_F(AgentPeerInstallTest, TheInstalledClientIsStartedByTheAgent) {
  const std::string built = install_.Root() + "/client-build";
  peers::MakeClientStubBundle(built, install_.Signer());
  peers::cdn::ProductOptions options;
  options.cdnPath = "tpr/client";
  peers::cdn::ProductGenerator generator(cdn_, options);
  const peers::cdn::BuiltProduct product = generator.Build(peers::cdn::ProductGenerator::ReadFolder(built, {"Linux"}));
  peers::cdn::PatchServiceRows rows;
  rows.product = "qhclient";
  rows.servers = {server_->BaseUrl()};
  rows.buildId = 5;
  rows.versionsName = "1.0.5";
  generator.WritePatchService(rows, product);

  StartInstall(server_->BaseUrl() + "/patch", "qhclient");
  ASSERT_TRUE(heard_.WaitFor("UpdateCompleted g1 fresh")) << ::testing::PrintToString(heard_.Calls());
  manager_->RemoveInstallContext(context_.get());
  EXPECT_TRUE(Files(folder_) == Files(built));

  const std::vector<std::string> arguments = {"--game=g1", "--setlanguage=deDE"};
  manager_->LaunchGame("g1", arguments);
  ASSERT_TRUE(heard_.WaitFor("OperationStatus g1 3/1")) << ::testing::PrintToString(heard_.Calls());
  peers::StubLaunch launch;
  ASSERT_TRUE(peers::WaitForStubLaunch(folder_ + "/Quillhaven.app", &launch));
  EXPECT_EQ(launch.arguments, arguments);
  EXPECT_TRUE(heard_.errors.empty());
}

// Like a real Agent: the install request names the patch service and the
// product code, and the Agent reads the product's tables there.
struct PatchServiceCase {
  const char* name;
  const char* product;     // the code the request names
  const char* configTags;  // tags of a published product configuration; null: none
  const char* platform;    // the tag of the files expected; null: the install fails
};

class AgentPatchServiceInstallTest : public AgentPeerInstallTest,
                                     public ::testing::WithParamInterface<PatchServiceCase> {};

TEST_P(AgentPatchServiceInstallTest, TheAgentFindsTheProductAtThePatchServiceTheRequestNames) {
  const PatchServiceCase& c = GetParam();
  kavo::Key configKey;
  if (c.configTags) {
    const std::string config = std::string("{\"platform\": {\"mac\": {\"config\": {\"tags\": ") + c.configTags +
                               "}}}, \"all\": {\"config\": {\"update_method\": \"containerless_kvdn\"}}}";
    const auto digest = Corvanta::Hash::MD5(config.data(), config.size());
    configKey = kavo::Key(digest.data(), digest.size());
    char path[128];
    configKey.ToCdnPath(path, sizeof path);
    const fs::path file = cdn_ + "/tpr/configs/" + path;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << config;
  }
  PublishPatchService(configKey);
  StartInstall(server_->BaseUrl() + "/patch", c.product);
  if (!c.platform) {
    ASSERT_TRUE(heard_.WaitFor("Error g1 2")) << ::testing::PrintToString(heard_.Calls());
    manager_->RemoveInstallContext(context_.get());
    EXPECT_TRUE(Files(folder_).empty());
    return;
  }
  ASSERT_TRUE(heard_.WaitFor("UpdateCompleted g1 fresh")) << ::testing::PrintToString(heard_.Calls());
  manager_->RemoveInstallContext(context_.get());
  Tree expected;
  for (const ProductFile& f : files_)
    if (std::find(f.tags.begin(), f.tags.end(), c.platform) != f.tags.end()) expected[f.path] = f.data;
  EXPECT_TRUE(Files(folder_) == expected) << Files(folder_).size() << " files";

  // Updating the installed game needs no instructions: the Agent knows its folder and product.
  fs::remove(folder_ + "/readme.txt");
  manager_->UpdateGame("g1", false);
  ASSERT_TRUE(heard_.WaitFor("UpdateCompleted g1 update")) << ::testing::PrintToString(heard_.Calls());
  EXPECT_NE(install_.Requests().find("POST /update"), std::string::npos);
  EXPECT_TRUE(Files(folder_) == expected) << "the update puts back what went missing";
  EXPECT_TRUE(heard_.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentPatchServiceInstallTest,
    ::testing::Values(PatchServiceCase{"TablesOnly", "qhc", nullptr, "Linux"},
                      PatchServiceCase{"ConfigurationNamesTheTags", "qhc", "[\"Windows\"]", "Windows"},
                      PatchServiceCase{"UnknownProduct", "nope", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<PatchServiceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Agent
