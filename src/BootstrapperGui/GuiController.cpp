/*
 * Drives the setup window as a state machine that advances once per call to Process. Other threads
 * do not touch the screens: they leave progress, errors, flags, a requested state or a posted task
 * behind, and the next tick picks these up. A tick takes the requested state, lets errors,
 * quitting or finishing move it on, runs the posted tasks, then refreshes the status text and the
 * display. SetUIState shows the screen for a state and reports it to analytics. Shutdown is the
 * last state; there each tick asks the worker to exit until the window can close.
 */
#include "src/BootstrapperGui/GuiController.h"

#include <mutex>

#include "base/lock/Event.h"
#include "base/log/qhav/Message.h"
#include "base/string/Compare.h"
#include "base/time/Time.h"
#include "src/BootstrapperAnalytics/AnalyticsEvent.h"
#include "src/BootstrapperAnalytics/EventApi.h"
#include "src/BootstrapperGui/ScreenText.h"
#include "src/json/Exception.h"
#include "src/ui/Label.h"
#include "src/ui/LoadScreen.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/ProductInfo.h"
#include "src/ui/Progress.h"
#include "src/ui/Selectable.h"
#include "src/ui/Selector.h"
#include "src/ui/Settings.h"
#include "src/ui/Toolkit.h"

namespace Bootstrapper {
namespace {

using qhav::log::LEVEL_DEBUG;
using qhav::log::LEVEL_ERROR;
using qhav::log::LEVEL_INFO;
using qhav::log::LEVEL_WARNING;
using qhav::log::MainChannel;

// Zone z of the bar runs from entry z to entry z + 1; zones 6 and 9 run backwards.
constexpr float kZoneBounds[14] = {0.0f, 0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f,
                                   0.0f, 0.2f, 1.0f,  0.0f,  0.9f,  1.0f,  1.0f};

// One row per progress zone: the name for the log and the string table key for the status line.
struct ZoneEntry {
  const char* name;
  const char* statusKey;  // null: the status line is empty
};

// A zone number is the index into this table and into kZoneBounds, so a new zone needs its row at
// the same position in both.
constexpr ZoneEntry kZones[13] = {
    {"ZONE_NONE", nullptr},
    {"ZONE_VERSIONCHECK", "Checking_Version"},
    {"ZONE_REPLACESETUP", "Downloading_Setup"},
    {" ZONE_INSTALLAGENT", "Updating_Agent"},
    {"ZONE_UPDATEAGENT", "Updating_Agent"},
    {"ZONE_UPDATECLIENT", "Updating_Client"},
    {"ZONE_INSTALLCLIENT_DISC_START", nullptr},
    {"ZONE_INSTALLCLIENT_DISC", "Installing_Client"},
    {"ZONE_UPDATECLIENT_DISC", "Updating_Client"},
    {"ZONE_INSTALLCLIENT_WEB_START", nullptr},
    {"ZONE_INSTALLCLIENT_WEB", "Installing_Client"},
    {"ZONE_UPDATECLIENT_WEB", "Updating_Client"},
    {"ZONE_DONE", "Launching_Client"},
};

// Guards both zone tables; kZoneBounds has one entry more than kZones because the last zone reads
// entry zone + 1.
bool ValidZone(int32_t zone) { return zone >= ZONE_NONE && zone <= ZONE_DONE; }

// A map whose entries name each other would otherwise never end.
constexpr int kMaxResourceDepth = 32;

// Text not wrapped in braces is returned as it is, and so is "{}", which is too short. For "{A}"
// the product resource A is tried first; if its value is "{B}", that is resolved in turn. A name
// without a resource, or one reached at the depth limit, goes to the string table. The lookup uses
// the copy in mapped for both key and result, so inner still holds the name for Translate.
std::string ResolveTextAt(const std::string& text, int depth) {
  if (!(text.size() > 2 && text.front() == '{' && text.back() == '}')) return text;
  const std::string inner = text.substr(1, text.size() - 2);
  std::string mapped = inner;
  if (depth < kMaxResourceDepth && ProductInfo::Instance().GetResource(mapped)) return ResolveTextAt(mapped, depth + 1);
  return LocalizedStrings::Translate(inner);
}

std::mutex& ScreenLock() {
  static std::mutex* lock = new std::mutex;  // kept for the life of the process
  return *lock;
}

}  // namespace

// The factory gets a controller that is still being built, with bootstrap_ unset until it returns.
// The screen delay must be chosen after that: IsSetupMode answers true without a bootstrap object,
// which would give launcher mode no delay.
GuiController::GuiController(const BootstrapFactory& makeBootstrap, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&Corvanta::Time::GetTickMs)) {
  screens_.max_load_factor(1.0f);
  startTime_ = clock_();
  bootstrap_ = makeBootstrap(*this);
  ui::SetTextResolver(&GuiController::ResolveText);
  ui::SetAssetResolver(&GuiController::ResolveText);
  ui::RefreshDefaultFace();
  bootstrapScreenDelay_ = IsSetupMode() ? 0 : kLauncherScreenDelayMs;
  statusText_ = LocalizedStrings::Translate("Initializing");
}

