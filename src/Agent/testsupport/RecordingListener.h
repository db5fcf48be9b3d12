/*
 * Turns the callbacks of an AgentListener into text lines that a test can compare or wait for.
 * OnGameListComplete appends its line itself; the other overrides build theirs through Add, which
 * appends under the mutex and wakes the waiting threads. Errors are also kept as whole objects.
 * Calls hands out a copy of the lines, and WaitFor sleeps on the condition variable until a given
 * line is among them.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "src/Agent/AgentListener.h"

namespace Agent::testing {

// Writes every call it hears as one line. Tests that share it with the
// policy thread read it through Calls and WaitFor.
class RecordingListener : public AgentListener {
 public:
  // Reading this directly needs the calling threads to be finished, since a push_back may move the
  // elements.
  std::vector<std::string> calls;
  // Filled before the matching "Error" line is added, so a test that has waited for that line
  // finds the entry here.
  std::vector<AgentErrorData> errors;

  void OnGameListComplete() override {
    std::lock_guard<std::mutex> hold(mutex_);
    calls.push_back("GameListComplete");
    changed_.notify_all();
  }
  void OnStatus(const std::string& uid, int status) override { Add("Status", uid, std::to_string(status)); }
  void OnError(const AgentErrorData& e) override {
    {
      // The inner block releases the mutex before Add locks it again; std::mutex is not recursive.
      std::lock_guard<std::mutex> hold(mutex_);
      errors.push_back(e);
    }
    Add("Error", e.target, std::to_string(e.code));
  }
  void OnErrorCleared(const std::string& uid, int code) override { Add("ErrorCleared", uid, std::to_string(code)); }
  void OnInstallFormAccepted(const std::string& uid) override { Add("InstallFormAccepted", uid); }
  void OnInstallProgress(const std::string& uid, const Corvanta::Lock::RefPtr<InstallProgressInfo>& p) override {
    Add("InstallProgress", uid, std::to_string(p->state));
  }
  void OnOperationStatus(const std::string& uid, AgentOpType t, OperationStatus s) override {
    // Both enums are written as numbers: type 1 with status 2 ends the line in "1/2".
    Add("OperationStatus", uid, std::to_string(t) + "/" + std::to_string(s));
  }
  void OnGameList(const std::vector<std::string>& uids) override {
    std::string all;
    // Each uid is followed by a comma, so "a" and "b" give "GameList a,b,".
    for (const auto& uid : uids) all += uid + ",";
    Add("GameList", all);
  }
  void OnGameChanged(const std::string& uid, const Corvanta::Lock::RefPtr<GameData>&) override {
    Add("GameChanged", uid);
  }
  void OnGameRemoved(const std::string& uid) override { Add("GameRemoved", uid); }
  void OnVersion(const std::string& uid, const std::string& v) override { Add("Version", uid, v); }
  void OnUpdateStarted(const std::string& uid, bool f) override { Add("UpdateStarted", uid, f ? "fresh" : "update"); }
  void OnUpdateCompleted(const std::string& uid, bool f) override {
    Add("UpdateCompleted", uid, f ? "fresh" : "update");
  }
  void OnInstallBlocked(const std::string& uid, bool f) override { Add("InstallBlocked", uid, f ? "fresh" : "update"); }
  void OnUpdateWaiting(const std::string& uid) override { Add("UpdateWaiting", uid); }
  void OnUpdateWaitingEnded(const std::string& uid) override { Add("UpdateWaitingEnded", uid); }
  void OnBackfillStarted(const std::string& uid) override { Add("BackfillStarted", uid); }
  void OnBackfillCompleted(const std::string& uid) override { Add("BackfillCompleted", uid); }
  void OnPlayableChanged(const std::string& uid) override { Add("PlayableChanged", uid); }
  void OnClientUpdateCompleted(const std::string& uid, const std::string& v) override {
    Add("ClientUpdateCompleted", uid, v);
  }
  void OnBackfillProgress(const std::string& uid, const Corvanta::Lock::RefPtr<InstallProgressInfo>& p) override {
    Add("BackfillProgress", uid, std::to_string(p->state));
  }

 private:
  void Add(const std::string& what, const std::string& a, const std::string& b = "") {
    std::lock_guard<std::mutex> hold(mutex_);
    // An empty b leaves out its blank too: "Version" with uid "x" and no version gives "Version
    // x".
    calls.push_back(what + " " + a + (b.empty() ? "" : " " + b));
    changed_.notify_all();
  }

 public:
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls;
  }
  // Until the line has been heard; false after a generous bound (a hang
  // guard, not a measure of speed).
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The condition is tested before the first sleep, so a line heard earlier counts at once.
    // Lines stay in the list, so a second wait for the same text is met by the first one.
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] {
      for (const std::string& call : calls)
        if (call == line) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace Agent::testing
