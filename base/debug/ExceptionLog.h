#pragma once

#include <cstdint>

namespace Corvanta::Debug {

// Exception kinds of the optional signal handlers, with their names.
enum ExceptionKind : int {
  kNoException = 0,
  kUnknownException = 1,
  kIllegalInstruction = 2,
  kMemoryAccessViolation = 3,
  kDivideByZero = 4,
  kFloatingPointException = 5,
  kInterruptBreak = 6,
};
const char* ExceptionKindName(int kind);
int ExceptionKindForSignal(int signal);

// The registers a signal's machine context held.
struct ExceptionRegisters {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp, rip, eflags;
  uint16_t cs, gs, fs;
  uint32_t mxcsr;
};

using ExceptionCallback = void (*)(int kind, int signal, uintptr_t address, const ExceptionRegisters& registers);

// With a callback, and only when none is installed: handlers for SIGINT,
// SIGILL, SIGFPE, SIGBUS and SIGSEGV, keeping the previous actions (all or
// nothing). Each hands the signal to the callback and then lets the previous
// action take its course. With none: restores the previous actions.
bool InstallSignalHandlers(ExceptionCallback callback);

// The address of the last exception the handlers saw.
uintptr_t LastExceptionAddress();

// Appends the exception to "Exceptions.log" in the folder that holds the
// application. Safe inside a signal handler.
void LogException(int kind, int signal, uintptr_t address, const ExceptionRegisters& registers);
// The text LogException writes.
void FormatException(int kind, int signal, uintptr_t address, const ExceptionRegisters& registers, char* buffer,
                     unsigned long size);

// The folder LogException writes in; set by InstallSignalHandlers (finding it allocates).
void SetExceptionLogFolder(const char* folder);

}  // namespace Corvanta::Debug
