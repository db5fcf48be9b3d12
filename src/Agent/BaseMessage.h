#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/lock/RefCounted.h"
#include "src/Agent/AgentEvents.h"
#include "src/Agent/AgentServer.h"
#include "src/Agent/ParsedData.h"

namespace Agent {

enum MessageState : int {
  MESSAGE_NEW = 0,
  MESSAGE_BUILD = 1,
  MESSAGE_SEND = 2,
  MESSAGE_PARSE = 3,
  MESSAGE_CHECK = 4,
  MESSAGE_DISPATCH = 5,
  MESSAGE_DONE = 6,
  MESSAGE_FAILED = 7,
};

// What the dispatch step does with a finished message.
enum ResultKind : int {
  RESULT_NONE = 0,
  RESULT_GAME_LIST = 1,  // the uid list goes to the events' OnGameList
  RESULT_DISPATCH = 2,   // Dispatch with the events
};

// One kind of exchange with the Agent. The request state machine drives it;
// the subclasses build the request, read the reply and raise the events.
class BaseMessage : public Corvanta::Lock::RefCounted {
 public:
  BaseMessage() : RefCounted(0) {}

  virtual std::string GetPath() { return "/"; }
  virtual void BuildRequest(AgentRequest& request);
  virtual void HandleReply(int status, ParsedData& document);
  // Reports the reply's "error" with the target "__system__".
  virtual void HandleError(AgentEvents& events, ParsedData& document);
  virtual int GetResultKind() { return RESULT_NONE; }
  virtual void Reset() { state = MESSAGE_NEW; }
  virtual void Begin() { state = MESSAGE_BUILD; }
  virtual void Dispatch(AgentEvents& events) = 0;
  virtual void OnNotFound() { state = MESSAGE_FAILED; }
  virtual void Fail() { state = MESSAGE_FAILED; }
  virtual bool ShouldRetry() { return false; }
  virtual std::string GetText() { return text; }
  // The Agent could not be started; true when Dispatch should still run.
  virtual bool OnLaunchFailed() {
    state = MESSAGE_FAILED;
    return false;
  }
  virtual bool IsDone() { return state == MESSAGE_DONE; }
  virtual void Finish() {}
  // The uids of a games-list reply (result kind 1).
  virtual std::vector<std::string> GetGameList() { return {}; }

  int state = MESSAGE_NEW;
  std::string text;
};

// The reply's "error" as an integer; false when it is missing or not a Number.
bool ReadReplyError(const ParsedData& document, int32_t& error);
// The codes that make the state machine call HandleError: 1, 2, 2100 to 3003.
bool IsAgentError(int32_t error);
// The error record of a reply: its "error" and the members of "error_details".
AgentErrorData ReplyError(const std::string& target, int32_t error, const ParsedData& document);

// One request of SendRequest; the callback hears exactly one result per run:
// 0, the Agent's error code, or 2400 for every other ending.
class SimpleMessage : public BaseMessage {
 public:
  SimpleMessage(std::string path, std::string method, std::string body, std::function<void(int)> callback);

  std::string GetPath() override { return path_; }
  void BuildRequest(AgentRequest& request) override;
  void HandleReply(int status, ParsedData& document) override;
  void HandleError(AgentEvents& events, ParsedData& document) override;
  int GetResultKind() override { return RESULT_DISPATCH; }
  // A simple message runs once.
  void Reset() override { state = MESSAGE_DONE; }
  void Dispatch(AgentEvents&) override {}
  void OnNotFound() override { state = MESSAGE_DONE; }
  bool OnLaunchFailed() override {
    state = MESSAGE_DONE;
    return false;
  }
  void Finish() override;

  int result = 2400;

 private:
  std::string path_, method_, body_;
  std::function<void(int)> callback_;
};

}  // namespace Agent
