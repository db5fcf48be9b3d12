#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/process/ElevatedFolders.h"
#include "src/Bootstrapper/core/AgentManager.h"
#include "src/Bootstrapper/core/ExceptionHandling.h"
#include "src/Bootstrapper/core/KavoAnalyticsHandler.h"
#include "src/Bootstrapper/core/KavoProduct.h"
#include "src/Bootstrapper/core/ProductControl.h"
#include "src/Bootstrapper/core/Respawn.h"
#include "src/Bootstrapper/core/StateLoop.h"
#include "src/BootstrapperGui/BootstrapControl.h"

namespace Corvanta::Thread {
struct Object;
}
namespace qha::analytics {
class AnalyticsManager;
}

namespace Bootstrapper {

class GuiController;
class Locator;

// Creates the folder and its parents. False only when that failed, it is no
// folder afterwards and `diskFullIsError`; a full disk then throws 12.
bool CreateDirectoryChecked(const std::string& path, bool diskFullIsError);

// What the bootstrap object reaches outside the process through. The defaults
// are the real ones; tests replace those that cannot be made to fail on demand.
struct BootstrapServices {
  using ProductFactory = std::function<std::unique_ptr<ProductControl>(
      const KavoProductData& data, std::unique_ptr<ProductConfigParser> parser, KavoProduct::ErrorCallback onError)>;

  // The Agent client over the local Agent.
  AgentManager::ManagerFactory agentClient;
  // A KavoProduct against the patch service.
  ProductFactory products;
  // Free bytes of a folder's volume (the file API's).
  ExceptionHandler::FreeSpaceQuery freeSpace;
  std::function<bool()> isAdministrator;
  // Other running copies of the bundle; -1 when the process list cannot be read.
  std::function<int32_t(const std::string& bundleFileName)> countOtherInstances;
  // Starts the new copy of a restart; throws 91 when it cannot.
  std::function<void(const RestartPlan& plan)> restart;
  // Makes folders the run cannot make itself, with administrator rights.
  std::function<Corvanta::Process::ElevatedFolders(const std::vector<std::string>& folders)> makeFolders;
  AgentManager::Limits agentLimits;
  // How long the object's end waits for a worker it asked to stop. A worker
  // still running then uses what the object owns: the process ends instead.
  uint32_t workerExitMs = 10 * 1000;
};

// The status of a process that ended because its worker would not.
constexpr int kExitWorkerDidNotEnd = 70;

// The run: owns the locator, the Agent bridge, analytics and the two
// products, and drives the setup through the state machine on its worker
// thread "Bootstrapper". The window holds it and asks it for the few things
// the user decides.
class Bootstrap : public BootstrapControl {
 public:
  // Main thread, from the controller's constructor.
  explicit Bootstrap(GuiController& gui, BootstrapServices services = {});
  ~Bootstrap() override;
  Bootstrap(const Bootstrap&) = delete;
  Bootstrap& operator=(const Bootstrap&) = delete;

  // BootstrapControl, main thread.
  void Start() override;
  bool IsThreadAlive() const override;
  void CancelAll() override;
  bool RequestExit() override;
  void ApplyLanguageSelection() override;
  void ConfirmInstallForm() override;
  void SetInstallFolder(const std::string& folder) override;
  void SetInstallOption(int32_t option) override;
  bool IsSetupMode() const override { return setupMode_; }
  std::string GetLocale() const override;
  int32_t GetLatestAgentBuild(int32_t kinds) const override;

  // The worker; public so that tests can run it on their own thread.
  void ThreadMain();
  void RunStateMachine();

  // The C-style log core's sink: library lines into the program log, analytic
  // lines to the telemetry parser.
  static void OnLibraryLog(void* self, int level, const char* channel, const char* text);

  const std::string& GetLogDirectory();
  void TriggerRestart(int32_t reason);

  const std::shared_ptr<Locator>& GetLocator() const { return locator_; }
  AgentManager& GetAgentManager() { return *agentManager_; }
  int32_t CurrentState() const { return loop_.CurrentState(); }
  int32_t RequestedState() const { return loop_.RequestedState(); }
  const std::string& SessionHash() const { return sessionHash_; }
  const std::string& EmbeddedMetadata() const { return embeddedMetadata_; }
  const RunFlags& Flags() const { return flags_; }
  TelemetryParserHolder& TelemetryParser() { return telemetry_; }

 private:
  void CheckEnvironment();
  void UpdateBootstrapper();
  void ExtractAgent();
  void StartAgent();
  void CheckAgent();
  void UpdateAgent();
  void CheckClient();
  void UpdateClient();
  void LaunchClient();
  void CheckUnregisteredClient();
  void InstallClient();
  void ShowLanguageScreen();
  void TriggerRestartState();

  void MakeFoldersAsAdministrator();
  void CreateAppFolder(const std::string& logName);
  void SetUpLogFiles(const std::string& fileName);
  void ReadEmbeddedData(std::string& session, std::string& clientId);
  void SetSessionHash(const std::string& embeddedSession, bool& generated);
  void RunWorkerSteps();
  bool IsAdministrator() const;

  GuiController& gui_;
  BootstrapServices services_;
  std::shared_ptr<Locator> locator_;
  std::unique_ptr<AgentManager> agentManager_;
  std::unique_ptr<ProductControl> setupProduct_;
  std::unique_ptr<ProductControl> agentProduct_;
  std::shared_ptr<qha::analytics::AnalyticsManager> analytics_;
  TelemetryParserHolder telemetry_;
  StateLoop loop_;
  int32_t restartReason_ = RESTART_RUN_ORIGINAL;
  RunFlags flags_;
  // The folders to make with administrator rights, and whether this run made the platform folder.
  std::vector<std::string> foldersForAdministrator_;
  bool platformFolderMade_ = false;
  std::string logFolder_;
  std::string sessionHash_;
  std::string embeddedMetadata_;
  Corvanta::Thread::Object* worker_ = nullptr;
  std::atomic<bool> workerRunning_{false};
  bool setupMode_ = true;
};

}  // namespace Bootstrapper
