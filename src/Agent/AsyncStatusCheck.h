#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Agent {

// Status values of a check; the same numbers are Agent error codes elsewhere.
enum : int32_t {
  kCheckIdle = 0,             // no check yet, or the last handshake succeeded
  kCheckQuerying = 803,       // a handshake is under way, or the last one failed
  kCheckNoAgent = 2111,       // no Agent application was found
  kCheckLaunchFailed = 2115,  // the Agent failed its signature check or did not start
};

inline constexpr int kDefaultAgentPort = 1120;

// How long the check waits, in milliseconds. Tests shorten it.
struct CheckSchedule {
  uint32_t firstTryMs = 30000;     // the try before a launch
  uint32_t launchPauseMs = 100;    // after a successful launch
  uint32_t loopMs = 30000;         // tries after a launch, for about this long
  uint32_t loopPauseMs = 100;      // between those tries
  uint32_t loopFirstTryMs = 1000;  // their first time-out, doubled each time
  uint32_t loopMaxTryMs = 30000;   // up to this
  uint32_t lastTryMs = 30000;      // the one try after the loop
};

// Finds the Agent application, reads its port, asks it for its identity and,
// when it does not answer, checks its signature, starts it and asks again.
class AsyncStatusCheck {
 public:
  struct Impl {
    bool connected = false;
    int32_t pid = -1;
    std::string userId;
    int32_t port = kDefaultAgentPort;
    char version[32] = {};
    char authorization[33] = {};
    char session[32] = {};
    std::string ownPath;
    std::string locale;
    int32_t status = kCheckIdle;
    int32_t mode = 1;
    int32_t lastGoodPort = 0;
    std::string agentUrl;
    std::atomic<bool> stopRequested{false};
    // The process the port file says listens there, 0 when it names none.
    int32_t portFilePid = 0;
    CheckSchedule schedule;
    // The Agent folder the setup program was pointed at, looked in first.
    std::string agentFolder;
  };

  // The product uid is accepted and not used. A locale or session holding a
  // control character is dropped: both end up on the Agent's command line.
  static std::unique_ptr<AsyncStatusCheck> Create(const std::string& productUid, const std::string& ownPath,
                                                  const std::string& locale, const std::string& session,
                                                  const std::string& modeText);
  ~AsyncStatusCheck();
  AsyncStatusCheck(const AsyncStatusCheck&) = delete;
  AsyncStatusCheck& operator=(const AsyncStatusCheck&) = delete;

  // The whole schedule; true when a handshake succeeded. Never throws.
  bool Check();
  // One handshake try.
  bool QueryAgent(uint32_t timeoutMs);
  // The Agent application; the buffer holds it, or the last candidate.
  bool FindAgent(char* path, size_t size);
  // The port the Agent listens on (the default when no usable port file).
  int ReadPort();
  // Checks the Agent's signature and starts it, then pauses.
  bool LaunchAgent(uint32_t pauseMs);
  // Final: later checks make one try and never launch. Safe from any
  // thread: a try under way ends within about a second.
  void Stop();
  bool IsStopped() const { return impl_->stopRequested; }

  const Impl& GetInfo() const { return *impl_; }
  int32_t GetStatus() const { return impl_->status; }
  void SetSchedule(const CheckSchedule& schedule) { impl_->schedule = schedule; }
  // The folder named on the setup program's command line (Agent.app inside
  // it), tried before the default places; empty: none.
  void SetAgentFolder(const std::string& folder) { impl_->agentFolder = folder; }

 private:
  AsyncStatusCheck() = default;
  bool TryUrl(const std::string& url, int port, uint32_t timeoutMs);

  std::unique_ptr<Impl> impl_;
};

}  // namespace Agent
