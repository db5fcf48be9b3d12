/*
 * Keeps the fake's call log behind one mutex, so a test can read it while another thread records.
 */
#include "src/BootstrapperGui/testsupport/ControllerTestbed.h"

#include "src/ui/LocalizedStrings.h"

namespace Bootstrapper::testing {

void FakeBootstrap::ApplyLanguageSelection() {
  // Runs before the entry is made, so a locale changed by the hook is the one recorded.
  if (onApplyLanguage) onApplyLanguage();
  Record("ApplyLanguageSelection " + LocalizedStrings::GetCurrentLocale());
}

void FakeBootstrap::Record(const std::string& call) {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.push_back(call);
}

std::vector<std::string> FakeBootstrap::Calls() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_;
}

void FakeBootstrap::ClearCalls() {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.clear();
}

}  // namespace Bootstrapper::testing
