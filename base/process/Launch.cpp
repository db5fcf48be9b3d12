/*
 * Starts a program, by itself or through the elevation back end, and watches it from a thread of
 * its own. Launch resolves the path to an executable, checks its signature when asked, and then
 * either spawns it or, when administrator rights are wanted and not held, has StartElevated run
 * the helper and wait for its report. The monitor thread writes into the caller's LaunchStatus, so
 * StopMonitor must be called before that status is destroyed. The wrappers turn their arguments
 * into options and go through Launch.
 */
#include "base/process/Launch.h"

#include "base/thread/Thread.h"
#include "base/time/Time.h"
#include "platform/codesign/BundleSignature.h"
#include "platform/elevation/Elevation.h"
#include "platform/elevation/LaunchHelper.h"
#include "platform/launch/ChildWatch.h"
#include "platform/launch/ProcessList.h"
#include "platform/launch/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace Corvanta::Process {
namespace {

constexpr size_t kPathMax = 1023;
constexpr int kPollMs = 100;
constexpr size_t kLineMax = 1024;

struct Monitor {
  int outputFd = -1;
  std::unique_ptr<platform::launch::ChildWatch> child;
  bool wait = false;
  uint32_t timeout = 0;
  void (*exitCallback)(void*) = nullptr;
  void* userData = nullptr;
  LaunchStatus* status = nullptr;
};

// True while the program runs; reading its output counts as watching it.
bool StillRunning(Monitor* m) {
  // Reading drains the output, so a program that writes much does not block with nobody reading. A
  // poll that times out or fails counts as running; end of file, or a read error other than EINTR,
  // ends the watch.
  if (m->outputFd >= 0 && m->wait) {
    pollfd p{m->outputFd, POLLIN, 0};
    int rc = poll(&p, 1, kPollMs);
    if (rc <= 0) return true;
    char line[kLineMax];
    ssize_t n = read(m->outputFd, line, sizeof line);
    return n > 0 || (n < 0 && errno == EINTR);
  }
  return !m->child->Wait(kPollMs);
}

// Owns the Monitor from here on. A stop or a timeout leaves the program running and the state as
// it was, and skips the callback; only a program that ended sets exitStatus and gets the callback.
int32_t MonitorEntry(void* argument) {
  std::unique_ptr<Monitor> m(static_cast<Monitor*>(argument));
  LaunchStatus* status = m->status;
  const Time start = Time::Now();
  for (;;) {
    if (status->stop) {
      status->result = kLaunchStopped;
      if (m->outputFd >= 0) close(m->outputFd);
      return 0;
    }
    // The limit is in nanoseconds and 0 means none: 50,000,000 is 50 ms, and the 32-bit field
    // reaches about 4.29 seconds.
    if (m->timeout && static_cast<uint64_t>(Time::Now().Ns() - start.Ns()) >= m->timeout) {
      status->result = kLaunchTimedOut;
      if (m->outputFd >= 0) close(m->outputFd);
      return 0;
    }
    if (!StillRunning(m.get())) break;
  }
  if (m->outputFd >= 0) close(m->outputFd);
  // The output can close before the process has ended, so the exit status is read only after this
  // wait.
  m->child->Wait(-1);
  status->exitStatus = m->child->ExitStatus();
  // Stored after exitStatus, so a caller who sees kStateEnded can read the exit status; the
  // callback may still be to come.
  status->state = kStateEnded;
  if (m->exitCallback) m->exitCallback(m->userData);
  return 1;
}

void StartMonitor(std::unique_ptr<Monitor> m, const LaunchOptions& options, LaunchStatus* status) {
  if (!status || !status->monitorRequested) return;
  m->wait = options.wait;
  m->timeout = options.timeout;
  m->exitCallback = options.exitCallback;
  m->userData = options.userData;
  m->status = status;
  char name[64];
  std::snprintf(name, sizeof name, "Process Monitor Thread (PID: %d)", status->processId.load());
  Thread::Object* thread = nullptr;
  // The new thread frees the Monitor, perhaps before Create has returned here, so the unique_ptr
  // must let go first. Only when no thread was made is it deleted here.
  Monitor* raw = m.release();
  if (!Thread::Create(MonitorEntry, raw, &thread, name, false, 0)) {
    delete raw;
    return;
  }
  status->monitor = thread;
  if (options.wait) Thread::Wait(thread);
}

void SetResult(LaunchStatus* status, int32_t result) {
  if (status) status->result = result;
}

// The program a path starts: a bundle's executable, or the file itself.
std::string ExecutableFor(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) {
    std::string exe = platform::launch::BundleExecutable(path);
    return exe.empty() || stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ? std::string() : exe;
  }
  return S_ISREG(st.st_mode) ? path : std::string();
}

