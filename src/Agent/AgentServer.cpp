/*
 * Keeps a client's link to the local Agent and carries requests to it over HTTP, through libcurl,
 * or over a named pipe. Connect runs the status check and caches port, token and path under a
 * recursive mutex; PrepareRequest calls it and copies the results into a request, to which the
 * caller adds method and path before Send. Send turns down paths that are not the Agent's, then
 * uses one transport or falls back to the second. Its result tells only whether a reply came; the
 * Agent's status and body lie in the response, and ParseReply reads that body as JSON.
 */
#include "src/Agent/AgentServer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "base/log/qhav/LineSafe.h"
#include "base/log/qhav/Message.h"
#include "base/pipe/NamedPipe.h"
#include "base/process/ProcessQueries.h"
#include "src/Agent/AgentLaunchException.h"
#include "src/Agent/SocketOwner.h"
#include "src/json/Exception.h"
#include "src/json/Reader.h"

namespace Agent {
namespace {

constexpr const char kPlaceholderToken[] = "00000000000000000000000000000000";
constexpr const char kUserAgent[] = "aurelle-agent/1.0";
// Counts the first attempt too, so a request is repeated at most twice.
constexpr int kMaxPerforms = 3;
constexpr size_t kFindPath = 1024;
// How long the goodbye (DELETE /agent) may take, both transports together.
constexpr uint32_t kGoodbyeMs = 2000;

std::mutex g_limitsMutex;
ExchangeLimits g_limits;

// Write callback of libcurl; target is the response's body. Taking fewer bytes than offered makes
// libcurl fail the transfer. With maxReply 1000 and 900 bytes held, a chunk of 100 fits and one of
// 101 ends it.
size_t AppendBody(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::vector<uint8_t>*>(target);
  size_t length = size * count;
  if (body->size() + length > GetExchangeLimits().maxReply) return 0;  // stops the transfer
  body->insert(body->end(), data, data + length);
  return length;
}

// A transfer's limit (0: none), cut to what is left before the deadline.
uint32_t LimitBefore(std::chrono::steady_clock::time_point deadline, uint32_t limitMs) {
  // The largest time point means no deadline, so the limit passes through unchanged, 0 included.
  if (deadline == std::chrono::steady_clock::time_point::max()) return limitMs;
  // At least 1, because libcurl reads a timeout of 0 as none, and a deadline just passed would
  // then wait without end. With 300 ms left, a limit of 5000 or of 0 becomes 300, while a limit of
  // 200 stays 200.
  const int64_t left = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  return limitMs == 0 || left < static_cast<int64_t>(limitMs) ? static_cast<uint32_t>(left) : limitMs;
}

bool Passed(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() >= deadline; }

// SendHttp may repeat these even when an earlier attempt could have reached the Agent.
bool IsIdempotent(const std::string& method) { return method == "GET" || method == "HEAD"; }

// A null stop means the request cannot be stopped. The flag is read anew on each call, so setting
// it from another thread takes effect during a transfer.
bool Stopped(const AgentRequest& request) { return request.stop && request.stop->load(); }

// Called about once a second while a transfer waits on a silent Agent, and on every byte moved.
int EndWhenStopped(void* request, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any value but 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  return Stopped(*static_cast<const AgentRequest*>(request)) ? 1 : 0;
}

// The Agent may have left its port, and another user taken it: the token and
// the body go only to a socket of the Agent's user.
int CheckConnection(void*, char*, char*, int peerPort, int localPort) {
  // The starting value 0 is also root's user id, so owner counts only once the lookup has
  // succeeded; that is why local is tested first below.
  uid_t owner = 0;
  const bool local = ConnectedPeerUid(localPort, peerPort, &owner);
  if (local && owner == AgentUser()) return CURL_PREREQFUNC_OK;
  MAIN_LOG(LEVEL_ERROR) << "Agent port " << peerPort
                        << (local ? " is held by user " + std::to_string(owner)
                                  : std::string(" leads to no local socket"))
                        << ", not the Agent's user; nothing sent";
  // The perform then fails with CURLE_ABORTED_BY_CALLBACK, not as a failed connect, so SendHttp
  // does not repeat a request with effects. A GET may be tried again and is checked again.
  return CURL_PREREQFUNC_ABORT;
}

// Collects one framed reply of the Agent's pipe.
class ClientDispatcher : public Corvanta::NamedPipe::Dispatcher {
 public:
  // The response and the stop flag are borrowed and must outlive the exchange. The limits are
  // copied, so a change made meanwhile does not touch this reply.
  ClientDispatcher(const std::string& payload, AgentResponse* response, const std::string& pipeName,
                   uint32_t exchangeMs, const std::atomic<bool>* stop)
      : response_(response), pipeName_(pipeName), limits_(GetExchangeLimits()), exchangeMs_(exchangeMs), stop_(stop) {
    requests_.push_back(payload);
  }

