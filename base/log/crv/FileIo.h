#pragma once

#include <sys/types.h>

#include <cstddef>

namespace crv {

// $TMP, else "/tmp".
const char* GetTempDirectory();

// Flushes the file through to permanent storage; the system call's result.
int FullFsync(int fd);

// One read or write, repeated while it fails with EAGAIN; the count
// transferred, or -1 on any other error (errno set).
ssize_t ReadRetry(int fd, void* buffer, size_t size);
ssize_t WriteRetry(int fd, const void* data, size_t size);

}  // namespace crv
