#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/lock/RefCounted.h"
#include "src/Agent/AsyncStatusCheck.h"
#include "src/Agent/ParsedData.h"
#include "src/Agent/ProductUid.h"

namespace Agent {

// How Send reaches the Agent.
enum TransportMode : int32_t {
  TRANSPORT_HTTP = 0,
  TRANSPORT_PIPE = 1,
  TRANSPORT_HTTP_FIRST = 2,  // the default
  TRANSPORT_PIPE_FIRST = 3,
};

// Results of Send.
enum : int {
  kSendUnknownTransport = 0,
  kSendDelivered = 1,
  kSendFailed = 2,
  kSendRefused = 3,  // the request could not be sent as it stands; no transport was tried
};

// One exchange: the message fills method, path and body; PrepareRequest the rest.
struct AgentRequest {
  std::string method;
  std::string path;
  std::string host;
  uint16_t port = 0;
  std::map<std::string, std::string> headers;
  const uint8_t* body = nullptr;  // owned by the message
  size_t bodyLength = 0;
  std::string primaryPipeName;
  std::string fallbackPipeName;
  int32_t transportMode = 0;
  std::string url;            // built on first use and kept
  bool pipeSelector = false;  // false: the primary pipe name
  // No transfer of the exchange runs past this.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Once set, an exchange under way ends (over HTTP within about a second, over
  // the pipe within 100 ms), and none starts.
  const std::atomic<bool>* stop = nullptr;

  void Reset() { *this = AgentRequest(); }
};

struct AgentResponse {
  int32_t status = 0;  // 0: nothing arrived
  std::vector<uint8_t> body;

  void Clear() {
    status = 0;
    body.clear();
  }
};

// A path on the Agent: one "/", then visible bytes only. It goes out as it
// stands on both transports; NUL, CR, LF and the other control characters
// would end it early or start a line of their own, a blank would split the
// request line, and "//" would read as a host.
bool IsAgentPath(const std::string& path);

// The URL of a request to the Agent: http, the host and port given, and the
// path as it stands; "" for a path IsAgentPath refuses. Nothing in the path
// can name another host or port: the connection is made to the host and port
// alone.
std::string AgentUrl(const std::string& host, uint16_t port, const std::string& path);

// The libcurl result of the last perform (0 success; 2 when no handle could
// be made; CURLE_URL_MALFORMAT for a path AgentUrl refuses). Each connection
// must reach a socket of the Agent's user, else the exchange fails before
// anything is sent (CURLE_ABORTED_BY_CALLBACK).
int SendHttp(AgentRequest& request, AgentResponse& response);
// 0 on success, else -1 (also for a path IsAgentPath refuses).
int SendNamedPipe(AgentRequest& request, AgentResponse& response);
// The pipe message of a request: method, 0, path, 0, "name:value\n" lines in
// name order, 0, body, 0.
std::string BuildPipePayload(const AgentRequest& request);

// Time limits of one exchange (milliseconds), and the largest reply taken.
struct ExchangeLimits {
  uint32_t connectMs = 5000;
  uint32_t transferMs = 60000;
  uint32_t pipeExchangeMs = 60000;
  size_t maxReply = 16u << 20;
};
void SetExchangeLimits(const ExchangeLimits& limits);
ExchangeLimits GetExchangeLimits();

// The Agent client's connection to the local Agent.
class AgentServer : public Corvanta::Lock::RefCounted {
 public:
  AgentServer(const std::string& ownPath, const std::string& locale, const std::string& modeText, int32_t transportMode,
              const std::string& session);
  ~AgentServer() override;

  // Throws AgentLaunchException when the Agent cannot be reached.
  void Connect();
  void Reconnect();
  void ToggleTransport();
  // Stops the status check for good and says goodbye when a port is known.
  void Disconnect();
  // The first half of Disconnect, safe from any thread: a check or an
  // exchange under way ends within about a second, no later one launches the
  // Agent, and no later exchange but the goodbye is made.
  void StopStatusCheck() {
    stopped_ = true;
    statusCheck_->Stop();
  }
  // Connects (which may throw), then fills host, port, headers, pipe names, mode.
  void PrepareRequest(AgentRequest& request);
  int Send(AgentRequest& request, AgentResponse& response);
  static bool ParseReply(const AgentResponse& response, ParsedData& document);

  std::string GetVersion();
  std::string GetSession();
  std::string GetUserId();
  int32_t GetPid();
  std::string GetToken();
  uint16_t GetPort();
  int32_t GetTransportMode() const { return transportMode_; }

  AsyncStatusCheck& StatusCheck() { return *statusCheck_; }

 private:
  std::unique_ptr<AsyncStatusCheck> statusCheck_;
  std::string token_;
  std::string agentPath_;
  std::string session_;
  uint16_t port_ = 0;
  int32_t pid_ = -1;
  std::string userId_;
  bool connected_ = false;
  int32_t transportMode_;
  std::atomic<bool> stopped_{false};
  std::recursive_mutex mutex_;
};

}  // namespace Agent