// currentScreen_ points into screens_, so it is cleared before its owner. The bootstrap object is
// released last, after the screens are gone.
GuiController::~GuiController() {
  currentScreen_ = nullptr;
  screens_.clear();
  bootstrap_.reset();
}

int32_t GuiController::GetProgressZone() { return zone_.load(); }

// Without a bootstrap object the run counts as setup mode.
bool GuiController::IsSetupMode() const { return !bootstrap_ || bootstrap_->IsSetupMode(); }

void GuiController::Start() {
  if (bootstrap_) bootstrap_->Start();
}

// One tick of the window. The request is applied before the switch, so a requested state is
// checked against errors and quitting in the same tick.
void GuiController::Process() {
  // Taken, not read: the tick's own moves below never overwrite a request
  // that lands meanwhile, which the next tick then shows.
  const int32_t requested = requestedState_.exchange(kNoRequest);
  if (requested != kNoRequest && requested != currentState_) SetUIState(requested);
  // Read after the request is applied: a screen that fails to load sets quitTime_ on the way, and
  // an older reading minus that time would wrap to a huge wait.
  const uint32_t now = clock_();
  const bool hasError = hasError_.load();
  const bool hold = hold_.load();
  const bool quit = quit_.load();
  const bool finished = finished_.load();
  switch (currentState_) {
    // An error outranks a finished run, so a worker that fails and then ends still gets its error
    // shown. A hold delays just the bootstrap screen, not the error or the shutdown. The unsigned
    // difference survives a wrap of the tick counter: 5 - 0xFFFFFFF0 gives 21 ms.
    case UISTATE_RUNNING_INVISIBLE:
      if (hasError)
        SetUIState(UISTATE_RUNNING_ERROR);
      else if (finished)
        SetUIState(UISTATE_SHUTDOWN);
      else if (!hold && static_cast<uint32_t>(now - startTime_) >= bootstrapScreenDelay_)
        SetUIState(UISTATE_RUNNING_BOOTSTRAP);
      break;
    // Quitting waits kQuitDelayMs here, during which the status line can show the closing text. An
    // error or a finished run can still end the wait early.
    case UISTATE_RUNNING_BOOTSTRAP:
      if (quit && static_cast<uint32_t>(now - quitTime_.load()) >= kQuitDelayMs)
        SetUIState(UISTATE_SHUTDOWN);
      else if (hasError)
        SetUIState(UISTATE_RUNNING_ERROR);
      else if (finished)
        SetUIState(UISTATE_SHUTDOWN);
      break;
    case UISTATE_RUNNING_INSTALL_PROGRESS:
      if (quit)
        SetUIState(UISTATE_SHUTDOWN);
      else if (hasError)
        SetUIState(UISTATE_RUNNING_ERROR);
      else if (finished)
        SetUIState(UISTATE_SHUTDOWN);
      break;
    // Stays until the user quits; a finished worker does not close the error screen.
    case UISTATE_RUNNING_ERROR:
      if (quit) SetUIState(UISTATE_SHUTDOWN);
      break;
    case UISTATE_SHUTDOWN:
      CheckShutdown();
      break;
    // finished_ does not move these states; they wait for a request, an error or a quit.
    default:  // language, interstitial, install form and unknown states
      if (quit)
        SetUIState(UISTATE_SHUTDOWN);
      else if (hasError)
        SetUIState(UISTATE_RUNNING_ERROR);
      break;
  }
  // Runs in each state, shutdown included, so a task posted late, such as hiding the window, is
  // still carried out.
  RunPostedTasks();
}

