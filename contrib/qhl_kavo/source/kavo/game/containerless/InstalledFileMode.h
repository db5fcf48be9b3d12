#pragma once

#include <sys/types.h>

#include <string>

namespace kavo {

// The mode an installed file gets: 0755 for programs (an ELF image or a script
// with "#!"), 0644 for everything else. Builds carry no mode bits, so the
// file's first bytes decide.
mode_t InstalledFileMode(const unsigned char* head, size_t length);

// Gives the file at `path` its installed mode, without following a link.
bool SetInstalledFileMode(const std::string& path);

}  // namespace kavo
