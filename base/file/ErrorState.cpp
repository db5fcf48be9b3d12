#include "base/file/ErrorState.h"

#include "base/thread/ThreadLocalStorage.h"

namespace Corvanta {
namespace {

ThreadLocalStorage g_errorSlot;

void* CreateState(void*) { return new ErrorState; }

void DestroyState(void* value) {
  auto* state = static_cast<ErrorState*>(value);
  ErrorChain::Free(state->chain);
  delete state;
}

// Used only when the thread-local key cannot be made, so that callers always
// have a record to write to.
struct FallbackState {
  ErrorState state;
  ~FallbackState() { ErrorChain::Free(state.chain); }
};
thread_local FallbackState t_fallback;

}  // namespace

ErrorChain* ErrorState::SetChain(ErrorChain* node) {
  if (node == chain) return chain;
  ErrorChain::Free(chain);
  chain = node;
  return nullptr;
}

ErrorState& GetErrorState() {
  void* state = g_errorSlot.GetOrCreate(CreateState, nullptr, DestroyState);
  return state ? *static_cast<ErrorState*>(state) : t_fallback.state;
}
int32_t GetLastError() { return GetErrorState().lastError; }
void SetLastError(int32_t code) { GetErrorState().lastError = code; }
int32_t GetNativeError() { return GetErrorState().nativeError; }

ErrorState& SetNativeError(int32_t native) {
  ErrorState& state = GetErrorState();
  state.nativeError = native;
  return state;
}

void PushError(int32_t code, const char* message, int32_t category) {
  ErrorState& state = GetErrorState();
  ErrorChain* head = ErrorChain::Push(state.chain, code, message, category);
  // A disabled chain records nothing; the history already there stays.
  if (head) state.SetChain(head);
}

}  // namespace Corvanta
