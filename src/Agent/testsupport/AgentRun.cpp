/*
 * Sets up the client side of a test against an AgentInstall: a server with a short check schedule,
 * a started manager, or a single operation run without a manager. Each server is given the
 * install's OwnPath().
 */
#include "src/Agent/testsupport/AgentRun.h"

#include "src/Agent/AsyncStatusCheck.h"
#include "src/Agent/MessageRunner.h"

namespace Agent::testing {

Corvanta::Lock::RefPtr<AgentServer> QuickServer(const AgentInstall& install, int32_t mode) {
  Corvanta::Lock::RefPtr<AgentServer> server(new AgentServer(install.OwnPath(), "enUS", "default", mode, ""));
  CheckSchedule quick;
  quick.firstTryMs = 2000;
  quick.loopMs = 1500;
  quick.loopFirstTryMs = 300;
  quick.lastTryMs = 600;
  server->StatusCheck().SetSchedule(quick);
  return server;
}

std::unique_ptr<AgentManagerImpl> StartedManager(const AgentInstall& install, AgentListener* listener) {
  auto manager = std::make_unique<AgentManagerImpl>(Corvanta::Lock::RefPtr<AgentServer>(
      new AgentServer(install.OwnPath(), "enUS", "default", TRANSPORT_HTTP_FIRST, "")));
  // The listener is added and polling switched off before Start, so both hold from the manager's
  // first moment.
  manager->AddListener(listener);
  manager->SetPollingDisabled(true);
  manager->Start();
  return manager;
}

void RunOperation(PolicyHandler& handler, AgentServer& server, AgentEventRouter& router, std::atomic<bool>& stopping,
                  const Corvanta::Lock::RefPtr<Operation>& operation) {
  // A policy already stored under the key is kept, so repeated runs of an operation share it.
  if (!handler.FindPolicy(operation->GetPolicyKey()))
    handler.AddPolicy(operation->GetPolicyKey(), handler.MakePolicy(nullptr, kOnlyWhenTriggered));
  MessageRunner runner(server, router, stopping);
  runner.RunMessage(Corvanta::Lock::RefPtr<BaseMessage>(new OperationMessage(operation)));
}

}  // namespace Agent::testing
