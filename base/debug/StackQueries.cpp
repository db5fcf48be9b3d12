/*
 * Answers questions about stacks and loaded images for a running program, on top of
 * WalkThreadStack, FindImage and SymbolizeAddress. A walk yields program counters, which are then
 * returned raw, hashed as image offsets, or symbolized into text by FormatThreadBacktrace. Several
 * functions allocate, and the all-threads backtrace stops the other threads only for the walks
 * themselves, with the buffers made before and the text made after.
 */
#include "base/debug/StackQueries.h"

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/debug/ElfFile.h"
#include "base/debug/Images.h"
#include "base/debug/SafeFormat.h"
#include "base/debug/StackWalk.h"
#include "base/debug/SymbolizeAddress.h"
#include "base/debug/ThreadSuspension.h"
#include "base/hash/MD5.h"

namespace Corvanta::Debug {
namespace {

constexpr size_t kHashFrames = 50;
constexpr size_t kBacktraceFrames = 256;

}  // namespace

// Kept out of line so that there is a frame for the skip of 1 to drop. When the stack is deeper
// than count, WalkThreadStack keeps both ends: for count 16, the 4 innermost and the 12 outermost.
__attribute__((noinline)) size_t WalkCurrentStack(uintptr_t* addresses, size_t count) {
  std::vector<StackFrame> frames(count);
  // One more: this function's own frame.
  size_t n = WalkThreadStack(CurrentThreadId(), 1, frames.data(), count);
  for (size_t i = 0; i < n; ++i) addresses[i] = frames[i].programCounter;
  return n;
}

uintptr_t GetImageOffset(uintptr_t address) {
  ImageInfo image;
  return FindImage(address, &image) ? address - image.loadAddress : 0;
}

// Offsets instead of addresses make the hash independent of where images are loaded. A stack
// deeper than 50 contributes its 13 innermost and 37 outermost frames, so changing kHashFrames
// changes such hashes.
void ComputeStackHash(uint32_t thread, uint8_t uuid[16]) {
  memset(uuid, 0, 16);
  StackFrame frames[kHashFrames];
  size_t n = WalkThreadStack(thread, thread == CurrentThreadId() ? 1 : 0, frames, kHashFrames);
  Hash::MD5Context context;
  Hash::MD5Init(&context);
  for (size_t i = 0; i < n; ++i) {
    uint32_t offset = uint32_t(GetImageOffset(frames[i].programCounter));
    Hash::MD5Update(&context, &offset, sizeof offset);
  }
  Hash::MD5Final(&context, uuid);
}

bool ReadWordSafely(uintptr_t address, uint32_t* value) {
  uint32_t word = 0;
  iovec local{&word, sizeof word};
  iovec remote{reinterpret_cast<void*>(address), sizeof word};
  // The kernel reports a bad address as an error or a short count instead of a fault; *value is
  // then left as it was.
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != ssize_t(sizeof word)) return false;
  *value = word;
  return true;
}

void SetThreadNameFromSymbol(uintptr_t address) {
  char name[256];
  SymbolizeAddress(address, name, sizeof name);
  char shortName[16];  // the kernel keeps 15 characters
  SafeCopy(shortName, sizeof shortName, name);
  pthread_setname_np(pthread_self(), shortName);
}

uintptr_t FindSymbolInLibrary(const char* libraryPath, const char* name) {
  // RTLD_NOLOAD yields a handle only for a library already in the process, and dlclose gives back
  // just the reference taken here. dlsym sees dynamic symbols alone, so others fall through to the
  // file's table.
  if (void* handle = dlopen(libraryPath, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD)) {
    void* symbol = dlsym(handle, name);
    dlclose(handle);
    if (symbol) return reinterpret_cast<uintptr_t>(symbol);
  }
  char wanted[PATH_MAX];
  if (!realpath(libraryPath, wanted)) return 0;
  static constexpr size_t kMaxImages = 512;
  std::vector<ImageInfo> images(kMaxImages);
  size_t n = CollectImages(images.data(), kMaxImages);
  for (size_t i = 0; i < n; ++i) {
    char real[PATH_MAX];
    // Both paths are resolved, so a symbolic link still matches its target.
    if (!realpath(images[i].path, real) || strcmp(real, wanted) != 0) continue;
    ElfFile file;
    ElfFile::Symbol symbol;
    if (file.Open(images[i].path) && file.FindByName(name, &symbol)) return images[i].bias + uintptr_t(symbol.start);
    return 0;
  }
  return 0;
}

std::string FormatThreadBacktrace(const uintptr_t* addresses, size_t count, int index, const char* label) {
  std::string text;
  // Room for a 1023-character name plus index, address and offset.
  char line[1088];
  SafeFormat(line, 64, "Thread %d %s\n", index, label);
  text += line;
  for (size_t k = 0; k < count; ++k) {
    char name[1024];
    uint32_t offset = 0;
    SymbolizeAddress(addresses[k], name, sizeof name, &offset);
    if (name[0])
      SafeFormat(line, sizeof line, "%3d 0x%08llx %s+%u\n", int(k), (unsigned long long)addresses[k], name, offset);
    else
      SafeFormat(line, sizeof line, "%3d 0x%08llx\n", int(k), (unsigned long long)addresses[k]);
    text += line;
  }
  return text + "\n\n\n";
}

__attribute__((noinline)) std::string GetAllThreadsBacktrace(uint32_t flags, uint32_t maximumFrames, uint32_t skip) {
  uint32_t self = CurrentThreadId();
  ThreadList threads;
  if (flags & kBacktraceAllThreads) {
    if (!threads.ReadProcess() || !threads.Count()) return {};
  } else {
    threads.Add(self);
  }
  const size_t count = threads.Count();
  // Everything that allocates happens before the others stop or after they
  // go on: a stopped thread may hold the allocator's lock.
  std::vector<std::vector<StackFrame>> walks(count, std::vector<StackFrame>(kBacktraceFrames));
  std::vector<size_t> depths(count, 0);
  ThreadSuspension suspension;
  if (flags & kBacktraceAllThreads) SuspendOtherThreads(&suspension, 0);
  // skip concerns only the calling thread, with one more for this function's own frame; the others
  // are walked from where they stopped.
  for (size_t i = 0; i < count; ++i)
    depths[i] = WalkThreadStack(threads[i], threads[i] == self ? skip + 1 : 0, walks[i].data(), kBacktraceFrames);
  if (flags & kBacktraceAllThreads) ResumeThreads(&suspension);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    size_t n = depths[i];
    // 0 means no limit beyond kBacktraceFrames; the cut keeps the innermost frames.
    if (maximumFrames && n > maximumFrames) n = maximumFrames;
    std::vector<uintptr_t> addresses(n);
    for (size_t k = 0; k < n; ++k) addresses[k] = walks[i][k].programCounter;
    char label[32];
    SafeFormat(label, sizeof label, "0x%08x%s", threads[i], threads[i] == self ? " (Current)" : "");
    text += FormatThreadBacktrace(addresses.data(), n, int(i), label);
  }
  return text;
}

}  // namespace Corvanta::Debug