// Entering a state that is already current does nothing, so its screen and its analytics report
// come once per entry. If the screen cannot be loaded the state changes all the same, and the quit
// requested by the failure leads on to the shutdown.
void GuiController::SetUIState(int32_t state) {
  if (state == currentState_) return;
  // The shutdown is final: a task or request that comes late shows nothing.
  if (currentState_ == UISTATE_SHUTDOWN) {
    MAIN_LOG(LEVEL_DEBUG) << "UI State " << GetUIStateName(state) << " ignored after the shutdown";
    return;
  }
  MAIN_LOG(LEVEL_INFO) << "UI State changed to: " << GetUIStateName(state);
  currentState_ = state;
  switch (state) {
    case UISTATE_RUNNING_LANGUAGE:
      ShowScreen("language");
      break;
    case UISTATE_RUNNING_BOOTSTRAP:
      ShowScreen("bootstrap");
      break;
    case UISTATE_RUNNING_INTERSTITIAL:
      ShowScreen("interstitial");
      break;
    case UISTATE_RUNNING_INSTALL_INIT:
      ShowScreen("splash");
      break;
    case UISTATE_RUNNING_INSTALL_PROGRESS:
      // The worker may already report the client's install (it is posted the
      // state as the install starts): its zone and progress stay.
      ShowScreen("install");
      break;
    case UISTATE_RUNNING_ERROR:
      ShowErrorScreen();
      break;
    // The limit in CheckShutdown counts from here; the first check comes with the next tick.
    case UISTATE_SHUTDOWN:
      shutdownTime_ = clock_();
      break;
    default:
      break;
  }
  ReportInstall();
}

// Called by SetUIState after the change, so currentState_ is the state just entered. An
// interstitial with a game map sends two steps, the conversion step first.
void GuiController::ReportInstall() {
  switch (currentState_) {
    case UISTATE_RUNNING_INTERSTITIAL:
      if (Settings::Instance().hasGameMap)
        qha::analytics::ReportInstallStep("install-conversion-interstitial", "install/conversion/interstitial", -1, -1);
      qha::analytics::ReportInstallStep("install-qhav", "install/qhav", -1, -1);
      break;
    case UISTATE_RUNNING_INSTALL_INIT: {
      // -1 stands for an Agent that is not installed, and also for a missing bootstrap object.
      const int32_t retail = bootstrap_ ? bootstrap_->GetLatestAgentBuild(1) : -1;
      const int32_t beta = bootstrap_ ? bootstrap_->GetLatestAgentBuild(2) : -1;
      qha::analytics::ReportInstallStep("install-landing", "install/landing", retail, beta);
      break;
    }
    case UISTATE_RUNNING_INSTALL_PROGRESS:
      qha::analytics::ReportInstallStep("install-qhav", "install/qhav", -1, -1);
      break;
    case UISTATE_RUNNING_ERROR:
      qha::analytics::ReportError(qha::analytics::ERROR_IMPRESSION, ErrorCodeText(), "");
      break;
    case UISTATE_SHUTDOWN:
      qha::analytics::EndSession();
      break;
    default:
      break;
  }
}

