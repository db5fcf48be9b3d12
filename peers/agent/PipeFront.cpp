/*
 * Answers Agent requests that arrive over a named pipe with the same AgentPeer that is handed in.
 * The pipe server drives a dispatcher through callbacks: chunks collect until the last one, the
 * whole message is parsed and answered, and the server then fetches the reply text. StartPipeFront
 * returns only once the server has reported that it listens or that it failed.
 */
#include "peers/agent/PipeFront.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/pipe/NamedPipe.h"
#include "base/string/Search.h"

namespace peers::agent {
namespace {

// A request message: method, 0, path, 0, "name:value\n" lines, 0, body, 0.
bool ParseRequest(const std::string& payload, PeerRequest* request) {
  size_t methodEnd = payload.find('\0');
  if (methodEnd == std::string::npos) return false;
  size_t pathEnd = payload.find('\0', methodEnd + 1);
  if (pathEnd == std::string::npos) return false;
  size_t headersEnd = payload.find('\0', pathEnd + 1);
  // The last byte must be zero too, so a message cut off inside its body is refused.
  if (headersEnd == std::string::npos || payload.empty() || payload.back() != '\0') return false;
  request->method = payload.substr(0, methodEnd);
  request->path = payload.substr(methodEnd + 1, pathEnd - methodEnd - 1);
  std::string headers = payload.substr(pathEnd + 1, headersEnd - pathEnd - 1);
  size_t at = 0;
  while (at < headers.size()) {
    size_t end = headers.find('\n', at);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Names are lowered so lookups need not care about case. The value keeps any blank after the
      // colon, a repeated name keeps its last value, and a line without a colon is skipped.
      const std::string name = Corvanta::String::ToLower(line.substr(0, colon));
      request->headers[name] = line.substr(colon + 1);
    }
    at = end + 1;
  }
  // The 2 stands for the zeros around the body: "GET", "/agent", no headers and no body make 13
  // bytes with headersEnd at 11, so the length is 13 - 11 - 2 = 0.
  request->body = payload.substr(headersEnd + 1, payload.size() - headersEnd - 2);
  return true;
}

class PipeDispatcher : public Corvanta::NamedPipe::Dispatcher {
 public:
  PipeDispatcher(AgentPeer* peer, std::string name) : peer_(peer), name_(std::move(name)) {}

  void OnData(const uint8_t* bytes, size_t length, bool lastChunk) override {
    request_.append(reinterpret_cast<const char*>(bytes), length);
    if (!lastChunk) return;
    PeerRequest request;
    request.user = user_;
    const bool parsed = ParseRequest(request_, &request);
    request_.clear();
    // With pipeStall, everything but "/agent" is left unanswered and HoldsReply reports it; the
    // next complete message sets the flag afresh.
    holding_ = parsed && peer_->Options().pipeStall && request.path != "/agent";
    if (holding_) return;
    PeerReply answer = parsed ? peer_->Answer(request, "pipe") : PeerReply{400, "{}"};
    if (answer.nothing) {
      // A zero-length reply: the client takes it as no answer.
      reply_.clear();
      return;
    }
    // A reply starts with the status as four bytes in the machine's own byte order, followed by
    // the body and a closing zero.
    int32_t status = answer.status;
    reply_.assign(reinterpret_cast<const char*>(&status), 4);
    reply_ += answer.body;
    reply_ += '\0';
  }
  void OnClientUser(uint32_t uid) override { user_ = uid; }
  void GetNextRequest(std::string* text) override { *text = std::move(reply_); }
  bool KeepRunning() override { return peer_->running; }
  const char* GetPipeName() override { return name_.c_str(); }
  void OnError(const char*, const char*, int) override { Settle(false); }
  void OnListening() override { Settle(true); }
  bool HoldsReply() override { return holding_; }

  // Until the server listens or has failed to.
  bool WaitUntilListening() {
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [this] { return state_ != 0; });
    return state_ > 0;
  }

 private:
  void Settle(bool listening) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first outcome counts, so an error after listening began cannot turn a successful
    // start into a failure.
    if (state_ == 0) state_ = listening ? 1 : -1;
    settled_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable settled_;
  int state_ = 0;  // 1 listening, -1 failed before it listened
  AgentPeer* peer_;
  std::string name_;
  std::string request_;
  std::string reply_;
  bool holding_ = false;
  uid_t user_ = static_cast<uid_t>(-1);
};

}  // namespace

bool StartPipeFront(AgentPeer* peer, const std::string& pipeName) {
  // Lives as long as the process.
  auto* dispatcher = new PipeDispatcher(peer, pipeName);
  if (!Corvanta::NamedPipe::StartServer(dispatcher)) return false;
  // The port file announces the Agent, so the pipe must take connections
  // before it is written.
  return dispatcher->WaitUntilListening();
}

}  // namespace peers::agent
