/*
 * Runs blocking operations against the local Agent for a worker thread. An operation resets a
 * tracking record, sends its request through the Agent client's manager and then waits in short
 * steps, while the listener callbacks store codes, statuses, progress and flags in that record and
 * signal it. The worker turns what it reads into progress on the window, a plain return or an
 * exception. Start has to come first, because requests go through Manager(), which throws while
 * there is no manager. The reset has to precede the request, or an early answer would be wiped. A
 * launch first tries the program itself and asks the Agent only when that is declined.
 */
#include "src/Bootstrapper/core/AgentManager.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "base/log/qhav/LineSafe.h"
#include "base/log/qhav/Message.h"
#include "base/process/CodeSignature.h"
#include "base/process/Launch.h"
#include "base/string/Compare.h"
#include "base/time/Time.h"
#include "src/Agent/GameData.h"
#include "src/Bootstrapper/BootstrapperException.h"
#include "src/Bootstrapper/CommandLine.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/Bootstrapper/SetupErrors.h"
#include "src/Bootstrapper/core/ClientLaunchArguments.h"
#include "src/Bootstrapper/core/GeoIp.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/Bootstrapper/core/LogChannels.h"
#include "src/BootstrapperGui/GuiController.h"
#include "src/json/Writer.h"

namespace Bootstrapper {
namespace {

// Compared without regard to case, so "Corvanta_Update_Agent" matches too; kAgentTarget below is
// compared exactly.
constexpr char kAgentUpdateUid[] = "corvanta_update_agent";
constexpr char kAgentTarget[] = "agent";
// OnOperationStatus takes reports under this uid as the client's.
constexpr char kUndeterminedUid[] = "qha_undetermined_";
// The waits look at quit, the record and their limit again after each step of this length.
constexpr uint32_t kWaitStepMs = 100;
// Raised here by InstallClient when a context exists already.
constexpr int32_t kContextExists = 2600;
constexpr int32_t kLaunchConflict = 2410;
constexpr int32_t kStatusBlockedByUpdate = 1008;

// Shared by both records, used by the worker only.
struct Impediment {
  // 0 means that nothing is being waited out; since has a meaning only while this is not 0.
  int32_t code = 0;
  uint32_t since = 0;
};
// A function-local static keeps the impediment between calls, so one seen during one operation is
// still current when the next starts tracking.
Impediment& CurrentImpediment() {
  static Impediment impediment;
  return impediment;
}

// Gives one line for the log, such as "{[0]=--a, [1]=--b}", or "{}" for no arguments. Each value
// passes through RedactArgument first, so the log does not show what that function hides.
std::string DescribeArguments(const std::vector<std::string>& arguments) {
  std::ostringstream out;
  out << "{";
  for (size_t i = 0; i < arguments.size(); ++i) {
    out << (i ? ", " : "") << "[" << i << "]=" << RedactArgument(arguments[i]);
  }
  out << "}";
  return out.str();
}

}  // namespace

// No manager is made here; Start does that once the transport and session are known. An empty
// factory is accepted and makes Start throw.
AgentManager::AgentManager(std::shared_ptr<Locator> locator, ManagerFactory factory)
    : clientUid_(Agent::GetProductUid()), locator_(std::move(locator)), factory_(std::move(factory)) {}

AgentManager::~AgentManager() {
  // The Agent client's thread may be delivering an event right now: the
  // context goes only after it is unregistered and that thread has stopped.
  if (manager_) {
    manager_->RemoveListener(this);
    if (installContext_) manager_->RemoveInstallContext(installContext_.get());
  }
  // Resetting by hand fixes the order: installContext_ is declared after manager_, so the implicit
  // destruction would free the context first, while the manager still exists.
  manager_.reset();
  installContext_.reset();
}

// Requests take the manager from here, so one made before Start ends in an exception and not in a
// null dereference.
Agent::AgentManager& AgentManager::Manager() {
  if (!manager_) throw BootstrapperException(kErrorAgentUnresponsive, {});
  return *manager_;
}

bool AgentManager::IsAgentUpdate(const std::string& uid) const {
  return Corvanta::String::EqualNoCase(uid, kAgentUpdateUid);
}
bool AgentManager::IsClient(const std::string& uid) const { return Corvanta::String::EqualNoCase(uid, clientUid_); }

// May be called again: the manager is made once, so the transport and session of a later call go
// unused, but the manager's own Start runs again and the two session strings are refreshed.
void AgentManager::Start(int32_t transport, const std::string& session) {
  std::lock_guard<std::mutex> lock(lock_);
  AGENT_LOG(LEVEL_DEBUG) << "Starting agent";
  if (!manager_) {
    if (!factory_) throw BootstrapperException(kErrorAgentUnresponsive, {});
    manager_ = factory_(transport, session);
    if (!manager_) throw BootstrapperException(kErrorAgentUnresponsive, {});
    // Listening begins before the manager starts, so events sent during the start already find
    // their record.
    manager_->AddListener(this);
  }
  manager_->Start();
  // Drops what the Agent's record gathered during the start, so that it cannot end a later wait.
  agentRecord_.Reset();
  std::string agentSession = manager_->GetSession();
  std::string userId = manager_->GetUserId();
  // Taken only after both values were fetched: the getters then wait for two moves and not for the
  // Agent's start, which runs under lock_.
  std::lock_guard<std::mutex> hold(sessionLock_);
  agentSession_ = std::move(agentSession);
  agentUserId_ = std::move(userId);
}

std::string AgentManager::GetAgentUserId() const {
  std::lock_guard<std::mutex> hold(sessionLock_);
  return agentUserId_;
}

std::string AgentManager::GetAgentSession() const {
  std::lock_guard<std::mutex> hold(sessionLock_);
  return agentSession_;
}

// A uid that is neither the Agent's update nor the client is dropped. The status is stored before
// the signal, so a woken worker reads the new value.
void AgentManager::OnStatus(const std::string& uid, int32_t status) {
  TrackingRecord* record = IsAgentUpdate(uid) ? &agentRecord_ : IsClient(uid) ? &clientRecord_ : nullptr;
  if (!record) return;
  record->status = status;
  record->Signal();
}

void AgentManager::OnError(const Agent::AgentErrorData& error) {
  AGENT_LOG(LEVEL_ERROR) << "Error reported by agent: target=" << qhav::log::LineSafe(error.target)
                         << " code=" << error.code << " message=" << qhav::log::LineSafe(error.message);
  // An error of the Agent itself concerns whichever operation is waiting, so both records get it.
  // A target that matches no branch is only logged.
  if (error.target == kAgentTarget) {
    agentRecord_.SetError(error.code, error.details);
    clientRecord_.SetError(error.code, error.details);
    agentRecord_.Signal();
    clientRecord_.Signal();
  } else if (IsAgentUpdate(error.target)) {
    agentRecord_.SetError(error.code, error.details);
    agentRecord_.Signal();
  } else if (IsClient(error.target)) {
    clientRecord_.SetError(error.code, error.details);
    clientRecord_.Signal();
  }
}

void AgentManager::OnErrorCleared(const std::string& uid, int32_t previousCode) {
  // Only the recorded code can be cleared: with 805 recorded, a report that 804 has cleared
  // changes nothing. The signal after a real clearing lets HandleImpediment see the 0 and log the
  // end.
  if (!IsClient(uid) || clientRecord_.code != previousCode) return;
  clientRecord_.code = 0;
  clientRecord_.Signal();
}

void AgentManager::OnInstallProgress(const std::string& uid,
                                     const Corvanta::Lock::RefPtr<Agent::InstallProgressInfo>& info) {
  if (!info.Get()) return;
  if (IsAgentUpdate(uid)) {
    agentProgress_ = info->progress;
    agentRecord_.Signal();
  } else if (IsClient(uid)) {
    clientProgress_ = info->progress;
    clientRecord_.Signal();
  }
}

// Sets the flag that the registration and launch waits look for. A launch is done once its session
// runs, a registration once it has ended; a session that ends or an install that runs sets
// nothing.
void AgentManager::OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) {
  if (!IsClient(uid) && !Corvanta::String::EqualNoCase(uid, kUndeterminedUid)) return;
  if ((type == Agent::OP_GAME_SESSION && status == Agent::OPERATION_RUNNING) ||
      (type == Agent::OP_REGISTER && status == Agent::OPERATION_ENDED)) {
    clientRecord_.done = true;
    clientRecord_.Signal();
  }
}

