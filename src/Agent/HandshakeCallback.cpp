/*
 * Collects the reply to a synchronous identity request and picks single values out of the text
 * without a JSON parser. The transfer feeds OnData, then OnComplete stores the result and wakes
 * the thread in Wait; status, result and reply are meant to be read after that.
 */
#include "src/Agent/HandshakeCallback.h"

#include "base/process/ProcessQueries.h"

namespace Agent {

bool ScanReply(const std::string& reply, const char* key, std::string* value) {
  const std::string quoted = std::string("\"") + key + "\"";
  size_t at = reply.find(quoted);
  if (at == std::string::npos) return false;
  // The extra 1 steps over the colon.
  size_t open = reply.find('"', at + quoted.size() + 1);
  if (open == std::string::npos) return false;
  size_t close = open + 1;
  for (;; ++close) {
    close = reply.find('"', close);
    if (close == std::string::npos) return false;
    if (reply[close - 1] != '\\') break;
  }
  *value = reply.substr(open + 1, close - open - 1);
  return true;
}

bool ScanPid(const std::string& reply, int32_t* pid) {
  size_t at = reply.find("\"pid\"");
  if (at == std::string::npos) return false;
  size_t i = at + 5;
  while (i < reply.size() && !(reply[i] >= '0' && reply[i] <= '9') && reply[i] != '-' && reply[i] != '.') ++i;
  bool negative = false;
  if (i < reply.size() && reply[i] == '-') {
    negative = true;
    ++i;
  }
  bool digits = false;
  int64_t value = 0;
  // Stops at the first other character, so 512.000000 gives 512. The check inside the loop runs
  // before each multiplication, which keeps the 64-bit value from overflowing however many digits
  // follow.
  for (; i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i) {
    digits = true;
    // Larger than any process id: not one.
    if (value > INT32_MAX) return false;
    value = value * 10 + (reply[i] - '0');
  }
  if (!digits && !negative) return false;
  if (value > INT32_MAX) return false;
  *pid = static_cast<int32_t>(negative ? -value : value);
  return true;
}

HandshakeCallback::HandshakeCallback(uint32_t timeoutMs, const std::atomic<bool>* stop)
    : timeoutMs_(timeoutMs), stop_(stop) {
  headers_["PID"] = std::to_string(Corvanta::Process::GetProcessId());
  completed_.Create();
}

bool HandshakeCallback::OnData(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0) return true;
  // A reply of exactly kMaxReply bytes still passes.
  if (reply_.size() + length > kMaxReply) return false;
  reply_.append(reinterpret_cast<const char*>(bytes), length);
  return true;
}

void HandshakeCallback::OnComplete(Corvanta::URL::DownloadResult result) {
  // Stored before the signal, so the woken thread finds it set.
  result_ = result;
  completed_.Signal();
}

}  // namespace Agent
