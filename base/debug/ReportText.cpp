/*
 * Turns stack walks, saved registers and the image list into the text blocks of a crash report and
 * appends them to a sink. WalkCrashedThread walks the crashing thread once into static storage,
 * and the ThreadWalk it returns is then passed to each block that shows that thread. Other threads
 * are walked one by one into a smaller stack buffer and flushed as they are written. Lines are put
 * together in fixed buffers, where text that does not fit is cut. The static buffers hold one
 * result at a time, so two reports must not be written at once.
 */
#include "base/debug/ReportText.h"

#include <ucontext.h>

#include <cstring>

#include "base/debug/Images.h"
#include "base/debug/StackWalk.h"
#include "base/debug/SymbolInfo.h"
#include "base/debug/ThreadSuspension.h"

namespace Corvanta::Debug {
namespace {

constexpr size_t kNameColumn = 36;
constexpr size_t kLineBytes = 512;
constexpr size_t kWalkFrames = 50;
// Twice the frames of an ordinary thread; WriteAllThreads trims such a walk to kWalkFrames when it
// lists the crashed thread among the others.
constexpr size_t kHashBlockFrames = 100;
constexpr size_t kMaxImages = 512;

// Adds the spaces a name lacks to fill its column: 31 for a name of 5, none from 36 on. The bound
// leaves the last byte for the terminator.
void Pad(char* buffer, size_t size, size_t nameLength) {
  size_t used = strlen(buffer);
  for (size_t i = nameLength; i < kNameColumn && used + 1 < size; ++i) buffer[used++] = ' ';
  buffer[used] = '\0';
}

void AppendTo(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The buffer must already hold a terminated string. Its length is then below size, so size - used
// is at least 1 and cannot wrap.
void AppendTo(char* buffer, size_t size, const char* format, ...) {
  size_t used = strlen(buffer);
  va_list args;
  va_start(args, format);
  SafeVFormat(buffer + used, size - used, format, args);
  va_end(args);
}

// A return address points after its call: the call itself is one byte back.
SymbolInfo SymbolForFrame(const StackFrame& frame) {
  // Frame 0 of a stopped thread is the instruction it was at and not a return address, so it is
  // looked up unchanged. A zero counter is kept too, since taking one off would wrap.
  if (frame.index == 0 || !frame.programCounter) return GetSymbolInfo(frame.programCounter);
  SymbolInfo info = GetSymbolInfo(frame.programCounter - 1);
  // Puts back the byte taken off for the lookup: a return address 12 bytes into a function is
  // found at 11 and shown as + 12.
  if (info.symbol[0]) ++info.offset;
  return info;
}

// The walk buffers of the report live in static storage: the report writer runs
// once, on one thread, while the others are suspended.
StackFrame g_walk[kHashBlockFrames];
// Shared by the module list and the modules part of a backtrace; each fills it again before
// reading it.
ImageInfo g_images[kMaxImages];

}  // namespace

void FormatFrameLine(const StackFrame& frame, const SymbolInfo& symbol, char* buffer, size_t size) {
  SafeFormat(buffer, size, "%3u 0x%08llX", frame.index, (unsigned long long)frame.programCounter);
  size_t nameLength = strlen(symbol.image);
  // An address outside every image has no name: the quotes are left out and the column is all
  // spaces.
  if (nameLength) AppendTo(buffer, size, " \"%s\"", symbol.image);
  Pad(buffer, size, nameLength);
  if (symbol.symbol[0]) {
    AppendTo(buffer, size, " %s", symbol.symbol);
    if (symbol.offset) AppendTo(buffer, size, " + %u", symbol.offset);
  }
  if (symbol.sourceFile[0]) AppendTo(buffer, size, " (%s:%u)", symbol.sourceFile, symbol.line);
}

void WriteThreadBacktrace(uint32_t thread, const StackFrame* frames, size_t count, TextSink& out, bool withModules,
                          uint32_t cutAfter) {
  char name[128];
  GetThreadName(thread, name, sizeof name);
  if (name[0])
    out.AppendFormat("Thread 0x%08X \"%s\"\n", thread, name);
  else
    out.AppendFormat("Thread 0x%08X\n", thread);
  // Starting from 0 means that a list beginning with frame 0 or 1 shows no gap. Later, 75 after 24
  // gives 75 - 24 - 1 = 50 skipped frames.
  uint32_t previous = 0;
  char line[kLineBytes];
  for (size_t i = 0; i < count; ++i) {
    if (frames[i].index > previous + 1)
      out.AppendFormat("...<skipped %d frames>...\n", int(frames[i].index - previous - 1));
    previous = frames[i].index;
    FormatFrameLine(frames[i], SymbolForFrame(frames[i]), line, sizeof line);
    out.Append(line);
    out.Append("\n");
  }
  // Zero means that the walk was not cut at its bound.
  if (cutAfter) {
    out.AppendFormat(kWalkCutFormat, cutAfter);
    out.Append("\n");
  }
  if (withModules) {
    out.Append("\nModules\n");
    size_t n = CollectImages(g_images, kMaxImages);
    for (size_t k = 0; k < n; ++k) {
      bool used = false;
      // Lists only images that hold one of the frames. The lower bound is tested before the
      // subtraction, so the unsigned difference cannot wrap.
      for (size_t i = 0; i < count && !used; ++i)
        used = frames[i].programCounter >= g_images[k].loadAddress &&
               frames[i].programCounter - g_images[k].loadAddress < g_images[k].textSize;
      if (!used) continue;
      FormatModuleLine(g_images[k], line, sizeof line);
      out.Append(line);
      out.Append("\n");
    }
  }
}

// Kept out of line because the skip count relies on this function having a stack frame of its own.
__attribute__((noinline)) size_t WalkForReport(uint32_t thread, uint32_t skip, StackFrame* frames, size_t capacity,
                                               uint32_t* cutAfter) {
  if (cutAfter) *cutAfter = 0;
  if (!thread) return 0;
  if (thread == CurrentThreadId()) return WalkThreadStack(thread, skip + 1, frames, capacity, cutAfter);  // this frame
  // Without this check WalkThreadStack would return one empty frame for a thread with no recorded
  // registers, and the report would show a line for address 0.
  if (!FindThreadContext(thread)) return 0;
  return WalkThreadStack(thread, skip, frames, capacity, cutAfter);
}

__attribute__((noinline)) void WalkAndWriteThread(uint32_t thread, TextSink& out, uint32_t skip, bool withModules) {
  if (!thread) return;
  // For the calling thread a skip of 0 becomes 1 here and 2 in WalkForReport, so the backtrace
  // starts at the caller of this function.
  if (thread == CurrentThreadId()) ++skip;  // this function's own frame
  StackFrame frames[kWalkFrames];
  uint32_t cutAfter = 0;
  size_t n = WalkForReport(thread, skip, frames, kWalkFrames, &cutAfter);
  WriteThreadBacktrace(thread, frames, n, out, withModules, cutAfter);
}

void WriteAllThreads(TextSink& out, uint32_t excluded, const ThreadWalk* known) {
  ThreadList threads;
  threads.ReadProcess();
  const size_t n = threads.Count();
  for (size_t i = 0; i < n; ++i) {
    if (threads[i] == excluded) continue;
    // Walking the crashed thread again is avoided by picking from the frames already held. They
    // keep their original indices, so the lines for skipped frames still come out right.
    if (known && threads[i] == known->thread) {
      StackFrame frames[kWalkFrames];
      size_t kept = KeepHeadAndTailOf(known->frames, known->count, frames, kWalkFrames);
      WriteThreadBacktrace(threads[i], frames, kept, out, false, known->cutAfter);
    } else {
      WalkAndWriteThread(threads[i], out, 0);
    }
    if (i + 1 < n) out.Append("\n\n");
    // Out as soon as it is walked: a report cut short keeps the threads
    // written so far, and its writes show the crashed thread it goes on.
    out.Flush();
  }
}

void FormatModuleLine(const ImageInfo& image, char* buffer, size_t size) {
  // The printed end is the last byte of code. An image of size 0 ends at its start and not one
  // byte before it.
  unsigned long long end = image.loadAddress + (image.textSize ? image.textSize - 1 : 0);
  SafeFormat(buffer, size, "0x%08llX - 0x%08llX \"%s\"", (unsigned long long)image.loadAddress, end, image.identifier);
  Pad(buffer, size, strlen(image.identifier));
  AppendTo(buffer, size, " (%s)", image.version);
  size_t versionLength = strlen(image.version);
  // Fills the version to 11 characters: an empty one gets 11 spaces, one of 10 gets a single
  // space, longer ones none.
  if (versionLength <= 10)
    for (size_t i = versionLength; i < 11; ++i) AppendTo(buffer, size, " ");
  const uint8_t* u = image.uuid;
  // The bytes are printed in stored order, grouped 4-2-2-2-6.
  AppendTo(buffer, size, " <%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X>", u[0], u[1], u[2],
           u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  AppendTo(buffer, size, " \"%s\"", image.path);
}

void WriteModuleList(TextSink& out) {
  size_t n = CollectImages(g_images, kMaxImages);
  char line[kLineBytes];
  for (size_t i = 0; i < n; ++i) {
    FormatModuleLine(g_images[i], line, sizeof line);
    out.Append(line);
    out.Append("\n");
  }
}

void WriteRegisters(uint32_t thread, TextSink& out) {
  if (!thread) return;
  // Declared at function level because context may point to it until the last register is written.
  ucontext_t own;
  const ucontext_t* context = FindThreadContext(thread);
  // A calling thread with no recorded context is captured on the spot, so the values are those
  // inside this function.
  if (!context && thread == CurrentThreadId() && getcontext(&own) == 0) context = &own;
  if (!context) return;
  const greg_t* g = context->uc_mcontext.gregs;
  // One saved word packs three 16-bit selectors: cs in the low bits, then gs, then fs. A word of
  // 0x33 gives cs 0x33 and zero for the others.
  unsigned long long csgsfs = (unsigned long long)g[REG_CSGSFS];
  struct Entry {
    const char* name;
    unsigned long long value;
  };
  const Entry general[] = {
      {"rax", (unsigned long long)g[REG_RAX]},
      {"rbx", (unsigned long long)g[REG_RBX]},
      {"rcx", (unsigned long long)g[REG_RCX]},
      {"rdx", (unsigned long long)g[REG_RDX]},
      {"rdi", (unsigned long long)g[REG_RDI]},
      {"rsi", (unsigned long long)g[REG_RSI]},
      {"rbp", (unsigned long long)g[REG_RBP]},
      {"rsp", (unsigned long long)g[REG_RSP]},
      {"r8", (unsigned long long)g[REG_R8]},
      {"r9", (unsigned long long)g[REG_R9]},
      {"r10", (unsigned long long)g[REG_R10]},
      {"r11", (unsigned long long)g[REG_R11]},
      {"r12", (unsigned long long)g[REG_R12]},
      {"r13", (unsigned long long)g[REG_R13]},
      {"r14", (unsigned long long)g[REG_R14]},
      {"r15", (unsigned long long)g[REG_R15]},
      {"rip", (unsigned long long)g[REG_RIP]},
      {"eflags", (unsigned long long)g[REG_EFL]},
      {"cs", csgsfs & 0xffff},
      {"gs", (csgsfs >> 16) & 0xffff},
      {"fs", (csgsfs >> 32) & 0xffff},
  };
  // Holds the general block first and the vector block after it. The larger, the vector block,
  // takes 952 characters, so neither is cut.
  char block[1536];
  TextSink text(block, sizeof block);
  size_t count = sizeof general / sizeof general[0];
  for (size_t i = 0; i < count; ++i) {
    text.AppendFormat("%10s : 0x%016llx", general[i].name, general[i].value);
    // Five registers to a row; the last row holds only fs and is followed by a blank line.
    if (i % 5 == 4 || i + 1 == count) text.Append(i + 1 == count ? "\n\n" : "\n");
  }
  out.Append(text.Text(), text.Length());
  const auto* fp = context->uc_mcontext.fpregs;
  // A context may carry no floating-point state; the general registers are already in the sink by
  // then.
  if (!fp) return;
  text.Clear();
  text.AppendFormat("%10s : 0x%08x", "mxcsr", fp->mxcsr);
  text.AppendFormat("%10s : 0x%08x\n\n", "mxcsrmask", fp->mxcr_mask);
  for (int r = 0; r < 16; ++r) {
    char name[8];
    SafeFormat(name, sizeof name, "xmm%d", r);
    const uint32_t* w = fp->_xmm[r].element;
    text.AppendFormat("%10s : 0x%08x 0x%08x 0x%08x 0x%08x", name, w[0], w[1], w[2], w[3]);
    if (r % 2 == 1) text.Append("\n");
  }
  out.Append(text.Text(), text.Length());
}

ThreadWalk WalkCrashedThread(const CrashInfo& info) {
  ThreadWalk walk;
  walk.thread = info.thread;
  // The result points into static storage, so it stays valid only until the next call.
  walk.frames = g_walk;
  walk.count = WalkForReport(info.thread, 0, g_walk, kHashBlockFrames, &walk.cutAfter);
  return walk;
}

void WriteHashBlock(const CrashInfo& info, const ThreadWalk& crashed, TextSink& out) {
  out.Append("Mac\n");
  out.AppendFormat("%s\n", info.name);
  out.AppendFormat("%s\n", info.reason);
  out.Append("================================================================================\n");
  // For thread 0 nothing is added and the block ends with the rule.
  WriteCrashedThreadBacktrace(crashed, out);
}

void WriteCrashedThreadBacktrace(const ThreadWalk& crashed, TextSink& out) {
  // Without this test a walk of thread 0 would still write a header, Thread 0x00000000.
  if (!crashed.thread) return;
  WriteThreadBacktrace(crashed.thread, crashed.frames, crashed.count, out, false, crashed.cutAfter);
}

}  // namespace Corvanta::Debug
