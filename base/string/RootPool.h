#pragma once

#include <cstddef>

namespace Corvanta::Path {

inline constexpr size_t kRootPoolSize = 1024;

// When `tail` (cut at 255 characters, '\\' read as '/') is the end of the
// absolute form of `path`, compared without regard to case, remembers the
// part before it as a source root, so that reports can shorten source-file
// paths below it. Does nothing otherwise or when the pool is full.
void RegisterRoot(const char* tail, const char* path);

// The registered roots, one after the other, each terminated; the list ends
// at an empty entry.
const char* GetRegisteredRoots();

}  // namespace Corvanta::Path
