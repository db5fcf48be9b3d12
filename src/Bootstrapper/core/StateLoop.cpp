/*
 * Runs one handler per state request on the thread that calls Run. RequestState packs the state
 * and a rising count into one atomic word and signals the event; Run compares that word with the
 * last one it took. Requests aren't queued: a newer one replaces one not yet taken.
 */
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
  // The table must keep one name per state in enum order, as the value is its index.
  if (state < 0 || state > STATE_EXITING) return "Unknown";
  return kNames[state];
}

StateLoop::StateLoop() { wake_.Create(); }

void StateLoop::RequestState(int32_t state) {
  uint64_t previous = request_.load();
  uint64_t next;
  do {
    // The cast to 32 bits keeps a negative state from spilling into the count.
    next = ((previous >> 32) + 1) << 32 | static_cast<uint32_t>(state);
  } while (!request_.compare_exchange_weak(previous, next));
  wake_.Signal();
}

void StateLoop::Run(const std::function<bool()>& quit, const ErrorHandler& onError, const EnterHook& onEnter) {
  MAIN_LOG(LEVEL_DEBUG) << "Entering main loop.";
  uint64_t taken = kNoRequest;
  while (!quit()) {
    const uint64_t request = request_.load();
    if (request == taken) {
      // The timeout lets `quit` be asked again even when no request comes.
      wake_.TimedWait(kCheckIntervalMs);
      continue;
    }
    // Recorded before the handler runs, so a request the handler makes counts as new.
    taken = request;
    const int32_t requested = StateOf(request);
    current_.store(requested);
    const char* name = GetStateName(requested);
    if (onEnter) onEnter(requested, name);
    MAIN_LOG(LEVEL_INFO) << "Bootstrapper State: " << name;
    // Leaves before the lookup, so a handler set for this state isn't called.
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
