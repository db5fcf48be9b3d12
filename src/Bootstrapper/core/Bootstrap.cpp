/*
 * Runs one setup or launcher session on a worker thread and carries it from the first environment
 * check to starting the client. The constructor prepares the locator, the Agent manager, the two
 * products and one handler per state; Start then runs ThreadMain, which does the one-time steps of
 * RunWorkerSteps before the state loop takes over. Handlers pass control on by requesting the next
 * state and share their progress through flags_. A failure travels as an exception: inside the
 * loop the error hook picks another state or ends the run, and what ends it is posted to the
 * window by ThreadMain. The destructor must see the worker ended before it frees anything the
 * handlers use.
 */
#include "src/Bootstrapper/core/Bootstrap.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/debug/CrashReporter.h"
#include "base/file/ErrorCodes.h"
#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/log/crv/LogCore.h"
#include "base/log/qhav/LogFiles.h"
#include "base/log/qhav/Message.h"
#include "base/log/qhav/SinkRegistry.h"
#include "base/string/Compare.h"
#include "base/string/Path.h"
#include "base/string/Search.h"
#include "base/thread/Thread.h"
#include "src/Agent/AgentManagerImpl.h"
#include "src/Agent/AgentServer.h"
#include "src/Bootstrapper/BootstrapperException.h"
#include "src/Bootstrapper/ErrorTables.h"
#include "src/Bootstrapper/FileVersion.h"
#include "src/Bootstrapper/FolderPermissions.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/Bootstrapper/PlatformHelpers.h"
#include "src/Bootstrapper/SetupErrors.h"
#include "src/Bootstrapper/core/CrashReporterSetUp.h"
#include "src/Bootstrapper/core/EnvironmentChecks.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/Bootstrapper/core/LogFiles.h"
#include "src/Bootstrapper/core/StartupDecisions.h"
#include "src/Bootstrapper/core/SystemSettings.h"
#include "src/BootstrapperAnalytics/AnalyticsManager.h"
#include "src/BootstrapperAnalytics/EventApi.h"
#include "src/BootstrapperGui/GuiController.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/ProductInfo.h"
#include "src/ui/Settings.h"

