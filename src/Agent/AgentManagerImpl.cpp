/*
 * Turns calls on the manager into work for one policy thread, where the operations of each game
 * run and talk to the local Agent. Most methods only post a closure; on the policy thread it
 * fetches the game's resource, sets up one of its operations and starts it or triggers its policy.
 * Sessions and versions are instead fetched on the calling thread. The resource map is shared
 * between threads under mutex_, and install contexts under the router's own mutex. Work posted
 * before Start waits in the queue, and the thread must be stopped before policies and resources
 * are released.
 */
#include "src/Agent/AgentManagerImpl.h"

#include <sys/stat.h>

#include "base/log/qhav/LineSafe.h"
#include "base/log/qhav/Message.h"
#include "src/Agent/AgentLaunchException.h"
#include "src/Agent/BackfillOperation.h"
#include "src/Agent/ExecuteOperation.h"
#include "src/Agent/RegisterOperation.h"
#include "src/Agent/UninstallOperation.h"
#include "src/Agent/VersionOperation.h"
#include "src/json/Lookup.h"

namespace Agent {
namespace {

// Built once, on first use, so that Start and RefreshGameList mean the same policy.
const PolicyKey& GamesListKey() {
  static const PolicyKey key("games list policy");
  return key;
}

// Lets the JSON writer do the quoting and escaping: the text is written as the only member of an
// object and its value is cut out again. The first " : " is the one after the key, so a text that
// contains " : " itself does no harm.
std::string JsonString(const std::string& text) {
  json::Object holder;
  holder["v"] = text;
  const std::string written = WriteBody(holder);
  // "{\n\t\"v\" : <value>\n}"
  const size_t start = written.find(" : ") + 3;
  // The last two characters are the line break and the closing brace. For the text ab, 15
  // characters are written and start is 9, so 15 - 9 - 2 = 4 characters remain: "ab" with its
  // quotes.
  return written.substr(start, written.size() - start - 2);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order listed here. The
// runner is built from agentServer_ and the thread from policyHandler_, so those two must be
// declared ahead of their users.
AgentManagerImpl::AgentManagerImpl(const Corvanta::Lock::RefPtr<AgentServer>& server,
                                   std::shared_ptr<PolicyClock> clock)
    : agentServer_(server),
      policyHandler_(new PolicyHandler(std::move(clock))),
      router_(*this),
      runner_(*agentServer_, router_, stopping_),
      thread_(
          policyHandler_, [this](const Corvanta::Lock::RefPtr<BaseMessage>& message) { runner_.RunMessage(message); },
          stopping_) {
  // Waits in the queue until the thread runs: its first work.
  SetBetaOptIn(true);
}

// Stop comes first because jobs on the policy thread use the policies and resources released after
// it.
AgentManagerImpl::~AgentManagerImpl() {
  Stop();
  // Policies hold operations and resources that hold the handler.
  policyHandler_->Clear();
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  gameResources_.clear();
}

void AgentManagerImpl::Start() {
  // With polling disabled the list policy is never added here, and RefreshGameList then finds
  // nothing to do.
  if (!pollingDisabled_) {
    policyHandler_->AddPolicy(
        GamesListKey(),
        policyHandler_->MakePolicy(Corvanta::Lock::RefPtr<BaseMessage>(new GameListMessage(this)), 300000));
  }
  // Keeps the result of the start, so a call after a failed start tries again and one after a
  // successful start leaves the thread alone.
  if (!started_) started_ = thread_.Start();
}

void AgentManagerImpl::Stop() {
  // A handshake under way on the policy thread would hold the join up for
  // its time-outs and then launch an Agent: it ends first, and is known as
  // the stop's doing.
  stopping_ = true;
  if (agentServer_) agentServer_->StopStatusCheck();
  thread_.Stop();
  // Comes after the join, when no exchange on the policy thread can still be using the connection.
  if (agentServer_) agentServer_->Disconnect();
}

// On the policy thread the work runs at once, before this returns, unless alwaysQueue is set; from
// another thread it is queued and the caller goes on without waiting. Closures therefore capture
// their arguments by value, since the caller's strings may be gone when the work runs.
void AgentManagerImpl::PostJob(std::function<void()> work, bool alwaysQueue) {
  if (!alwaysQueue && thread_.IsCurrent()) {
    work();
    return;
  }
  thread_.PostJob(std::move(work));
}

// Collects references under the lock and hands them out, so callers pause or cancel with mutex_
// free and each resource stays alive meanwhile. Resources of product uids are left out.
std::vector<Corvanta::Lock::RefPtr<GameResource>> AgentManagerImpl::OtherResources() {
  std::vector<Corvanta::Lock::RefPtr<GameResource>> out;
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  for (const auto& [key, resource] : gameResources_)
    if (!IsProductUid(resource->uid)) out.push_back(resource);
  return out;
}

// The type is that of the operation about to run: OP_GAME_SESSION for a launch, OP_INSTALL for an
// install.
void AgentManagerImpl::PauseOtherBackfills(AgentOpType type) {
  for (const Corvanta::Lock::RefPtr<GameResource>& resource : OtherResources()) resource->PauseBackfillFor(type);
}

void AgentManagerImpl::RefreshGameList() {
  PostJob([this] {
    if (!policyHandler_->FindPolicy(GamesListKey())) return;
    if (!policyHandler_->DueIn(GamesListKey(), 100)) policyHandler_->Signal();
  });
}

void AgentManagerImpl::UpdateAgent() {
  PostJob([this] {
    // The operation and its policy are made together on the first call; later calls only trigger
    // the policy again. This happens inside the job, so calls from several threads cannot make
    // two.
    if (!agentUpdateOperation_) {
      agentUpdateOperation_ = new AgentUpdateOperation(policyHandler_);
      policyHandler_->AddPolicy(
          agentUpdateOperation_->GetPolicyKey(),
          policyHandler_->MakePolicy(Corvanta::Lock::RefPtr<BaseMessage>(new OperationMessage(agentUpdateOperation_)),
                                     300000));
    }
    policyHandler_->Trigger(agentUpdateOperation_->GetPolicyKey());
  });
}

void AgentManagerImpl::UpdateGame(const std::string& uid, bool cancelOthers) {
  PostJob([this, uid, cancelOthers] {
    for (const Corvanta::Lock::RefPtr<GameResource>& resource : OtherResources()) {
      if (cancelOthers)
        resource->CancelOperations();
      else
        resource->PauseBackfillFor(OP_INSTALL);
    }
    OperationOf<InstallOperation>(uid, OP_INSTALL)->Start();
  });
}

// Uses Abort where PauseUpdate uses RequestCancel on the same operation. In both, the policy is
// triggered only if the operation returns true, so that it acts now and not at its next turn.
void AgentManagerImpl::CancelUpdate(const std::string& uid) {
  PostJob([this, uid] {
    Corvanta::Lock::RefPtr<Operation> install = GetGameResource(uid)->GetOperation(OP_INSTALL, true);
    if (install->Abort()) policyHandler_->Trigger(install->GetPolicyKey());
  });
}

void AgentManagerImpl::PauseUpdate(const std::string& uid) {
  PostJob([this, uid] {
    Corvanta::Lock::RefPtr<Operation> install = GetGameResource(uid)->GetOperation(OP_INSTALL, true);
    if (install->RequestCancel()) policyHandler_->Trigger(install->GetPolicyKey());
  });
}

void AgentManagerImpl::LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) {
  PostJob([this, uid, arguments] {
    PauseOtherBackfills(OP_GAME_SESSION);
    Corvanta::Lock::RefPtr<ExecuteOperation> execute = OperationOf<ExecuteOperation>(uid, OP_GAME_SESSION);
    // The arguments go into the queue before StartNext, so that this launch is there to be picked.
    execute->QueueLaunch(arguments, false);
    execute->StartNext();
    OperationOf<VersionOperation>(uid, OP_VERSION)->Restart();
  });
}

void AgentManagerImpl::SetBackgroundDownload(const std::string& uid, bool background) {
  PostJob(
      [this, uid, background] { OperationOf<BackfillOperation>(uid, OP_BACKFILL)->SetBackgroundDownload(background); });
}

// Differs from PauseBackfill as CancelUpdate does from PauseUpdate: Abort here, RequestCancel
// there.
void AgentManagerImpl::CancelBackfill(const std::string& uid) {
  PostJob([this, uid] {
    Corvanta::Lock::RefPtr<Operation> backfill = GetGameResource(uid)->GetOperation(OP_BACKFILL, true);
    if (backfill->Abort()) policyHandler_->Trigger(backfill->GetPolicyKey());
  });
}

void AgentManagerImpl::PauseBackfill(const std::string& uid) {
  PostJob([this, uid] {
    Corvanta::Lock::RefPtr<Operation> backfill = GetGameResource(uid)->GetOperation(OP_BACKFILL, true);
    if (backfill->RequestCancel()) policyHandler_->Trigger(backfill->GetPolicyKey());
  });
}

void AgentManagerImpl::CheckVersion(const std::string& uid) {
  PostJob([this, uid] { OperationOf<VersionOperation>(uid, OP_VERSION)->Restart(); });
}

void AgentManagerImpl::Uninstall(const std::string& uid) {
  PostJob([this, uid] {
    OperationOf<UninstallOperation>(uid, OP_UNINSTALL)->Restart();
    if (!pollingDisabled_)
      policyHandler_->Trigger(GetGameResource(uid)->GetOperation(OP_DELETE_INSTALL_RESOURCE, true)->GetPolicyKey());
  });
}

// Sends a single request outside the game's operations. A failure is only logged here; no listener
// event is raised from the callback.
void AgentManagerImpl::SetBranch(const std::string& uid, const std::string& branch) {
  ParsedData body;
  body.SetString("branch", branch);
  std::string text;
  body.ToText(text);
  SendRequest("/game/" + uid, text, [uid, branch](int result) {
    if (result != 0) {
      MAIN_LOG(LEVEL_ERROR) << "Agent branch change for uid:" << uid << " branch: " << branch << " failed: " << result;
    }
  });
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
  PostJob([this, uid, title] {
    Corvanta::Lock::RefPtr<CreateShortcutOperation> shortcut =
        OperationOf<CreateShortcutOperation>(uid, OP_CREATE_SHORTCUT);
    // Set in the same job as the trigger, so the operation cannot run on the policy thread between
    // the two.
    shortcut->title = title;
    policyHandler_->Trigger(shortcut->GetPolicyKey());
  });
}

void AgentManagerImpl::CancelGameOperations(const std::string& uid) {
  PostJob([this, uid] { GetGameResource(uid)->CancelOperations(); });
}

void AgentManagerImpl::SubmitInstallForm(const std::string& uid, const ParsedData& answers) {
  // Copied before returning because the caller may change or destroy its answers. The shared
  // pointer lets the closure be copied without copying the answers again.
  auto copy = std::make_shared<ParsedData>(answers);
  PostJob([this, uid, copy] { GetGameResource(uid)->SubmitInstallForm(*copy); });
}

void AgentManagerImpl::SetLocalRequestInfo(const std::string& uid,
                                           const Corvanta::Lock::RefPtr<LocalRequestInfo>& request) {
  // Queued even when the caller is on the policy thread, as a listener is during an event, so the
  // work never runs nested inside the caller's own.
  PostJob([this, uid, request] { GetGameResource(uid)->SetLocalRequestInfo(request); }, true);
}

// The done flag is set only when the result is 0, so after a failure a later call sends the
// request again.
void AgentManagerImpl::SetBetaOptIn(bool optIn) {
  if (betaOptInDone_) return;
  ParsedData body;
  body.SetBool("opt_in_feedback", optIn);
  std::string text;
  body.ToText(text);
  SendRequest("/agent", text, [this](int result) {
    if (result == 0) {
      MAIN_LOG(LEVEL_INFO) << "Agent opted into beta successfully";
      betaOptInDone_.exchange(true);
    } else {
      MAIN_LOG(LEVEL_ERROR) << "Agent beta optin failed: " << result;
    }
  });
}

void AgentManagerImpl::RegisterFromPatchUrl(const std::string& product, const std::string& patchUrl,
                                            const std::string& localeHint, const std::string& regionHint,
                                            const std::string& installDir, const std::string& uid) {
  if (patchUrl.empty()) return;
  std::string folder = installDir.substr(0, 1023);
  for (char& c : folder)
    if (c == '\\') c = '/';
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::string text = "{ ";
  bool first = true;
  // Leaves out empty values and puts a comma before each member but the first. With product g1,
  // region eu and no locale or folder, the URL member is followed by "instructions_product" :
  // "g1", "patch_region_hint" : "eu" and nothing more.
  auto member = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    if (!first) text += ", ";
    first = false;
    text += std::string("\"") + name + "\" : " + JsonString(value);
  };
  member("instructions_patch_url", patchUrl);
  member("instructions_product", product);
  member("primary_locale_hint", localeHint);
  member("patch_region_hint", regionHint);
  member("install_dir", folder);
  text += " }";
  PostJob([this, uid, text] {
    Corvanta::Lock::RefPtr<RegisterOperation> reg = OperationOf<RegisterOperation>(uid, OP_REGISTER);
    // Register uses the same kind of operation with the flag on, so each of the two sets it every
    // time and does not rely on what an earlier call left.
    reg->includeUid = false;
    reg->SetInstructions(INSTRUCTIONS_JSON, text);
  });
}

void AgentManagerImpl::Register(const std::string& uid, const std::string& instructions) {
  PostJob([this, uid, instructions] {
    Corvanta::Lock::RefPtr<RegisterOperation> reg = OperationOf<RegisterOperation>(uid, OP_REGISTER);
    reg->includeUid = true;
    reg->SetInstructions(INSTRUCTIONS_JSON, instructions);
  });
}

// Refuses, with false, when the uid already has a context or its resource says the game is
// installed; a game without a resource counts as not installed. True means that the install was
// posted, not that it succeeded.
bool AgentManagerImpl::Install(InstallContext* context) {
  const std::string uid = context->GetUid();
  bool registered = false;
  {
    // Held over both the check and the registration, so two simultaneous calls for one uid cannot
    // both register. FindGameResource takes mutex_ inside it; code that needs both locks must keep
    // this order.
    std::lock_guard<std::recursive_mutex> hold(router_.InstallContextMutex());
    if (!router_.FindInstallContext(uid)) {
      Corvanta::Lock::RefPtr<GameResource> resource = FindGameResource(uid);
      // The caller's thread, not the policy thread: a copy, taken under the status lock.
      if (!resource || !resource->gameData->CopyStatus()->installed)
        registered = router_.RegisterInstallContext(context);
    }
  }
  if (!registered) return false;
  // Called with the context mutex released, and before the values below are read from the context.
  context->OnRegistered();
  const std::string patchUrl = context->GetPatchUrl();
  const std::string product = context->GetProduct();
  const std::string dataset = context->GetDataset();
  const std::string extra = context->GetExtra();
  Update(uid, patchUrl, product, dataset, extra, context->GetInstallType());
  return true;
}

void AgentManagerImpl::RemoveInstallContext(InstallContext* context) {
  std::lock_guard<std::recursive_mutex> hold(router_.InstallContextMutex());
  const std::string uid = context->GetUid();
  // Compares pointers, not just uids: a context that Install refused may share its uid with the
  // registered one, which must stay.
  if (router_.FindInstallContext(uid) == context) router_.UnregisterInstallContext(uid);
}

// Empty strings leave the operation's earlier settings as they are, while the install type is
// always replaced. The product is passed on only together with a patch URL. All settings are made
// before Start.
void AgentManagerImpl::Update(const std::string& uid, const std::string& patchUrl, const std::string& product,
                              const std::string& dataset, const std::string& extra, InstallType type) {
  PostJob([this, uid, patchUrl, product, dataset, extra, type] {
    Corvanta::Lock::RefPtr<InstallOperation> install = OperationOf<InstallOperation>(uid, OP_INSTALL);
    if (!patchUrl.empty()) install->SetInstructions(INSTRUCTIONS_URL, patchUrl, product);
    if (!dataset.empty()) install->SetDataset(dataset);
    if (!extra.empty()) install->SetExtra(extra);
    install->installType = type;
    PauseOtherBackfills(OP_INSTALL);
    install->Start();
  });
}

Corvanta::Lock::RefPtr<GameResource> AgentManagerImpl::GetGameResource(const std::string& uid) {
  // Covers both the lookup and the insertion, so threads asking for the same new uid get one
  // resource.
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  PolicyKey key(uid);
  auto it = gameResources_.find(key);
  if (it != gameResources_.end()) return it->second;
  Corvanta::Lock::RefPtr<GameResource> created(new GameResource(uid, policyHandler_, pollingDisabled_));
  gameResources_.emplace(key, created);
  return created;
}

Corvanta::Lock::RefPtr<GameResource> AgentManagerImpl::FindGameResource(const std::string& uid) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  auto it = gameResources_.find(PolicyKey(uid));
  return it == gameResources_.end() ? Corvanta::Lock::RefPtr<GameResource>() : it->second;
}

