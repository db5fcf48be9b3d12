#pragma once

#include <string>

#include "src/Agent/GameData.h"
#include "src/Agent/InstallForm.h"
#include "src/Agent/Scoped.h"

namespace Agent {

// One install the setup program asked for: what to install, and where the
// Agent's install form goes.
class InstallContext {
public:
    virtual ~InstallContext() = default;

    virtual std::string GetUid() = 0;
    virtual std::string GetPatchUrl() = 0;
    virtual std::string GetProduct() = 0;
    virtual std::string GetDataset() = 0;
    virtual std::string GetExtra() = 0;
    virtual InstallType GetInstallType() = 0;
    virtual void OnRegistered() {}
    // Answered through the manager's SubmitInstallForm.
    virtual void OnInstallFormRequest(const Scoped<InstallForm>& /*form*/) {}
    // The install request was answered without a response address.
    virtual void OnInstallNotStarted() {}
    virtual void OnInstallStarted() {}
};

}  // namespace Agent