void AgentManager::OnGameChanged(const std::string& uid, const Corvanta::Lock::RefPtr<Agent::GameData>&) {
  // Wakes the worker without changing the record, so TrackProgress does not count it as movement.
  if (IsClient(uid)) clientRecord_.Signal();
}

// The uid is not looked at: the signal carries no result, and the waits read the record's fields
// again on waking.
void AgentManager::OnGameRemoved(const std::string&) { clientRecord_.Signal(); }

// The flag for a fresh install is ignored, since an install and an update end the same wait in
// TrackProgress.
void AgentManager::OnUpdateCompleted(const std::string& uid, bool) {
  TrackingRecord* record = IsAgentUpdate(uid) ? &agentRecord_ : IsClient(uid) ? &clientRecord_ : nullptr;
  if (!record) return;
  record->completed = true;
  record->Signal();
}

void AgentManager::RaiseRecordError(const TrackingRecord& record) {
  // Copied once because the Agent client's thread may change it meanwhile; the test, the log line
  // and the exception then agree.
  const int32_t code = record.code;
  if (code == 0) return;
  AGENT_LOG(LEVEL_ERROR) << "Fatal error occurred while updating: " << code;
  throw AgentException(code, record.GetParameters());
}

// Splits codes in two: those from kAgentImpedimentFirst to kAgentImpedimentLast are waited out and
// logged once, any other nonzero code is thrown. A return to 0 closes the open impediment and logs
// how long it lasted.
void AgentManager::HandleImpediment(const TrackingRecord& record) {
  const int32_t code = record.code;
  Impediment& impediment = CurrentImpediment();
  if (code < kAgentImpedimentFirst || code > kAgentImpedimentLast) {
    RaiseRecordError(record);
    // RaiseRecordError has returned, so the code is 0 here.
    if (code == 0 && impediment.code != 0) {
      const float seconds = static_cast<float>(Corvanta::Time::GetTickMs() - impediment.since) / 1000.0f;
      impediment.code = 0;
      std::ostringstream text;
      // Without std::fixed this means two significant digits: 0.456 prints as 0.46 and 12.3 as 12.
      text << std::setprecision(2) << seconds;
      AGENT_LOG(LEVEL_WARNING) << "Agent update impedimente resolved in " << text.str() << " seconds";
    }
    return;
  }
  // A repeated code keeps its first time and adds no log line; a different impediment replaces the
  // current one and starts a new time.
  if (code == impediment.code) return;
  AGENT_LOG(LEVEL_WARNING) << "Impediment received, but not handled: " << GetAgentErrorCode(code);
  impediment.code = code;
  impediment.since = Corvanta::Time::GetTickMs();
}