// Runs on the calling thread. A launch failure is reported through the router and not thrown, so
// GetSession and GetAgentVersion go on to return what the server object holds; other exceptions
// reach the caller.
void AgentManagerImpl::Reconnect() {
  try {
    agentServer_->Reconnect();
  } catch (const AgentLaunchException& failure) {
    struct stat info;
    AgentErrorData error;
    error.target = "agent";
    // Whether the path exists decides the code: a file that is there gives kErrorAgentNotStarted,
    // a failed stat gives kErrorAgentMissing.
    error.code = ::stat(failure.Path().c_str(), &info) == 0 ? kErrorAgentNotStarted : kErrorAgentMissing;
    error.details["filename"] = failure.Path();
    router_.OnError(error);
  }
}

std::string AgentManagerImpl::GetAgentVersion() {
  Reconnect();
  return agentServer_->GetVersion();
}

std::string AgentManagerImpl::GetSession() {
  Reconnect();
  return agentServer_->GetSession();
}

std::string AgentManagerImpl::GetUserId() { return agentServer_->GetUserId(); }

// An empty body makes a GET, anything else a POST. The message goes straight to the runner without
// a policy, and the callbacks in this file read 0 as success.
void AgentManagerImpl::SendRequest(const std::string& path, const std::string& body,
                                   std::function<void(int)> callback) {
  PostJob([this, path, body, callback] {
    runner_.RunMessage(
        Corvanta::Lock::RefPtr<BaseMessage>(new SimpleMessage(path, body.empty() ? "GET" : "POST", body, callback)));
  });
}

