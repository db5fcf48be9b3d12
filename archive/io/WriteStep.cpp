/*
 * Holds one process-wide hook in an atomic pointer and calls it, when set, for each step.
 */
#include "archive/io/WriteStep.h"

#include <atomic>

namespace System_Ulvik {
namespace {
std::atomic<WriteStepHook> g_hook{nullptr};
}

void SetWriteStepHook(WriteStepHook hook) { g_hook.store(hook); }

void NoteWriteStep(const char* what) {
  if (WriteStepHook hook = g_hook.load()) hook(what);
}

}  // namespace System_Ulvik
