#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/process/CodeSignature.h"

namespace Corvanta::Thread {
struct Object;
}

namespace Corvanta::Process {

enum : uint32_t {
  kElevateWhenRoot = 0,  // with administrator rights when already running as root
  kElevateNever = 1,
  kElevateAlways = 2,
};

enum : uint8_t {
  kLaunchDirectChild = 0x1,
};

// Results of a launch.
enum : int32_t {
  kLaunchOk = 0,
  kLaunchNoExecutable = 1,
  kLaunchTooManyArguments = 2,
  kLaunchFailed = 3,
  kLaunchDenied = 5,
  kLaunchTimedOut = 6,
  kLaunchStopped = 7,
};

// States of a launch.
enum : int32_t {
  kStateEnded = 0,
  kStateRunning = 1,
  kStateNotStarted = 2,
};

// More arguments than this are refused for a launch with administrator rights.
inline constexpr size_t kMaxElevatedArguments = 49;

struct LaunchOptions {
  // One entry may hold several arguments separated by newlines.
  std::vector<std::string> arguments;
  const char* workingDirectory = nullptr;  // direct child processes only
  uint32_t elevationMode = kElevateWhenRoot;
  bool wait = false;
  bool reuseInstance = false;
  uint32_t timeout = 0;  // compared with the monitor's elapsed nanoseconds; 0: none
  void (*exitCallback)(void* userData) = nullptr;
  void* userData = nullptr;
  uint8_t flags = 0;
  // Checks the code signature right before starting and starts the very file
  // that was checked; a failed check fails the launch with kLaunchFailed and
  // leaves the check's result in *signatureResult when one is given.
  bool requireSignature = false;
  System::CodeSignatureResult* signatureResult = nullptr;
};

// Owned by the caller, who sets every field before the launch (the defaults are
// what it must be set to) and ends it with StopMonitor. The monitor writes
// state, result and exit status while the caller may read them.
struct LaunchStatus {
  std::atomic<int32_t> state{kStateNotStarted};
  std::atomic<int32_t> result{-1};
  std::atomic<int32_t> processId{-1};
  std::atomic<int32_t> exitStatus{-1};
  int32_t osError = 0;
  bool monitorRequested = true;
  std::atomic<bool> stop{false};
  Thread::Object* monitor = nullptr;
};

// Starts the program at path (a bundle folder or an executable); true when it
// was started. A launch with administrator rights that are not held returns
// once they were granted (the program then runs) or refused (kLaunchDenied,
// false); a path longer than 1,023 characters is refused (kLaunchNoExecutable).
bool Launch(const char* path, const LaunchOptions& options, LaunchStatus* status);

// Wrappers that launch with a monitored status of their own and give back the
// process id; the status (and so its monitor) ends before they return.
bool LaunchSimple(const char* path, void (*exitCallback)(void*), void* userData, bool reuseInstance,
                  int32_t* processId);
bool LaunchWithArgumentText(const char* path, const char* argumentText, void (*exitCallback)(void*), void* userData,
                            bool reuseInstance, int32_t* processId, bool wait);
bool LaunchWithArgv(const char* path, int count, const char* const* arguments, void (*exitCallback)(void*),
                    void* userData, bool reuseInstance, int32_t* processId, bool wait);

// Sets the stop flag and, when the monitor still runs, waits for it and releases it.
void StopMonitor(LaunchStatus* status);

// Splits every entry at newlines; empty pieces are dropped.
std::vector<std::string> SplitArguments(const std::vector<std::string>& entries);

}  // namespace Corvanta::Process
