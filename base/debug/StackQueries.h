#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvanta::Debug {

// Small queries over stacks and images that are not part of a crash report.

// The return addresses of the calling thread's stack, from its caller on.
size_t WalkCurrentStack(uintptr_t* addresses, size_t count);

// The address minus the load address of the image that holds it; 0 for none.
uintptr_t GetImageOffset(uintptr_t address);

// MD5 over the image offsets (4 bytes each, host order) of the thread's
// frames (at most 50): equal for the same call path in any run.
void ComputeStackHash(uint32_t thread, uint8_t uuid[16]);

// Reads a 4-byte word through the kernel: true when all 4 bytes were read.
bool ReadWordSafely(uintptr_t address, uint32_t* value);

// Names the calling thread after the function that holds the address.
void SetThreadNameFromSymbol(uintptr_t address);

// The run-time address of a function of an already loaded library (by its
// dynamic symbol, else from the file's symbol table); 0 when absent.
uintptr_t FindSymbolInLibrary(const char* libraryPath, const char* name);

// A text backtrace of the calling thread, or with bit 0 of flags of every
// thread (the others stopped while they are walked): per thread "Thread %d %s"
// with its label, then one line per frame with its symbol.
enum : uint32_t {
  kBacktraceAllThreads = 1,
};
std::string GetAllThreadsBacktrace(uint32_t flags, uint32_t maximumFrames, uint32_t skip);
std::string FormatThreadBacktrace(const uintptr_t* addresses, size_t count, int index, const char* label);

}  // namespace Corvanta::Debug
