#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/lock/RefPtr.h"
#include "src/Agent/AgentEvents.h"
#include "src/Agent/AgentServer.h"
#include "src/Agent/BaseMessage.h"

namespace Agent {

// How often one run sends again after a failed exchange, an HTTP 401 or a
// retried refusal, and how long it waits before each new try (doubling).
// A run also ends, reported as failed, once it has taken runMs in all: the
// policy thread serves every other message too.
struct RetryLimits {
  int attempts = 6;
  uint32_t firstBackoffMs = 250;
  uint32_t maxBackoffMs = 4000;
  uint32_t runMs = 120000;
};

// The data of one run of a message; steps reuse it.
struct MessageRun {
  AgentRequest request;
  AgentResponse response;
  ParsedData document;
  int retries = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The request state machine: runs messages against the Agent server and
// reports through the events. Runs on the policy thread only.
class MessageRunner {
 public:
  MessageRunner(AgentServer& server, AgentEvents& events, const std::atomic<bool>& stopping)
      : server_(server), events_(events), stopping_(stopping) {}

  void SetRetryLimits(const RetryLimits& limits) { limits_ = limits; }

  // Until the message is finished, the Agent fails to start, or stopping is set.
  void RunMessage(const Corvanta::Lock::RefPtr<BaseMessage>& message);
  // One state; true when the message is finished.
  bool StepMessage(BaseMessage& message, MessageRun& run);

 private:
  // False, with the failure reported and the message failed, once the
  // retries of the run are spent; otherwise waits before the next try.
  bool MayRetry(BaseMessage& message, MessageRun& run);

  AgentServer& server_;
  AgentEvents& events_;
  const std::atomic<bool>& stopping_;
  RetryLimits limits_;
};

}  // namespace Agent
