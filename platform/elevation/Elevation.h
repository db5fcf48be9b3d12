#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/elevation/LaunchHelper.h"
#include "platform/launch/Spawn.h"

namespace platform::elevation {

struct ElevationRequest {
  // What the launch helper is to do with administrator rights.
  HelperCommand command;
  // The back end's standard output and error go to a pipe (SpawnedChild::outputFd).
  bool captureOutput = false;
  // The helper's report channel (LaunchHelper.h), handed over as its standard input.
  int statusFd = -1;
};

enum class ElevationResult {
  kStarted,      // the back end runs; whether the helper (and so the program) ever starts, the
                 // status channel tells
  kDenied,       // the user refused or cancelled
  kUnavailable,  // no way to gain administrator rights on this machine (UnavailableReason says why)
  kFailed,       // the start failed; the errno is in *error
};

// How the program gains administrator rights; tests install a recording one.
class ElevationBackend {
 public:
  virtual ~ElevationBackend() = default;
  virtual ElevationResult Run(const ElevationRequest& request, launch::SpawnedChild* child, int* error) = 0;
  // Why Run answers kUnavailable; empty while it would not.
  virtual std::string UnavailableReason() const = 0;
  // True when the wait status of a child that ended without our launch helper
  // ever running says the user denied or cancelled the request. Asked only then:
  // once the helper ran, the exit status is the program's own.
  virtual bool DeniedBy(int waitStatus) const = 0;
};

// The process-wide back end: pkexec unless another one was installed.
ElevationBackend& Backend();
// Installs a back end (null restores the default); returns the previous one.
std::unique_ptr<ElevationBackend> SetBackend(std::unique_ptr<ElevationBackend> backend);

// The uid of the user on whose behalf an elevated copy runs, as the elevation
// helper passed it (pkexec sets PKEXEC_UID itself); -1 when not elevated or not
// known. Never a guess from the login session.
long InvokingUid();
// That user and the user's primary group (the uid again when the user
// database does not know the user); false when there is no invoking user.
bool InvokingUser(uid_t* uid, gid_t* gid);

enum class Demotion {
  kNotNeeded,  // not a run with administrator rights on behalf of another user
  kDone,       // the process is that user now, for good
  kFailed,     // the rights could not be given up; *error says why
};
// A program started with administrator rights on behalf of a user (pkexec
// sets PKEXEC_UID) gives them up for that user's (groups, then group, then
// user, none of them recoverable), so that nothing of it runs as root and all
// it writes is the user's. HOME, USER and LOGNAME that name root's become the
// user's from the user database (HOME is unset when the database does not
// know the user). Call before any other thread starts.
Demotion BecomeInvokingUser(std::string* error);

// Starts our launch helper with administrator rights through a launcher
// program, "<launcher...> <helper> <helper arguments>"; with no launcher the
// helper runs with the rights it is given (for tests).
class HelperBackend : public ElevationBackend {
 public:
  explicit HelperBackend(std::vector<std::string> launcher) : launcher_(std::move(launcher)) {}
  ElevationResult Run(const ElevationRequest& request, launch::SpawnedChild* child, int* error) override;
  std::string UnavailableReason() const override;
  // The launcher's refusal: exit codes 126 (dismissed) and 127 (not authorised).
  bool DeniedBy(int waitStatus) const override;

 protected:
  HelperBackend() = default;
  ElevationResult RunWith(const std::vector<std::string>& launcher, const ElevationRequest& request,
                          launch::SpawnedChild* child, int* error) const;

 private:
  std::vector<std::string> launcher_;
};

// pkexec runs the helper as root after its own authentication and tells it who
// asked through PKEXEC_UID.
class PkexecBackend : public HelperBackend {
 public:
  ElevationResult Run(const ElevationRequest& request, launch::SpawnedChild* child, int* error) override;
  std::string UnavailableReason() const override;
};

}  // namespace platform::elevation
