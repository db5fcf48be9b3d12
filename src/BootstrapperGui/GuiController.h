#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/lock/Mutex.h"
#include "base/lock/ThreadSafeQueue.h"
#include "src/Bootstrapper/InstallFormInfo.h"
#include "src/BootstrapperGui/BootstrapControl.h"
#include "src/ui/Screen.h"

namespace ui {
class Selectable;
}

namespace Bootstrapper {

enum UIState : int32_t {
  UISTATE_RUNNING_INVISIBLE = 0,
  UISTATE_RUNNING_LANGUAGE = 1,
  UISTATE_RUNNING_BOOTSTRAP = 2,
  UISTATE_RUNNING_INTERSTITIAL = 3,
  UISTATE_RUNNING_INSTALL_INIT = 4,
  UISTATE_RUNNING_INSTALL_PROGRESS = 5,
  UISTATE_RUNNING_ERROR = 6,
  UISTATE_SHUTDOWN = 7,
};

enum ProgressZone : int32_t {
  ZONE_NONE = 0,
  ZONE_VERSIONCHECK = 1,
  ZONE_REPLACESETUP = 2,
  ZONE_INSTALLAGENT = 3,
  ZONE_UPDATEAGENT = 4,
  ZONE_UPDATECLIENT = 5,
  ZONE_INSTALLCLIENT_DISC_START = 6,
  ZONE_INSTALLCLIENT_DISC = 7,
  ZONE_UPDATECLIENT_DISC = 8,
  ZONE_INSTALLCLIENT_WEB_START = 9,
  ZONE_INSTALLCLIENT_WEB = 10,
  ZONE_UPDATECLIENT_WEB = 11,
  ZONE_DONE = 12,
};

// The platform-independent half of the window: the UI state machine on the
// main thread, driven by a tick about three times a second, and the actions
// of the screens. The platform class supplies the window operations.
//
// Threads: the worker writes the progress, the error, the waiting and hold
// flags and the requested state through the setters below, each under the
// controller mutex; the quit and finished flags are atomic; everything else
// reaches the main thread as a posted task.
class GuiController {
 public:
  using Clock = std::function<uint32_t()>;

  // A worker that has not stopped this long after the shutdown began is left
  // behind: the window closes anyway.
  static constexpr uint32_t kShutdownLimitMs = 5000;
  static constexpr uint32_t kLauncherScreenDelayMs = 1500;
  static constexpr uint32_t kQuitDelayMs = 1000;

  // The clock gives 32-bit milliseconds of a monotonic clock; by default the
  // base library's tick.
  explicit GuiController(const BootstrapFactory& makeBootstrap, Clock clock = Clock());
  virtual ~GuiController();
  GuiController(const GuiController&) = delete;
  GuiController& operator=(const GuiController&) = delete;

  virtual int32_t GetProgressZone();

  // Main thread.
  void Start();
  void Process();
  ui::Screen* GetScreen(const std::string& name);
  void ShowScreen(const std::string& name);
  void RequestQuit();
  void OnDefaultKey();

  // Any thread.
  void SetProgress(int32_t zone, float fraction);
  void SetError(const std::string& codeText, const std::string& message, bool alert);
  void SetWaitingForUpdate(bool waiting);
  void RequestUIState(int32_t state);
  void SetHold();
  void SetFinished();
  void PostTask(std::function<void()> task);
  // Before another copy of the program takes over: the window off the screen,
  // so that the two are never shown at once. Waits for the main thread's next
  // tick, at most limitMs; true when the window went. A later screen (the
  // error, when the other copy could not be started) shows it again.
  bool HideWindowBeforeHandOver(uint32_t limitMs);
  bool IsQuitRequested() const { return quit_.load(); }
  static const char* GetZoneName(int32_t zone);
  // The code is "koKR" in any letter case, and nothing more.
  static bool IsKoreanLocale(const std::string& code);
  static const char* GetUIStateName(int32_t state);

  // Main thread, from the posted tasks of the install form.
  void DisplayInterstitial(const InstallFormInfo& form);
  void UpdateInstallForm(const InstallFormInfo& form);