  void OnData(const uint8_t* bytes, size_t length, bool lastChunk) override {
    // The 4 extra bytes are the status ahead of the body: with maxReply 1000, a frame of 1004
    // bytes still passes.
    if (reply_.size() + length > limits_.maxReply + 4) {
      failed_ = true;  // the rest is read and dropped by the pipe client
    } else {
      reply_.insert(reply_.end(), bytes, bytes + length);
    }
    // A small chunk may still be added after a larger one was dropped. failed_ stays set, so
    // Complete rejects such a reply instead of passing on a body with a gap.
    if (!reply_.empty() && lastChunk) {
      Complete();
      keepRunning_ = false;
    }
  }
  void GetNextRequest(std::string* text) override {
    if (requests_.empty()) {
      // A reply that never completed (an empty frame): nothing more to ask.
      failed_ = true;
      keepRunning_ = false;
      text->clear();
      return;
    }
    *text = std::move(requests_.front());
    // Emptying the queue is what makes KeepRunning answer false once the single request has been
    // handed out.
    requests_.pop_front();
  }
  // One exchange: once the request is out, the pipe client ends after the
  // reply, also after an empty one, which never reaches OnData.
  bool KeepRunning() override { return keepRunning_ && !requests_.empty(); }
  const char* GetPipeName() override { return pipeName_.c_str(); }
  void OnError(const char*, const char*, int) override {}
  uint32_t GetExchangeTimeoutMs() override { return exchangeMs_; }
  bool IsCancelled() override { return stop_ && stop_->load(); }

  // An exchange that ended without any complete reply counts as failed too, even if no error was
  // noted.
  bool Failed() const { return failed_ || !completed_; }

 private:
  void Complete() {
    // Fewer than 4 bytes cannot hold the status. The response is left untouched on this way out.
    if (failed_ || reply_.size() < 4) {
      failed_ = true;
      return;
    }
    int32_t status;
    // The status is read in the machine's own byte order; copying avoids an unaligned read. On a
    // little-endian machine the bytes C8 00 00 00 give 200.
    std::memcpy(&status, reply_.data(), 4);
    completed_ = true;
    response_->status = status;
    response_->body.assign(reply_.begin() + 4, reply_.end());
    // Drops one closing zero, if there is one, so that the body matches what HTTP delivers: "{}"
    // and a zero become "{}". Further zeros stay.
    if (!response_->body.empty() && response_->body.back() == 0) response_->body.pop_back();
  }

