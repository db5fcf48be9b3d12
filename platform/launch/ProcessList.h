#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::launch {

struct ProcessInfo {
  pid_t pid = -1;
  pid_t parentPid = 0;
  uid_t uid = 0;            // effective, the owner of its /proc entry
  uid_t realUid = 0;        // the user who started it
  std::string executable;   // resolved path of the running program; empty when unreadable
  std::string commandName;  // the kernel's short name
  std::string bundlePath;   // the nearest "*.app" folder above the executable, else the executable
  int64_t startUnixSeconds = 0;
  uint64_t startTicks = 0;  // clock ticks after boot: orders processes started within one second
};

// What /proc says of one process; nothing when it does not exist.
std::optional<ProcessInfo> GetProcessInfo(pid_t pid);

// Every process /proc lists that could be read; processes that end while the
// list is read are left out.
std::vector<ProcessInfo> ListProcesses();

// The bundle folder that holds an executable path, or empty.
std::string BundleOf(const std::string& executable);

// The program a bundle starts: Contents/MacOS/ plus CFBundleExecutable of its
// Info.plist. Empty when the bundle has no readable Info.plist, names no
// executable, or names one that would leave Contents/MacOS.
std::string BundleExecutable(const std::string& bundlePath);

}  // namespace platform::launch
