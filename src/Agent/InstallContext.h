#pragma once

#include <string>

#include "base/lock/RefPtr.h"
#include "src/Agent/GameData.h"
#include "src/Agent/InstallForm.h"

namespace Agent {

// What the install operation asks of its caller while it installs a game.
// Called on the worker that starts the install and on the policy thread.
class InstallContext {
 public:
  virtual ~InstallContext() = default;

  virtual std::string GetUid() = 0;
  virtual std::string GetPatchUrl() = 0;
  virtual std::string GetProduct() = 0;
  virtual std::string GetDataset() = 0;
  virtual std::string GetExtra() = 0;
  virtual InstallType GetInstallType() = 0;
  // After the context was registered, before the install starts.
  virtual void OnRegistered() = 0;
  // Each time the Agent asks for the form.
  virtual void OnInstallFormRequest(const Corvanta::Lock::RefPtr<InstallForm>& form) = 0;
  // The start request was answered without a response address.
  virtual void OnInstallNotStarted() = 0;
  // The Agent accepted the form and the install runs.
  virtual void OnInstallStarted() = 0;
};

}  // namespace Agent