  AgentResponse* response_;
  std::string pipeName_;
  ExchangeLimits limits_;
  uint32_t exchangeMs_;
  const std::atomic<bool>* stop_;
  std::deque<std::string> requests_;
  std::vector<uint8_t> reply_;
  bool keepRunning_ = true;
  bool failed_ = false;
  bool completed_ = false;
};

}  // namespace

// Writes four fields, each closed by a zero byte: method, path, header lines and body. GET of
// /agent with the header pid 7 and no body gives "GET\0/agent\0pid:7\n\0\0". The zero after the
// body is written even when the body is empty.
std::string BuildPipePayload(const AgentRequest& request) {
  std::string payload = request.method;
  payload += '\0';
  payload += request.path;
  payload += '\0';
  for (const auto& [name, value] : request.headers) payload += name + ":" + value + "\n";
  payload += '\0';
  if (request.body && request.bodyLength)
    payload.append(reinterpret_cast<const char*>(request.body), request.bodyLength);
  payload += '\0';
  return payload;
}

namespace {

void LogRefusal(const std::string& path) {
  MAIN_LOG(LEVEL_ERROR) << "Refusing an Agent request to '" << qhav::log::LineSafe(path)
                        << "': not a path of the Agent";
}

}  // namespace

// Exchanges under way are partly affected: SendHttp and the pipe dispatcher work on copies taken
// at their start, but AppendBody asks for maxReply on every chunk.
void SetExchangeLimits(const ExchangeLimits& limits) {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  g_limits = limits;
}

// Returns a copy, so callers read a consistent set of limits without holding the lock.
ExchangeLimits GetExchangeLimits() {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  return g_limits;
}

// Accepts "/" and "/agent"; turns down "", "agent", "//x" and "/a b". Without blanks and control
// characters, a path cannot break the request line it is put into.
bool IsAgentPath(const std::string& path) {
  // "//x" would read as an authority of its own.
  if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/')) return false;
  for (char c : path) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the blank test; as
    // unsigned they pass.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7f) return false;
  }
  return true;
}

std::string AgentUrl(const std::string& host, uint16_t port, const std::string& path) {
  if (host.empty() || port == 0 || !IsAgentPath(path)) return {};
  return "http://" + host + ":" + std::to_string(port) + path;
}

// Returns a CURLcode as a number, 0 when a whole reply arrived, whatever its HTTP status.
int SendHttp(AgentRequest& request, AgentResponse& response) {
  if (request.url.empty()) request.url = AgentUrl(request.host, request.port, request.path);
  if (request.url.empty()) {
    LogRefusal(request.path);
    return CURLE_URL_MALFORMAT;
  }
  CURL* handle = curl_easy_init();
  // The number of CURLE_FAILED_INIT.
  if (!handle) return 2;
  const ExchangeLimits limits = GetExchangeLimits();
  // libcurl would resolve dot segments and escape what it finds unusual in
  // a URL's path; the Agent gets its path as it wrote it, as over the pipe.
  const std::string origin = "http://" + request.host + ":" + std::to_string(request.port) + "/";
  // Error statuses such as 404 must arrive as ordinary replies with their bodies, not as failed
  // transfers.
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_URL, origin.c_str());
  curl_easy_setopt(handle, CURLOPT_REQUEST_TARGET, request.path.c_str());
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // The Agent is on 127.0.0.1; nothing it says may send the request elsewhere.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectMs));
  // Every connection, new or reused, before a byte of the request goes out.
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &CheckConnection);

  curl_slist* lines = nullptr;
  bool headersOk = true;
  for (const auto& [name, value] : request.headers) {
    // A line break would start a header of its own, and a colon in the name would shift where the
    // value begins. One bad header drops the whole request: the loop below is skipped and the
    // result stays CURLE_BAD_FUNCTION_ARGUMENT.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      headersOk = false;
      break;
    }
    lines = curl_slist_append(lines, (name + ": " + value).c_str());
  }
  if (request.bodyLength != 0) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodyLength));
    // libcurl keeps only the pointer, so the caller's body must stay alive until the transfer
    // ends. This option also selects POST, but the custom method set above still names the verb
    // sent.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body);
    lines = curl_slist_append(lines, "Content-Type: text/plain");
  }
  if (lines) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  if (request.stop) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &EndWhenStopped);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &request);
    // libcurl calls the progress function only when this is switched off.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode result = CURLE_BAD_FUNCTION_ARGUMENT;
  if (headersOk) {
    for (int perform = 0; perform < kMaxPerforms; ++perform) {
      // Tested before each attempt, the first included, so a request that is already late or
      // stopped sends nothing.
      if (Passed(request.deadline)) {
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      if (Stopped(request)) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Set again for each attempt, because the time left shrinks: of 2000 ms, a first attempt of
      // 1500 leaves the next one 500.
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(LimitBefore(request.deadline, limits.transferMs)));
      // Each attempt starts from an empty body: a retry must not append
      // to what a broken one left.
      response.body.clear();
      result = curl_easy_perform(handle);
      if (result == CURLE_OK || Stopped(request)) break;
      // A request with effects is repeated only when it never reached the Agent.
      if (!IsIdempotent(request.method) && result != CURLE_COULDNT_CONNECT) break;
    }
  }
  long status = 0;
  // Must come before the cleanup. The status is 0 when no reply line arrived, but may be set
  // although the transfer failed later, so the return value decides.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int32_t>(status);
  if (lines) curl_slist_free_all(lines);
  curl_easy_cleanup(handle);
  return static_cast<int>(result);
}

