#pragma once

#include <cstddef>
#include <cstdint>

#include "base/debug/CrashInfo.h"

namespace Corvanta::Debug {

// Walks a thread's stack: the calling thread from its caller's frame, any other
// thread from the registers recorded when it was suspended or when it crashed
// (a thread with no recorded registers gives one all-zero frame). Skips `skip`
// innermost frames. When the stack is deeper than the capacity, the list keeps
// the innermost quarter and the outermost three quarters, each frame with its
// index; the middle of a deep recursion is passed over rather than stepped
// through, so the outermost frames of a stack of any depth are reached in
// bounded time. A walk that steps as many frames as its bound allows without
// reaching the end (a recursion with no cycle to pass over, or a corrupt stack
// that loops) is cut there: `cutAfter`, when given, gets the number of frames
// walked (0 for a whole walk), and the list keeps only the innermost head,
// since the frames at the cut are not the outermost. Returns the number of
// frames stored. Safe inside a signal handler, and takes no lock that another
// thread may hold (not the loader's either).
size_t WalkThreadStack(uint32_t thread, uint32_t skip, StackFrame* frames, size_t capacity,
                       uint32_t* cutAfter = nullptr);

// The line a backtrace ends with when its walk was cut, with the frames walked.
inline constexpr char kWalkCutFormat[] = "...<stack walk cut after %u frames>...";

// Makes what a walk needs that cannot be made while crashing (it allocates);
// done by the crash handler set-up, else by the first walk.
void PrepareStackWalk();

// Stores the frame with that index into a list of the given capacity the way
// WalkThreadStack does once the list is full (frames come innermost first).
void KeepHeadAndTail(const StackFrame& frame, uint32_t index, StackFrame* frames, size_t capacity);
// The frames a walk with the smaller capacity would have kept, from a walk's
// list (`count` frames, the last one outermost); returns how many.
size_t KeepHeadAndTailOf(const StackFrame* walk, size_t count, StackFrame* frames, size_t capacity);

// True when the whole range can be read (checked through the kernel, so an
// unmapped or unreadable address never faults).
bool IsMemoryReadable(uintptr_t address, size_t size);

// The kernel's name of a thread of this process, or of another process; empty
// when unknown. Bounded, terminated. Safe inside a signal handler.
void GetThreadName(uint32_t thread, char* buffer, size_t size);
void GetProcessName(int32_t processId, char* buffer, size_t size);

}  // namespace Corvanta::Debug
