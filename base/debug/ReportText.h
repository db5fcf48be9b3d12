#pragma once

#include <cstddef>
#include <cstdint>

#include "base/debug/CrashInfo.h"
#include "base/debug/SafeFormat.h"

namespace Corvanta::Debug {

struct ImageInfo;
struct SymbolInfo;

// The text blocks of a crash report, appended to a fixed buffer. Each takes its
// facts from the stack walker, the symbol tables and the image list.

// One frame: "%3u 0x%08llX", the image name quoted, padding to 36, the
// symbol and its offset.
void FormatFrameLine(const StackFrame& frame, const SymbolInfo& symbol, char* buffer, size_t size);

// A thread's frames as a walk gave them: none when it could not be walked.
struct ThreadWalk {
  uint32_t thread = 0;
  const StackFrame* frames = nullptr;
  size_t count = 0;
  uint32_t cutAfter = 0;  // frames walked when the walk was cut at its bound
};

// Walks a thread for the report: a thread whose registers are not known (it
// was not stopped) gives no frames.
size_t WalkForReport(uint32_t thread, uint32_t skip, StackFrame* frames, size_t capacity, uint32_t* cutAfter = nullptr);

// "Thread 0x%08X" with the thread's name, then one line per frame, with a
// "...<skipped %d frames>..." line where indices jump, and the cut's line
// after them when the walk was cut (`cutAfter` frames walked).
void WriteThreadBacktrace(uint32_t thread, const StackFrame* frames, size_t count, TextSink& out,
                          bool withModules = false, uint32_t cutAfter = 0);
// Walks (50 frames) and writes one thread; nothing for thread 0.
void WalkAndWriteThread(uint32_t thread, TextSink& out, uint32_t skip, bool withModules = false);
// Every thread of the process but the excluded one, "\n\n" between them. A
// thread already walked (`known`) is written from that walk.
void WriteAllThreads(TextSink& out, uint32_t excluded, const ThreadWalk* known = nullptr);
// One line per loaded image in ascending order of load address.
void FormatModuleLine(const ImageInfo& image, char* buffer, size_t size);
void WriteModuleList(TextSink& out);
// The crashed thread's general and vector registers, when they were recorded.
void WriteRegisters(uint32_t thread, TextSink& out);

// The crashing thread walked once (100 frames), for every block that shows it.
ThreadWalk WalkCrashedThread(const CrashInfo& info);
// The "Auditrix.HashBlock" value: platform, name, reason, a rule of 80 "=",
// then the crashing thread's backtrace.
void WriteHashBlock(const CrashInfo& info, const ThreadWalk& crashed, TextSink& out);
// Only the backtrace part of it (nothing for thread 0).
void WriteCrashedThreadBacktrace(const ThreadWalk& crashed, TextSink& out);

}  // namespace Corvanta::Debug
