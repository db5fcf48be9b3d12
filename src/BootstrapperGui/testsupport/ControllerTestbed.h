#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/BootstrapperGui/BootstrapControl.h"

namespace Bootstrapper::testing {

// A bootstrap object without a worker: it records what the window asks of it.
// The worker's "running" is a flag the test sets.
class FakeBootstrap : public BootstrapControl {
 public:
  ~FakeBootstrap() override {
    if (onDestroy) onDestroy();
  }
  void Start() override { Record("Start"); }
  bool IsThreadAlive() const override { return running.load(); }
  void CancelAll() override { Record("CancelAll"); }
  bool RequestExit() override {
    Record("RequestExit");
    if (stopWhenAsked) running = false;
    return !running.load();
  }
  void ApplyLanguageSelection() override;
  void ConfirmInstallForm() override { Record("ConfirmInstallForm"); }
  void SetInstallFolder(const std::string& folder) override { Record("SetInstallFolder " + folder); }
  void SetInstallOption(int32_t option) override { Record("SetInstallOption " + std::to_string(option)); }
  bool IsSetupMode() const override { return setupMode; }
  std::string GetLocale() const override { return locale; }
  int32_t GetLatestAgentBuild(int32_t kinds) const override { return kinds == 1 ? 4242 : 77; }

  void Record(const std::string& call);
  std::vector<std::string> Calls() const;
  void ClearCalls();

  bool setupMode = true;
  std::string locale = "enUS";
  std::atomic<bool> running{true};
  // A worker that stops as soon as it is asked to exit.
  std::atomic<bool> stopWhenAsked{false};
  // Called inside ApplyLanguageSelection, to look at the window at that moment.
  std::function<void()> onApplyLanguage;
  // Called as the object goes, as the run's Agent goodbye would run then.
  std::function<void()> onDestroy;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace Bootstrapper::testing
