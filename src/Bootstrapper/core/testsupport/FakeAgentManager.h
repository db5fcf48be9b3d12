#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/Agent/AgentManager.h"
#include "src/Agent/GameResource.h"
#include "src/Agent/InstallForm.h"
#include "src/Agent/Policy.h"
#include "src/Bootstrapper/core/SimpleInstallContext.h"

namespace Bootstrapper::testing {

// An Agent manager that records what is asked of it; the test plays the
// Agent by calling the listeners and contexts itself.
class FakeAgentManager : public Agent::AgentManager {
 public:
  FakeAgentManager() : handler_(new Agent::PolicyHandler) {}
  ~FakeAgentManager() override {
    // As the Agent client's thread would, while the manager is being stopped.
    if (formAtTeardown && installed) {
      installed->OnInstallFormRequest(formAtTeardown);
      if (formDeliveredAtTeardown) *formDeliveredAtTeardown = true;
    }
    resources_.clear();
    handler_->Clear();
  }

  void Start() override { Record("Start"); }
  void UpdateAgent() override { Record("UpdateAgent"); }
  void UpdateGame(const std::string& uid, bool cancelOthers) override {
    Record("UpdateGame " + uid + (cancelOthers ? " cancel" : ""));
  }
  void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override {
    std::string call = "LaunchGame " + uid;
    for (const std::string& argument : arguments) call += " " + argument;
    Record(call);
  }
  void SetBranch(const std::string& uid, const std::string& branch) override {
    Record("SetBranch " + uid + " '" + branch + "'");
  }
  void SetLocalRequestInfo(const std::string& uid,
                           const Corvanta::Lock::RefPtr<Agent::LocalRequestInfo>& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    FormAnswers sent;
    sent.game_dir = request->game_dir;
    sent.primary_language = request->primary_language;
    sent.languages = request->languages;
    sent.shortcut = request->shortcut;
    sent.eula = request->eula;
    sent.finalized = request->finalized;
    sent.installType = request->installType;
    sent.tome = request->tome;
    sent_.push_back(sent);
    calls_.push_back("SetLocalRequestInfo " + uid);
  }
  void SetBetaOptIn(bool optIn) override { Record(std::string("SetBetaOptIn ") + (optIn ? "1" : "0")); }
  void RegisterFromPatchUrl(const std::string& product, const std::string& patchUrl, const std::string&,
                            const std::string&, const std::string&, const std::string& uid) override {
    Record("RegisterFromPatchUrl " + product + " " + patchUrl + " " + uid);
  }
  void Register(const std::string& uid, const std::string& instructions) override {
    Record("Register " + uid + " " + instructions);
  }
  // The call is recorded last: a test that has waited for it reads what the
  // call did through the same lock.
  bool Install(Agent::InstallContext* context) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      installed = context;
    }
    context->OnRegistered();
    Record("Install " + context->GetUid());
    return true;
  }
  void RemoveInstallContext(Agent::InstallContext* context) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (installed == context) installed = nullptr;
    }
    Record("RemoveInstallContext " + context->GetUid());
  }
  std::string GetSession() override { return session; }
  std::string GetUserId() override { return userId; }
  // Resources without status polls: the test writes their status and operations.
  Corvanta::Lock::RefPtr<Agent::GameResource> GetGameResource(const std::string& uid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Corvanta::Lock::RefPtr<Agent::GameResource>& resource = resources_[uid];
    if (!resource) resource = Corvanta::Lock::RefPtr<Agent::GameResource>(new Agent::GameResource(uid, handler_, true));
    return resource;
  }
  Corvanta::Lock::RefPtr<Agent::GameResource> FindGameResource(const std::string& uid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = resources_.find(uid);
    return it == resources_.end() ? Corvanta::Lock::RefPtr<Agent::GameResource>() : it->second;
  }

  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<FormAnswers> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // Waits, within a bound, until the manager has been asked count things.
  bool AwaitCalls(size_t count) const {
    for (int i = 0; i < 2000; ++i) {
      if (Calls().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string session = "session-1";
  std::string userId = "1000";
  // Written by Install and RemoveInstallContext before they record the call.
  Agent::InstallContext* installed = nullptr;
  // A form handed to the registered context when the manager is destroyed,
  // and whether one reached it.
  Corvanta::Lock::RefPtr<Agent::InstallForm> formAtTeardown;
  std::shared_ptr<bool> formDeliveredAtTeardown;

 private:
  mutable std::mutex mutex_;
  Corvanta::Lock::RefPtr<Agent::PolicyHandler> handler_;
  std::map<std::string, Corvanta::Lock::RefPtr<Agent::GameResource>> resources_;
  std::vector<std::string> calls_;
  std::vector<FormAnswers> sent_;
};

}  // namespace Bootstrapper::testing