// Returns 0 when a complete reply arrived. A refused path, a passed deadline and a stop all give
// -1.
int SendNamedPipe(AgentRequest& request, AgentResponse& response) {
  if (!IsAgentPath(request.path)) {
    LogRefusal(request.path);
    return -1;
  }
  const std::string payload = BuildPipePayload(request);
  int result = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt takes the other pipe name. The choice stays in the request, so sending it
    // again starts with the name used last.
    if (attempt == 1) request.pipeSelector = !request.pipeSelector;
    const std::string& name = request.pipeSelector ? request.fallbackPipeName : request.primaryPipeName;
    if (Passed(request.deadline) || Stopped(request)) return -1;
    // A fresh dispatcher for each attempt, so no bytes or failure marks carry over from the first.
    ClientDispatcher dispatcher(payload, &response, name,
                                LimitBefore(request.deadline, GetExchangeLimits().pipeExchangeMs), request.stop);
    result = Corvanta::NamedPipe::RunClient(&dispatcher);
    // The pipe client can end without an error although the reply was empty, too short or too
    // large; that must not pass as delivered.
    if (result == 0 && dispatcher.Failed()) result = -1;
    if (result == 0) break;
  }
  return result;
}

AgentServer::AgentServer(const std::string& ownPath, const std::string& locale, const std::string& modeText,
                         int32_t transportMode, const std::string& session)
    : RefCounted(0),
      statusCheck_(AsyncStatusCheck::Create(GetProductUid(), ownPath, locale, session, modeText)),
      transportMode_(transportMode) {}

AgentServer::~AgentServer() = default;

// Does nothing once connected; otherwise it returns with the cached fields filled or throws
// AgentLaunchException. The mutex is held during the whole check, so other callers wait for its
// outcome.
void AgentServer::Connect() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (connected_) return;
  char path[kFindPath];
  if (!statusCheck_->Check()) {
    // Port 0 marks that there is no Agent to talk to: Disconnect returns early on it, and AgentUrl
    // gives no address for it.
    port_ = 0;
    token_ = kPlaceholderToken;
    statusCheck_->FindAgent(path, sizeof path);
    // A stop that was asked for is logged as information and not as an error, but callers get the
    // same exception either way.
    if (statusCheck_->IsStopped()) {
      MAIN_LOG(LEVEL_INFO) << "Agent connection stopped, path='" << qhav::log::LineSafe(path) << "'";
    } else {
      MAIN_LOG(LEVEL_ERROR) << "Agent launch exception, path='" << qhav::log::LineSafe(path)
                            << "' error=" << statusCheck_->GetStatus();
    }
    throw AgentLaunchException(path);
  }
  const AsyncStatusCheck::Impl& info = statusCheck_->GetInfo();
  port_ = static_cast<uint16_t>(info.port);
  token_ = info.authorization;
  pid_ = info.pid;
  userId_ = info.userId;
  session_ = info.session;
  statusCheck_->FindAgent(path, sizeof path);
  agentPath_ = path;
  connected_ = true;
  if (token_.empty()) token_ = kPlaceholderToken;
}

// If Connect throws, connected_ stays false and the next PrepareRequest tries again. Process id,
// user and session then still hold the values of the last success.
void AgentServer::Reconnect() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  connected_ = false;
  Connect();
}

// Any mode but the plain pipe turns into the plain pipe, so the two modes with a fallback are left
// for good on the first call. Requests already prepared keep their mode.
void AgentServer::ToggleTransport() {
  if (transportMode_ == TRANSPORT_PIPE) {
    transportMode_ = TRANSPORT_HTTP;
    MAIN_LOG(LEVEL_WARNING) << "Transport changed to CURL";
  } else {
    transportMode_ = TRANSPORT_PIPE;
    MAIN_LOG(LEVEL_WARNING) << "Transport changed to NAMEDPIPE";
  }
}

