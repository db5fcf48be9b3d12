/*
 * Declares the operation that follows a backfill job; its reply handlers update the shared game
 * and progress objects, and Dispatch reports from them.
 */
#pragma once

#include "src/Agent/Operation.h"
#include "src/Agent/Replies.h"

namespace Agent {

// Starts, resumes and follows the background download of the rest of an
// installed game.
class BackfillOperation : public Operation {
 public:
  BackfillOperation(std::string uid, int32_t phase, const Corvanta::Lock::RefPtr<PolicyHandler>& handler,
                    const Corvanta::Lock::RefPtr<GameData>& gameData);

  AgentOpType GetType() override { return OP_BACKFILL; }
  std::string GetName() override { return "backfill"; }
  std::string GetPath() override { return "/backfill"; }
  int Begin() override;
  void BuildStartRequest(AgentRequest& request) override;
  void HandleStartReply(int status, ParsedData& document) override;
  void HandleProgressReply(int status, ParsedData& document) override;
  bool HandleError(AgentEvents& events, ParsedData& document, int32_t code) override;
  void Dispatch(AgentEvents& events) override;
  void Finish() override;

  // Also restarts a finished job.
  void SetBackgroundDownload(bool background);

  // May be null; Begin then answers MESSAGE_DONE.
  Corvanta::Lock::RefPtr<GameData> gameData;
  Corvanta::Lock::RefPtr<InstallProgressInfo> progress;
  // Sent with a new job, not when a paused one is resumed.
  bool backgroundDownload = true;
  // Last status reported, so Dispatch announces only changes.
  int32_t lastStatus = 0;
};

}  // namespace Agent
