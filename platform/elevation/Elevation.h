#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/launch/Spawn.h"

namespace platform::elevation {

struct ElevationRequest {
    std::string executable;
    std::vector<std::string> arguments;
    bool captureOutput = false;
};

enum class ElevationResult {
    kStarted,      // the program runs (or the back end's helper does, see DeniedBy)
    kDenied,       // the user refused or cancelled
    kUnavailable,  // no way to gain administrator rights on this machine
    kFailed,       // the start failed; the errno is in *error
};

// How the program gains administrator rights; tests install a recording one.
class ElevationBackend {
public:
    virtual ~ElevationBackend() = default;
    virtual ElevationResult Run(const ElevationRequest& request, launch::SpawnedChild* child, int* error) = 0;
    // True when a child's wait status says the helper refused to run the program
    // because the user denied or cancelled (known only once the child has ended).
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

// pkexec runs the program as root after its own authentication and tells it who
// asked through PKEXEC_UID.
class PkexecBackend : public ElevationBackend {
public:
    ElevationResult Run(const ElevationRequest& request, launch::SpawnedChild* child, int* error) override;
    bool DeniedBy(int waitStatus) const override;
};

}  // namespace platform::elevation
