/*
 * Appends one entry to the archive log: a line naming the archive being deleted, the call stack
 * that led there, and a closing rule.
 */
#include <execinfo.h>

#include <cstdio>
#include <memory>

#include "archive/frame/ArchiveLibrary.h"
#include "base/debug/SymbolizeAddress.h"

namespace Corvanta::Ulvik {

namespace {
constexpr int kMaxFrames = 16;
constexpr size_t kSymbolBytes = 0x6000;
}  // namespace

// The frames are listed innermost first, without this function itself.
void WriteArchiveLogEntry(const char* logPath, const char* archiveName) {
  // One entry more than is printed: frame 0 is this function, which the loop below skips, so up to
  // 16 remain.
  void* frames[kMaxFrames + 1];
  const int captured = backtrace(frames, kMaxFrames + 1);
  FILE* log = std::fopen(logPath, "a");
  if (log == nullptr) return;
  std::fprintf(log, "Deleting archive '%s'\n", archiveName);
  auto symbol = std::make_unique<char[]>(kSymbolBytes);
  for (int i = 1; i < captured; ++i) {
    // Emptied each round, so a frame without a symbol falls back to its address instead of
    // repeating the last name.
    symbol[0] = 0;
    uint32_t offset = 0;
    Corvanta::Debug::SymbolizeAddress(reinterpret_cast<uintptr_t>(frames[i]), symbol.get(), kSymbolBytes, &offset);
    if (symbol[0] != 0)
      std::fprintf(log, "%s+0x%x\n", symbol.get(), offset);
    else
      std::fprintf(log, "%p\n", frames[i]);
  }
  std::fprintf(log, "--------------------------\n");
  std::fclose(log);
}

}  // namespace Corvanta::Ulvik