namespace Bootstrapper {
namespace {

// How long a restart waits for the window to go before it starts the copy:
// the main thread's tick comes every third of a second.
constexpr uint32_t kHandOverHideLimitMs = 1000;
// The limit is inclusive: a bundle path of 1023 bytes passes the check in RunWorkerSteps, one of
// 1024 ends the run with kErrorPathTooLong.
constexpr size_t kMaxBundlePath = 1023;
constexpr int32_t kAnalyticsErrorKind = 2;
constexpr uint32_t kWorkerExitPollMs = 20;
// Appended to the platform folder when no client folder is given: a platform folder of /home/u/q
// yields /home/u/q/Quillhaven.app/Contents.
constexpr char kClientBundleFolder[] = "Quillhaven.app/Contents";
constexpr char kInstallFolderName[] = "Quillhaven";

// This is wall-clock time, which can jump when the system clock is set, so it suits time stamps
// and not the measuring of intervals.
uint64_t NowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The default factory for the Agent client, used when the services bring none. The paths and the
// locale are read from the locator at the time of the call, so a language chosen before then is
// the one the server gets.
std::unique_ptr<Agent::AgentManager> MakeAgentClient(const std::shared_ptr<Locator>& locator, int32_t transport,
                                                     const std::string& session) {
  const std::string& own = locator->hasProcessPath ? locator->processPath : locator->bundlePath;
  Corvanta::Lock::RefPtr<Agent::AgentServer> server(
      new Agent::AgentServer(own, locator->locale, "default", transport, session));
  // The Agent folder the command line chose is searched before the default places.
  server->StatusCheck().SetAgentFolder(locator->agentFolder);
  return std::make_unique<Agent::AgentManagerImpl>(server);
}

// Its signature matches the services_.products hook, so the constructor can put it there when the
// hook is empty. The parser may be null: the setup product is made without one.
std::unique_ptr<ProductControl> MakeKavoProduct(const KavoProductData& data,
                                                std::unique_ptr<ProductConfigParser> parser,
                                                KavoProduct::ErrorCallback onError) {
  return std::make_unique<KavoProduct>(data, std::move(parser), std::move(onError));
}

// The number of seconds travels inside the pointer argument itself, so there is nothing to
// allocate or free for the detached thread. A value of 3 sleeps 3000 ms; the product is 32 bits
// wide and wraps above 4294967 seconds.
void CrashAfterDelay(int32_t seconds) {
  struct Delay {
    static int32_t Run(void* argument) {
      Corvanta::Thread::Sleep(static_cast<uint32_t>(reinterpret_cast<intptr_t>(argument)) * 1000);
      // The trap stops the process as a crash does. It is no C++ exception, so the handlers in
      // ThreadMain cannot catch it.
      __builtin_trap();
    }
  };
  Corvanta::Thread::CreateDetached(&Delay::Run, reinterpret_cast<void*>(static_cast<intptr_t>(seconds)),
                                   "Debug Crash Thread");
}

}  // namespace

// With diskFullIsError set, true means the folder is there, also when something else made it
// first, and false means it could not be made. A full disk is thrown instead of returned, because
// asking for more rights, as CreateAppFolder does on false, would not help.
bool CreateDirectoryChecked(const std::string& path, bool diskFullIsError) {
  if (Corvanta::File::CreateDirectory(path.c_str(), true, false)) return true;
  if (Corvanta::File::IsDirectory(path.c_str()) || !diskFullIsError) return true;
  if (Corvanta::GetLastError() == Corvanta::File::ERROR_DISK_FULL) throw BootstrapperException(kErrorDiskFull, {});
  return false;
}

// All of this runs on the caller's thread before the worker exists, so the members need no locking
// here. The locator comes before the Agent manager and the products, which are built from its
// folders, region and builds.
Bootstrap::Bootstrap(GuiController& gui, BootstrapServices services) : gui_(gui), services_(std::move(services)) {
  const Settings& settings = Settings::Instance();
  InstallerOptions& options = GetInstallerOptions();
  ApplySystemSettings(settings.system);

  locator_ = std::make_shared<Locator>();
  auto agentClient = services_.agentClient;
  if (!agentClient) {
    // The lambda holds its own reference to the locator and not a pointer to this object, so the
    // locator lives as long as the factory does.
    agentClient = [locator = locator_](int32_t transport, const std::string& session) {
      return MakeAgentClient(locator, transport, session);
    };
  }
  agentManager_ = std::make_unique<AgentManager>(locator_, std::move(agentClient));
  agentManager_->SetLimits(services_.agentLimits);
  analytics_ = std::make_shared<qha::analytics::AnalyticsManager>();

  // The mode is decided once and the rest of the run depends on it: the log name, which updates
  // are wanted, and whether a newer installed copy may take over.
  setupMode_ = DecideSetupMode(options.mode, locator_->hasProcessPath, locator_->processFileName,
                               locator_->bundleFileName, settings.isLauncher);
  flags_.selfUpdateWanted =
      DecideSelfUpdateWanted(locator_->hasProcessPath, setupMode_, options.cmdver, options.forceupdate);
  // A setup run starts out wanting both updates and a launcher run wants neither. ExtractAgent
  // turns the Agent's flag on later if it had to download the Agent.
  flags_.agentUpdateWanted = setupMode_;
  flags_.clientUpdateWanted = setupMode_;

  ErrorTables::Initialize(LocalizedStrings::GetCurrentLocale());
  SetUpCrashReporter(locator_->agentFolder);
  const std::string initialLocale = locator_->initialLocale;
  // The window texts, the locator and the error texts each keep a locale of their own, so all
  // three are switched together. An empty value keeps the current locale and also goes into the
  // choice of the first state below.
  if (!initialLocale.empty()) {
    LocalizedStrings::SetLocale(initialLocale);
    locator_->SetLocale(initialLocale);
    ErrorTables::SetLocale(initialLocale);
  }
  // From here on library log lines can reach OnLibraryLog with this pointer, so the destructor has
  // to remove the sink under the same pointer before telemetry_ goes.
  crv::log::AddSink(this, 2, nullptr, &Bootstrap::OnLibraryLog);

  if (!services_.products) services_.products = &MakeKavoProduct;
  // Errors the products report go through ThrowForProductError, the same route ExtractAgent takes
  // when a download ends without success.
  auto onError = [](KavoProduct::ErrorCode code, const std::string& text) { ThrowForProductError(code, text); };
  const std::string region = locator_->GetRegion();
  setupProduct_ =
      services_.products(MakeSetupProductData(region, settings.productCode, locator_->GetInstalledSetupBuild(),
                                              locator_->GetSetupFolder()),
                         nullptr, onError);
  agentProduct_ =
      services_.products(MakeAgentProductData(region, locator_->GetLatestAgentBuild(1), locator_->agentFolder),
                         std::make_unique<JsonProductConfigParser>(), onError);

  // This only records where to begin. No handler runs before the worker reaches RunStateMachine,
  // so registering the handlers afterwards is in time.
  loop_.RequestState(DecideFirstState(initialLocale, options.selectlang, locator_->hasProcessPath, options.cmdver));
  loop_.SetHandler(STATE_CHECK_ENVIRONMENT, [this] { CheckEnvironment(); });
  loop_.SetHandler(STATE_UPDATE_BOOTSTRAPPER, [this] { UpdateBootstrapper(); });
  loop_.SetHandler(STATE_EXTRACT_AGENT, [this] { ExtractAgent(); });
  loop_.SetHandler(STATE_START_AGENT, [this] { StartAgent(); });
  loop_.SetHandler(STATE_CHECK_AGENT, [this] { CheckAgent(); });
  loop_.SetHandler(STATE_UPDATE_AGENT, [this] { UpdateAgent(); });
  loop_.SetHandler(STATE_CHECK_CLIENT, [this] { CheckClient(); });
  loop_.SetHandler(STATE_UPDATE_CLIENT, [this] { UpdateClient(); });
  loop_.SetHandler(STATE_LAUNCH_CLIENT, [this] { LaunchClient(); });
  loop_.SetHandler(STATE_CHECK_UNREGISTERED_CLIENT, [this] { CheckUnregisteredClient(); });
  loop_.SetHandler(STATE_INSTALL_CLIENT, [this] { InstallClient(); });
  loop_.SetHandler(STATE_SELECT_LANGUAGE, [this] { ShowLanguageScreen(); });
  loop_.SetHandler(STATE_TRIGGER_RESTART, [this] { TriggerRestartState(); });
}

Bootstrap::~Bootstrap() {
  // The worker uses the products until it ends: stop it before they go.
  if (worker_) {
    loop_.RequestState(STATE_EXITING);
    CancelAll();
    const uint32_t start = Corvanta::Time::GetTickMs();
    // Polling keeps the wait bounded, where a plain join could block for good. A thread that has
    // already ended skips the loop, and the limit can be overrun by about one poll of 20 ms.
    while (Corvanta::Thread::IsAlive(worker_) && Corvanta::Time::GetTickMs() - start < services_.workerExitMs) {
      Corvanta::Thread::Sleep(kWorkerExitPollMs);
    }
    if (Corvanta::Thread::IsAlive(worker_)) {
      // Nothing can stop the thread safely, and freeing what it uses would crash it.
      MAIN_LOG(LEVEL_ERROR) << "The worker did not end within " << services_.workerExitMs
                            << " ms of the exit; ending the process";
      qhav::log::Shutdown();  // writes out what the sinks hold
      std::fprintf(stderr, "The setup worker did not end within %u ms of the exit; ending the process\n",
                   services_.workerExitMs);
      // Unlike exit, _Exit runs no static destructors or atexit handlers, which could free data
      // the worker still uses. It need not flush buffers either, which is why the log is written
      // out by hand above.
      std::_Exit(kExitWorkerDidNotEnd);
    }
    // The thread is known to have ended, so this join does not hold up the exit; the handle is
    // released only after it.
    Corvanta::Thread::Wait(worker_);
    Corvanta::Thread::Release(worker_);
    worker_ = nullptr;
  }
  setupProduct_.reset();
  agentProduct_.reset();
  agentManager_.reset();
  ProductInfo::Destroy();
  MAIN_LOG(LEVEL_INFO) << "Bootstrapper work completed. Shutting down.";
  ErrorTables::Clear();
  // Once the sink is gone no library line can arrive at OnLibraryLog, and telemetry_ can be
  // cleared. The program's own log ends on the next line, so nothing below may log.
  crv::log::RemoveSink(this, nullptr);
  qhav::log::Terminate();
  telemetry_.Clear();
  analytics_.reset();
  locator_.reset();
}

// The lambda captures nothing, so it converts to the plain function pointer the thread needs, and
// this object is passed as its argument. Call it once: worker_ holds a single handle, and the
// destructor waits for that thread alone.
void Bootstrap::Start() {
  auto entry = [](void* self) -> int32_t {
    static_cast<Bootstrap*>(self)->ThreadMain();
    return 0;
  };
  Corvanta::Thread::Create(entry, this, &worker_, "Bootstrapper", false, 0);
}

// This can stay true for a moment after workerRunning_ has gone false, while ThreadMain logs its
// end and tells the window.
bool Bootstrap::IsThreadAlive() const { return worker_ && Corvanta::Thread::IsAlive(worker_); }

// Has an effect only while ThreadMain is at work, as told by workerRunning_. It asks both products
// to stop and does not wait for the worker.
void Bootstrap::CancelAll() {
  if (!workerRunning_.load()) return;
  setupProduct_->CancelAll();
  agentProduct_->CancelAll();
}

// Never blocks. True means the worker is not at work and the caller may go on closing; false means
// the exit is requested but the worker still has to come to an end.
bool Bootstrap::RequestExit() {
  loop_.RequestState(STATE_EXITING);
  return !workerRunning_.load();
}

// Takes the run on from the language screen, whose handler requests no next state itself. The
// locale is stored before the state is requested, so the handlers that follow already see the
// chosen language.
void Bootstrap::ApplyLanguageSelection() {
  const std::string locale = LocalizedStrings::GetCurrentLocale();
  locator_->SetLocale(locale);
  ErrorTables::SetLocale(locale);
  loop_.RequestState(STATE_CHECK_ENVIRONMENT);
}

void Bootstrap::ConfirmInstallForm() { agentManager_->ConfirmInstallForm(); }
void Bootstrap::SetInstallFolder(const std::string& folder) { agentManager_->SetInstallFolder(folder); }
// The number becomes a yes or no: 0 passes false, and 1 or 2 or -1 pass true.
void Bootstrap::SetInstallOption(int32_t option) { agentManager_->SetInstallOption(option != 0); }
std::string Bootstrap::GetLocale() const { return locator_->locale; }
int32_t Bootstrap::GetLatestAgentBuild(int32_t kinds) const { return locator_->GetLatestAgentBuild(kinds); }

// The namespace has to be spelled out for the fallback: inside the class the bare name means this
// method, which would call itself without end.
bool Bootstrap::IsAdministrator() const {
  return services_.isAdministrator ? services_.isAdministrator() : Bootstrapper::IsAdministrator();
}

// The library calls this with the pointer given to AddSink. Lines of the analytic channel are data
// for telemetry_ and stay out of the log. A null text counts as an empty line and a null channel
// as an empty name.
void Bootstrap::OnLibraryLog(void* self, int level, const char* channel, const char* text) {
  auto* bootstrap = static_cast<Bootstrap*>(self);
  const std::string line = text ? text : "";
  if (channel && Corvanta::String::CompareNoCase(channel, "analytic") == 0) {
    bootstrap->telemetry_.HandleEntry(line);
    return;
  }
  const int programLevel = LibraryLogLevel(level);
  QHAV_LOG(qhav::log::MainChannel(), programLevel) << (channel ? channel : "") << " - " << LibraryLogMessage(line);
  // The library cannot go on after a fatal line; the crash reporter records the stop.
  if (programLevel == qhav::log::LEVEL_FATAL) std::abort();
}

// The path is worked out on first use and then kept. SetUpLogFiles may replace it with the folder
// the logs really went to, so callers should ask here and not build the path themselves.
const std::string& Bootstrap::GetLogDirectory() {
  if (logFolder_.empty()) logFolder_ = Corvanta::Path::Join(locator_->GetSetupFolder(), "Logs");
  return logFolder_;
}

// Nothing restarts here. The reason is stored and TriggerRestartState acts on it once the loop
// reaches that state, so a handler should return right after this call and not request another
// state.
void Bootstrap::TriggerRestart(int32_t reason) {
  MAIN_LOG(LEVEL_DEBUG) << "Restart triggered with reason: " << RestartReasonName(reason);
  restartReason_ = reason;
  loop_.RequestState(STATE_TRIGGER_RESTART);
}

// The thread's outermost function: exceptions of these two kinds stop here, since one leaving a
// thread's entry would end the process. A BootstrapperException keeps its code and arguments,
// while other standard exceptions become kErrorUnexpected with their text as the message.
void Bootstrap::ThreadMain() {
  workerRunning_ = true;
  MAIN_LOG(LEVEL_DEBUG) << "Bootstrapper thread started";
  try {
    RunWorkerSteps();
  } catch (const BootstrapperException& error) {
    PostException(error, gui_);
  } catch (const std::exception& error) {
    const char* what = error.what();
    PostException(BootstrapperException(kErrorUnexpected, {{"message", what ? what : ""}}), gui_);
  }
  // Cleared before the window is told, so that a RequestExit made in answer to SetFinished already
  // returns true.
  workerRunning_ = false;
  MAIN_LOG(LEVEL_DEBUG) << "Bootstrapper thread completed";
  gui_.SetFinished();
}

// The order matters: the bundle is checked before any folder is made for it, the folder comes
// before the log files inside it, and the session hash is settled before analytics start with it.
void Bootstrap::RunWorkerSteps() {
  const InstallerOptions& options = GetInstallerOptions();
  if (options.crashdelay > 0) {
    MAIN_LOG(LEVEL_WARNING) << "A crash delay was set via command line argument.";
    CrashAfterDelay(options.crashdelay);
  }
  if (locator_->bundlePath.size() > kMaxBundlePath) throw BootstrapperException(kErrorPathTooLong, {});
  const std::string logName = setupMode_ ? "quillhaven-setup.log" : "quillhaven-launcher.log";
  if (!Settings::Instance().loaded) {
    // The bundle does not say which product it is: nothing is made for one.
    Bootstrapper::SetUpFallbackLog(logName, "The program's settings (Settings.json in its bundle) cannot be read");
    MAIN_LOG(LEVEL_ERROR) << "The bundle's settings cannot be read: the bundle is broken";
    throw BootstrapperException(kErrorBrokenBundle, {});
  }

  // When the folder needs administrator rights this returns normally with a restart requested. The
  // steps below then run without the folder, and it is made only when the loop starts.
  CreateAppFolder(logName);
  SetUpLogFiles(logName);

  MAIN_LOG(LEVEL_INFO) << "Quillhaven " << (setupMode_ ? "Setup" : "Launcher") << " " << GetVersionString()
                       << " started. ";
  MAIN_LOG(LEVEL_INFO) << "Running from: " << locator_->bundlePath;
  MAIN_LOG(LEVEL_INFO) << "Configuration: locale=" << locator_->locale << " uid=" << locator_->GetUid();
  // The reporter set-up of the locator and the constructor has run by now.
  const std::string reporter = Corvanta::Debug::CrashReporter::Instance().GetReporterPath();
  if (!reporter.empty()) {
    MAIN_LOG(LEVEL_INFO) << "Crash reporter found at: " << reporter;
  } else {
    MAIN_LOG(LEVEL_ERROR) << "Couldn't find error reporter.";
  }

  const Settings& settings = Settings::Instance();
  // One missing value is enough to stop: game given with an empty gamepath throws as well.
  if (settings.hasGameMap && (options.game.empty() || options.gamepath.empty())) {
    MAIN_LOG(LEVEL_ERROR) << "Ziderezizuvov launched without the proper arguments!";
    throw NativeException();
  }
  if (IsAdministrator()) {
    MAIN_LOG(LEVEL_INFO) << "Running as admin";
  }

  std::string embeddedSession, clientId;
  ReadEmbeddedData(embeddedSession, clientId);

  bool generated = false;
  // A session named on the command line wins over the embedded one, which is how a restarted copy
  // can carry on the same session. In that case generated stays false.
  if (!options.session.empty()) {
    sessionHash_ = options.session;
    MAIN_LOG(LEVEL_INFO) << "Session hash found: " << sessionHash_;
  } else {
    SetSessionHash(embeddedSession, generated);
  }

  qha::analytics::SetClientId(clientId);
  qha::analytics::StartSession(generated, locator_->locale, locator_->GetRegion(), sessionHash_,
                               locator_->platformFolderFound, setupMode_, settings.productUid);

  // These errors are raised before the state machine runs, so no ExceptionHandler can turn them
  // into another state; they go straight to ThreadMain. With both options set, this one is thrown
  // and the Agent's is never reached.
  if (options.error > 0) {
    MAIN_LOG(LEVEL_WARNING) << "An error code is set via command line argument. Raising that error now";
    throw BootstrapperException(options.error, {});
  }
  if (options.agenterror > 0) {
    MAIN_LOG(LEVEL_WARNING) << "An agent error code is set via command line argument. Raising that error now";
    throw AgentException(options.agenterror, {});
  }
  RunStateMachine();
}

// The metadata is stored twice on purpose: the locator uses its copy in this run, and
// TriggerRestartState hands embeddedMetadata_ to the next one.
void Bootstrap::ReadEmbeddedData(std::string& session, std::string& clientId) {
  const EmbeddedData data = EmbeddedData::Read(GetEmbeddedData(), NowMicros());
  embeddedMetadata_ = data.Metadata(GetInstallerOptions().metadata);
  locator_->externalMetadata = embeddedMetadata_;
  session = data.Member("session");
  clientId = data.Member("client_id");
}

void Bootstrap::SetSessionHash(const std::string& embeddedSession, bool& generated) {
  sessionHash_ = DecideSessionHash(setupMode_, embeddedSession, generated);
}

// Ends in one of four ways: the folder was there, it was made now, a request for administrator
// rights is pending, or an exception. Only a folder made by this run sets platformFolderMade_,
// which later allows CheckEnvironment to change its permissions.
void Bootstrap::CreateAppFolder(const std::string& logName) {
  const std::string& folder = locator_->platformFolder;
  if (folder.empty()) {
    // No place of the user's own to install into: the current folder is none.
    const std::string& wanted = locator_->missingDataFolder;
    const std::string reason = wanted.empty()
                                   ? "the home folder is not known (HOME is not set, nor is one in the user database)"
                                   : "the data folder " + wanted + " cannot be made";
    Bootstrapper::SetUpFallbackLog(logName, "There is no folder to install into: " + reason);
    MAIN_LOG(LEVEL_ERROR) << "There is no folder to install into: " << reason;
    throw BootstrapperException(kErrorCreateFolder, {{"directory", wanted.empty() ? "~" : wanted}});
  }
  struct stat info;
  // stat follows symbolic links, so a link to a folder passes as a folder. If stat fails for
  // whatever reason, the code goes on and tries to make the folder.
  if (::stat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throw BootstrapperException(kErrorFileInPlace, {{"filename", folder}});
    return;
  }
  if (CreateDirectoryChecked(folder, true)) {
    platformFolderMade_ = true;
    return;
  }
  // A path too long to make is too long for anyone: no rights are asked for in vain.
  if (!IsAdministrator() && !GetInstallerOptions().elevated && folder.size() < Corvanta::File::kMaxFolderPath) {
    qha::analytics::ReportError(kAnalyticsErrorKind, "Failed to create Quillhaven directory", "");
    // MakeFoldersAsAdministrator works from this list, so it is filled before the state is
    // requested.
    foldersForAdministrator_ = {folder};
    TriggerRestart(RESTART_ELEVATE);
    return;
  }
  throw BootstrapperException(kErrorCreateFolder, {{"directory", folder}});
}

void Bootstrap::SetUpLogFiles(const std::string& fileName) {
  const std::string folder = GetLogDirectory();
  // What is wrong there the user alone can mend, or the run logs elsewhere.
  RepairPermissions(folder, 0);
  const std::string used = Bootstrapper::SetUpLogFiles(folder, fileName);
  // An empty result leaves the preferred folder in place; otherwise GetLogDirectory names the
  // folder in use from now on.
  if (!used.empty()) logFolder_ = used;
}

// One ExceptionHandler serves the whole loop, so it sees every error the loop's hook receives in
// the run together with the same flags_.
void Bootstrap::RunStateMachine() {
  ExceptionHandler handler(locator_->platformFolder, services_.freeSpace);
  auto onError = [this, &handler](const BootstrapperException& error) {
    const ErrorDecision decision = handler.Handle(error, loop_.CurrentState(), flags_);
    // Throwing from inside the hook is what ends the run: the exception leaves the loop and
    // ThreadMain posts it. Without an ending the run goes on in the state the decision names, for
    // example to try a step again.
    if (decision.ending) throw *decision.ending;
    if (decision.resetAgentRecord) agentManager_->ResetAgentRecord();
    loop_.RequestState(decision.nextState);
  };
  // The loop logs each state it enters; the hook only tells analytics.
  auto onEnter = [](int32_t, const char* name) { qha::analytics::SetBootstrapperState(name); };
  loop_.Run([this] { return gui_.IsQuitRequested(); }, onError, onEnter);
}

void Bootstrap::CheckEnvironment() {
  const InstallerOptions& options = GetInstallerOptions();
  const Settings& settings = Settings::Instance();
  // Only a setup started directly looks for other instances. A copy started with a process path or
  // with the elevated option is skipped, since the instance that started it may still be closing.
  if (!locator_->hasProcessPath && setupMode_ && !options.elevated && !settings.hasGameMap) {
    const int32_t others = services_.countOtherInstances ? services_.countOtherInstances(locator_->bundleFileName)
                                                         : CountOtherInstances(locator_->bundleFileName);
    // A negative count means the check itself failed. The run then ends without an error in the
    // window, because it cannot tell whether it is alone.
    if (others < 0) {
      MAIN_LOG(LEVEL_ERROR) << "Failed to check if another instance of bootstrapper is running. Shutting down...";
      loop_.RequestState(STATE_EXITING);
      return;
    }
    if (others > 0) {
      MAIN_LOG(LEVEL_WARNING) << "Another instance of bootstrapper is running. Shutting down...";
      loop_.RequestState(STATE_EXITING);
      // When the platform folder was found the run just ends; otherwise the error tells the user
      // why nothing is being installed.
      if (!locator_->platformFolderFound) throw BootstrapperException(kErrorOtherInstance, {});
      return;
    }
  }
  for (const auto& [path, depth] : locator_->GetPermissionCheckPaths()) {
    // A folder the command line named is the user's to keep as it is, unless this run made it.
    if (path == locator_->platformFolder && !options.qhavdir.empty() && !platformFolderMade_) {
      MAIN_LOG(LEVEL_DEBUG) << "Leaving the permissions of the folder the command line named as they are: " << path;
      continue;
    }
    MAIN_LOG(LEVEL_DEBUG) << "Checking permissions on path: " << path << " depth=" << depth;
    RepairPermissions(path, depth);
  }
  // Administrator rights are asked for only to make a folder the run cannot
  // make (CreateAppFolder); what is there already they would not mend.
  MAIN_LOG(LEVEL_DEBUG) << "Elevation is unnecessary. The folders of the run are there.";
  loop_.RequestState(STATE_UPDATE_BOOTSTRAPPER);
}

void Bootstrap::UpdateBootstrapper() {
  // A failed or cancelled update must not lead to a restart.
  bool updateFailed = false;
  int32_t installedBuild = locator_->GetInstalledSetupBuild();
  if (flags_.selfUpdateWanted) {
    KavoAnalyticsHandler::StartTrackingBootstrapperAnalytics(telemetry_);
    // Raised before the fetch, so the error hook, which is given flags_, finds it set even when
    // the fetch throws.
    flags_.selfUpdateChecked = true;
    MAIN_LOG(LEVEL_DEBUG) << "Checking patch service for bootstrapper updates.";
    setupProduct_->FetchVersions([this](float) { gui_.SetProgress(ZONE_REPLACESETUP, 0); });
    if (setupProduct_->IsUpdateAvailable()) {
      // The update would write over the very folder this program runs from. The check for a newer
      // installed copy is skipped too, since the run goes straight on to the Agent.
      if (Corvanta::String::EqualNoCase(locator_->programFolder, locator_->GetSetupFolder())) {
        MAIN_LOG(LEVEL_WARNING)
            << "We need to patch but are running from the patching location. Continuing without patching.";
        loop_.RequestState(STATE_EXTRACT_AGENT);
        return;
      }
      updateFailed = !setupProduct_->Update([this](float fraction) { gui_.SetProgress(ZONE_REPLACESETUP, fraction); });
      FileVersion version;
      // An unreadable file gives -1 in each field, so installedBuild becomes -1, below any real
      // build number. The build is the fourth field: 1.2.3.4567 gives 4567.
      if (!FileVersion::Read(locator_->GetInstalledSetupPath(), &version)) version.SetAll(-1);
      installedBuild = version[3];
      qha::analytics::ReportSelfPatch(version[3]);
    } else {
      MAIN_LOG(LEVEL_INFO) << "We are currently up to date.";
    }
  }
  if (setupMode_) {
    // Only a copy on disk that is newer than this one is worth starting, and
    // a copy started for this reason never starts another.
    const bool startedAsInstalledSetup =
        locator_->hasProcessPath &&
        Corvanta::String::EqualNoCase(locator_->bundlePath, locator_->GetInstalledSetupPath());
    // Example: with build 120 installed and build 100 running, and no failed update, the installed
    // copy is started. That copy finds its own path equal to the installed one, so
    // startedAsInstalledSetup is true and it goes on to the Agent.
    if (ShouldRunInstalledSetup(!updateFailed, installedBuild, GetBuildNumber(), startedAsInstalledSetup)) {
      TriggerRestart(RESTART_RUN_SETUP);
      return;
    }
  }
  loop_.RequestState(STATE_EXTRACT_AGENT);
}

// Decides whether the Agent on disk will do. A launcher run accepts any Agent it can identify, a
// setup run also asks for a newer one, and a missing or unreadable Agent is downloaded in both
// modes.
void Bootstrap::ExtractAgent() {
  FileVersion version;
  const bool read = FileVersion::Read(locator_->agentAppPath, &version);
  KavoAnalyticsHandler::StartTrackingAgentAnalytics(telemetry_);
  bool download = true;
  // Both signs are needed: a readable version file and a known build. If either fails the Agent
  // counts as missing.
  if (read && locator_->GetLatestAgentBuild(-1) != 0) {
    download = false;
    if (setupMode_) {
      agentProduct_->FetchVersions([](float) {});
      if (agentProduct_->IsUpdateAvailable()) {
        MAIN_LOG(LEVEL_INFO) << "The installed agent is older than the one remotely available. Will download Agent.";
        download = true;
      } else {
        MAIN_LOG(LEVEL_INFO) << "Agent is currently up to date.";
      }
    }
    if (!download) flags_.agentReady = true;
  } else {
    MAIN_LOG(LEVEL_INFO) << "Agent is missing. Will download Agent.";
  }
  if (download) {
    // A remote build of 0 means no versions have been fetched yet. In a setup run with an Agent on
    // disk the check above has already done so, and asking again would be wasted.
    if (agentProduct_->RemoteBuild() == 0) {
      agentProduct_->FetchVersions([this](float) { gui_.SetProgress(ZONE_INSTALLAGENT, 0); });
    }
    flags_.agentReady =
        agentProduct_->Update([this](float fraction) { gui_.SetProgress(ZONE_INSTALLAGENT, fraction); });
    if (!flags_.agentReady) {
      // A download that did not finish leaves no Agent worth starting.
      if (gui_.IsQuitRequested()) {
        // A download broken off because the user quit is no error, so the run ends without a
        // message.
        loop_.RequestState(STATE_EXITING);
        return;
      }
      ThrowForProductError(KavoProduct::ERROR_INTERNAL, "The Agent could not be downloaded");
    }
    // The constructor made the same call before this Agent was on disk; it is repeated so that the
    // reporter can be looked for in the freshly filled folder.
    SetUpCrashReporter(locator_->agentFolder);
    flags_.agentUpdateWanted = true;
  }
  loop_.RequestState(STATE_START_AGENT);
}

void Bootstrap::StartAgent() {
  agentManager_->Start(GetInstallerOptions().transport, sessionHash_);
  loop_.RequestState(STATE_CHECK_AGENT);
}

// The normal next state is requested first and the branches below override it, so the code relies
// on the latest request being the one that counts.
void Bootstrap::CheckAgent() {
  loop_.RequestState(STATE_UPDATE_AGENT);
  const std::string agentUser = agentManager_->GetAgentUserId();
  if (agentUser.empty()) {
    // No user id: the Agent never answered its handshake (or could not be
    // started), which is not the same as another user's Agent.
    MAIN_LOG(LEVEL_ERROR) << "The agent did not answer its handshake. We can't perform work with agent.";
    throw BootstrapperException(kErrorAgentUnresponsive, {});
  }
  if (!IsAgentOfThisUser(agentUser, GetCurrentUserIdText())) {
    MAIN_LOG(LEVEL_WARNING)
        << "Agent is running as another user. We can't safely perform work with agent. Shutting down...";
    loop_.RequestState(STATE_EXITING);
    if (!locator_->platformFolderFound) throw BootstrapperException(kErrorAgentOfOtherUser, {});
  }
}

void Bootstrap::UpdateAgent() {
  // The flag goes up before the call, so if an error brings the run back to this state, the update
  // is not asked for again while the flag stands.
  if (flags_.agentUpdateWanted && !flags_.agentUpdateRequested) {
    flags_.agentUpdateRequested = true;
    agentManager_->UpdateAgent(gui_);
  }
  loop_.RequestState(STATE_CHECK_CLIENT);
}

void Bootstrap::CheckClient() {
  if (!agentManager_->IsClientInstalled(gui_)) {
    // On the first pass the flag is false and the run looks for a client that is present but not
    // registered. That state sets the flag and returns here, so a second miss leads to the
    // installation and the two states cannot circle.
    loop_.RequestState(flags_.unregisteredClientChecked ? STATE_INSTALL_CLIENT : STATE_CHECK_UNREGISTERED_CLIENT);
    return;
  }
  // An update already under way is followed even in a launcher run, which would otherwise go
  // straight to the launch.
  if (agentManager_->IsUpdateInProgress()) {
    MAIN_LOG(LEVEL_DEBUG) << "An update is in progress. Transitioning to update state to track the update.";
    loop_.RequestState(STATE_UPDATE_CLIENT);
    return;
  }
  // A setup run with no launch pending goes to the update; a launcher run, which wants no client
  // update, launches at once.
  const bool launch = agentManager_->IsLaunchPending() || !flags_.clientUpdateWanted;
  loop_.RequestState(launch ? STATE_LAUNCH_CLIENT : STATE_UPDATE_CLIENT);
}

void Bootstrap::UpdateClient() {
  // This state is reached from CheckClient and also right after InstallClient. The flag limits the
  // run to one update request, and a later pass just moves on to the launch.
  if (!flags_.clientUpdateRequested) {
    if (!GetInstallerOptions().installpath.empty() && !agentManager_->GetClientBranch().empty()) {
      MAIN_LOG(LEVEL_INFO) << "Beta branch detected on client, setting to retail branch";
      agentManager_->SetRetailBranch();
    }
    flags_.clientUpdateRequested = true;
    agentManager_->UpdateClient(gui_);
  } else {
    MAIN_LOG(LEVEL_DEBUG) << "Already updated client. Skipping update";
  }
  loop_.RequestState(STATE_LAUNCH_CLIENT);
}

// The last working state. If the launch throws, the exit below is never requested and the error
// hook decides how the run goes on.
void Bootstrap::LaunchClient() {
  gui_.SetProgress(ZONE_DONE, 0);
  agentManager_->LaunchClient(gui_, setupMode_ && !Settings::Instance().hasGameMap, GetInstallerCommandLine());
  gui_.SetProgress(ZONE_DONE, 1);
  loop_.RequestState(STATE_EXITING);
}

void Bootstrap::CheckUnregisteredClient() {
  const InstallerOptions& options = GetInstallerOptions();
  // An empty folder means there is no place to look, and the client is then registered from the
  // patch address instead. That is the case for each setup run, and for a launcher that has
  // neither a platform folder nor the tool setting.
  std::string folder;
  if (!setupMode_) {
    if (locator_->platformFolderFound) {
      folder = options.clientdir.empty() ? Corvanta::Path::Join(locator_->platformFolder, kClientBundleFolder)
                                         : options.clientdir;
    } else if (Settings::Instance().isAurelleTool) {
      folder = locator_->ProcessOrProgramFolder();
    }
  }
  if (!folder.empty()) {
    agentManager_->RegisterClient(gui_, folder);
  } else {
    agentManager_->RegisterClientFromPatchUrl(gui_, Settings::Instance().clientProductCode);
  }
  // Set whether or not a client turned up, because CheckClient uses it to know that this search
  // has had its one turn.
  flags_.unregisteredClientChecked = true;
  loop_.RequestState(STATE_CHECK_CLIENT);
}

void Bootstrap::InstallClient() {
  const InstallerOptions& options = GetInstallerOptions();
  std::string installFolder = options.installpath;
  // A platform folder that was found overrides the path from the command line: with /home/u/q
  // found, the client goes to /home/u/q/Quillhaven even if installpath says /opt/x.
  if (locator_->platformFolderFound) installFolder = Corvanta::Path::Join(locator_->platformFolder, kInstallFolderName);
  // Stays empty when there is no setup archive beside the run, and is passed on as such.
  std::string mediaPath;
  if (locator_->HasSetupArchive()) mediaPath = locator_->GetSetupArchivePath();
  // The client never goes where the setup program or the Agent lives.
  agentManager_->SetOwnFolders({locator_->agentFolder, locator_->GetSetupFolder()});
  agentManager_->InstallClient(gui_, locator_->BuildPatchUrl("patch"), Settings::Instance().clientProductCode,
                               locator_->locale, Corvanta::String::ToLower(locator_->GetRegion()),
                               locator_->platformFolderFound, installFolder, mediaPath);
  loop_.RequestState(STATE_UPDATE_CLIENT);
}

// Requests no next state: the run moves on when ApplyLanguageSelection does so after the user's
// choice.
void Bootstrap::ShowLanguageScreen() { gui_.RequestUIState(UISTATE_RUNNING_LANGUAGE); }

// Handles both kinds of restart. For RESTART_ELEVATE the process stays and only the folders are
// made elsewhere; any other reason starts a copy and ends this one. The copy gets the session hash
// and the metadata, so it continues the same session.
void Bootstrap::TriggerRestartState() {
  if (restartReason_ == RESTART_ELEVATE) {
    MakeFoldersAsAdministrator();
    return;
  }
  RestartRequest request;
  request.reason = restartReason_;
  request.sessionHash = sessionHash_;
  request.embeddedMetadata = embeddedMetadata_;
  request.setupMode = setupMode_;
  RestartPlan plan = PlanRestart(request, GetInstallerCommandLine(), *locator_);
  // The copy started next shows a window of its own: never two at once.
  gui_.HideWindowBeforeHandOver(kHandOverHideLimitMs);
  // A window closed since the restart was asked for ends the run here: a copy
  // started now would bring the window back and go on against the user's word.
  if (gui_.IsQuitRequested()) {
    MAIN_LOG(LEVEL_INFO) << "The user quit before the restart; no copy is started";
    loop_.RequestState(STATE_EXITING);
    return;
  }
  if (services_.restart) {
    services_.restart(plan);
  } else {
    PerformRestart(plan);
  }
  loop_.RequestState(STATE_EXITING);
}

// Nothing of the program runs with administrator rights: the launch helper
// makes the folders the run cannot make and hands them to the user, and the
// run goes on as it was, with its window and as its user.
void Bootstrap::MakeFoldersAsAdministrator() {
  // Rights are asked for at most once in a run. Coming here again means the first attempt did not
  // help, so the run fails with an error and does not show the prompt over and over.
  if (GetInstallerOptions().elevated || flags_.administratorAskedFor) {
    throw BootstrapperException(Settings::Instance().isAurelleTool ? kErrorElevatedTwiceTool : kErrorElevatedTwice, {});
  }
  flags_.administratorAskedFor = true;
  std::string list;
  // Joined for the messages only: the folders /a and /b read as "/a, /b".
  for (const std::string& folder : foldersForAdministrator_) list += (list.empty() ? "" : ", ") + folder;
  MAIN_LOG(LEVEL_INFO) << "Asking for administrator rights to make: " << list;
  const Corvanta::Process::ElevatedFolders made =
      services_.makeFolders ? services_.makeFolders(foldersForAdministrator_)
                            : Corvanta::Process::MakeFoldersAsAdministrator(foldersForAdministrator_);
  if (!made.output.empty()) {
    MAIN_LOG(LEVEL_INFO) << "The elevation back end wrote: " << made.output;
  }
  if (made.outcome != Corvanta::Process::ElevatedFolders::kMade) {
    MAIN_LOG(LEVEL_ERROR) << "Administrator rights to make " << list << " could not be had: " << made.reason;
    // One line of our own: what the back end wrote is in the log.
    std::fprintf(stderr, "Administrator rights to make %s could not be had: %s\n", list.c_str(), made.reason.c_str());
    throw BootstrapperException(kErrorRespawnFailed, {});
  }
  // A good overall outcome is not enough: each folder is checked on its own, and the first that
  // failed or is not there ends the run.
  for (size_t i = 0; i < foldersForAdministrator_.size(); ++i) {
    const std::string& folder = foldersForAdministrator_[i];
    // The list of errors may be shorter than the list of folders; a folder without an entry counts
    // as failed with EIO.
    const int error = i < made.errors.size() ? made.errors[i] : EIO;
    if (error != 0 || !Corvanta::File::IsDirectory(folder.c_str())) {
      MAIN_LOG(LEVEL_ERROR) << "The folder could not be made with administrator rights either: " << folder << " ("
                            << std::strerror(error ? error : ENOENT) << ")";
      throw BootstrapperException(kErrorCreateFolder, {{"directory", folder}});
    }
    MAIN_LOG(LEVEL_INFO) << "Made with administrator rights for this user: " << folder;
    // The folder now counts as made by this run, so CheckEnvironment looks after its permissions
    // even if the command line named it.
    if (folder == locator_->platformFolder) platformFolderMade_ = true;
  }
  // The run goes back to the environment check in the same process, where the permission checks
  // now find the new folders in place.
  loop_.RequestState(STATE_CHECK_ENVIRONMENT);
}

}  // namespace Bootstrapper
