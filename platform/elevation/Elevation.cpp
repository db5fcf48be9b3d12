/*
 * Starts a helper with administrator rights through a replaceable back end, and lets a process
 * started that way turn into the user who asked. Backend hands out one process-wide instance, made
 * on first use; its Run checks the helper, puts launcher, helper and helper arguments into one
 * command line and spawns it. On the elevated side InvokingUid reads the asking user from
 * PKEXEC_UID, and BecomeInvokingUser builds on it to give up root.
 */
#include "platform/elevation/Elevation.h"

#include "platform/elevation/LaunchHelper.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform::elevation {
namespace {

// Absolute paths, so the caller's PATH has no say in which pkexec runs.
const char* const kPkexecPaths[] = {"/usr/bin/pkexec", "/bin/pkexec"};
// pkexec's own exit codes for a refused or dismissed authentication.
constexpr int kPkexecNotAuthorized = 127;
constexpr int kPkexecDismissed = 126;

std::mutex g_mutex;
// Null until Backend is first called, and again after SetBackend(nullptr); guarded by g_mutex.
std::unique_ptr<ElevationBackend> g_backend;

const char* Pkexec() {
  for (const char* p : kPkexecPaths) {
    struct stat st;
    if (stat(p, &st) == 0 && (st.st_mode & S_IXUSR)) return p;
  }
  return nullptr;
}

}  // namespace

// The lock covers the lookup alone. The reference dangles once SetBackend has swapped this back
// end out and its returned owner is gone.
ElevationBackend& Backend() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_backend) g_backend = std::make_unique<PkexecBackend>();
  return *g_backend;
}

std::unique_ptr<ElevationBackend> SetBackend(std::unique_ptr<ElevationBackend> backend) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // After the swap the parameter holds the previous back end, or null if none was made yet;
  // passing that null back later restores the default.
  std::swap(backend, g_backend);
  return backend;
}

long InvokingUid() {
  // Without root the variable proves nothing, since any user can set it.
  if (geteuid() != 0) return -1;
  const char* v = std::getenv("PKEXEC_UID");
  if (!v || !*v) return -1;
  char* end = nullptr;
  // strtol reports overflow through errno but never clears it, so an old error would look like a
  // bad number.
  errno = 0;
  long uid = std::strtol(v, &end, 10);
  if (errno || *end != '\0' || uid < 0) return -1;
  return uid;
}

bool InvokingUser(uid_t* uid, gid_t* gid) {
  const long invoking = InvokingUid();
  if (invoking < 0) return false;
  *uid = static_cast<uid_t>(invoking);
  // The strings of a passwd entry live in this buffer, so it must outlast their use.
  std::vector<char> scratch(16384);
  passwd entry, *found = nullptr;
  *gid = getpwuid_r(*uid, &entry, scratch.data(), scratch.size(), &found) == 0 && found ? entry.pw_gid
                                                                                        : static_cast<gid_t>(invoking);
  return true;
}

