#pragma once

namespace System_Ulvik {

// Called before every change the library makes to a file on disk (a write,
// a size change, a flush, a create or delete of the write-cache backup).
// Tests install one to stop the process at a chosen step.
using WriteStepHook = void (*)(const char* what);
void SetWriteStepHook(WriteStepHook hook);
void NoteWriteStep(const char* what);

}  // namespace System_Ulvik
