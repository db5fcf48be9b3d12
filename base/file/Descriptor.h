#pragma once

#include <cstddef>
#include <string_view>

// Whole transfers on a plain descriptor, for the code that writes files and
// pipes below the file API (journals, caches, child programs' pipes).
namespace Corvanta::Fd {

// Writes every byte, going on after short writes and interruptions. False when
// the system refuses, errno saying why (ENOSPC for a write that took nothing).
bool WriteAll(int fd, const void* data, size_t size);
inline bool WriteAll(int fd, std::string_view bytes) { return WriteAll(fd, bytes.data(), bytes.size()); }

}  // namespace Corvanta::Fd
