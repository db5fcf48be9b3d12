#pragma once

#include <string>
#include <vector>

#include "peers/demo/DemoRun.h"
#include "peers/demo/DemoWorld.h"
#include "peers/demo/StepLog.h"

namespace peers::demo {

// The arguments the client is started with after a first install through
// the demo's services (the launch to install).
std::vector<std::string> ExpectedClientArguments();

// On every screen the run showed, exactly one window of the program was
// mapped (no frozen window of a first copy beside its respawned copy's).
void CheckOneWindow(const RunResult& run, StepLog& log);

// A run that went through as a user sees it: status 0, no error screen, no
// crash (a signal or the error reporter started), in bounded time.
void CheckRunEndedWell(const RunResult& run, StepLog& log);

// Each folder holds exactly its product (the setup folder the newer setup
// build, the Agent's, the client's), besides the files their programs write
// as they run; an extra file fails.
void CheckTrees(const World& world, const Layout& layout, StepLog& log);

// The checks of a run that went through: the self-update, the Agent, the
// client and its start, and what analytics received. Telemetry must have
// arrived over TLS, or, when its front was not to be trusted, never.
void CheckCompleteRun(const World& world, const Layout& layout, const RunResult& run, StepLog& log,
                      bool telemetryTrusted = true);

// The checks of a run that had to fail: an error screen with its code, in
// bounded time, and no wrong bytes in the folder the failed step installs to.
void CheckFailedRun(const Files& product, const std::string& folder, const RunResult& run, StepLog& log);

// The checks of a run whose Agent went away during the client's install: the
// loss reported, the run over in bounded time, no wrong bytes in the client's
// folder. The run may go on to start what is installed, as its recovery does.
void CheckAgentLost(const Files& client, const std::string& folder, const RunResult& run, StepLog& log);

// The error code text a run's log shows on its error screen, "" when none.
std::string PostedErrorCode(const std::string& programLog);

}  // namespace peers::demo
