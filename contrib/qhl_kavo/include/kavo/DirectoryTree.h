#pragma once

#include <cstddef>

// Whole-tree operations on native paths. Each returns true when everything
// worked.

namespace kavo {

bool CopyFile(const char* from, const char* to);
// Symbolic links are copied as links and never descended into.
bool CopyDirectoryTree(const char* from, const char* to);
// Removes links themselves, never what they point to, and stays on the mount of the tree; a link
// given as the tree is refused. Works at any depth and path length, holding one descriptor of the
// tree at a time and reading each folder once.
bool RemoveDirectoryTree(const char* path);
// The same for the entry `name` (one component) of the folder open as `dirFd`.
bool RemoveDirectoryTreeAt(int dirFd, const char* name);

// Canonical form of a path whose last name need not exist; directories end
// with "/". True when the result differs from the source.
bool ResolveRealPath(void* context, const char* source, char* out, size_t outLength);
// Mark where a lock around path resolution would go.
void LockPathResolution();
void UnlockPathResolution();

}  // namespace kavo
