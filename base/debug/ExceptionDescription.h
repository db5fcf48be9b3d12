#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::Debug {

// Exception types and codes of the error reports, as the kernel's fault
// signals map onto them.
enum : uint32_t {
  kExcBadAccess = 1,
  kExcBadInstruction = 2,
  kExcArithmetic = 3,
  kExcBreakpoint = 6,
};

// "EXC_BAD_ACCESS" ... "EXC_RPC_ALERT" for 1 to 9; "UNKNOWN EXCEPTION" otherwise.
const char* ExceptionTypeName(uint32_t type);

// The name followed by what the codes say: " EXC_I386_INVOP" for a bad
// instruction of code 1; for a bad access with two codes " KERN_INVALID_ADDRESS"
// (1) or " KERN_PROTECTION_FAILURE" (2), then both codes as 8 hexadecimal
// digits; for an arithmetic exception the text of its sub-type (1 to 8). At
// most 255 characters.
void FormatExceptionDescription(uint32_t type, const uint64_t* codes, uint32_t count, char* buffer, size_t size);

// The type and codes of a fault signal; false for a signal that is no fault.
bool ExceptionFromSignal(int signal, int code, uintptr_t address, uint32_t* type, uint64_t* codes, uint32_t* count);

}  // namespace Corvanta::Debug
