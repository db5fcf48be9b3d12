#include <execinfo.h>

#include <cstdio>

#include "archive/frame/ArchiveLibrary.h"

namespace Corvanta::Ulvik {

namespace {
constexpr int kMaxFrames = 16;
}

// The frames are listed innermost first, without this function itself.
void WriteArchiveLogEntry(const char* logPath, const char* archiveName) {
    void* frames[kMaxFrames + 1];
    const int captured = backtrace(frames, kMaxFrames + 1);
    FILE* log = std::fopen(logPath, "a");
    if (log == nullptr) return;
    std::fprintf(log, "Deleting archive '%s'\n", archiveName);
    for (int i = 1; i < captured; ++i) std::fprintf(log, "%p\n", frames[i]);
    std::fprintf(log, "--------------------------\n");
    std::fclose(log);
}

}  // namespace Corvanta::Ulvik
