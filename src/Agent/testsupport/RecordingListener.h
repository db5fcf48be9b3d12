#pragma once

#include <string>
#include <vector>

#include "src/Agent/AgentListener.h"

namespace Agent::testing {

// Writes every call it hears as one line.
class RecordingListener : public AgentListener {
public:
    std::vector<std::string> calls;
    std::vector<AgentErrorData> errors;

    void OnGameListComplete() override { calls.push_back("GameListComplete"); }
    void OnStatus(const std::string& uid, int status) override { Add("Status", uid, std::to_string(status)); }
    void OnError(const AgentErrorData& e) override {
        errors.push_back(e);
        Add("Error", e.target, std::to_string(e.code));
    }
    void OnErrorCleared(const std::string& uid, int code) override { Add("ErrorCleared", uid, std::to_string(code)); }
    void OnInstallFormAccepted(const std::string& uid) override { Add("InstallFormAccepted", uid); }
    void OnInstallProgress(const std::string& uid, const Scoped<InstallProgressInfo>& p) override {
        Add("InstallProgress", uid, std::to_string(p->state));
    }
    void OnOperationStatus(const std::string& uid, AgentOpType t, OperationStatus s) override {
        Add("OperationStatus", uid, std::to_string(t) + "/" + std::to_string(s));
    }
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string all;
        for (const auto& uid : uids) all += uid + ",";
        Add("GameList", all);
    }
    void OnGameChanged(const std::string& uid, const Scoped<GameData>&) override { Add("GameChanged", uid); }
    void OnGameRemoved(const std::string& uid) override { Add("GameRemoved", uid); }
    void OnVersion(const std::string& uid, const std::string& v) override { Add("Version", uid, v); }
    void OnUpdateStarted(const std::string& uid, bool f) override { Add("UpdateStarted", uid, f ? "fresh" : "update"); }
    void OnUpdateCompleted(const std::string& uid, bool f) override {
        Add("UpdateCompleted", uid, f ? "fresh" : "update");
    }
    void OnInstallBlocked(const std::string& uid, bool f) override {
        Add("InstallBlocked", uid, f ? "fresh" : "update");
    }
    void OnUpdateWaiting(const std::string& uid) override { Add("UpdateWaiting", uid); }
    void OnUpdateWaitingEnded(const std::string& uid) override { Add("UpdateWaitingEnded", uid); }
    void OnBackfillStarted(const std::string& uid) override { Add("BackfillStarted", uid); }
    void OnBackfillCompleted(const std::string& uid) override { Add("BackfillCompleted", uid); }
    void OnPlayableChanged(const std::string& uid) override { Add("PlayableChanged", uid); }
    void OnClientUpdateCompleted(const std::string& uid, const std::string& v) override {
        Add("ClientUpdateCompleted", uid, v);
    }
    void OnBackfillProgress(const std::string& uid, const Scoped<InstallProgressInfo>& p) override {
        Add("BackfillProgress", uid, std::to_string(p->state));
    }

private:
    void Add(const std::string& what, const std::string& a, const std::string& b = "") {
        calls.push_back(what + " " + a + (b.empty() ? "" : " " + b));
    }
};

}  // namespace Agent::testing