Demotion BecomeInvokingUser(std::string* error) {
  const long invoking = InvokingUid();
  // Covers both -1, no known invoking user, and 0, root asking for itself.
  if (invoking <= 0) return Demotion::kNotNeeded;
  const uid_t uid = static_cast<uid_t>(invoking);
  // One buffer each, because both entries are still read further down when the environment is
  // mended.
  std::vector<char> scratch(16384), rootScratch(16384);
  passwd entry, *user = nullptr, rootEntry, *root = nullptr;
  getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &user);
  getpwuid_r(0, &rootEntry, rootScratch.data(), rootScratch.size(), &root);
  const gid_t gid = user ? user->pw_gid : static_cast<gid_t>(invoking);
  auto fail = [error](const char* step) {
    if (error) *error = std::string(step) + ": " + std::strerror(errno);
    return Demotion::kFailed;
  };
  // Groups go first: changing them takes the rights that setresuid gives away. For a user without
  // a database entry the list is emptied, or root's extra groups would stay.
  if ((user ? initgroups(user->pw_name, gid) : setgroups(0, nullptr)) != 0) return fail("setting the user's groups");
  if (setresgid(gid, gid, gid) != 0) return fail("setting the user's group");
  // Sets the real, effective and saved id together; a saved id of 0 would let the process return
  // to root.
  if (setresuid(uid, uid, uid) != 0) return fail("setting the user");
  // Given up for good: no id of the process may lead back to root.
  if (setuid(0) == 0 || geteuid() == 0) {
    // The check above fails by succeeding, so errno holds no reason yet for the message.
    errno = EPERM;
    return fail("giving up administrator rights");
  }
  // What pkexec leaves of root's own session would send the run into root's home.
  const char* home = std::getenv("HOME");
  if (!home || !*home || (root && std::strcmp(home, root->pw_dir) == 0)) {
    if (user) {
      setenv("HOME", user->pw_dir, 1);
    } else {
      unsetenv("HOME");
    }
  }
  for (const char* name : {"USER", "LOGNAME"}) {
    const char* value = std::getenv(name);
    // Each name is judged alone: USER=someone stays while LOGNAME=root becomes the user's.
    if (user && (!value || (root && std::strcmp(value, root->pw_name) == 0))) setenv(name, user->pw_name, 1);
  }
  return Demotion::kDone;
}

ElevationResult HelperBackend::Run(const ElevationRequest& request, launch::SpawnedChild* child, int* error) {
  return RunWith(launcher_, request, child, error);
}

std::string HelperBackend::UnavailableReason() const { return HelperProblem(); }

ElevationResult HelperBackend::RunWith(const std::vector<std::string>& launcher, const ElevationRequest& request,
                                       launch::SpawnedChild* child, int* error) const {
  // Checked as the caller sees it; root alone could change it afterwards.
  if (!HelperProblem().empty()) return ElevationResult::kUnavailable;
  const std::string helper = HelperPath();
  launch::SpawnRequest spawn;
  // With the launcher {"/usr/bin/pkexec"} that program is the executable and the helper's path its
  // first argument, followed by the helper's own arguments.
  if (launcher.empty()) {
    spawn.executable = helper;
  } else {
    spawn.executable = launcher[0];
    spawn.arguments.assign(launcher.begin() + 1, launcher.end());
    spawn.arguments.push_back(helper);
  }
  const std::vector<std::string> helperArguments = HelperArguments(request.command);
  spawn.arguments.insert(spawn.arguments.end(), helperArguments.begin(), helperArguments.end());
  spawn.captureOutput = request.captureOutput;
  spawn.captureErrors = request.captureOutput;
  spawn.inputFd = request.statusFd;
  int rc = launch::Spawn(spawn, child);
  if (rc != 0) {
    if (error) *error = rc;
    return ElevationResult::kFailed;
  }
  return ElevationResult::kStarted;
}

// Only a normal exit carries an exit code, so a child ended by a signal never counts as a refusal.
bool HelperBackend::DeniedBy(int waitStatus) const {
  return WIFEXITED(waitStatus) &&
         (WEXITSTATUS(waitStatus) == kPkexecNotAuthorized || WEXITSTATUS(waitStatus) == kPkexecDismissed);
}

// Looks pkexec up on every run and passes it along directly, so the inherited launcher_ stays
// empty and is not consulted.
ElevationResult PkexecBackend::Run(const ElevationRequest& request, launch::SpawnedChild* child, int* error) {
  const char* pkexec = Pkexec();
  return pkexec ? RunWith({pkexec}, request, child, error) : ElevationResult::kUnavailable;
}

std::string PkexecBackend::UnavailableReason() const {
  if (!Pkexec()) return "pkexec, which asks for administrator rights, is not installed";
  return HelperBackend::UnavailableReason();
}

}  // namespace platform::elevation
