#include "base/file/ErrorState.h"

namespace Corvanta {
namespace {

// Owns the thread's record so that it and its chain go with the thread.
struct ThreadErrorState {
    ErrorState state;
    ~ThreadErrorState() { ErrorChain::Free(state.chain); }
};

thread_local ThreadErrorState t_errorState;

}  // namespace

ErrorChain* ErrorState::SetChain(ErrorChain* node) {
    if (node == chain) return chain;
    ErrorChain::Free(chain);
    chain = node;
    return nullptr;
}

ErrorState& GetErrorState() { return t_errorState.state; }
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