void GameListMessage::HandleReply(int, ParsedData& document) {
  // Starts afresh, so names from an earlier reply do not pile up.
  uids_.clear();
  size_t skipped = 0;
  for (const auto& member : document.Object()) {
    if (member.name == "client") continue;
    std::string link;
    if (!json::GetLink(document.Object(), member.name, link)) continue;
    // Checked after the link test, so only members with a link count towards the limit. With three
    // too many, uids_ holds kMaxGames names, skipped is 3 and the log gives kMaxGames + 3. No
    // resource is made for the skipped ones.
    if (uids_.size() == kMaxGames) {
      ++skipped;
      continue;
    }
    uids_.push_back(member.name);
    // A link that is no path of the Agent keeps the game's own.
    if (IsAgentPath(link)) {
      manager_->GetGameResource(member.name)->SetLink(link);
    } else {
      // Called for its effect alone: the game still gets a resource and stays in the list.
      manager_->GetGameResource(member.name);
      MAIN_LOG(LEVEL_ERROR) << "Ignoring the link of game " << qhav::log::LineSafe(member.name)
                            << ": not a path of the Agent";
    }
  }
  if (skipped) {
    MAIN_LOG(LEVEL_ERROR) << "Games list names " << kMaxGames + skipped << " games; taking the first " << kMaxGames;
  }
  state = MESSAGE_DISPATCH;
}

}  // namespace Agent
