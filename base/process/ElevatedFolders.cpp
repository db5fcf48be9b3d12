/*
 * Has folders made with administrator rights by starting a helper through the platform's elevation
 * back end. The helper reports over a socket pair while the back end's own output is captured for
 * the log, and both are read together until they end or time runs out. The child is then reaped,
 * and its reports, or failing those its exit status, decide the outcome.
 */
#include "base/process/ElevatedFolders.h"

#include "platform/elevation/Elevation.h"
#include "platform/elevation/LaunchHelper.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace Corvanta::Process {
namespace {

// What the back end may write is kept for the log up to this much.
constexpr size_t kMaxOutput = 16 * 1024;
constexpr std::chrono::minutes kAnswerLimit{10};

// Resets the caller's variable, so closing twice does nothing and cannot hit a descriptor number
// that has been reused.
void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads the helper's reports and the back end's output until both end, or
// until the deadline, when the back end is stopped: the user may take a
// while over the prompt, but not forever.
void ReadUntilBothEnd(int channel, int output, pid_t backend, std::string* reports, std::string* written) {
  // One deadline covers the whole wait, so steady output cannot extend it. The steady clock is not
  // moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  pollfd fds[2] = {{channel, POLLIN, 0}, {output, POLLIN, 0}};
  std::string* into[2] = {reports, written};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(backend, SIGTERM);
      break;
    }
    // Waits at most a second at a time. A timeout or an interrupting signal just leads back to the
    // deadline test.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // poll skips negative entries, so the loop goes on with the other stream. The descriptor
        // itself stays open for the caller to close.
        fds[i].fd = -1;
        continue;
      }
      // Keeps only what still fits: with 16000 bytes stored, 384 of a full chunk are added.
      // Reading goes on past the limit so that the writer does not block on a full pipe.
      into[i]->append(chunk, std::min(static_cast<size_t>(n), kMaxOutput - std::min(kMaxOutput, into[i]->size())));
    }
  }
}

}  // namespace

ElevatedFolders MakeFoldersAsAdministrator(const std::vector<std::string>& folders) {
  ElevatedFolders result;
  if (folders.empty() || folders.size() > platform::elevation::kMaxFolders) {
    result.reason = "too many or no folders were asked for";
    return result;
  }
  platform::elevation::ElevationBackend& backend = platform::elevation::Backend();
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    result.reason = std::string("no channel to the helper: ") + std::strerror(errno);
    return result;
  }
  platform::elevation::ElevationRequest request;
  request.command.task = platform::elevation::HelperTask::kMakeFolders;
  request.command.arguments = folders;
  request.captureOutput = true;
  request.statusFd = channel[1];
  platform::launch::SpawnedChild child;
  int error = 0;
  const platform::elevation::ElevationResult ran = backend.Run(request, &child, &error);
  // The helper's end must be closed in this process. While a copy stays open here, the channel
  // never reports its end and reading would last until the deadline.
  Close(channel[1]);
  if (ran != platform::elevation::ElevationResult::kStarted) {
    Close(channel[0]);
    if (ran == platform::elevation::ElevationResult::kUnavailable) {
      result.outcome = ElevatedFolders::kUnavailable;
      result.reason = backend.UnavailableReason();
    } else if (ran == platform::elevation::ElevationResult::kDenied) {
      result.outcome = ElevatedFolders::kRefused;
      result.reason = "the request was refused";
    } else {
      result.reason = std::string("the request could not be made: ") + std::strerror(error);
    }
    return result;
  }
  std::string reports;
  ReadUntilBothEnd(channel[0], child.outputFd, child.pid, &reports, &result.output);
  Close(channel[0]);
  Close(child.outputFd);
  const platform::elevation::HelperOutcome outcome = platform::elevation::ParseHelperReports(reports);
  int status = 0;
  // Reaps the child so that no zombie is left, and tries again when a signal interrupts the wait.
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // One report for each folder counts as an answer, whatever the exit status. kMade can therefore
  // come with failures, which the caller finds in errors.
  if (outcome.folders.size() == folders.size()) {
    result.outcome = ElevatedFolders::kMade;
    result.errors.assign(outcome.folders.begin(), outcome.folders.end());
    return result;
  }
  if (outcome.failed) {
    result.reason = "the elevation helper refused the request";
  } else if (backend.DeniedBy(status)) {
    result.outcome = ElevatedFolders::kRefused;
    // Only a normal exit with 126 is described as dismissed. A back end ended by a signal fails
    // WIFEXITED and gets the other text.
    result.reason = WIFEXITED(status) && WEXITSTATUS(status) == 126
                        ? "the request was dismissed"
                        : "the request was refused, or nothing on this machine could answer it";
  } else {
    result.reason = "the elevation back end ended without the helper's answer";
  }
  return result;
}

}  // namespace Corvanta::Process
