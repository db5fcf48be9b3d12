#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/lock/RefPtr.h"
#include "src/Agent/AgentEventRouter.h"
#include "src/Agent/AgentListener.h"
#include "src/Agent/AgentManagerImpl.h"
#include "src/Agent/AgentServer.h"
#include "src/Agent/Operation.h"
#include "src/Agent/Policy.h"
#include "src/Agent/testsupport/AgentInstall.h"

namespace Agent::testing {

// A server for the install's Agent with short status-check waits, so an
// Agent that never comes up fails a test in seconds.
Corvanta::Lock::RefPtr<AgentServer> QuickServer(const AgentInstall& install, int32_t mode = TRANSPORT_HTTP_FIRST);

// A manager over a server for the install's running Agent, heard by the
// listener, started with its polling off.
std::unique_ptr<AgentManagerImpl> StartedManager(const AgentInstall& install, AgentListener* listener);

// Runs the operation once, as its policy would; one without a policy gets one
// that runs only when triggered.
void RunOperation(PolicyHandler& handler, AgentServer& server, AgentEventRouter& router, std::atomic<bool>& stopping,
                  const Corvanta::Lock::RefPtr<Operation>& operation);

}  // namespace Agent::testing