void GuiController::ShowErrorScreen() {
  ShowScreen("error");
  bool alert;
  {
    // The flag is copied and the mutex released before the alert, so the worker's SetProgress or
    // SetError is not held up while the alert runs.
    std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
    alert = errorAlert_;
  }
  if (alert) {
    ShowAlert();
    CloseWindow();
  }
}

// Loads a screen on first use and keeps it, so changes made to its layers last until the
// controller goes. The handlers are bound on that first load, not on later calls. LoadScreen runs
// before the map is changed: if it throws, no entry is left and a later call tries again.
ui::Screen* GuiController::GetScreen(const std::string& name) {
  ui::Screen* screen;
  {
    std::lock_guard<std::mutex> lock(ScreenLock());
    auto it = screens_.find(name);
    if (it != screens_.end()) return it->second.get();
    screen = screens_.emplace(name, ui::LoadScreen(name)).first->second.get();
  }
  if (name == "language") {
    if (auto* panel = screen->Find<ui::RadioButtonPanel>("panel"))
      panel->selector.selectionHandler = [this](ui::Selectable& s) { OnLanguageSelected(s); };
  }
  BindActions(*screen);
  return screen;
}

// Turns a screen that cannot be parsed into a quit request and null, so the run ends in an orderly
// shutdown.
ui::Screen* GuiController::GetScreenOrQuit(const std::string& name) {
  try {
    return GetScreen(name);
  } catch (const json::Exception& e) {
    MAIN_LOG(LEVEL_ERROR) << "Screen " << name << " cannot be shown: " << e.what();
  }
  RequestQuit();
  return nullptr;
}

// Changes to the layers come before Localize, which then works on the final text keys. A null
// screen returns early and leaves the previous one current.
void GuiController::ShowScreen(const std::string& name) {
  ui::Screen* screen = GetScreenOrQuit(name);
  if (!screen) return;
  const std::string locale = LocalizedStrings::GetCurrentLocale();
  // The language buttons are found by locale code, so the current locale's button starts out
  // selected.
  if (name == "language") {
    if (auto* selectable = screen->Find<ui::Selectable>(locale)) selectable->SetSelected(true);
  }
  if (name == "splash") {
    // The note's own visibility is part of the condition: once hidden it stays hidden, since the
    // screen object is kept.
    if (auto* note = screen->FindLayer("game_required_space_description"))
      note->visible = note->visible && !ProductInfo::Instance().IsAurelleTool() && IsSetupMode();
    const bool korean = IsKoreanLocale(locale);
    for (const char* id :
         {"uninstall_instructions_header", "uninstall_instructions_border", "uninstall_instructions_description"})
      if (auto* layer = screen->FindLayer(id)) layer->visible = korean;
    if (korean) {
      if (auto* description = screen->Find<ui::Label>("uninstall_instructions_description")) {
        // Through the key, so that a later language choice translates it again.
        description->textKey = "{Uninstall_Description_OSX}";
      }
    }
  }
  // The screens' own close and minimize buttons stay: the window is
  // borderless, so they are the only ones it has.
  screen->Localize();
  currentScreen_ = screen;
  currentScreenName_ = name;
  MAIN_LOG(LEVEL_INFO) << "Active screen changed: " << name;
  if (name == "language") {
    qha::analytics::AnalyticsEvent event;
    event.AddSinkType("GA")
        .SetType("pageview")
        .SetStringField({"pageview", "/install/language-selection/"})
        .SetContext(qha::analytics::GetContext())
        .SetUInt64Field(qha::analytics::MakeTimestampField())
        .SetCustomVariables(qha::analytics::MakeCustomVariables());
  }
  ResizeWindow();
}

