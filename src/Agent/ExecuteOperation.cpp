/*
 * Launches one game through the Agent and follows its sessions until none is left. QueueLaunch
 * only stores a launch; StartNext sets the start phase and triggers the operation,
 * BuildStartRequest describes the front of the queue, and HandleStartReply removes that entry.
 * Progress replies then rebuild the session list, and an empty list ends the operation, which
 * Dispatch reports.
 */
#include "src/Agent/ExecuteOperation.h"

namespace Agent {

ExecuteOperation::ExecuteOperation(std::string uid_, int32_t phase_,
                                   const Corvanta::Lock::RefPtr<PolicyHandler>& handler)
    : Operation(std::move(uid_), phase_, handler) {
  keepOnCancelAll = true;
}

void ExecuteOperation::QueueLaunch(const std::vector<std::string>& arguments, bool run64bit) {
  Corvanta::Lock::RefPtr<GameSession> launch(new GameSession);
  launch->launch_arguments = arguments;
  launch->run64bit = run64bit;
  // New launches go to the back because the start reply pops the front, which must still be the
  // launch that was sent.
  pendingLaunches.push_back(launch);
}

void ExecuteOperation::StartNext() {
  if (pendingLaunches.empty()) return;
  phase = PHASE_START;
  Trigger();
}

void ExecuteOperation::BuildStartRequest(AgentRequest& request) {
  request.method = "POST";
  request.path = GetPath();
  json::Object body;
  body["uid"] = uid;
  if (!pendingLaunches.empty()) {
    const GameSession& launch = *pendingLaunches.front();
    if (!launch.launch_arguments.empty()) {
      json::Array arguments;
      for (const std::string& argument : launch.launch_arguments) arguments.Append(json::UnknownElement(argument));
      body["launch_arguments"] = arguments;
    }
    if (launch.run64bit) body["run64bit"] = true;
  }
  SetBody(request, WriteBody(body));
}

void ExecuteOperation::HandleStartReply(int status, ParsedData& document) {
  launchRefused_ = false;
  if (status == 200) {
    if (!pendingLaunches.empty()) pendingLaunches.pop_front();
    phase = PHASE_PROGRESS;
    SetPeriod(5000);
    // With another launch waiting, this sets the phase back to start, so it has to follow the
    // change to progress. With an empty queue it returns at once and progress stands.
    StartNext();
  } else {
    // Any other 2xx started nothing: the launch is dropped and reported
    // as failed rather than as a running game.
    if (!pendingLaunches.empty()) pendingLaunches.pop_front();
    launchRefused_ = true;
    phase = PHASE_DONE;
  }
  ReadResponseUri(document);
  dispatchFlags = kDispatchOnly;
}

void ExecuteOperation::ReadSessions(const ParsedData& document) {
  std::vector<Corvanta::Lock::RefPtr<GameSession>> found;
  for (const auto& member : document.Object()) {
    Corvanta::Lock::RefPtr<GameSession> session(new GameSession);
    // Members that do not read as a session, or whose pid is not positive, are left out.
    if (json::GetGameSession(document.Object(), member.name, *session) && session->pid > 0) found.push_back(session);
  }
  // The list is replaced as a whole, so a session missing from the reply disappears here.
  sessions = std::move(found);
}

void ExecuteOperation::HandleAttachReply(int status, ParsedData& document) {
  if (status != 200) return;
  ReadSessions(document);
  if (sessions.empty()) return;
  phase = PHASE_PROGRESS;
  SetPeriod(5000);
  dispatchFlags = 1;
}

void ExecuteOperation::HandleProgressReply(int, ParsedData& document) {
  ReadSessions(document);
  if (!sessions.empty()) return;
  phase = PHASE_DONE;
  dispatchFlags = kDispatchOnly;
}

int ExecuteOperation::OnNotFound() {
  sessions.clear();
  phase = PHASE_DONE;
  SetPeriod(GetPeriod());
  return MESSAGE_DISPATCH;
}

void ExecuteOperation::Dispatch(AgentEvents& events) {
  // The flag is cleared as it is read, so one refused launch raises one error, ahead of the ended
  // status below.
  if (launchRefused_) {
    launchRefused_ = false;
    AgentErrorData error;
    error.target = uid;
    error.code = kErrorLaunchNotStarted;
    events.OnError(error);
  }
  events.OnOperationStatus(uid, OP_GAME_SESSION, phase == PHASE_DONE ? OPERATION_ENDED : OPERATION_RUNNING);
}

}  // namespace Agent
