#include "platform/elevation/Elevation.h"

#include "platform/elevation/LaunchHelper.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace platform::elevation {
namespace {

const char* const kPkexecPaths[] = {"/usr/bin/pkexec", "/bin/pkexec"};
// pkexec's own exit codes for a refused or dismissed authentication.
constexpr int kPkexecNotAuthorized = 127;
constexpr int kPkexecDismissed = 126;

std::mutex g_mutex;
std::unique_ptr<ElevationBackend> g_backend;

}  // namespace

ElevationBackend& Backend() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_backend) g_backend = std::make_unique<PkexecBackend>();
  return *g_backend;
}

std::unique_ptr<ElevationBackend> SetBackend(std::unique_ptr<ElevationBackend> backend) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::swap(backend, g_backend);
  return backend;
}

long InvokingUid() {
  if (geteuid() != 0) return -1;
  const char* v = std::getenv("PKEXEC_UID");
  if (!v || !*v) return -1;
  char* end = nullptr;
  errno = 0;
  long uid = std::strtol(v, &end, 10);
  if (errno || *end != '\0' || uid < 0) return -1;
  return uid;
}

ElevationResult HelperBackend::Run(const ElevationRequest& request, launch::SpawnedChild* child, int* error) {
  return RunWith(launcher_, request, child, error);
}

ElevationResult HelperBackend::RunWith(const std::vector<std::string>& launcher, const ElevationRequest& request,
                                       launch::SpawnedChild* child, int* error) const {
  std::string helper = HelperPath();
  if (helper.empty()) return ElevationResult::kUnavailable;
  HelperCommand command{request.executable,   request.signedBundle, request.trustAnchorFile, request.trustAnchorFolder,
                        request.organization, request.arguments,    request.environment};
  launch::SpawnRequest spawn;
  std::vector<std::string> helperArguments = HelperArguments(command);
  if (launcher.empty()) {
    spawn.executable = helper;
  } else {
    spawn.executable = launcher[0];
    spawn.arguments.assign(launcher.begin() + 1, launcher.end());
    spawn.arguments.push_back(helper);
  }
  spawn.arguments.insert(spawn.arguments.end(), helperArguments.begin(), helperArguments.end());
  spawn.captureOutput = request.captureOutput;
  spawn.inputFd = request.statusFd;
  int rc = launch::Spawn(spawn, child);
  if (rc != 0) {
    if (error) *error = rc;
    return ElevationResult::kFailed;
  }
  return ElevationResult::kStarted;
}

bool HelperBackend::DeniedBy(int waitStatus) const {
  return WIFEXITED(waitStatus) &&
         (WEXITSTATUS(waitStatus) == kPkexecNotAuthorized || WEXITSTATUS(waitStatus) == kPkexecDismissed);
}

ElevationResult PkexecBackend::Run(const ElevationRequest& request, launch::SpawnedChild* child, int* error) {
  for (const char* p : kPkexecPaths) {
    struct stat st;
    if (stat(p, &st) == 0 && (st.st_mode & S_IXUSR)) return RunWith({p}, request, child, error);
  }
  return ElevationResult::kUnavailable;
}

}  // namespace platform::elevation
