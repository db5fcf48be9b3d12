#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/lock/Event.h"
#include "src/Agent/AgentManager.h"
#include "src/Agent/InstallContext.h"
#include "src/Bootstrapper/InstallFormInfo.h"

namespace Bootstrapper {

class GuiController;
class TrackingRecord;

// The answers as the context holds them; each send hands the Agent a fresh
// record made from them.
struct FormAnswers {
  std::string game_dir;
  std::string primary_language;
  std::vector<std::string> languages;
  std::string shortcut = "all";
  bool eula = false;
  bool finalized = false;
  Agent::InstallType installType = Agent::INSTALL_TORRENT;
  std::string tome;
};

// The form as the screens show it; backslashes become "/".
InstallFormInfo MakeInstallFormInfo(const Agent::InstallForm& form);

// The program's answers to the Agent's install form for the one client
// install of a run: what it can answer by itself it answers, the rest it
// shows to the user, and it keeps sending the answers until the install runs.
class SimpleInstallContext : public Agent::InstallContext {
 public:
  // Without a change or the start of the install this long, the wait gives up.
  static constexpr uint32_t kDefaultAnswerLimitMs = 30 * 60 * 1000;
  static constexpr uint32_t kResendIntervalMs = 5000;

  SimpleInstallContext(Agent::AgentManager* manager, GuiController* gui, const std::string& uid,
                       const std::string& patchUrl, const std::string& product, const std::string& dataset,
                       const std::string& extra, const std::string& mediaPath);
  ~SimpleInstallContext() override;

  std::string GetUid() override { return uid_; }
  std::string GetPatchUrl() override { return patchUrl_; }
  std::string GetProduct() override { return product_; }
  std::string GetDataset() override { return dataset_; }
  std::string GetExtra() override { return extra_; }
  Agent::InstallType GetInstallType() override;
  void OnRegistered() override {}
  void OnInstallFormRequest(const Corvanta::Lock::RefPtr<Agent::InstallForm>& form) override;
  void OnInstallNotStarted() override {}
  void OnInstallStarted() override;

  // The user's answers (main thread).
  void SetInstallFolder(const std::string& folder);
  void SetInstallOption(bool shortcut);
  void AddLanguage(const std::string& language);
  void Confirm();
  // The caller handed in the folder: the answers go out finalized without the user.
  void Preset(const std::string& folder, bool shortcut);

  enum class WaitResult { kStarted, kQuit, kAgentError, kTimedOut };
  // Until the install has started, the GUI asks to quit, the client record
  // holds an error, or nothing happened for the answer limit.
  WaitResult WaitForUser(const TrackingRecord& client);
  void SetAnswerLimit(uint32_t milliseconds) { answerLimitMs_ = milliseconds; }
  // The setup program's own folders, which the form refuses as install
  // folders (besides bundles and too long paths); set before the install.
  void SetOwnFolders(std::vector<std::string> folders) { ownFolders_ = std::move(folders); }

  FormAnswers Answers() const;

 private:
  // Fills what needs no user; true when the answers changed.
  bool AutoAnswer(const Agent::InstallForm& form);
  void Send();
  void MarkChanged();

  Agent::AgentManager* manager_;
  GuiController* gui_;
  const std::string uid_, patchUrl_, product_, dataset_, extra_;
  std::atomic<bool> preset_{false};
  std::atomic<bool> changed_{false};
  std::atomic<bool> started_{false};
  // The answers; the Agent gets a copy of them, never the record the user edits.
  mutable std::mutex mutex_;
  FormAnswers request_;
  Corvanta::Event event_;
  uint32_t answerLimitMs_ = kDefaultAnswerLimitMs;
  std::vector<std::string> ownFolders_;
};

}  // namespace Bootstrapper
