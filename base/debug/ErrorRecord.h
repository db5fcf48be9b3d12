#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::Debug {

// Error codes of the base library's fatal errors.
inline constexpr uint32_t kFatalExceptionCode = 0x13370001;
inline constexpr uint32_t kAssertionFailureCode = 0x13370002;

// "Fatal Exception", "Assertion Failure" or "Unknown Error".
const char* GetErrorName(uint32_t code);

// The registers of a crashed thread as the error report shows them.
struct CrashContext {
  static constexpr size_t kMaxRegisters = 24;
  struct Register {
    uint32_t width = 16;  // hexadecimal digits shown
    char name[8] = {};
    uint64_t value = 0;
  };
  uintptr_t stackPointer = 0;
  uintptr_t framePointer = 0;
  uintptr_t instructionPointer = 0;
  uint32_t registerCount = 0;
  Register registers[kMaxRegisters];
  uint32_t thread = 0;
  bool crashMark = false;  // captured from an exception
};

// The texts that describe an error, in fixed buffers.
struct ErrorTexts {
  char errorLine[128];
  char message[128];
  char criticalErrorText[2048];
  char bundlePath[1024];
  char bundleFolder[1024];
  char bundleName[64];
  char localTime[64];
  char reportsFolder[1024];
};

// The one error being handled in the process.
struct ErrorRecord {
  const char* name = nullptr;  // source file of an assertion, exception name of a crash
  int32_t line = 0;            // -1 for a crash
  uint32_t code = 0;
  int32_t exitStatus = 0;
  const char* detail = nullptr;  // failed expression, or exception description
  const CrashContext* crashContext = nullptr;
  ErrorTexts* texts = nullptr;
};

}  // namespace Corvanta::Debug