// Expects a record that was reset before the request. It returns normally both on completion and
// on quit, so a caller that must tell them apart has to ask the window. Errors leave through
// HandleImpediment, a stall through stallCode.
void AgentManager::TrackProgress(GuiController& gui, int32_t zone, TrackingRecord& record,
                                 const std::atomic<double>& progress, uint32_t stallMs, int32_t stallCode) {
  AGENT_LOG(LEVEL_DEBUG) << "Tracking agent progress for zone: " << GuiController::GetZoneName(zone);
  uint32_t lastEvent = Corvanta::Time::GetTickMs();
  double lastProgress = progress;
  while (!gui.IsQuitRequested() && !record.completed) {
    if (record.Wait(kWaitStepMs)) {
      HandleImpediment(record);
      // Read once, so the bar and the comparison below use the same value.
      const double now = progress;
      gui.SetProgress(zone, static_cast<float>(now));
      // Only movement counts: an Agent that signals without progressing is stalled too.
      if (now != lastProgress || record.completed || record.code != 0) lastEvent = Corvanta::Time::GetTickMs();
      lastProgress = now;
      continue;
    }
    // Checked only after a step without a signal, and suspended while an impediment is open, since
    // the Agent is then expected to stand still. With a limit of 300 ms and the last movement at
    // tick 1000, the first quiet step that ends at 1300 or later throws.
    if (Corvanta::Time::GetTickMs() - lastEvent >= stallMs && CurrentImpediment().code == 0) {
      AGENT_LOG(LEVEL_ERROR) << "No progress from the agent for zone " << GuiController::GetZoneName(zone) << " in "
                             << stallMs << " ms";
      throw BootstrapperException(stallCode, {});
    }
  }
}

