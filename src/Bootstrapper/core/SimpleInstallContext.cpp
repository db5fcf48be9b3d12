/*
 * Collects the answers to the Agent's install form and keeps handing them to the Agent until the
 * install starts. A form arrives in OnInstallFormRequest; what AutoAnswer can fill goes into
 * request_, and when nothing had to be filled the form is posted to the GUI. The user's setters
 * change the same request_, guarded by mutex_, and wake WaitForUser through changed_ and event_.
 * WaitForUser does the sending, so changes made while it isn't running stay in place until it is.
 */
#include "src/Bootstrapper/core/SimpleInstallContext.h"

#include <algorithm>

#include "base/log/qhav/Message.h"
#include "base/string/Compare.h"
#include "base/time/Time.h"
#include "src/Bootstrapper/InstallFolderCheck.h"
#include "src/Bootstrapper/core/LogChannels.h"
#include "src/Bootstrapper/core/TrackingRecord.h"
#include "src/BootstrapperGui/GuiController.h"

namespace Bootstrapper {
namespace {

// WaitForUser looks for a quit or an Agent error only between waits, so this step bounds how late
// it notices them.
constexpr uint32_t kWaitStepMs = 100;

std::string ForwardSlashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

InstallFormInfo MakeInstallFormInfo(const Agent::InstallForm& form) {
  InstallFormInfo info;
  info.installFolder = ForwardSlashes(form.game_dir.game_dir);
  info.folderName = ForwardSlashes(form.game_dir.dirname);
  // A negative size would become an enormous one in the unsigned field, so it counts as 0.
  info.requiredSpace = form.game_dir.required_space < 0 ? 0 : static_cast<uint64_t>(form.game_dir.required_space);
  info.error = static_cast<uint32_t>(form.game_dir.error);
  // The form shows exactly the folder the client goes into: the parent only
  // when the folder name is the install folder's last component (a name that
  // occurs earlier, as in ".../Quillhaven Setup.app/Contents/Quillhaven",
  // must not make the shown folder another one).
  const std::string& folder = info.installFolder;
  const std::string& name = info.folderName;
  // The size comparison comes first because it keeps the index in the last test from going below 0
  // when folder and name are equal. That last test needs a "/" before the name: "/aQuillhaven"
  // ends with "Quillhaven" but isn't split.
  const bool last = !name.empty() && folder.size() > name.size() &&
                    folder.compare(folder.size() - name.size(), name.size(), name) == 0 &&
                    folder[folder.size() - name.size() - 1] == '/';
  if (!last) {
    info.parentFolder = folder;
  } else {
    // For "/Applications/Quillhaven" this is 24 - 10 - 1 = 13, which leaves "/Applications". For
    // "/Quillhaven" it is 0, where cutting would leave an empty text, so the root is named
    // outright.
    const size_t slash = folder.size() - name.size() - 1;
    info.parentFolder = slash == 0 ? "/" : folder.substr(0, slash);
  }
  return info;
}

SimpleInstallContext::SimpleInstallContext(Agent::AgentManager* manager, GuiController* gui, const std::string& uid,
                                           const std::string& patchUrl, const std::string& product,
                                           const std::string& dataset, const std::string& extra,
                                           const std::string& mediaPath)
    : manager_(manager),
      gui_(gui),
      uid_(uid),
      patchUrl_(patchUrl),
      product_(product),
      dataset_(dataset),
      extra_(extra) {
  event_.Create();
  // A media path makes this a disk install, until a form that names a torrent replaces both values
  // in AutoAnswer.
  if (!mediaPath.empty()) {
    request_.installType = Agent::INSTALL_DISK;
    request_.tome = mediaPath;
  }
}

SimpleInstallContext::~SimpleInstallContext() { manager_ = nullptr; }

Agent::InstallType SimpleInstallContext::GetInstallType() {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_.installType;
}

// The flag is set before the signal so that the woken wait finds it. Several changes before the
// wait wakes end in one send, which carries the latest answers.
void SimpleInstallContext::MarkChanged() {
  changed_ = true;
  event_.Signal();
}

void SimpleInstallContext::SetInstallFolder(const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A folder that differs only in letter case counts as the same: the first spelling stays and
    // nothing is sent.
    if (Corvanta::String::EqualNoCase(folder, request_.game_dir)) return;
    request_.game_dir = folder;
  }
  MarkChanged();
}

void SimpleInstallContext::SetInstallOption(bool shortcut) {
  const std::string text = shortcut ? "all" : "none";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Corvanta::String::EqualNoCase(text, request_.shortcut)) return;
    request_.shortcut = text;
  }
  MarkChanged();
}

// The first language added also becomes the primary one. Adding doesn't wake the wait; the
// languages go out with the next send. Once there is one, AutoAnswer no longer fills in the form's
// defaults.
void SimpleInstallContext::AddLanguage(const std::string& language) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& known : request_.languages) {
    if (Corvanta::String::EqualNoCase(known, language)) return;
  }
  request_.languages.push_back(language);
  if (request_.primary_language.empty()) request_.primary_language = language;
}

void SimpleInstallContext::Confirm() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request_.finalized = true;
  }
  MarkChanged();
}

void SimpleInstallContext::Preset(const std::string& folder, bool shortcut) {
  // A folder the form would refuse is not confirmed for the user: the form
  // then shows it refused and the user answers.
  const bool usable = CheckInstallFolder(folder, ownFolders_) == 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request_.game_dir = folder;
    request_.shortcut = shortcut ? "all" : "none";
    request_.finalized = usable;
  }
  // A refused folder and its shortcut choice are still sent, but unfinalized and without the
  // preset treatment in AutoAnswer and WaitForUser.
  preset_ = usable;
  MarkChanged();
}