// Starts the program through the elevation back end and our launch helper, and
// waits for the helper's word: the launch has succeeded only once the helper ran
// (administrator rights were granted) and started the program; a back end that
// ends without it ever running refused.
bool StartElevated(const std::string& path, const std::string& executable, const LaunchOptions& options,
                   const std::vector<std::string>& arguments, platform::launch::SpawnedChild* child,
                   LaunchStatus* status) {
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    if (status) status->osError = errno;
    SetResult(status, kLaunchFailed);
    return false;
  }
  // The helper checks the program against anchors of root's own, whether or
  // not the caller asked for a check: nothing the user can write runs as root.
  platform::elevation::ElevationRequest er;
  er.command.task = platform::elevation::HelperTask::kRun;
  er.command.executable = executable;
  er.command.signedBundle = path;
  er.command.arguments = arguments;
  er.captureOutput = true;
  er.statusFd = channel[1];
  int error = 0;
  platform::elevation::ElevationResult ran = platform::elevation::Backend().Run(er, child, &error);
  // With this copy of the helper's end still open, the other end would never reach end of file
  // after the helper is gone.
  close(channel[1]);
  if (ran != platform::elevation::ElevationResult::kStarted) {
    close(channel[0]);
    if (status) status->osError = error;
    SetResult(status, ran == platform::elevation::ElevationResult::kDenied ? kLaunchDenied : kLaunchFailed);
    return false;
  }
  platform::elevation::HelperOutcome outcome = platform::elevation::ReadHelperOutcome(channel[0]);
  close(channel[0]);
  // The helper reports kStarting before its exec and kStartFailed when that exec returns, so both
  // may have arrived. A successful exec closes the helper's report descriptor, and no failure
  // follows.
  if (outcome.starting && !outcome.failed) return true;

  int waitStatus = 0;
  while (waitpid(child->pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  if (child->outputFd >= 0) close(child->outputFd);
  // Launch copies this field and closes what is not negative; without the reset the descriptor
  // would be closed twice.
  child->outputFd = -1;
  if (outcome.failed && outcome.failure == platform::elevation::HelperReport::kCheckFailed && options.signatureResult)
    options.signatureResult->code = outcome.value;
  if (outcome.failed && outcome.failure == platform::elevation::HelperReport::kStartFailed && status)
    status->osError = outcome.value;
  // The exit status speaks for the back end only when the helper never reported. An exit with 126
  // and no report can be a refusal, while the same number after a report is not.
  const bool refused = !outcome.starting && !outcome.failed && platform::elevation::Backend().DeniedBy(waitStatus);
  SetResult(status, refused ? kLaunchDenied : kLaunchFailed);
  return false;
}

}  // namespace

// An entry of one, two, an empty line and three gives three arguments; an entry without a newline
// is kept whole.
std::vector<std::string> SplitArguments(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    size_t start = 0;
    while (start <= e.size()) {
      size_t nl = e.find('\n', start);
      if (nl == std::string::npos) nl = e.size();
      if (nl > start) out.push_back(e.substr(start, nl - start));
      start = nl + 1;
    }
  }
  return out;
}