void AgentManager::UpdateAgent(GuiController& gui) {
  agentProgress_ = 0;
  agentRecord_.Reset();
  Manager().UpdateAgent();
  TrackProgress(gui, ZONE_UPDATEAGENT, agentRecord_, agentProgress_, limits_.agentStallMs, kErrorAgentUnresponsive);
  // Sent once tracking has returned; a stall or an error throws before it.
  Manager().SetBetaOptIn(true);
}

void AgentManager::UpdateClient(GuiController& gui) {
  clientRecord_.Reset();
  clientProgress_ = 0;
  AGENT_LOG(LEVEL_DEBUG) << "Performing client update";
  Manager().UpdateGame(clientUid_, true);
  // installKind_ is 0 until InstallClient sets it, so an update without an install in this run
  // uses the plain zone.
  const int32_t zone = installKind_ == 1   ? ZONE_UPDATECLIENT_DISC
                       : installKind_ == 2 ? ZONE_UPDATECLIENT_WEB
                                           : ZONE_UPDATECLIENT;
  TrackProgress(gui, zone, clientRecord_, clientProgress_, limits_.clientStallMs, kErrorInstallStalled);
}

// Works in two waits on the same record: WaitForUser until the install form is settled and the
// install starts, then TrackProgress until it completes. The record is not reset between them, so
// a completion that arrives early still counts.
void AgentManager::InstallClient(GuiController& gui, const std::string& patchUrl, const std::string& productCode,
                                 const std::string& locale, const std::string& region, bool shortcut,
                                 const std::string& installFolder, const std::string& mediaPath) {
  clientRecord_.Reset();
  clientProgress_ = 0;
  // The context is freed only by the destructor, so a second call is refused even when the first
  // one failed.
  if (installContext_) throw AgentException(kContextExists, {});
  installContext_ = std::make_unique<SimpleInstallContext>(&Manager(), &gui, clientUid_, patchUrl, productCode, locale,
                                                           region, mediaPath);
  // Both settings are in place before Install hands the context to the manager, which gets a raw
  // pointer while ownership stays here.
  installContext_->SetAnswerLimit(limits_.clientStallMs);
  installContext_->SetOwnFolders(ownFolders_);
  Manager().Install(installContext_.get());
  installContext_->AddLanguage(locale);
  // A given folder answers the form in the user's place; shortcut is used only in that case.
  if (!installFolder.empty()) installContext_->Preset(installFolder, shortcut);

  switch (installContext_->WaitForUser(clientRecord_)) {
    case SimpleInstallContext::WaitResult::kAgentError:
      // Returns without throwing when the code was cleared in the meantime, and tracking goes on.
      RaiseRecordError(clientRecord_);
      break;
    case SimpleInstallContext::WaitResult::kTimedOut:
      AGENT_LOG(LEVEL_ERROR) << "The install did not start";
      throw BootstrapperException(kErrorInstallStalled, {});
    default:
      break;
  }
  const bool fromMedia = !mediaPath.empty();
  // Remembered so that a later UpdateClient shows the zone that fits this install's source.
  installKind_ = fromMedia ? 1 : 2;
  TrackProgress(gui, fromMedia ? ZONE_INSTALLCLIENT_DISC : ZONE_INSTALLCLIENT_WEB, clientRecord_, clientProgress_,
                limits_.clientStallMs, kErrorInstallStalled);
}

