#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Bootstrapper {

class GuiController;

// What the window asks of the bootstrap object and of the run's locator. The
// bootstrap object implements it; the window never sees the worker's states.
class BootstrapControl {
 public:
  virtual ~BootstrapControl() = default;

  // Starts the worker thread; called once.
  virtual void Start() = 0;
  virtual bool IsThreadAlive() const = 0;
  // Cancels the running downloads (the user asked to quit).
  virtual void CancelAll() = 0;
  // Asks the worker to exit; true once it is no longer running.
  virtual bool RequestExit() = 0;
  // The string table's current locale becomes the run's locale.
  virtual void ApplyLanguageSelection() = 0;
  // The user's answers to the install form.
  virtual void ConfirmInstallForm() = 0;
  virtual void SetInstallFolder(const std::string& folder) = 0;
  virtual void SetInstallOption(int32_t option) = 0;
  // Setup mode, else launcher mode.
  virtual bool IsSetupMode() const = 0;

  // Of the locator: the run's locale, and the highest installed Agent build of
  // the kinds (1 retail, 2 beta); -1 when the Agent is not there at all.
  virtual std::string GetLocale() const = 0;
  virtual int32_t GetLatestAgentBuild(int32_t kinds) const = 0;
};

// Makes the bootstrap object for the controller that is being built.
using BootstrapFactory = std::function<std::shared_ptr<BootstrapControl>(GuiController&)>;

}  // namespace Bootstrapper
