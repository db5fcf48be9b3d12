#pragma once

#include <cstdint>

namespace Corvanta {

// One node of a thread's error history. The newest node's text holds its own
// line followed by the lines of every older node, so a caller can log the
// whole history from the head alone.
struct ErrorChain {
    static constexpr int32_t kMaxNodes = 16;
    static constexpr int32_t kMaxTextBytes = 4096;

    ErrorChain* next;
    int32_t depth;  // pushes since the chain was started; 0 for the first node
    char* text;     // "[depth] err=code text=message\n" + the older text
    char* message;
    int32_t code;
    int32_t category;

    // Records a node on top of `chain` and returns the chain's head. The head
    // node keeps its identity (callers may hold it), so the new entry is moved
    // into it. Returns null and records nothing while recording is disabled.
    static ErrorChain* Push(ErrorChain* chain, int32_t code, const char* message, int32_t category);
    static void Free(ErrorChain* chain);
    static bool HasCode(const ErrorChain* chain, int32_t code);
};

// Process-wide switch, on at start.
void SetErrorChainEnabled(bool enabled);
bool IsErrorChainEnabled();

}  // namespace Corvanta