// This and the two setters below do nothing until InstallClient has made the context.
void AgentManager::ConfirmInstallForm() {
  if (installContext_) installContext_->Confirm();
}

void AgentManager::SetInstallFolder(const std::string& folder) {
  if (installContext_) installContext_->SetInstallFolder(folder);
}

void AgentManager::SetInstallOption(bool shortcut) {
  if (installContext_) installContext_->SetInstallOption(shortcut);
}

// Sends the folder as a JSON object with the single member install_dir. An error of the Agent does
// not throw: the call returns and the code stays in ClientRecord() for the caller.
void AgentManager::RegisterClient(GuiController& gui, const std::string& installFolder) {
  clientRecord_.Reset();
  json::Object instructions;
  instructions["install_dir"] = json::String(installFolder);
  std::string text;
  json::Writer writer(text);
  writer.Visit(instructions);
  Manager().Register(clientUid_, text);
  AwaitRegistration(gui, false);
}

void AgentManager::RegisterClientFromPatchUrl(GuiController& gui, const std::string& productCode) {
  clientRecord_.Reset();
  Manager().RegisterFromPatchUrl(productCode, locator_->BuildPatchUrl("patch"), "", "", "", clientUid_);
  AwaitRegistration(gui, true);
}

// Returns when the registration is done, on quit, or when the record holds a code, which the
// caller has to read itself; only a stall throws. The record must have been reset before the
// request.
void AgentManager::AwaitRegistration(GuiController& gui, bool notice) {
  uint32_t lastChange = Corvanta::Time::GetTickMs();
  int32_t lastStatus = clientRecord_.status;
  while (!gui.IsQuitRequested() && !clientRecord_.done) {
    if (clientRecord_.Wait(kWaitStepMs)) {
      if (notice && clientRecord_.status == kStatusBlockedByUpdate) gui.SetWaitingForUpdate(true);
      if (clientRecord_.code != 0) return;
    }
    // Only a new status is movement: an Agent that keeps repeating itself is stalled too.
    if (clientRecord_.status != lastStatus) {
      lastStatus = clientRecord_.status;
      lastChange = Corvanta::Time::GetTickMs();
    } else if (!clientRecord_.done && Corvanta::Time::GetTickMs() - lastChange >= limits_.registerStallMs) {
      AGENT_LOG(LEVEL_ERROR) << "The agent did not finish registering the client in " << limits_.registerStallMs
                             << " ms";
      throw BootstrapperException(kErrorAgentUnresponsive, {});
    }
  }
  if (notice) gui.SetWaitingForUpdate(false);
}

void AgentManager::SetRetailBranch() { Manager().SetBranch(clientUid_, ""); }

// Answers false at once when the manager has no resource for the client. Otherwise it waits until
// the status is known and no registration is pending, because an open registration can still
// change the answer.
bool AgentManager::IsClientInstalled(GuiController& gui) {
  Corvanta::Lock::RefPtr<Agent::GameResource> resource = Manager().GetGameResource(clientUid_);
  if (!resource) return false;
  const uint32_t start = Corvanta::Time::GetTickMs();
  while (!gui.IsQuitRequested()) {
    const Corvanta::Lock::RefPtr<Agent::ServerData> status = resource->gameData->CopyStatus();
    if (status && status->statusKnown && !HasPendingOperation(Agent::OP_REGISTER)) break;
    // Impediments are not waited out here: any nonzero code throws.
    if (clientRecord_.Wait(kWaitStepMs)) RaiseRecordError(clientRecord_);
    // Measured from the start of the call, so signals do not extend it as movement does in
    // TrackProgress.
    if (Corvanta::Time::GetTickMs() - start >= limits_.statusMs) {
      AGENT_LOG(LEVEL_ERROR) << "The agent did not report the status of the client";
      throw BootstrapperException(kErrorAgentUnresponsive, {});
    }
  }
  // Read again because a quit also leads here, possibly with no status at all, which counts as not
  // installed.
  const Corvanta::Lock::RefPtr<Agent::ServerData> status = resource->gameData->CopyStatus();
  return status && status->installed;
}

