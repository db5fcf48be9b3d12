/*
 * Gives messages their default request, a GET without a body, and the shared reading of error
 * replies, and adds a message that runs one request and hands the outcome to a callback. Both
 * HandleError methods read the code through ReadReplyError and raise OnError, but neither changes
 * the state. A simple message keeps its outcome in result until Finish passes it on.
 */
#include "src/Agent/BaseMessage.h"

#include "src/json/Lookup.h"

namespace Agent {

void BaseMessage::BuildRequest(AgentRequest& request) {
  request.method = "GET";
  request.path = GetPath();
  request.body = nullptr;
  request.bodyLength = 0;
}

void BaseMessage::HandleReply(int, ParsedData&) { state = MESSAGE_DONE; }

void BaseMessage::HandleError(AgentEvents& events, ParsedData& document) {
  int32_t error = 0;
  if (!ReadReplyError(document, error)) return;
  events.OnError(ReplyError("__system__", error, document));
}

bool ReadReplyError(const ParsedData& document, int32_t& error) {
  return json::GetInt(document.Object(), "error", error);
}

// Both ends of the range count: 2100 and 3003 are Agent errors, 2099 and 3004 are not.
bool IsAgentError(int32_t error) { return error == 1 || error == 2 || (error >= 2100 && error <= 3003); }

AgentErrorData ReplyError(const std::string& target, int32_t error, const ParsedData& document) {
  AgentErrorData data;
  data.target = target;
  data.code = error;
  json::GetStringMap(document.Object(), "error_details", data.details);
  return data;
}

SimpleMessage::SimpleMessage(std::string path, std::string method, std::string body, std::function<void(int)> callback)
    : path_(std::move(path)), method_(std::move(method)), body_(std::move(body)), callback_(std::move(callback)) {}

void SimpleMessage::BuildRequest(AgentRequest& request) {
  request.method = method_;
  request.path = path_;
  if (!body_.empty()) {
    // The request borrows the bytes of body_, so this message must outlive the request's use of
    // them.
    request.body = reinterpret_cast<const uint8_t*>(body_.data());
    request.bodyLength = body_.size();
  } else {
    request.body = nullptr;
    request.bodyLength = 0;
  }
}

void SimpleMessage::HandleReply(int, ParsedData&) {
  result = 0;
  state = MESSAGE_DONE;
}

void SimpleMessage::HandleError(AgentEvents& events, ParsedData& document) {
  int32_t error = 0;
  // Without a readable code, result keeps its earlier value, 2400 on a fresh message.
  if (ReadReplyError(document, error)) result = error;
  BaseMessage::HandleError(events, document);
}

void SimpleMessage::Finish() {
  if (callback_) callback_(result);
}

}  // namespace Agent