FormAnswers SimpleInstallContext::Answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_;
}

bool SimpleInstallContext::AutoAnswer(const Agent::InstallForm& form) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool changed = false;
  // Defaults are taken only when neither the form nor this context has a language; the first of
  // them becomes primary, so enUS and deDE give enUS.
  if (form.language.language.empty() && !form.language.default_.empty() && request_.languages.empty()) {
    request_.languages = form.language.default_;
    request_.primary_language = request_.languages.front();
    changed = true;
  }
  if (form.game_dir.game_dir.empty() && request_.game_dir.empty()) {
    // A plain joining of texts: the default has to end with its separator, as in "/Applications/"
    // and "Quillhaven".
    request_.game_dir = form.game_dir.default_ + form.game_dir.dirname;
    changed = true;
  } else if (!form.game_dir.game_dir.empty()) {
    // The folder the form holds is the one the user is shown, and so the one
    // a confirmation names; the Agent may hold it from an earlier run that
    // this one never answered. Adopting it is no news to the Agent.
    request_.game_dir = form.game_dir.game_dir;
  }
  if (!form.eula.eula) {
    request_.eula = true;
    changed = true;
  }
  // Replaces a disk install and its media path. It isn't reported as a change, so it travels with
  // the next send.
  if (!form.tome_path.tome_torrent.empty()) {
    request_.installType = Agent::INSTALL_TORRENT;
    request_.tome = form.tome_path.tome_torrent;
  }
  if (preset_) {
    // An empty folder in the form isn't a refusal, as the form then doesn't hold the preset folder
    // yet. While the form isn't finalized and the preset is, the answers are sent again instead of
    // showing the form.
    const bool refused = form.game_dir.error != 0 || CheckInstallFolder(request_.game_dir, ownFolders_) != 0;
    if (!form.game_dir.game_dir.empty() && refused) {
      // The handed-in folder was refused: from now on the user answers.
      request_.finalized = false;
      preset_ = false;
    } else if (form.finalized != request_.finalized) {
      changed = true;
    }
  }
  return changed;
}

void SimpleInstallContext::OnInstallFormRequest(const Corvanta::Lock::RefPtr<Agent::InstallForm>& form) {
  if (!form.Get()) return;
  if (AutoAnswer(*form.Get())) {
    MarkChanged();
    return;
  }
  InstallFormInfo info = MakeInstallFormInfo(*form.Get());
  // The Agent may take a folder the client must not go into; such a folder
  // comes back refused here, before the user can confirm it.
  if (info.error == 0) info.error = CheckInstallFolder(info.installFolder, ownFolders_);
  GuiController* gui = gui_;
  // The task captures the GUI pointer and a copy of the form data, not this context, so it doesn't
  // depend on the context when it runs later.
  if (gui) gui->PostTask([gui, info] { gui->DisplayInterstitial(info); });
}

void SimpleInstallContext::OnInstallStarted() {
  GuiController* gui = gui_;
  if (gui) gui->PostTask([gui] { gui->RequestUIState(UISTATE_RUNNING_INSTALL_PROGRESS); });
  // Set before the signal; the wait tests it ahead of changed_, so a change still pending when the
  // install starts is not sent.
  started_ = true;
  event_.Signal();
}

// Every send makes a new record and fills it under the lock, so the answers in it belong together.
// The lock is released before the manager is called, which leaves the context's methods free to
// take it meanwhile.
void SimpleInstallContext::Send() {
  if (!manager_) return;
  Corvanta::Lock::RefPtr<Agent::LocalRequestInfo> record(new Agent::LocalRequestInfo());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record->game_dir = request_.game_dir;
    record->primary_language = request_.primary_language;
    record->languages = request_.languages;
    record->shortcut = request_.shortcut;
    record->eula = request_.eula;
    record->finalized = request_.finalized;
    record->installType = request_.installType;
    record->tome = request_.tome;
  }
  manager_->SetLocalRequestInfo(uid_, record);
}

// Only an event renews lastActivity; resends don't, so they can't put off the answer limit. A send
// caused by a change doesn't move resendTime either.
SimpleInstallContext::WaitResult SimpleInstallContext::WaitForUser(const TrackingRecord& client) {
  uint32_t resendTime = Corvanta::Time::GetTickMs();
  uint32_t lastActivity = resendTime;
  AGENT_LOG(LEVEL_DEBUG) << "Waiting for user to finish installation configuration.";
  const auto quit = [this] { return gui_ && gui_->IsQuitRequested(); };
  while (!quit()) {
    if (event_.TimedWait(kWaitStepMs)) {
      lastActivity = Corvanta::Time::GetTickMs();
      if (started_) return WaitResult::kStarted;
      if (changed_.exchange(false)) Send();
      continue;
    }
    const uint32_t now = Corvanta::Time::GetTickMs();
    // Unsigned subtraction stays right when the tick counter wraps: from 4294967290 to 10 it gives
    // 16.
    if (now - lastActivity >= answerLimitMs_) return WaitResult::kTimedOut;
    if (now - resendTime <= kResendIntervalMs) {
      if (client.code != 0) return WaitResult::kAgentError;
      continue;
    }
    resendTime = now;
    // A confirmation is sent at once by the change it makes. The periodic resend withdraws it
    // first, unless the folder was preset, where no user is there to confirm again.
    if (!preset_) {
      std::lock_guard<std::mutex> lock(mutex_);
      request_.finalized = false;
    }
    Send();
  }
  return WaitResult::kQuit;
}

}  // namespace Bootstrapper