bool AgentManager::HasPendingOperation(Agent::AgentOpType type) {
  Corvanta::Lock::RefPtr<Agent::GameResource> resource = Manager().FindGameResource(clientUid_);
  if (!resource) return false;
  Corvanta::Lock::RefPtr<Agent::Operation> operation = resource->FindOperation(type);
  return operation && operation->phase.load() != Agent::PHASE_DONE;
}

bool AgentManager::IsUpdateInProgress() { return HasPendingOperation(Agent::OP_INSTALL); }
bool AgentManager::IsLaunchPending() { return HasPendingOperation(Agent::OP_GAME_SESSION); }

// Gives an empty pointer when there is no manager, where Manager() would throw; LaunchClient then
// goes on to the Agent.
Corvanta::Lock::RefPtr<Agent::ServerData> AgentManager::ClientStatus() {
  if (!manager_) return {};
  Corvanta::Lock::RefPtr<Agent::GameResource> resource = manager_->FindGameResource(clientUid_);
  if (!resource || !resource->gameData) return {};
  return resource->gameData->CopyStatus();
}

std::string AgentManager::GetClientBranch() {
  Corvanta::Lock::RefPtr<Agent::ServerData> status = ClientStatus();
  return status ? status->branch : std::string();
}

void AgentManager::LaunchClient(GuiController& gui, bool toInstall, const InstallerCommandLine& setup) {
  ClientLaunch launch;
  launch.toInstall = toInstall;
  launch.installedThisRun = HasInstallContext();
  if (toInstall) launch.detected = qha::GetGeoIpInfo();
  const std::vector<std::string> arguments = BuildClientLaunchArguments(*locator_, setup, launch);
  const std::string& uid = locator_->GetUid();
  AGENT_LOG(LEVEL_INFO) << (toInstall ? "Launching client to install " : "Launching client to launch ") << uid;
  // Held in a local so that the raw pointer passed to LaunchProgram stays valid during the call.
  const Corvanta::Lock::RefPtr<Agent::ServerData> status = ClientStatus();
  if (LaunchProgram(status.Get(), arguments)) return;
  AGENT_LOG(LEVEL_INFO) << (toInstall ? "Asking Agent to launch client to install "
                                      : "Agent launching client to launch ")
                        << uid;
  LaunchDesktopApp(gui, arguments);
}

void AgentManager::LaunchDesktopApp(GuiController& gui, const std::vector<std::string>& arguments) {
  AGENT_LOG(LEVEL_INFO) << "Launching Aurelle: arguments=" << DescribeArguments(arguments);
  // A done flag left from a registration would otherwise end this wait at once as a success.
  clientRecord_.Reset();
  Manager().LaunchGame(clientUid_, arguments);
  const uint32_t start = Corvanta::Time::GetTickMs();
  while (!clientRecord_.done && clientRecord_.code == 0) {
    if (gui.IsQuitRequested()) {
      AGENT_LOG(LEVEL_INFO) << "Stopped waiting for the launch of Quillhaven: the user quit";
      return;
    }
    clientRecord_.Wait(kWaitStepMs);
    // The record is read again after the wait, so an answer that came in the last step wins over
    // the limit.
    if (!clientRecord_.done && clientRecord_.code == 0 && Corvanta::Time::GetTickMs() - start >= limits_.launchMs) {
      AGENT_LOG(LEVEL_ERROR) << "The agent did not report the launch of Quillhaven";
      throw BootstrapperException(kErrorLaunchFailed, {});
    }
  }
  const int32_t code = clientRecord_.code;
  // Has to come before the range below, which also contains 2410 and would report a general
  // failure.
  if (code == kLaunchConflict) {
    AGENT_LOG(LEVEL_ERROR) << "Failed to launch Quillhaven due to conflict: " << code;
    throw BootstrapperException(kErrorLaunchBusy, {});
  }
  if (code == 1 || code == 2 || (code >= 2100 && code <= 3003)) {
    AGENT_LOG(LEVEL_ERROR) << "Failed to launch Quillhaven via agent: " << code;
    throw BootstrapperException(kErrorLaunchFailed, {});
  }
  // A code outside the cases above does not undo a launch that was reported as running.
  if (clientRecord_.done) {
    AGENT_LOG(LEVEL_INFO) << "Quillhaven launched successfully.";
    return;
  }
  // Reached with a code such as 5 and no running session.
  AGENT_LOG(LEVEL_INFO) << "Failed to launch Quillhaven due to ongoing operations (or unknown).";
  throw BootstrapperException(kErrorLaunchFailed, {});
}

