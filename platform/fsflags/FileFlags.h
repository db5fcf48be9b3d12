#pragma once

namespace platform::fsflags {

// The immutable flag of a file system that keeps one (chattr +i). Reading
// fails on file systems without flags; setting needs CAP_LINUX_IMMUTABLE.
// Each takes an open descriptor (any access mode but O_PATH).
bool IsImmutable(int fd, bool* immutable);
bool SetImmutable(int fd, bool immutable);

}  // namespace platform::fsflags
