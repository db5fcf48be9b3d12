#pragma once

#include <string>

namespace Corvanta::File {

// Opens `path` beneath the folder `dirFd` without following a link at any component and without
// leaving the folder: an absolute path or a ".." component fails with EXDEV, a link with ELOOP, a
// file where a folder is needed with ENOTDIR. `flags` are open(2) flags (O_NOFOLLOW and O_CLOEXEC
// are always added; pass O_CREAT | O_EXCL for a new file, which a link at the name then fails with
// EEXIST). '/' separates components; empty and "." components are skipped, so "" opens `dirFd`'s
// folder again. Returns the descriptor, or -1 with errno set and the last file error recorded.
int OpenBeneath(int dirFd, const char* path, int flags, unsigned mode = 0666);

// Opens one entry of the folder `dirFd` (a name without '/') as OpenBeneath does, but without
// allocating and without recording the error, so that a crash handler may call it: errno alone tells
// (ELOOP for a link, EXDEV for "..", EINVAL for "", "." or a name with '/').
int OpenEntryBeneath(int dirFd, const char* name, int flags, unsigned mode = 0666);

// Opens the folder holding the last component of `path` beneath `dirFd` as OpenBeneath does (as an
// O_PATH | O_DIRECTORY descriptor) and stores that component in `*leaf`, so that renameat, unlinkat
// and mkdirat act on the entry itself, never on what a link names. `path` must name an entry (not
// "" nor end in "."). Returns -1 with errno set on failure.
int OpenParentBeneath(int dirFd, const char* path, std::string* leaf);

// Makes every missing folder of `path` beneath `dirFd` (mkdirat one component at a time, each
// reached as OpenBeneath reaches it). Succeeds when every component is a folder, made now or before.
bool CreateDirectoriesBeneath(int dirFd, const char* path, unsigned mode = 0777);

namespace internal {
// The component walk, used where the kernel lacks openat2; exposed so both ways are tested alike.
int OpenBeneathByWalk(int dirFd, const char* path, int flags, unsigned mode);
}  // namespace internal

}  // namespace Corvanta::File