bool LaunchProgram(const Agent::ServerData* clientStatus, const std::vector<std::string>& arguments) {
  std::string path;
  std::vector<std::string> binaryArguments;
  // Without a usable status the path stays empty, and the signature check below is what declines
  // the launch.
  const Agent::LaunchRecord* binary =
      clientStatus && clientStatus->statusKnown && clientStatus->installed ? clientStatus->GetGameBinary() : nullptr;
  if (binary) {
    path = clientStatus->install_dir;
    const std::string& relative = binary->relative_path;
    // Adds one separator only where neither side has it: "/Apps" with "Q.app" and "/Apps/" with
    // "Q.app" both give "/Apps/Q.app". An empty install_dir adds none.
    if (!path.empty() && path.back() != '/' && !(relative.size() && relative.front() == '/')) path += "/";
    path += relative;
    binaryArguments = binary->launch_arguments;
  }
  const Corvanta::System::CodeSignatureResult signature = Corvanta::System::CheckCodeSignature(path.c_str());
  if (signature.code != Corvanta::System::kSignatureValid) {
    AGENT_LOG(LEVEL_ERROR) << "Corvanta code signature check failed on '" << qhav::log::LineSafe(path)
                           << "', not launching. Error=" << signature.code << " OS err details1=" << signature.details1
                           << " OS err details2=" << signature.details2;
    return false;
  }
  // The caller's arguments come first, then those of the binary that the caller did not give.
  // Whole strings are compared, so [a, b] with [a, c] gives [a, b, c], while "--x=1" and "--x=2"
  // are both kept.
  std::vector<std::string> all = arguments;
  for (const std::string& given : arguments) {
    auto it = std::find(binaryArguments.begin(), binaryArguments.end(), given);
    if (it != binaryArguments.end()) binaryArguments.erase(it);
  }
  all.insert(all.end(), binaryArguments.begin(), binaryArguments.end());

  Corvanta::Process::LaunchOptions options;
  options.arguments = all;
  options.elevationMode = Corvanta::Process::kElevateNever;
  options.requireSignature = true;
  Corvanta::Process::LaunchStatus status;
  status.monitorRequested = false;
  const bool launched = Corvanta::Process::Launch(path.c_str(), options, &status);
  if (launched) {
    std::ostringstream text;
    // Only the log gets the redacted form; the program was started with the full arguments.
    for (const std::string& argument : all) text << " " << qhav::log::LineSafe(RedactArgument(argument));
    AGENT_LOG(LEVEL_INFO) << "Launched " << qhav::log::LineSafe(path) << " with args:" << text.str()
                          << ", pid: " << status.processId.load();
  } else {
    const int32_t result = status.result;
    const char* name = result == 3   ? " (FAILED)"
                       : result == 2 ? " (BAD_ARGUMENT)"
                       : result == 1 ? " (PATH_DOES_NOT_EXIST)"
                                     : nullptr;
    if (name) {
      AGENT_LOG(LEVEL_ERROR) << "Could not launch " << qhav::log::LineSafe(path) << name;
    } else {
      AGENT_LOG(LEVEL_ERROR) << "Could not launch " << qhav::log::LineSafe(path) << " (" << result << ")";
    }
  }
  // Runs after a failed launch too, before the local status that Launch was given goes out of
  // scope.
  Corvanta::Process::StopMonitor(&status);
  return launched;
}

}  // namespace Bootstrapper