void AgentServer::Disconnect() {
  // Comes before the lock: Connect holds the mutex while it checks, so locking first would wait
  // for that check before the stop is even asked for.
  StopStatusCheck();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (port_ == 0) return;
  AgentRequest request;
  try {
    // Connects anew if the link was marked as lost; when that fails there is no one to say goodbye
    // to.
    PrepareRequest(request);
  } catch (const AgentLaunchException&) {
    return;
  }
  request.method = "DELETE";
  request.path = "/agent";
  request.stop = nullptr;  // the goodbye is the one exchange a stop still makes, in its own short time
  // Said as the program quits: an Agent that does not answer must not hold
  // the quit up for the exchange limit, on either transport.
  request.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGoodbyeMs);
  AgentResponse response;
  // The outcome is ignored, since nothing is left to do about a failure. The mutex is still held
  // here, so the deadline also bounds how long other callers wait.
  Send(request, response);
}

// Method, path and body are left to the caller. The mutex has to be recursive, as Connect locks it
// again. The request keeps a pointer to stopped_, so it must not be sent after this object is
// gone.
void AgentServer::PrepareRequest(AgentRequest& request) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Connect();
  request.host = "127.0.0.1";
  request.port = port_;
  request.headers["Authorization"] = token_;
  request.headers["pid"] = std::to_string(Corvanta::Process::GetProcessId());
  // With agent path /opt/Agent and port 1120 the names are /opt/Agent.1120.pipe and, as fallback,
  // /opt/Agent.pipe.
  request.primaryPipeName = agentPath_ + "." + std::to_string(port_) + ".pipe";
  request.fallbackPipeName = agentPath_ + ".pipe";
  request.transportMode = transportMode_;
  request.stop = &stopped_;
}

// Works from the request alone and takes no lock, so a long exchange does not by itself block the
// getters.
int AgentServer::Send(AgentRequest& request, AgentResponse& response) {
  // A path from a reply that is not one of the Agent's goes nowhere, on
  // either transport; no transport failed, so none is tried.
  if (AgentUrl(request.host, request.port, request.path).empty()) {
    LogRefusal(request.path);
    return kSendRefused;
  }
  int last;
  switch (request.transportMode) {
    case TRANSPORT_HTTP:
      last = SendHttp(request, response);
      break;
    case TRANSPORT_PIPE:
      last = SendNamedPipe(request, response);
      break;
    case TRANSPORT_HTTP_FIRST:
      last = SendHttp(request, response);
      // Only a failed transport leads to the second one. A reply with an error status such as 500
      // gives 0 and ends here.
      if (last != 0) last = SendNamedPipe(request, response);
      break;
    case TRANSPORT_PIPE_FIRST:
      last = SendNamedPipe(request, response);
      if (last != 0) last = SendHttp(request, response);
      break;
    default:
      return kSendUnknownTransport;
  }
  return last == 0 ? kSendDelivered : kSendFailed;
}

// An empty body is a valid reply and gives true with an empty document. Malformed JSON gives
// false, and the document is cleared again so that no half-read content remains.
bool AgentServer::ParseReply(const AgentResponse& response, ParsedData& document) {
  document.Clear();
  if (response.body.empty()) return true;
  try {
    json::Reader::Read(std::string(response.body.begin(), response.body.end()), document.Object());
  } catch (const json::Exception&) {
    document.Clear();
    return false;
  }
  document.RebuildNames();
  return true;
}

std::string AgentServer::GetVersion() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Read from the status check itself, not from a copy made by Connect.
  return statusCheck_->GetInfo().version;
}
std::string AgentServer::GetSession() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Like the getters below, returns a copy of the cached value and never connects by itself.
  return session_;
}
std::string AgentServer::GetUserId() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return userId_;
}
int32_t AgentServer::GetPid() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pid_;
}
std::string AgentServer::GetToken() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return token_;
}
uint16_t AgentServer::GetPort() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // 0 after a failed Connect.
  return port_;
}

}  // namespace Agent