void GuiController::RunPostedTasks() {
  // The waiting tasks are moved out first, so a task that posts another one does not change the
  // list being walked; the new one waits for the next tick.
  tasks_.SwapAll(tasksInHand_);
  for (auto& task : tasksInHand_)
    if (task) task();
  tasksInHand_.clear();
  UpdateStatusText();
  UpdateProgressDisplay();
}

// Quitting outranks waiting, and waiting outranks the zone. A zone with a null key empties the
// line, while an invalid zone leaves the old text.
void GuiController::UpdateStatusText() {
  const int32_t zone = zone_.load();
  const bool waiting = waitingForUpdate_.load();
  std::string text;
  if (quit_.load())
    text = LocalizedStrings::Translate("Close_Waiting");
  else if (waiting)
    text = LocalizedStrings::Translate("Updating_Wait");
  else if (!ValidZone(zone))
    return;
  else if (kZones[zone].statusKey)
    text = LocalizedStrings::Translate(kZones[zone].statusKey);
  statusText_ = std::move(text);
}

void GuiController::UpdateProgressDisplay() {
  // The worker may hold the mutex; the display waits for the next tick then.
  if (!mutex_.TryLockFor(0)) return;
  // Takes over the lock that TryLockFor already holds, so it is released on return.
  // UpdateBootstrapScreen and ShowError below run with mutex_ held.
  std::lock_guard<Corvanta::Lock::Mutex> hold(mutex_, std::adopt_lock);
  // Asks for the screen's name, not the state: the bootstrap screen stays up during the shutdown,
  // which has no screen of its own, and keeps being updated.
  if (currentScreenName_ == "bootstrap") {
    UpdateBootstrapScreen();
  } else if (currentState_ == UISTATE_RUNNING_INSTALL_PROGRESS && currentScreen_) {
    auto* bar = currentScreen_->Find<ui::Progress>("install_progress");
    auto* zoneText = currentScreen_->Find<ui::Label>("install_zone_text");
    auto* progressText = currentScreen_->Find<ui::Label>("install_progress_text");
    const float progress = progress_.load();
    if (bar) bar->value = static_cast<double>(progress);
    if (zone_.load() == ZONE_DONE) {
      SetLabelText(zoneText, "");
      if (bar) bar->visible = false;
      SetLabelText(progressText, LocalizedStrings::Translate("Launching_Client"));
    } else {
      SetLabelText(zoneText, statusText_);
      // The cast cuts off the fraction, so 0.999 shows as 99, not 100.
      SetLabelText(progressText, FormatTranslation("Installing_App", static_cast<int32_t>(progress * 100.0f)));
    }
  } else if (currentState_ == UISTATE_RUNNING_ERROR) {
    ShowError();
  }
  RefreshWindow();
}

// Asks the worker to exit on each tick and returns while it is still running. Past
// kShutdownLimitMs the window closes anyway, and workerAbandoned_ records that the worker was left
// running.
void GuiController::CheckShutdown() {
  if (bootstrap_ && !bootstrap_->RequestExit()) {
    if (static_cast<uint32_t>(clock_() - shutdownTime_) < kShutdownLimitMs) return;
    MAIN_LOG(LEVEL_WARNING) << "The worker has not stopped within " << kShutdownLimitMs << " ms; closing without it";
    workerAbandoned_ = true;
  } else {
    MAIN_LOG(LEVEL_DEBUG) << "Bootstrapper is now ready to shutdown";
  }
  Terminate();
}

void GuiController::RequestQuit() {
  MAIN_LOG(LEVEL_DEBUG) << "The user has asked bootstrapper to quit";
  // Stored before quit_, so a tick that sees the flag also finds its time. A repeated request
  // moves the time and restarts the delay on the bootstrap screen.
  quitTime_.store(clock_());
  quit_.store(true);
  if (bootstrap_) bootstrap_->CancelAll();
}

