#include "src/Bootstrapper/core/Bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file/testsupport/ScratchFolder.h"
#include "platform/bundle/Bundle.h"
#include "platform/folders/SpecialFolders.h"
#include "src/Agent/GameResource.h"
#include "src/Agent/ProductUid.h"
#include "src/Bootstrapper/BootstrapperException.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/Bootstrapper/PlatformHelpers.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/Bootstrapper/core/testsupport/FakeAgentManager.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"
#include "src/BootstrapperGui/GuiController.h"
#include "src/ui/Settings.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;

// The window without a window: the worker's requests are kept for the test.
class QuietController : public GuiController {
 public:
  explicit QuietController(const BootstrapFactory& make) : GuiController(make) {}
  void ResizeWindow() override {}
  bool ChooseFolder(std::string&, const std::string&) override { return false; }
  void UpdateBootstrapScreen() override {}
  void ShowError() override {}
  void RefreshWindow() override {}
  void ShowAlert() override {}
  void Terminate() override {}
  void UpdateWindowTitle() override {}
  void CloseWindow() override {}
  void DragWindow(float, float) override {}
  void ToggleMinimize() override {}
};

// What one product does when the worker asks: the patch service's answer and
// the update's outcome, or a product error raised a number of times.
struct ProductScript {
  int32_t remoteBuild = 0;
  bool updateResult = true;
  int32_t fetchFailures = 0;
  int32_t updateFailures = 0;
  std::function<void()> onUpdate;
};

class FakeProduct : public ProductControl {
 public:
  FakeProduct(const KavoProductData& data, ProductScript& script, KavoProduct::ErrorCallback onError,
              std::vector<std::string>& calls)
      : data_(data), script_(script), onError_(std::move(onError)), calls_(calls) {}

  bool FetchVersions(const ProgressCallback& progress) override {
    calls_.push_back(data_.productCode + " FetchVersions");
    if (script_.fetchFailures > 0) {
      --script_.fetchFailures;
      onError_(KavoProduct::ERROR_NETWORK, "");
    }
    remote_ = script_.remoteBuild;
    if (progress) progress(0);
    return true;
  }
  bool IsUpdateAvailable() const override { return data_.installedBuild < remote_; }
  bool Update(const ProgressCallback& progress) override {
    calls_.push_back(data_.productCode + " Update");
    if (script_.updateFailures > 0) {
      --script_.updateFailures;
      onError_(KavoProduct::ERROR_CONTENT, "");
    }
    if (progress) progress(1);
    if (script_.onUpdate) script_.onUpdate();
    return script_.updateResult;
  }
  void CancelAll() override { calls_.push_back(data_.productCode + " CancelAll"); }
  int32_t RemoteBuild() const override { return remote_; }

 private:
  KavoProductData data_;
  ProductScript& script_;
  KavoProduct::ErrorCallback onError_;
  std::vector<std::string>& calls_;
  int32_t remote_ = 0;
};

// The Agent as the run meets it: it answers every request at once, through
// the listener events and the install context, unless told to fail.
class ScriptedAgent : public testing::FakeAgentManager {
 public:
  ScriptedAgent() { userId = GetCurrentUserIdText(); }

  void UpdateAgent() override {
    FakeAgentManager::UpdateAgent();
    if (Fail(agentUpdateErrors, "corvanta_update_agent")) return;
    Notify([](Agent::AgentListener* l) { l->OnUpdateCompleted("corvanta_update_agent", false); });
  }
  void UpdateGame(const std::string& uid, bool cancelOthers) override {
    FakeAgentManager::UpdateGame(uid, cancelOthers);
    if (Fail(clientUpdateErrors, uid)) return;
    Notify([uid](Agent::AgentListener* l) { l->OnUpdateCompleted(uid, false); });
  }
  void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override {
    FakeAgentManager::LaunchGame(uid, arguments);
    if (Fail(launchErrors, uid)) return;
    Notify([uid](Agent::AgentListener* l) {
      l->OnOperationStatus(uid, Agent::OP_GAME_SESSION, Agent::OPERATION_RUNNING);
    });
  }
  void Register(const std::string& uid, const std::string& instructions) override {
    FakeAgentManager::Register(uid, instructions);
    Registered(uid);
  }
  void RegisterFromPatchUrl(const std::string& product, const std::string& patchUrl, const std::string& locale,
                            const std::string& region, const std::string& folder, const std::string& uid) override {
    FakeAgentManager::RegisterFromPatchUrl(product, patchUrl, locale, region, folder, uid);
    if (Fail(registerErrors, uid)) return;
    Registered(uid);
  }
  void SetLocalRequestInfo(const std::string& uid,
                           const Corvanta::Lock::RefPtr<Agent::LocalRequestInfo>& request) override {
    FakeAgentManager::SetLocalRequestInfo(uid, request);
    if (!request->finalized || !installed || installStarted) return;
    installStarted = true;
    installed->OnInstallStarted();
    SetClient(uid, true);
    Notify([uid](Agent::AgentListener* l) { l->OnUpdateCompleted(uid, true); });
  }

  // The Agent has reported every game it is asked about.
  Corvanta::Lock::RefPtr<Agent::GameResource> GetGameResource(const std::string& uid) override {
    Corvanta::Lock::RefPtr<Agent::GameResource> resource = FakeAgentManager::GetGameResource(uid);
    if (reportsStatus) resource->gameData->status->statusKnown = true;
    return resource;
  }

