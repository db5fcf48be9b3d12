#pragma once

#include <string>
#include <vector>

#include "src/Agent/AgentErrorData.h"
#include "src/Agent/GameData.h"
#include "src/Agent/Replies.h"
#include "src/Agent/Scoped.h"

namespace Agent {

// How an operation stands, as reported with OnOperationStatus.
enum OperationStatus : int32_t {
    OPERATION_ENDED = 0,
    OPERATION_RUNNING = 1,
    OPERATION_ABORTED = 2,
};

// What the setup program hears of the Agent. Calls arrive on the policy
// thread; every argument is a copy the call owns.
class AgentListener {
public:
    virtual ~AgentListener() = default;

    virtual void OnGameListComplete() {}
    virtual void OnStatus(const std::string& /*uid*/, int /*status*/) {}
    virtual void OnError(const AgentErrorData& /*error*/) {}
    virtual void OnErrorCleared(const std::string& /*uid*/, int /*previousCode*/) {}
    virtual void OnInstallFormAccepted(const std::string& /*uid*/) {}
    virtual void OnInstallProgress(const std::string& /*uid*/, const Scoped<InstallProgressInfo>& /*progress*/) {}
    virtual void OnOperationStatus(const std::string& /*uid*/, AgentOpType /*type*/, OperationStatus /*status*/) {}
    virtual void OnGameList(const std::vector<std::string>& /*uids*/) {}
    virtual void OnGameChanged(const std::string& /*uid*/, const Scoped<GameData>& /*data*/) {}
    virtual void OnGameRemoved(const std::string& /*uid*/) {}
    virtual void OnVersion(const std::string& /*uid*/, const std::string& /*version*/) {}
    virtual void OnUpdateStarted(const std::string& /*uid*/, bool /*freshInstall*/) {}
    virtual void OnUpdateCompleted(const std::string& /*uid*/, bool /*freshInstall*/) {}
    virtual void OnInstallBlocked(const std::string& /*uid*/, bool /*freshInstall*/) {}
    virtual void OnUpdateWaiting(const std::string& /*uid*/) {}
    virtual void OnUpdateWaitingEnded(const std::string& /*uid*/) {}
    virtual void OnBackfillStarted(const std::string& /*uid*/) {}
    virtual void OnBackfillCompleted(const std::string& /*uid*/) {}
    virtual void OnPlayableChanged(const std::string& /*uid*/) {}
    virtual void OnClientUpdateCompleted(const std::string& /*productUid*/, const std::string& /*version*/) {}
    virtual void OnBackfillProgress(const std::string& /*uid*/, const Scoped<InstallProgressInfo>& /*progress*/) {}
};

}  // namespace Agent
