#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time/Time.h"

namespace Corvanta::Process {

// The program's arguments: pointers into buffer, which holds the texts.
struct ArgumentList {
  std::vector<char*> arguments;
  std::vector<char> buffer;
};

// This process's arguments in order, without those that begin with "-psn_".
bool GetCommandLine(ArgumentList* list);

int32_t GetProcessId();
bool Exists(int32_t pid);
// The kernel's short command name (bounded copy, terminated).
bool GetName(int32_t pid, char* buffer, size_t size);
// The start time, to the second; 0 when there is no such process.
Time GetStartTime(int32_t pid);

// Calls callback for every process whose bundle's last path component is a
// case-insensitive prefix of bundleName. True when the whole list was visited.
using RunningApplicationCallback = void (*)(const char* bundlePath, int32_t pid, void* userData);
bool ForEachRunningApplication(const char* bundleName, RunningApplicationCallback callback, void* userData);

// True when a running process's bundle is path or holds it; with matchByName,
// also when its bundle's last component begins with path's text.
bool IsApplicationRunning(const char* path, bool matchByName);

// "com.corvanta.core.arguments-%08X%08X.plist" in the user's temporary folder.
std::string GetArgumentFilePath(uint64_t processSerialNumber);

}  // namespace Corvanta::Process
