#include "src/Bootstrapper/core/StateLoop.h"

#include <stdexcept>
#include <string>

#include "base/log/qhav/Message.h"
#include "src/Bootstrapper/BootstrapperException.h"

namespace Bootstrapper {

const char* GetStateName(int32_t state) {
  static const char* const kNames[] = {
      "STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
      "STATE_EXTRACT_AGENT",     "STATE_START_AGENT",
      "STATE_CHECK_AGENT",       "STATE_UPDATE_AGENT",
      "STATE_CHECK_CLIENT",      "STATE_UPDATE_CLIENT",
      "STATE_LAUNCH_CLIENT",     "STATE_CHECK_UNREGISTERED_CLIENT",
      "STATE_INSTALL_CLIENT",    "STATE_SELECT_LANGUAGE",
      "STATE_TRIGGER_RESTART",   "STATE_EXITING",
  };
  if (state == STATE_INVALID_PROGRESS_STATE) return "STATE_INVALID_PROGRESS_STATE";
  if (state < 0 || state > STATE_EXITING) return "Unknown";
  return kNames[state];
}

StateLoop::StateLoop() { wake_.Create(); }

void StateLoop::RequestState(int32_t state) {
  requested_.store(state);
  wake_.Signal();
}

void StateLoop::Run(const std::function<bool()>& quit, const ErrorHandler& onError, const EnterHook& onEnter) {
  QHAV_LOG(qhav::log::MainChannel(), qhav::log::LEVEL_DEBUG) << "Entering main loop.";
  while (!quit()) {
    const int32_t requested = requested_.load();
    if (requested == current_.load()) {
      wake_.TimedWait(kCheckIntervalMs);
      continue;
    }
    current_.store(requested);
    const char* name = GetStateName(requested);
    if (onEnter) onEnter(requested, name);
    QHAV_LOG(qhav::log::MainChannel(), qhav::log::LEVEL_INFO) << "Bootstrapper State: " << name;
    if (requested == STATE_EXITING) return;
    auto handler = handlers_.find(requested);
    if (requested < 0 || requested > STATE_EXITING || handler == handlers_.end()) {
      throw std::runtime_error(std::string("Invalid transition to state: ") + name);
    }
    try {
      handler->second();
    } catch (const BootstrapperException& error) {
      if (!onError) throw;
      onError(error);
    }
  }
}

}  // namespace Bootstrapper
