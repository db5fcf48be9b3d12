#pragma once

#include <cstddef>

// Whole-tree operations on native paths. Each returns true when everything
// worked.

namespace kavo {

bool CopyFile(const char* from, const char* to);
// Symbolic links are copied as links and never descended into.
bool CopyDirectoryTree(const char* from, const char* to);
// Removes links themselves, never what they point to.
bool RemoveDirectoryTree(const char* path);

// Canonical form of a path whose last name need not exist; directories end
// with "/". True when the result differs from the source.
bool ResolveRealPath(void* context, const char* source, char* out, size_t outLength);
// Mark where a lock around path resolution would go.
void LockPathResolution();
void UnlockPathResolution();

}  // namespace kavo
