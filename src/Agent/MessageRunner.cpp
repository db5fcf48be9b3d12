/*
 * Drives a message through its states: build a request, send it, parse and check the reply,
 * dispatch the outcome. RunMessage loops over StepMessage, which handles one state and leaves the
 * next in message.state, while MayRetry bounds repeated sends by count and by the run's deadline.
 * Request, response and parsed document live in the MessageRun, so a later state reads what an
 * earlier one left there. Setting the stop flag ends the loop between steps and cuts a back-off
 * short.
 */
#include "src/Agent/MessageRunner.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/log/qhav/LineSafe.h"
#include "base/log/qhav/Message.h"
#include "src/Agent/AgentLaunchException.h"

namespace Agent {
namespace {

bool PathExists(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

}  // namespace

void MessageRunner::RunMessage(const Corvanta::Lock::RefPtr<BaseMessage>& message) {
  Corvanta::Lock::RefPtr<BaseMessage> hold(message);
  MessageRun run;
  // Fixed once per run and copied into every request built, so retries share one time budget
  // instead of each starting a new one.
  run.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.runMs);
  bool threw = false;
  try {
    while (!stopping_.load()) {
      try {
        if (StepMessage(*hold, run)) break;
      } catch (const AgentLaunchException&) {
        // Leaves the loop at once: a launch failure is reported by the outer handler, and no
        // further step is tried.
        throw;
      } catch (const std::exception& failure) {
        // A reply or document the message could not take: the message
        // fails and the thread goes on. A second throw ends the run.
        MAIN_LOG(LEVEL_ERROR) << "Bad Agent reply for " << qhav::log::LineSafe(run.request.path) << ": "
                              << qhav::log::LineSafe(failure.what());
        if (threw) break;
        threw = true;
        hold->Fail();
      }
    }
  } catch (const AgentLaunchException& failure) {
    // The stop ended the connection: no failure of the Agent.
    if (stopping_.load()) return;
    AgentErrorData error;
    error.target = "agent";
    // A program file that is still there was found but did not start; one that stat cannot reach
    // counts as missing.
    error.code = PathExists(failure.Path()) ? kErrorAgentNotStarted : kErrorAgentMissing;
    error.details["filename"] = failure.Path();
    events_.OnError(error);
    if (hold->OnLaunchFailed()) hold->Dispatch(events_);
  }
}

bool MessageRunner::MayRetry(BaseMessage& message, MessageRun& run) {
  const bool late = std::chrono::steady_clock::now() >= run.deadline;
  if (late) {
    MAIN_LOG(LEVEL_ERROR) << "Agent request to " << qhav::log::LineSafe(run.request.path) << " gave up after "
                          << limits_.runMs << " ms";
  }
  // The count rises before the test, so attempts = 3 allows three retries after the first send,
  // four sends in all. Every cause of a retry in the run shares this count.
  if (++run.retries > limits_.attempts || late) {
    AgentErrorData error;
    error.target = "agent";
    error.code = kErrorAgentNotAnswering;
    error.details["path"] = run.request.path;
    events_.OnError(error);
    message.Fail();
    return false;
  }
  // With the defaults the waits are 250, 500, 1000, 2000, 4000 and 4000 ms. The final min matters
  // when doubling steps past the maximum.
  uint32_t wait = limits_.firstBackoffMs;
  for (int i = 1; i < run.retries && wait < limits_.maxBackoffMs; ++i) wait *= 2;
  wait = std::min(wait, limits_.maxBackoffMs);
  // Waits in slices, so a stop is not held up by a long back-off.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  while (!stopping_.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  return true;
}

bool MessageRunner::StepMessage(BaseMessage& message, MessageRun& run) {
  switch (message.state) {
    case MESSAGE_NEW:
      message.Begin();
      break;
    case MESSAGE_BUILD:
      // Retries return to this state, not to MESSAGE_SEND, so the request is built and prepared
      // afresh after a reconnect.
      run.request.Reset();
      message.BuildRequest(run.request);
      server_.PrepareRequest(run.request);
      run.request.deadline = run.deadline;
      message.state = MESSAGE_SEND;
      break;
    case MESSAGE_SEND: {
      // Cleared first, so that a status left by the previous try cannot pass the zero check below.
      run.response.Clear();
      const int sent = server_.Send(run.request, run.response);
      if (sent == kSendRefused) {
        // Nothing went out, so neither the transport nor the connection is
        // in question: the request fails alone.
        AgentErrorData error;
        error.target = "agent";
        error.code = kErrorRequestRefused;
        error.details["path"] = run.request.path;
        events_.OnError(error);
        message.Fail();
        break;
      }
      if (sent != kSendDelivered || run.response.status == 0) {
        // An exchange the stop ended says nothing of the transport or the
        // connection: both stay as they are for the goodbye.
        if (stopping_.load()) break;
        // On false the message has already been failed, and its state must not be overwritten with
        // MESSAGE_BUILD.
        if (!MayRetry(message, run)) break;
        server_.ToggleTransport();
        server_.Reconnect();
        message.state = MESSAGE_BUILD;
        break;
      }
      const int status = run.response.status;
      if (status >= 200 && status <= 299) {
        message.state = MESSAGE_PARSE;
      } else if (status == 400 || status == 405) {
        if (message.ShouldRetry()) {
          if (MayRetry(message, run)) message.state = MESSAGE_BUILD;
        } else {
          AgentErrorData error;
          error.target = "agent";
          error.code = kErrorRequestRefused;
          events_.OnError(error);
          message.state = MESSAGE_DONE;
        }
      } else if (status == 401) {
        // The transport did deliver an answer, so only the connection is renewed and the transport
        // stays.
        if (!MayRetry(message, run)) break;
        server_.Reconnect();
        message.state = MESSAGE_BUILD;
      } else if (status == 404) {
        // The message picks the next state itself. No retry is counted here, so it must also keep
        // itself from looping.
        message.OnNotFound();
      } else {
        message.state = MESSAGE_FAILED;
      }
      break;
    }
    case MESSAGE_PARSE:
      run.document.Clear();
      message.state = AgentServer::ParseReply(run.response, run.document) ? MESSAGE_CHECK : MESSAGE_FAILED;
      break;
    case MESSAGE_CHECK: {
      int32_t error = 0;
      if (ReadReplyError(run.document, error) && IsAgentError(error)) {
        message.HandleError(events_, run.document);
        message.state = MESSAGE_DONE;
      } else {
        // HandleReply has to move the state on, or the same reply would be handled again.
        message.HandleReply(run.response.status, run.document);
      }
      break;
    }
    case MESSAGE_DISPATCH:
      switch (message.GetResultKind()) {
        case RESULT_DISPATCH:
          message.Dispatch(events_);
          break;
        case RESULT_GAME_LIST:
          events_.OnGameList(message.GetGameList());
          break;
        default:
          break;
      }
      message.state = MESSAGE_DONE;
      break;
    case MESSAGE_DONE:
      message.Finish();
      return true;
    case MESSAGE_FAILED:
      // Failures pass through MESSAGE_DONE too, so Finish runs for them as well.
      message.state = MESSAGE_DONE;
      break;
    default:
      break;
  }
  return false;
}

}  // namespace Agent
