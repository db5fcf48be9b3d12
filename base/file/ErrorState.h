#pragma once

#include <cstdint>

#include "base/file/ErrorChain.h"

namespace Corvanta {

// Each thread's record of its last failure. Operations of the base library
// report only a success flag; the reason is left here.
struct ErrorState {
  int32_t lastError = 0;
  int32_t nativeError = 0;  // errno of the failing system call, where recorded
  ErrorChain* chain = nullptr;

  // Makes `node` the chain. A different chain is freed first and null is
  // returned; setting the current chain again returns it.
  ErrorChain* SetChain(ErrorChain* node);
};

ErrorState& GetErrorState();
int32_t GetLastError();
void SetLastError(int32_t code);
int32_t GetNativeError();
ErrorState& SetNativeError(int32_t native);

// Records a chain node for the calling thread. Leaves the last error code
// alone: the reporting layer sets it before pushing.
void PushError(int32_t code, const char* message, int32_t category);

}  // namespace Corvanta
