/*
 * Translates a fault signal into an exception type with codes, and such a type with codes into
 * text. The codes chosen by the first step are those the second can name; a breakpoint's code adds
 * nothing to its name.
 */
#include "base/debug/ExceptionDescription.h"

#include <signal.h>

#include "base/debug/CrashHandlers.h"
#include "base/debug/SafeFormat.h"

namespace Corvanta::Debug {

const char* ExceptionTypeName(uint32_t type) {
  static const char* const kNames[] = {"EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",
                                       "EXC_EMULATION",  "EXC_SOFTWARE",        "EXC_BREAKPOINT",
                                       "EXC_SYSCALL",    "EXC_MACH_SYSCALL",    "EXC_RPC_ALERT"};
  return type >= 1 && type <= 9 ? kNames[type - 1] : "UNKNOWN EXCEPTION";
}

void FormatExceptionDescription(uint32_t type, const uint64_t* codes, uint32_t count, char* buffer, size_t size) {
  static const char* const kArithmetic[] = {" EXC_I386_DIV",    " EXC_I386_INTO",     " EXC_I386_NOEXT",
                                            " EXC_I386_EXTOVR", " EXC_I386_EXTERR",   " EXC_I386_EMERR",
                                            " EXC_I386_BOUND",  " EXC_I386_SSEEXTERR"};
  TextSink out(buffer, size < 256 ? size : 256);
  out.Append(ExceptionTypeName(type));
  // Each branch tests count before it reads codes, so codes may be null when count is 0.
  if (type == kExcBadInstruction && count >= 1 && codes[0] == 1) {
    out.Append(" EXC_I386_INVOP");
  } else if (type == kExcBadAccess && count >= 2) {
    if (codes[0] == 1) out.Append(" KERN_INVALID_ADDRESS");
    if (codes[0] == 2) out.Append(" KERN_PROTECTION_FAILURE");
    out.AppendFormat(" %08llx %08llx", (unsigned long long)codes[0], (unsigned long long)codes[1]);
  } else if (type == kExcArithmetic && count >= 1 && codes[0] >= 1 && codes[0] <= 8) {
    out.Append(kArithmetic[codes[0] - 1]);
  }
}

// codes needs room for two values. On false, the outputs are left untouched.
bool ExceptionFromSignal(int signal, int code, uintptr_t address, uint32_t* type, uint64_t* codes, uint32_t* count) {
  if (!IsFaultSignal(signal, code)) return false;
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      *type = kExcBadAccess;
      // SIGBUS gives 2 whatever its code; SIGSEGV gives 2 for SEGV_ACCERR and 1 otherwise.
      codes[0] = signal == SIGSEGV && code != SEGV_ACCERR ? 1 : 2;
      codes[1] = address;
      *count = 2;
      return true;
    case SIGILL:
      *type = kExcBadInstruction;
      codes[0] = 1;
      *count = 1;
      return true;
    case SIGFPE:
      *type = kExcArithmetic;
      // The values index the formatter's table from 1: FPE_INTDIV gives " EXC_I386_DIV",
      // FPE_FLTSUB gives " EXC_I386_BOUND", and codes not listed here end as 8, "
      // EXC_I386_SSEEXTERR".
      codes[0] = code == FPE_INTDIV ? 1 : code == FPE_INTOVF ? 2 : code == FPE_FLTSUB ? 7 : 8;
      *count = 1;
      return true;
    default:
      *type = kExcBreakpoint;
      codes[0] = code == TRAP_TRACE ? 1 : 2;
      *count = 1;
      return true;
  }
}

}  // namespace Corvanta::Debug