bool Launch(const char* pathText, const LaunchOptions& options, LaunchStatus* status) {
  if (status) {
    status->result = kLaunchOk;
    status->state = kStateNotStarted;
  }
  std::string path = pathText ? std::string(pathText) : std::string();
  // A path cut short would name some other file: refuse it instead.
  if (path.size() > kPathMax) {
    SetResult(status, kLaunchNoExecutable);
    return false;
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string executable = ExecutableFor(path);
  if (executable.empty()) {
    SetResult(status, kLaunchNoExecutable);
    return false;
  }

  const bool root = geteuid() == 0;
  const bool elevated = options.elevationMode == kElevateAlways || (options.elevationMode == kElevateWhenRoot && root);
  const bool direct = (options.flags & kLaunchDirectChild) != 0;

  platform::launch::SpawnRequest request;
  request.executable = executable;
  // For other launches an entry is passed on with its newlines. The limit below applies to the
  // count after splitting, so one entry with 49 newlines between words makes 50 arguments and is
  // refused when elevated.
  request.arguments = elevated || direct ? SplitArguments(options.arguments) : options.arguments;
  if (elevated && request.arguments.size() > kMaxElevatedArguments) {
    SetResult(status, kLaunchTooManyArguments);
    return false;
  }
  if (direct && options.workingDirectory) request.workingDirectory = options.workingDirectory;

  int verifiedFd = -1;
  if (options.requireSignature) {
    System::CodeSignatureResult check;
    // The descriptor stays open until the spawn, so the file checked is the file started.
    // StartElevated does not receive it: there this check refuses early and the helper makes its
    // own.
    verifiedFd = System::OpenVerifiedExecutable(path.c_str(), executable, &check);
    if (options.signatureResult) *options.signatureResult = check;
    if (verifiedFd < 0) {
      SetResult(status, kLaunchFailed);
      return false;
    }
    request.executableFd = verifiedFd;
  }

  auto monitor = std::make_unique<Monitor>();
  platform::launch::SpawnedChild child;
  bool started = false;
  if (elevated && !root) {
    started = StartElevated(path, executable, options, request.arguments, &child, status);
    monitor->outputFd = child.outputFd;
  } else {
    // Already root: the program runs with these rights as it is. Whoever it
    // acts for is passed on explicitly, never guessed from the session.
    long invoking = platform::elevation::InvokingUid();
    if (elevated && invoking >= 0) request.environment.push_back("PKEXEC_UID=" + std::to_string(invoking));
    int rc = platform::launch::Spawn(request, &child);
    started = rc == 0 && child.pid > 0;
    if (!started) {
      if (status) status->osError = rc;
      SetResult(status, kLaunchFailed);
    }
  }
  if (verifiedFd >= 0) close(verifiedFd);
  if (!started) {
    if (monitor->outputFd >= 0) close(monitor->outputFd);
    return false;
  }
  monitor->child = std::make_unique<platform::launch::ChildWatch>(child.pid);
  // Set before the monitor starts: its thread is named after processId, and its kStateEnded must
  // not be overwritten by a late kStateRunning.
  if (status) {
    status->processId = child.pid;
    status->state = kStateRunning;
  }
  if (!status || !status->monitorRequested) {
    if (monitor->outputFd >= 0) close(monitor->outputFd);
    return true;
  }
  StartMonitor(std::move(monitor), options, status);
  return true;
}

// A second call finds monitor null and releases nothing. The stop flag stays set, so a status used
// again without clearing it would have its next monitor end at once.
void StopMonitor(LaunchStatus* status) {
  if (!status) return;
  status->stop = true;
  if (status->monitor) {
    Thread::Wait(status->monitor);
    Thread::Release(status->monitor);
    status->monitor = nullptr;
  }
}

namespace {

bool LaunchWith(const char* path, std::vector<std::string> arguments, void (*exitCallback)(void*), void* userData,
                bool reuseInstance, int32_t* processId, bool wait) {
  LaunchOptions options;
  options.arguments = std::move(arguments);
  options.exitCallback = exitCallback;
  options.userData = userData;
  options.reuseInstance = reuseInstance;
  options.wait = wait;
  LaunchStatus status;
  bool ok = Launch(path, options, &status);
  if (processId) *processId = status.processId;
  // Without wait this ends the monitor right after the start, so the callback is made only when
  // the program was already seen to end; with wait the monitor has finished by now.
  StopMonitor(&status);
  return ok;
}

}  // namespace

bool LaunchSimple(const char* path, void (*exitCallback)(void*), void* userData, bool reuseInstance,
                  int32_t* processId) {
  return LaunchWith(path, {}, exitCallback, userData, reuseInstance, processId, false);
}

bool LaunchWithArgumentText(const char* path, const char* argumentText, void (*exitCallback)(void*), void* userData,
                            bool reuseInstance, int32_t* processId, bool wait) {
  return LaunchWith(path, SplitArguments({argumentText ? argumentText : ""}), exitCallback, userData, reuseInstance,
                    processId, wait);
}

bool LaunchWithArgv(const char* path, int count, const char* const* arguments, void (*exitCallback)(void*),
                    void* userData, bool reuseInstance, int32_t* processId, bool wait) {
  std::vector<std::string> args;
  // A null entry becomes an empty argument. Launch keeps it unless the launch is elevated, as it
  // is here under root; splitting then drops it.
  for (int i = 0; i < count; ++i) args.emplace_back(arguments[i] ? arguments[i] : "");
  return LaunchWith(path, std::move(args), exitCallback, userData, reuseInstance, processId, wait);
}

}  // namespace Corvanta::Process
