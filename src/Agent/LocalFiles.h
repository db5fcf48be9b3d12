#pragma once

#include <string>

namespace Agent {

// Files beside the setup program and the Agent steer what is launched and
// where requests go: they count only when owned by this user or root and
// writable by nobody else.
bool ReadTrustedFile(const std::string& path, std::string* text);

// True when the folder, and every folder above it, is owned by this user or
// root and no other user can change it: a folder others may write counts
// when it has the sticky bit (which keeps them from replacing what is ours in
// it) or lies below a folder they cannot enter. Links on the way are
// resolved first.
bool IsTrustedFolder(const std::string& path);

// True when the text holds a control character (line breaks included), which
// must not reach a command line or a header.
bool HasControlCharacter(const std::string& text);

// True when the socket listening on 127.0.0.1:port belongs to the process pid.
bool ListenerBelongsTo(int port, int pid);

// The file the process runs, or "" when it cannot be told (another user's
// process, or a file removed or replaced since it started).
std::string ExecutableOf(int pid);

}  // namespace Agent
