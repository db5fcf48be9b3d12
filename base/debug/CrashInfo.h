#pragma once

#include <cstdint>

namespace Corvanta::Debug {

// One frame of a walked stack. The index is the frame's position in the walk,
// innermost 0; a jump between consecutive indices marks dropped frames.
struct StackFrame {
  uintptr_t programCounter = 0;
  uintptr_t framePointer = 0;
  uintptr_t stackPointer = 0;
  uint32_t index = 0;
};

// What a crash handler hands to the crash callback. The texts belong to the
// handler and live until the callback returns.
struct CrashInfo {
  const char* name = "";
  const char* reason = "";
  uint32_t thread = 0;  // kernel thread id of the thread the report shows; 0 = none
  const StackFrame* frames = nullptr;
  uint32_t frameCount = 0;
  // The signal behind it, when there was one: its number, the kernel's code
  // (above 0 for a fault of an instruction) and the fault address.
  int signal = 0;
  int signalCode = 0;
  uintptr_t faultAddress = 0;
};

// Returns how the handler goes on: see InstallCrashHandlers.
using CrashCallback = int (*)(const CrashInfo& info);

}  // namespace Corvanta::Debug