  void SetClient(const std::string& uid, bool isInstalled) {
    Corvanta::Lock::RefPtr<Agent::GameResource> resource = GetGameResource(uid);
    resource->gameData->status->statusKnown = true;
    resource->gameData->status->installed = isInstalled;
  }

  int32_t agentUpdateErrors = 0;
  int32_t clientUpdateErrors = 0;
  int32_t launchErrors = 0;
  int32_t registerErrors = 0;
  int32_t errorCode = 2;
  // What a registration finds: the client installed, or not.
  bool registeredInstalled = false;
  bool installStarted = false;
  bool reportsStatus = true;

 private:
  bool Fail(int32_t& count, const std::string& target) {
    if (count <= 0) return false;
    --count;
    Agent::AgentErrorData error;
    error.target = target;
    error.code = errorCode;
    Notify([&error](Agent::AgentListener* l) { l->OnError(error); });
    return true;
  }
  void Registered(const std::string& uid) {
    SetClient(uid, registeredInstalled);
    Notify([uid](Agent::AgentListener* l) { l->OnOperationStatus(uid, Agent::OP_REGISTER, Agent::OPERATION_ENDED); });
  }
};

// One whole run of the worker over a scratch platform folder, the shipped
// bundle, analytics into a loopback collector, and the scripted Agent and
// products.
class BootstrapTest : public qha::analytics::testing::AnalyticsTestbed {
 protected:
  void SetUp() override {
    AnalyticsTestbed::SetUp();
    StartCollector();
    ui::testing::ShippedBundle::Use();
    GetInstallerOptions() = InstallerOptions{};
    platform_ = scratch_.path() + "/Quillhaven";
    fs::remove_all(platform_);
    fs::remove_all(scratch_.path() + "/shared");
    Options().qhavdir = platform_;
    Options().region = "US";
    Options().locale = "enUS";
    platform::folders::SetSharedDataFolder(scratch_.path() + "/shared");
    // The launch asks the geo-IP service; a closed loopback port answers it.
    SetRedirectServiceAddress("http://127.0.0.1:1");
    agent_ = std::make_unique<ScriptedAgent>();
    agentRaw_ = agent_.get();
    products_.clear();
    productCalls_.clear();
    freeBytes_ = int64_t(1) << 40;
    administrator_ = true;
    otherInstances_ = 0;
    restarts_.clear();
    restartArguments_.clear();
    logStart_ = LogTexts("").size();
    // A run without its Logs folder logs into the temporary folder: one of the test's own.
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      savedEnvironment_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    fs::create_directories(Temporary());
    ::setenv("TMPDIR", Temporary().c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    for (const auto& [name, value] : savedEnvironment_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    controller_.reset();
    GetInstallerOptions() = InstallerOptions{};
    platform::folders::SetSharedDataFolder("");
    SetRedirectServiceAddress("");
    AnalyticsTestbed::TearDown();
  }

  static InstallerOptions& Options() { return GetInstallerOptions(); }
  std::string Temporary() const { return scratch_.path() + "/tmp"; }

  // An Agent on disk with a versioned copy of this build.
  void InstallAgent(int32_t build) {
    const std::string app = platform_ + "/Agent/Agent.app";
    fs::create_directories(app + "/Contents");
    std::ofstream(app + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>1.0.0." << build
        << "</string></dict></plist>";
    fs::create_directories(platform_ + "/Agent/Agent." + std::to_string(build) + "/Agent.app");
  }

  Bootstrap& Make() {
    BootstrapServices services;
    services.agentClient = [this](int32_t, const std::string&) -> std::unique_ptr<Agent::AgentManager> {
      return std::move(agent_);
    };
    services.products = [this](const KavoProductData& data, std::unique_ptr<ProductConfigParser>,
                               KavoProduct::ErrorCallback onError) -> std::unique_ptr<ProductControl> {
      return std::make_unique<FakeProduct>(data, products_[data.productCode], std::move(onError), productCalls_);
    };
    services.freeSpace = [this](const std::string&) { return freeBytes_; };
    services.isAdministrator = [this] { return administrator_; };
    services.countOtherInstances = [this](const std::string&) { return otherInstances_; };
    services.makeFolders = [this](const std::vector<std::string>& folders) { return makeFolders_(folders); };
    services.restart = [this](const RestartPlan& plan) {
      restarts_.push_back(plan.program);
      std::vector<std::string> arguments;
      plan.commandLine->FormatArguments(arguments);
      restartArguments_.push_back(arguments);
    };
    services.agentLimits.statusMs = statusMs_;
    services.workerExitMs = workerExitMs_;
    controller_ = std::make_unique<QuietController>(
        [&services](GuiController& gui) { return std::make_shared<Bootstrap>(gui, services); });
    return static_cast<Bootstrap&>(*controller_->GetBootstrap());
  }

  // Runs the worker to its end on this thread; the states it entered.
  std::vector<std::string> Run() {
    Bootstrap& bootstrap = controller_ ? static_cast<Bootstrap&>(*controller_->GetBootstrap()) : Make();
    bootstrap.ThreadMain();
    std::vector<std::string> states;
    const std::string mark = "Bootstrapper State: ";
    // Each state entered is one line, as written.
    for (const std::string& text : Texts()) {
      if (text.rfind(mark, 0) == 0) states.push_back(text.substr(mark.size()));
    }
    return states;
  }
  Bootstrap& Object() { return static_cast<Bootstrap&>(*controller_->GetBootstrap()); }
  std::string ErrorCode() const { return controller_->ErrorCodeText(); }
  // This run's log lines.
  std::vector<std::string> Texts() const {
    std::vector<std::string> all = LogTexts("");
    return std::vector<std::string>(all.begin() + std::min(logStart_, all.size()), all.end());
  }
  bool Logged(const std::string& part) {
    for (const std::string& text : Texts())
      if (text.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> AgentCalls() const { return agentRaw_->Calls(); }
  bool AgentAsked(const std::string& prefix) const {
    for (const std::string& call : agentRaw_->Calls())
      if (call.rfind(prefix, 0) == 0) return true;
    return false;
  }
  static std::string Join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
    return text;
  }

  Corvanta::File::testing::ScratchFolder scratch_;
  std::string platform_;
  std::unique_ptr<ScriptedAgent> agent_;
  ScriptedAgent* agentRaw_ = nullptr;
  std::map<std::string, ProductScript> products_;
  std::vector<std::string> productCalls_;
  int64_t freeBytes_ = int64_t(1) << 40;
  bool administrator_ = true;
  int32_t otherInstances_ = 0;
  std::vector<std::string> restarts_;
  std::vector<std::vector<std::string>> restartArguments_;
  std::function<Corvanta::Process::ElevatedFolders(const std::vector<std::string>&)> makeFolders_ =
      [](const std::vector<std::string>&) { return Corvanta::Process::ElevatedFolders{}; };
  std::unique_ptr<QuietController> controller_;
  size_t logStart_ = 0;
  std::map<std::string, std::optional<std::string>> savedEnvironment_;
  uint32_t statusMs_ = 5000;
  uint32_t workerExitMs_ = 10 * 1000;
};

constexpr const char* kFirstInstall =
    "STATE_CHECK_ENVIRONMENT STATE_UPDATE_BOOTSTRAPPER STATE_EXTRACT_AGENT STATE_START_AGENT STATE_CHECK_AGENT "
    "STATE_UPDATE_AGENT STATE_CHECK_CLIENT STATE_CHECK_UNREGISTERED_CLIENT STATE_CHECK_CLIENT STATE_INSTALL_CLIENT "
    "STATE_UPDATE_CLIENT STATE_LAUNCH_CLIENT STATE_EXITING";

TEST_F(BootstrapTest, AFirstInstallDownloadsTheAgentAndHasItInstallAndLaunchTheClient) {
  products_["agent"].remoteBuild = 120;
  products_["agent"].onUpdate = [this] { InstallAgent(120); };
  EXPECT_EQ(Join(Run()), kFirstInstall);
  EXPECT_EQ(ErrorCode(), "");
  const std::vector<std::string> texts = Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Entering main loop."), 1);
  EXPECT_TRUE(Logged("Agent is missing. Will download Agent."));
  EXPECT_TRUE(Object().Flags().agentReady);
  EXPECT_EQ(Join(productCalls_), "bts FetchVersions agent FetchVersions agent Update");
  const std::string client = Agent::GetProductUid();
  EXPECT_TRUE(AgentAsked("Start"));
  EXPECT_TRUE(AgentAsked("UpdateAgent"));
  EXPECT_TRUE(AgentAsked("RegisterFromPatchUrl App "));
  EXPECT_TRUE(AgentAsked("Install " + client));
  EXPECT_TRUE(AgentAsked("UpdateGame " + client + " cancel"));
  EXPECT_TRUE(AgentAsked("LaunchGame " + client));
  // The install went into the platform folder, with the answers preset.
  ASSERT_FALSE(agentRaw_->Sent().empty());
  EXPECT_EQ(agentRaw_->Sent().back().game_dir, platform_ + "/Quillhaven");
  EXPECT_TRUE(fs::is_directory(platform_ + "/Setup"));
  EXPECT_TRUE(Logged("Quillhaven Setup 1.15.0.2916 started. "));
}

TEST_F(BootstrapTest, AnInstalledAgentAndClientAreUpdatedAndTheClientLaunched) {
  InstallAgent(120);
  products_["agent"].remoteBuild = 120;
  agentRaw_->SetClient(Agent::GetProductUid(), true);
  EXPECT_EQ(Join(Run()),
            "STATE_CHECK_ENVIRONMENT STATE_UPDATE_BOOTSTRAPPER STATE_EXTRACT_AGENT STATE_START_AGENT STATE_CHECK_AGENT "
            "STATE_UPDATE_AGENT STATE_CHECK_CLIENT STATE_UPDATE_CLIENT STATE_LAUNCH_CLIENT STATE_EXITING");
  EXPECT_EQ(ErrorCode(), "");
  EXPECT_TRUE(Logged("Agent is currently up to date."));
  EXPECT_EQ(Join(productCalls_), "bts FetchVersions agent FetchVersions");
  EXPECT_FALSE(AgentAsked("Install"));
}

TEST_F(BootstrapTest, ANewerSetupProgramIsInstalledAndStartedOnce) {
  Bootstrap& bootstrap = Make();
  const std::string installed = bootstrap.GetLocator()->GetInstalledSetupPath();
  products_["bts"].remoteBuild = 2917;
  products_["bts"].onUpdate = [&] {
    fs::create_directories(installed + "/Contents");
    std::ofstream(installed + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
           "<string>1.15.1.2917</string></dict></plist>";
  };
  EXPECT_EQ(Join(Run()), "STATE_CHECK_ENVIRONMENT STATE_UPDATE_BOOTSTRAPPER STATE_TRIGGER_RESTART STATE_EXITING");
  ASSERT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(restarts_[0], installed);
  const std::vector<std::string>& arguments = restartArguments_[0];
  auto has = [&](const std::string& argument) {
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
  };
  EXPECT_TRUE(has("--cmdver=1"));
  EXPECT_TRUE(has("--processpath=" + bootstrap.GetLocator()->bundlePath));
  EXPECT_TRUE(has("--session=" + bootstrap.SessionHash()));
  EXPECT_FALSE(AgentAsked("Start"));
}

// A window closed while the restart is being made ends the run there: no
// copy comes up in its place to carry the run on.
TEST_F(BootstrapTest, AQuitAskedDuringTheRestartStartsNoCopy) {
  Bootstrap& bootstrap = Make();
  const std::string installed = bootstrap.GetLocator()->GetInstalledSetupPath();
  products_["bts"].remoteBuild = 2917;
  products_["bts"].onUpdate = [&] {
    fs::create_directories(installed + "/Contents");
    std::ofstream(installed + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
           "<string>1.15.1.2917</string></dict></plist>";
  };
  bootstrap.Start();
  // No window answers here, so the restart waits its bound for the window to go.
  for (int i = 0; i < 5000 && bootstrap.CurrentState() != STATE_TRIGGER_RESTART; ++i) usleep(1000);
  ASSERT_EQ(bootstrap.CurrentState(), STATE_TRIGGER_RESTART);
  controller_->RequestQuit();
  for (int i = 0; i < 5000 && bootstrap.IsThreadAlive(); ++i) usleep(1000);
  EXPECT_FALSE(bootstrap.IsThreadAlive());
  EXPECT_TRUE(restarts_.empty());
  EXPECT_EQ(ErrorCode(), "");
}

// A failed update, or one that leaves no newer copy on disk, must not restart:
// the run goes on with this copy.
TEST_F(BootstrapTest, AFailedOrUselessSelfUpdateGoesOnWithoutARestart) {
  struct Case {
    bool updateResult;
    bool writesNewerCopy;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "result " << c.updateResult << " newer " << c.writesNewerCopy);
    TearDown();
    SetUp();
    Bootstrap& bootstrap = Make();
    const std::string installed = bootstrap.GetLocator()->GetInstalledSetupPath();
    products_["bts"].remoteBuild = 2917;
    products_["bts"].updateResult = c.updateResult;
    products_["bts"].onUpdate = [&] {
      fs::create_directories(installed + "/Contents");
      std::ofstream(installed + "/Contents/Info.plist")
          << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>1.15.1."
          << (c.writesNewerCopy ? 2917 : 2916) << "</string></dict></plist>";
    };
    products_["agent"].onUpdate = [this] { InstallAgent(120); };
    EXPECT_EQ(Join(Run()), kFirstInstall);
    EXPECT_TRUE(restarts_.empty());
  }
}

// The silent ends: another copy of the program, or an Agent of another user,
// while the platform folder was found, end the run without an error and
// without touching what comes after.
TEST_F(BootstrapTest, AnotherInstanceOrAnotherUsersAgentEndsTheRunQuietly) {
  otherInstances_ = 1;
  EXPECT_EQ(Join(Run()), "STATE_CHECK_ENVIRONMENT STATE_EXITING");
  EXPECT_EQ(ErrorCode(), "");
  EXPECT_TRUE(Logged("Another instance of bootstrapper is running. Shutting down..."));
  EXPECT_TRUE(productCalls_.empty());

  TearDown();
  SetUp();
  agentRaw_->userId = "4242";
  products_["agent"].onUpdate = [this] { InstallAgent(120); };
  EXPECT_EQ(Join(Run()),
            "STATE_CHECK_ENVIRONMENT STATE_UPDATE_BOOTSTRAPPER STATE_EXTRACT_AGENT STATE_START_AGENT "
            "STATE_CHECK_AGENT STATE_EXITING");
  EXPECT_EQ(ErrorCode(), "");
  EXPECT_TRUE(Logged("Agent is running as another user."));
  EXPECT_FALSE(AgentAsked("UpdateAgent"));
}

// Without a platform folder of its own the run has nothing to leave to the
// other copy or to the other user's Agent: it ends with the error that says so.
TEST_F(BootstrapTest, WithoutAPlatformFolderAnotherInstanceOrAnotherUsersAgentIsAnError) {
  struct Case {
    const char* what;
    bool otherInstance;
    int32_t code;
  };
  for (const Case& c : {Case{"another instance", true, 11}, Case{"another user's Agent", false, 10}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Options().qhavdir.clear();
    Options().installpath = scratch_.path() + "/games";
    platform_ = scratch_.path() + "/shared/Quillhaven";
    if (c.otherInstance) {
      otherInstances_ = 1;
    } else {
      agentRaw_->userId = "4242";
    }
    products_["agent"].remoteBuild = 120;
    products_["agent"].onUpdate = [this] { InstallAgent(120); };
    const std::vector<std::string> states = Run();
    ASSERT_FALSE(Object().GetLocator()->platformFolderFound);
    EXPECT_EQ(ErrorCode(), GetBootstrapperErrorCode(c.code)) << Join(states);
    EXPECT_FALSE(AgentAsked("UpdateAgent"));
  }
}

// An Agent that never answered its handshake has no user id: it is refused
// like another user's, but the error names the Agent that did not answer.
TEST_F(BootstrapTest, AnAgentThatNeverAnswersItsHandshakeIsRefusedWithError92) {
  agentRaw_->userId = "";
  products_["agent"].remoteBuild = 120;
  products_["agent"].onUpdate = [this] { InstallAgent(120); };
  const std::vector<std::string> states = Run();
  EXPECT_EQ(ErrorCode(), GetBootstrapperErrorCode(92));
  EXPECT_TRUE(Logged("The agent did not answer its handshake."));
  EXPECT_FALSE(Logged("Agent is running as another user."));
  EXPECT_FALSE(AgentAsked("UpdateAgent"));
  EXPECT_EQ(std::count(states.begin(), states.end(), "STATE_UPDATE_AGENT"), 0) << Join(states);
}

// A worker that ignores every request to stop cannot be waited for at exit:
// after a bounded wait the process ends with an error status and says why.
TEST_F(BootstrapTest, AWorkerThatNeverEndsEndsTheProcessAfterABoundedWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> blocked{false};
        std::promise<void> never;
        products_["agent"].onUpdate = [&] {
          blocked = true;
          never.get_future().wait();
        };
        workerExitMs_ = 300;
        Bootstrap& bootstrap = Make();
        bootstrap.Start();
        for (int i = 0; i < 20000 && !blocked; ++i) usleep(1000);
        // This copy of the test never reaches its clean-up: the collector
        // would outlive it, holding the test's pipe open.
        collector_.reset();
        fs::remove_all(scratch_.path());
        fs::remove_all(preferencesDir_);
        fs::remove_all(fs::path(ui::testing::ShippedBundle::Path()).parent_path());
        controller_.reset();
        std::_Exit(blocked ? 0 : 1);
      },
      ::testing::ExitedWithCode(kExitWorkerDidNotEnd), "The setup worker did not end within 300 ms");
}

// The command line's error hooks, each shown at once with its code.
TEST_F(BootstrapTest, TheErrorHooksShowTheirCode) {
  struct Case {
    int32_t error;
    int32_t agentError;
    std::string code;
  };
  const Case cases[] = {{12, 0, GetBootstrapperErrorCode(12)}, {0, 2999, GetAgentErrorCode(2999)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TearDown();
    SetUp();
    Options().error = c.error;
    Options().agenterror = c.agentError;
    EXPECT_TRUE(Run().empty());
    EXPECT_EQ(ErrorCode(), c.code);
  }
}

// A user without administrator rights installs without them while every
// folder of the run is writable.
TEST_F(BootstrapTest, AUserWhoIsNotAnAdministratorInstallsWithoutElevation) {
  administrator_ = false;
  products_["agent"].remoteBuild = 120;
  products_["agent"].onUpdate = [this] { InstallAgent(120); };
  EXPECT_EQ(Join(Run()), kFirstInstall);
  EXPECT_EQ(ErrorCode(), "");
  EXPECT_TRUE(restarts_.empty());
}

// A platform folder whose path is longer than the file layer takes cannot be
// made by anyone: administrator rights are not asked for in vain, and the
// run ends on 15 naming the folder.
TEST_F(BootstrapTest, AFolderPathTooLongToMakeIsError15WithoutAskingForRights) {
  administrator_ = false;
  platform_ = scratch_.path() + "/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/" +
              std::string(250, 'c') + "/" + std::string(250, 'd') + "/Quillhaven";
  Options().qhavdir = platform_;
  int asked = 0;
  makeFolders_ = [&](const std::vector<std::string>&) {
    ++asked;
    return Corvanta::Process::ElevatedFolders{};
  };
  ::testing::internal::CaptureStderr();
  Run();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(ErrorCode(), GetBootstrapperErrorCode(15));
}

// A platform folder the user cannot make is made with administrator rights,
// for the user, and the run goes on as it was: no copy of the program is
// started. Rights are asked for once; when they cannot be had the run ends
// with 91 and says why in one line; a folder they could not make either is 15;
// a run that says it already has them (--elevated) never asks.
TEST_F(BootstrapTest, AFolderTheUserCannotMakeIsMadeWithAdministratorRightsAndTheRunGoesOn) {
  using Corvanta::Process::ElevatedFolders;
  struct Case {
    const char* what;
    ElevatedFolders::Outcome outcome;
    int error;  // of the folder, when made
    bool elevated;
    std::string code;
  };
  const Case cases[] = {
      {"made", ElevatedFolders::kMade, 0, false, ""},
      {"refused", ElevatedFolders::kRefused, 0, false, GetBootstrapperErrorCode(91)},
      {"no way to ask", ElevatedFolders::kUnavailable, 0, false, GetBootstrapperErrorCode(91)},
      {"not made either", ElevatedFolders::kMade, EEXIST, false, GetBootstrapperErrorCode(15)},
      // A run that says it has the rights already cannot make the folder either.
      {"already elevated", ElevatedFolders::kMade, 0, true, GetBootstrapperErrorCode(15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    administrator_ = false;
    Options().elevated = c.elevated;
    // A file on the way: this test's root cannot make the folder either, until the rights "remove" it.
    const std::string blocked = scratch_.path() + "/blocked";
    fs::remove_all(blocked);
    std::ofstream(blocked) << "x";
    platform_ = blocked + "/Quillhaven";
    Options().qhavdir = platform_;
    std::vector<std::vector<std::string>> asked;
    makeFolders_ = [&](const std::vector<std::string>& folders) {
      asked.push_back(folders);
      ElevatedFolders made;
      made.outcome = c.outcome;
      made.reason = "the request was refused";
      if (c.outcome == ElevatedFolders::kMade) made.errors.assign(folders.size(), c.error);
      if (c.outcome == ElevatedFolders::kMade && c.error == 0) {
        fs::remove(blocked);
        fs::create_directories(platform_);
      }
      return made;
    };
    products_["agent"].remoteBuild = 120;
    products_["agent"].onUpdate = [this] { InstallAgent(120); };
    ::testing::internal::CaptureStderr();
    const std::string states = Join(Run());
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ErrorCode(), c.code);
    EXPECT_TRUE(restarts_.empty()) << "no copy is started";
    EXPECT_EQ(asked.size(), c.elevated ? 0u : 1u);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0], std::vector<std::string>{platform_});
    }
    if (c.code.empty()) {
      EXPECT_EQ(states, "STATE_TRIGGER_RESTART " + std::string(kFirstInstall));
    }
    if (c.outcome != ElevatedFolders::kMade) {
      EXPECT_NE(told.find("Administrator rights to make " + platform_ + " could not be had: the request was refused\n"),
                std::string::npos)
          << told;
    }
  }
  // Asked for in a run that has them already: 35, 36 for the desktop app's tool, and nothing is asked.
  for (const bool tool : {false, true}) {
    TearDown();
    SetUp();
    administrator_ = false;
    Options().elevated = true;
    Settings::Instance().isAurelleTool = tool;
    bool asked = false;
    makeFolders_ = [&](const std::vector<std::string>&) {
      asked = true;
      return ElevatedFolders{};
    };
    Make();
    Object().TriggerRestart(RESTART_ELEVATE);
    EXPECT_EQ(Join(Run()), "STATE_TRIGGER_RESTART");
    Settings::Instance().isAurelleTool = false;
    EXPECT_EQ(ErrorCode(), GetBootstrapperErrorCode(tool ? 36 : 35));
    EXPECT_FALSE(asked);
  }
}

// The permission repair mends the program's own folders only: a platform
// folder the command line named, which the run did not make, keeps its modes
// (--qhavdir=/usr/local must not rewrite that tree), while the one the run
// keeps in the user's data folder is repaired.
TEST_F(BootstrapTest, AFolderTheCommandLineNamedKeepsItsModes) {
  struct Case {
    const char* what;
    bool named;
    mode_t after;
  };
  for (const Case& c : {Case{"named on the command line", true, 0400}, Case{"the program's own", false, 0600}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (!c.named) {
      Options().qhavdir.clear();
      // Not a platform folder the layout around the program names: the install form would ask.
      Options().installpath = scratch_.path() + "/games";
      platform_ = scratch_.path() + "/shared/Quillhaven";
    }
    fs::create_directories(platform_);
    const std::string kept = platform_ + "/kept";
    std::ofstream(kept) << "x";
    ::chmod(kept.c_str(), 0400);
    products_["agent"].remoteBuild = 120;
    products_["agent"].onUpdate = [this] { InstallAgent(120); };
    EXPECT_EQ(Join(Run()), kFirstInstall);
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.after);
  }
}

// Recoveries: a failing Agent update is skipped once (B); a failing first
// client update still launches the installed client (C); a failed launch
// after the update asks the Agent to update itself (D); an Agent-side error
// while the Agent is ready goes to a self-update check (A).
TEST_F(BootstrapTest, TheRecoveriesMendWhatTheyCanOnce) {
  InstallAgent(120);
  products_["agent"].remoteBuild = 120;
  agentRaw_->SetClient(Agent::GetProductUid(), true);
  agentRaw_->agentUpdateErrors = 1;
  agentRaw_->clientUpdateErrors = 1;
  agentRaw_->errorCode = 3;
  EXPECT_EQ(Join(Run()),
            "STATE_CHECK_ENVIRONMENT STATE_UPDATE_BOOTSTRAPPER STATE_EXTRACT_AGENT STATE_START_AGENT STATE_CHECK_AGENT "
            "STATE_UPDATE_AGENT STATE_CHECK_CLIENT STATE_UPDATE_CLIENT STATE_LAUNCH_CLIENT STATE_EXITING");
  EXPECT_EQ(ErrorCode(), "");
  EXPECT_TRUE(Logged("Failed to update agent. Continuing on."));
  EXPECT_TRUE(Object().Flags().agentUpdateFailed);
  EXPECT_TRUE(Object().Flags().clientUpdateRetried);

  // D then B then A: the launch fails after the update, the Agent update is
  // asked for again and fails, and the self-update was already checked.
  TearDown();
  SetUp();
  InstallAgent(120);
  products_["agent"].remoteBuild = 120;
  agentRaw_->SetClient(Agent::GetProductUid(), true);
  agentRaw_->launchErrors = 5;
  agentRaw_->agentUpdateErrors = 5;
  agentRaw_->errorCode = 2000;
  Options().mode = "launcher";
  Run();
  EXPECT_EQ(ErrorCode(), GetBootstrapperErrorCode(93));
  EXPECT_TRUE(Object().Flags().agentUpdateWanted);
  EXPECT_TRUE(Logged("Failed to update agent. Continuing on."));
}

TEST_F(BootstrapTest, AProductErrorOfTheAgentDownloadLeadsOnceToTheSelfUpdateCheck) {
  Options().mode = "launcher";  // no self-update wanted at first
  products_["agent"].updateFailures = 2;
  Run();
  EXPECT_TRUE(Object().Flags().selfUpdateChecked);
  EXPECT_EQ(Join(productCalls_), "agent FetchVersions agent Update bts FetchVersions agent FetchVersions agent Update");
  EXPECT_NE(ErrorCode(), "");
}

// An Agent download that does not finish (an update answering false without
// an error) never goes on to start the Agent; after the one self-update check
// the run ends with the error.
TEST_F(BootstrapTest, AnUnfinishedAgentDownloadDoesNotStartTheAgent) {
  products_["agent"].updateResult = false;
  Run();
  EXPECT_EQ(ErrorCode(), GetBootstrapperErrorCode(2000));
  EXPECT_FALSE(AgentAsked("Start"));
  EXPECT_FALSE(Object().Flags().agentReady);
}

// An Agent that never reports the client's status does not hold the run: the
// wait gives up with 92, whose recoveries end in it after the one self-update check.
TEST_F(BootstrapTest, AClientStatusThatNeverComesEndsWith92) {
  statusMs_ = 200;
  InstallAgent(120);
  products_["agent"].remoteBuild = 120;
  agentRaw_->reportsStatus = false;
  Run();
  EXPECT_EQ(ErrorCode(), GetBootstrapperErrorCode(92));
  EXPECT_TRUE(Object().Flags().selfUpdateChecked);
  EXPECT_TRUE(Logged("The agent did not report the status of the client"));
}

// Low disk space turns any handled error into 12; with enough space the same
// error is recovered. The tenth handled error of a run is shown as itself.
TEST_F(BootstrapTest, LowDiskAndTheTenthErrorEndTheRun) {
  struct Case {
    int64_t freeBytes;
    int32_t earlierErrors;
    std::string code;
  };
  const Case cases[] = {
      {99999999, 0, GetBootstrapperErrorCode(12)}, {100000000, 0, ""}, {100000000, 9, GetAgentErrorCode(3)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.freeBytes << " " << c.earlierErrors);
    TearDown();
    SetUp();
    freeBytes_ = c.freeBytes;
    InstallAgent(120);
    products_["agent"].remoteBuild = 120;
    agentRaw_->SetClient(Agent::GetProductUid(), true);
    agentRaw_->clientUpdateErrors = 1;
    agentRaw_->errorCode = 3;
    Bootstrap& bootstrap = Make();
    const_cast<RunFlags&>(bootstrap.Flags()).exceptionCount = c.earlierErrors;
    Run();
    EXPECT_EQ(ErrorCode(), c.code);
  }
}

TEST_F(BootstrapTest, ALanguageIsPickedFirstWhenNoneIsKnownAndQuitEndsTheWait) {
  Options().selectlang = true;
  Bootstrap& bootstrap = Make();
  EXPECT_EQ(bootstrap.RequestedState(), STATE_SELECT_LANGUAGE);
  bootstrap.Start();
  for (int i = 0; i < 2000 && bootstrap.CurrentState() != STATE_SELECT_LANGUAGE; ++i) usleep(1000);
  EXPECT_EQ(bootstrap.CurrentState(), STATE_SELECT_LANGUAGE);
  controller_->RequestQuit();
  for (int i = 0; i < 5000 && bootstrap.IsThreadAlive(); ++i) usleep(1000);
  EXPECT_FALSE(bootstrap.IsThreadAlive());
  for (const std::string& call : productCalls_) EXPECT_EQ(call.find("FetchVersions"), std::string::npos) << call;
}

// The window may go while the worker still waits (a worker it gave up on):
// the object ends the worker before it destroys what the worker uses.
TEST_F(BootstrapTest, DestroyingTheObjectEndsAWaitingWorkerFirst) {
  Options().selectlang = true;
  Bootstrap& bootstrap = Make();
  bootstrap.Start();
  for (int i = 0; i < 2000 && bootstrap.CurrentState() != STATE_SELECT_LANGUAGE; ++i) usleep(1000);
  ASSERT_EQ(bootstrap.CurrentState(), STATE_SELECT_LANGUAGE);
  controller_.reset();
  EXPECT_EQ(Join(productCalls_), "bts CancelAll agent CancelAll");
}

TEST_F(BootstrapTest, AFileInPlaceOfThePlatformFolderIsError14) {
  fs::create_directories(scratch_.path());
  std::ofstream(platform_) << "x";
  EXPECT_TRUE(Run().empty());
  EXPECT_EQ(ErrorCode(), GetBootstrapperErrorCode(14));
}

// Without a home in which the platform folder can be kept, the run says so
// (error 15 and a log in the private fallback folder); it never makes that
// folder, nor any other, in the folder it happened to be started from.
TEST_F(BootstrapTest, AHomeWithoutADataFolderIsError15AndTheCurrentFolderStaysUntouched) {
  Options().qhavdir.clear();
  platform::folders::SetSharedDataFolder("");
  for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
    const char* value = std::getenv(name);
    savedEnvironment_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  // No folder can be made below a file, not even by root.
  const std::string home = scratch_.path() + "/home";
  std::ofstream(home) << "x";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  const std::string current = scratch_.path() + "/current";
  fs::create_directories(current);
  const fs::path started = fs::current_path();
  fs::current_path(current);
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> states = Run();
  const std::string told = ::testing::internal::GetCapturedStderr();
  fs::current_path(started);
  EXPECT_TRUE(states.empty()) << Join(states);
  EXPECT_EQ(ErrorCode(), GetBootstrapperErrorCode(15));
  EXPECT_EQ(controller_->ErrorMessage(), GetBootstrapperErrorMessage(15, {{"directory", home + "/.local/share"}}));
  EXPECT_TRUE(fs::is_empty(current));
  EXPECT_NE(told.find("the data folder " + home + "/.local/share cannot be made"), std::string::npos) << told;
}

// A Logs folder that cannot be made does not stop the run, nor leave it
// without a log: the reason goes to standard error, the log into a folder of
// the user's temporary folder.
TEST_F(BootstrapTest, ALogFolderThatCannotBeMadeIsToldAndTheRunLogsInTheTemporaryFolder) {
  fs::create_directories(platform_);
  std::ofstream(platform_ + "/Setup") << "x";
  products_["agent"].remoteBuild = 120;
  products_["agent"].onUpdate = [this] { InstallAgent(120); };
  ::testing::internal::CaptureStderr();
  const std::string states = Join(Run());
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(states, kFirstInstall);
  const std::string fallback = Temporary() + "/Corvanta/Logs_";
  EXPECT_NE(told.find(" is not usable: it cannot be made (" + platform_ +
                      "/Setup is not a folder); this run logs into " + fallback),
            std::string::npos)
      << told;
  const std::string folder = Object().GetLogDirectory();
  EXPECT_EQ(folder.rfind(fallback, 0), 0u) << folder;
  std::string written;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    written.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(written.find("Quillhaven Setup 1.15.0.2916 started. "), std::string::npos) << written;
  EXPECT_NE(written.find("Bootstrapper State: STATE_LAUNCH_CLIENT"), std::string::npos);
}

TEST_F(BootstrapTest, ABundlePathLongerThan1023CharactersIsError90BeforeAnythingIsMade) {
  struct RestoreBundle {
    ~RestoreBundle() { ui::testing::ShippedBundle::Use(); }
  } restore;
  struct Case {
    size_t length;
    std::string code;
  };
  const Case cases[] = {{1023, ""}, {1024, GetBootstrapperErrorCode(90)}, {1151, GetBootstrapperErrorCode(90)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    controller_.reset();
    fs::remove_all(platform_);
    logStart_ = LogTexts("").size();
    const std::string suffix = "/Setup.app";
    const std::string bundle =
        scratch_.path() + "/" + std::string(c.length - scratch_.path().size() - 1 - suffix.size(), 'b') + suffix;
    ASSERT_EQ(bundle.size(), c.length);
    platform::bundle::SetMainBundlePath(bundle);
    agent_ = std::make_unique<ScriptedAgent>();
    agentRaw_ = agent_.get();
    Run();
    if (c.code.empty()) {
      EXPECT_NE(ErrorCode(), GetBootstrapperErrorCode(90));
      EXPECT_TRUE(Logged("Running from: " + bundle));
    } else {
      EXPECT_EQ(ErrorCode(), c.code);
      EXPECT_FALSE(fs::exists(platform_));
    }
  }
}

TEST_F(BootstrapTest, TheLibraryLogBridgeFeedsTheProgramLogAndTheTelemetryParser) {
  Bootstrap& bootstrap = Make();
  Bootstrap::OnLibraryLog(&bootstrap, 3, "net", "[20260101T00:00:00]{12} WRN: a ] b");
  Bootstrap::OnLibraryLog(&bootstrap, 2, "net", "no mark here");
  EXPECT_TRUE(Logged("net - b"));
  EXPECT_TRUE(Logged("net - no mark here"));
  EXPECT_FALSE(bootstrap.TelemetryParser().HandleEntry("x"));
  KavoAnalyticsHandler::StartTrackingAgentAnalytics(bootstrap.TelemetryParser());
  EXPECT_TRUE(bootstrap.TelemetryParser().HasParser());
  // An analytic line goes to the parser only, never into the program log.
  Bootstrap::OnLibraryLog(&bootstrap, 2, "ANALYTIC", "level=info|subsystem=x|unique-line");
  EXPECT_FALSE(Logged("unique-line"));
}

}  // namespace
}  // namespace Bootstrapper
