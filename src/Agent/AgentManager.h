#pragma once

#include <string>
#include <vector>

#include "base/lock/RefPtr.h"
#include "src/Agent/AgentListener.h"
#include "src/Agent/GameData.h"
#include "src/Agent/GameResource.h"
#include "src/Agent/InstallContext.h"
#include "src/Agent/ListenerRegistry.h"
#include "src/Agent/ProductUid.h"

namespace Agent {

// The program's entry to the Agent client: requests to the local Agent, whose
// outcomes arrive as listener events on the policy thread.
class AgentManager : public ListenerRegistry<AgentListener> {
 public:
  ~AgentManager() override = default;

  // Starts the policy thread; events arrive from then on.
  virtual void Start() = 0;
  // The Agent's own update ("corvanta_update_agent"), run now.
  virtual void UpdateAgent() = 0;
  // Installs or updates the game; cancelOthers cancels the other games' operations.
  virtual void UpdateGame(const std::string& uid, bool cancelOthers) = 0;
  virtual void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) = 0;
  // An empty branch selects the retail one.
  virtual void SetBranch(const std::string& uid, const std::string& branch) = 0;
  // The user's install answers, posted to the Agent now.
  virtual void SetLocalRequestInfo(const std::string& uid, const Corvanta::Lock::RefPtr<LocalRequestInfo>& request) = 0;
  virtual void SetBetaOptIn(bool optIn) = 0;
  virtual void RegisterFromPatchUrl(const std::string& product, const std::string& patchUrl,
                                    const std::string& localeHint, const std::string& regionHint,
                                    const std::string& installDir, const std::string& uid) = 0;
  virtual void Register(const std::string& uid, const std::string& instructions) = 0;
  // Registers the context for its uid and starts the install; whether it started.
  virtual bool Install(InstallContext* context) = 0;
  // Unregisters the context, if it is the one registered for its uid: no
  // event reaches it after the manager's thread is stopped. The owner calls
  // this, and stops the manager, before it destroys the context.
  virtual void RemoveInstallContext(InstallContext* context) = 0;
  // Connects (starting the Agent when it does not answer) and gives its session.
  virtual std::string GetSession() = 0;
  // The user id of the last reply, without connecting.
  virtual std::string GetUserId() = 0;
  // The game's resource, made when missing; FindGameResource makes none.
  virtual Corvanta::Lock::RefPtr<GameResource> GetGameResource(const std::string& uid) = 0;
  virtual Corvanta::Lock::RefPtr<GameResource> FindGameResource(const std::string& uid) = 0;
};

}  // namespace Agent