  // Texts and image names of the layouts: "{name}" through the settings'
  // resource map, else the string table.
  static std::string ResolveText(const std::string& text);

  // Read by the shell and by tests (main thread).
  ui::Screen* CurrentScreen() const { return currentScreen_; }
  const std::string& CurrentScreenName() const { return currentScreenName_; }
  int32_t CurrentUIState() const { return currentState_; }
  std::string StatusText() const;
  float Progress() const;
  std::string ErrorCodeText() const;
  std::string ErrorMessage() const;
  bool IsSetupMode() const;
  const std::shared_ptr<BootstrapControl>& GetBootstrap() const { return bootstrap_; }
  uint32_t Now() const { return clock_(); }
  // The shutdown went on without a worker that did not stop in time.
  bool IsWorkerAbandoned() const { return workerAbandoned_; }

  // The window operations the platform supplies (main thread).
  virtual void ResizeWindow() = 0;
  // True when the user picked a folder: path is then it joined with folderName.
  virtual bool ChooseFolder(std::string& path, const std::string& folderName) = 0;
  virtual void UpdateBootstrapScreen() = 0;
  virtual void ShowError() = 0;
  virtual void RefreshWindow() = 0;
  virtual void ShowAlert() = 0;
  virtual void Terminate() = 0;
  virtual void UpdateWindowTitle() = 0;
  virtual void CloseWindow() = 0;
  virtual void DragWindow(float x, float y) = 0;
  virtual void ToggleMinimize() = 0;
  // Takes the window off the screen until the next screen is shown.
  virtual void HideWindow() {}

 protected:
  void ShowErrorScreen();
  void SetUIState(int32_t state);
  void CheckShutdown();
  void RunPostedTasks();
  void UpdateStatusText();
  void UpdateProgressDisplay();
  void ReportInstall();

  // The screens' actions.
  void BindActions(ui::Screen& screen);
  void OnLanguageSelected(ui::Selectable& selectable);
  void ConfirmLanguage();
  void ConfirmInstall();
  void ChooseInstallLocation();
  void OpenErrorLink();
  void ContinueInstall();
  void OpenAppPage();

  Corvanta::Lock::Mutex& Mutex() { return mutex_; }

 private:
  // A screen that cannot be loaded ends the run: there is nothing to show.
  ui::Screen* GetScreenOrQuit(const std::string& name);

  std::shared_ptr<BootstrapControl> bootstrap_;
  Clock clock_;
  // The scalars the worker writes are atomic as well, so that the tick reads
  // them without waiting for a worker that holds the mutex.
  std::atomic<int32_t> zone_{ZONE_VERSIONCHECK};
  std::atomic<float> progress_{0};
  std::atomic<bool> quit_{false};
  std::string errorCode_;
  std::string errorMessage_;
  bool errorAlert_ = false;
  std::atomic<bool> hasError_{false};
  std::string statusText_;  // main thread only
  std::atomic<bool> waitingForUpdate_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> hold_{false};
  std::string installFolderName_;
  std::unordered_map<std::string, std::unique_ptr<ui::Screen>> screens_;
  ui::Screen* currentScreen_ = nullptr;
  std::string currentScreenName_;
  int32_t currentState_ = UISTATE_RUNNING_INVISIBLE;
  // A request not yet applied; the tick takes it.
  static constexpr int32_t kNoRequest = INT32_MIN;
  std::atomic<int32_t> requestedState_{kNoRequest};
  uint32_t startTime_ = 0;
  std::atomic<uint32_t> quitTime_{0};
  uint32_t shutdownTime_ = 0;
  bool workerAbandoned_ = false;
  mutable Corvanta::Lock::Mutex mutex_;
  Corvanta::Util::ThreadSafeQueue<std::function<void()>> tasks_;
  std::deque<std::function<void()>> tasksInHand_;
  std::function<void()> interstitialContinuation_;
  bool interstitialAccepted_ = false;
  uint32_t bootstrapScreenDelay_ = 0;
};

}  // namespace Bootstrapper