// Maps a fraction of one zone onto the whole bar: zone 3 at 0.5 gives 0.25 + (0.45 - 0.25) * 0.5 =
// 0.35. In zone 6 the bar falls from 1 to 0 as the fraction rises. The fraction is not clamped, so
// callers pass 0 to 1.
void GuiController::SetProgress(int32_t zone, float fraction) {
  if (!ValidZone(zone)) return;
  std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
  if (zone != zone_.load()) {
    zone_.store(zone);
    MAIN_LOG(LEVEL_INFO) << "Progress zone changed to: " << GetZoneName(zone);
  }
  progress_.store(kZoneBounds[zone] + (kZoneBounds[zone + 1] - kZoneBounds[zone]) * fraction);
}

// An empty code withdraws the error. hasError_ is set last, after the texts it announces.
void GuiController::SetError(const std::string& codeText, const std::string& message, bool alert) {
  std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
  errorCode_ = codeText;
  errorMessage_ = message;
  errorAlert_ = alert;
  hasError_.store(!codeText.empty());
}

void GuiController::SetWaitingForUpdate(bool waiting) {
  std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
  waitingForUpdate_.store(waiting);
}

// There is a single slot: of two requests made between ticks, the later one wins.
void GuiController::RequestUIState(int32_t state) {
  std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
  requestedState_.store(state);
}

void GuiController::SetHold() {
  std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
  hold_.store(true);
}

void GuiController::SetFinished() { finished_.store(true); }

void GuiController::PostTask(std::function<void()> task) { tasks_.Push(std::move(task)); }

// For a thread other than the one that runs Process; on that thread the task could not run during
// the wait. The event is shared with the task, so a task that runs after the time limit still
// signals a live object.
bool GuiController::HideWindowBeforeHandOver(uint32_t limitMs) {
  auto hidden = std::make_shared<Corvanta::Event>();
  hidden->Create();
  PostTask([this, hidden] {
    HideWindow();
    hidden->Signal();
  });
  return hidden->TimedWait(limitMs);
}

// Read without a lock, though Process rewrites the text each tick, so call it on the thread that
// runs Process.
std::string GuiController::StatusText() const { return statusText_; }

float GuiController::Progress() const { return progress_.load(); }

std::string GuiController::ErrorCodeText() const {
  std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
  return errorCode_;
}

std::string GuiController::ErrorMessage() const {
  std::lock_guard<Corvanta::Lock::Mutex> lock(mutex_);
  return errorMessage_;
}

const char* GuiController::GetZoneName(int32_t zone) { return ValidZone(zone) ? kZones[zone].name : "Unknown"; }

const char* GuiController::GetUIStateName(int32_t state) {
  switch (state) {
    case UISTATE_RUNNING_INVISIBLE:
      return "UISTATE_RUNNING_INVISIBLE";
    case UISTATE_RUNNING_BOOTSTRAP:
      return "UISTATE_RUNNING_BOOTSTRAP";
    case UISTATE_RUNNING_INTERSTITIAL:
      return "UISTATE_RUNNING_INTERSTITIAL";
    case UISTATE_RUNNING_INSTALL_INIT:
      return "UISTATE_RUNNING_INSTALL_INIT";
    case UISTATE_RUNNING_INSTALL_PROGRESS:
      return "UISTATE_RUNNING_INSTALL_PROGRESS";
    case UISTATE_RUNNING_ERROR:
      return "UISTATE_RUNNING_ERROR";
    case UISTATE_SHUTDOWN:
      return "UISTATE_SHUTDOWN";
    default:
      return "Unknown";
  }
}

// The length check rules out longer codes that merely begin alike: "kokr" matches, "koKR2" does
// not.
bool GuiController::IsKoreanLocale(const std::string& code) {
  return code.size() == 4 && Corvanta::String::CompareNoCase(code.c_str(), "koKR", 4) == 0;
}

std::string GuiController::ResolveText(const std::string& text) { return ResolveTextAt(text, 0); }

}  // namespace Bootstrapper
