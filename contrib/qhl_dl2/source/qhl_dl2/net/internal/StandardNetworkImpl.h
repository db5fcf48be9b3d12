#pragma once
// The event loop behind qhl::StandardNetwork, and the two small objects through
// which it is reached as a dispatcher and a timer service.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "qhl_dl2/net/SimpleNetworkResolver.h"
#include "qhl_dl2/net/SocketNetwork.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/shared/TimerList.h"

namespace qhl {

class StandardNetworkImpl;

// The loop a forwarder calls, until the network lets it go from another
// thread; each call holds it for its length.
class LoopLink {
 public:
  explicit LoopLink(std::shared_ptr<StandardNetworkImpl> loop) : loop_(std::move(loop)) {}
  std::shared_ptr<StandardNetworkImpl> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loop_;
  }
  // The loop ends after the lock is let go: its end may come back here.
  void Clear() {
    std::shared_ptr<StandardNetworkImpl> loop;
    std::lock_guard<std::mutex> lock(mutex_);
    loop.swap(loop_);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<StandardNetworkImpl> loop_;
};

class StandardNetworkDispatcher : public Dispatcher {
 public:
  explicit StandardNetworkDispatcher(std::shared_ptr<StandardNetworkImpl> loop) : loop_(std::move(loop)) {}
  bool Poll() override;
  bool RunOnce() override;
  void Shutdown() override;
  void ShutdownAndWait() override;
  bool Post(Action&& action) override;
  void ClearLoop() { loop_.Clear(); }

 private:
  std::shared_ptr<StandardNetworkImpl> Loop() { return loop_.Get(); }
  LoopLink loop_;
};

class StandardNetworkTimerService : public TimerService {
 public:
  explicit StandardNetworkTimerService(std::shared_ptr<StandardNetworkImpl> loop) : loop_(std::move(loop)) {}
  void Schedule(TimePoint when, Action&& action) override;
  void Shutdown() override;
  void ShutdownAndWait() override;
  void ClearLoop() { loop_.Clear(); }

 private:
  std::shared_ptr<StandardNetworkImpl> Loop() { return loop_.Get(); }
  LoopLink loop_;
};

class StandardNetworkImpl : public std::enable_shared_from_this<StandardNetworkImpl> {
 public:
  // More consecutive failed waits than this end RunOnce's loop.
  static constexpr uint32_t kMaxFailedPolls = 1000;
  // Posted actions run in a row before the timers and sockets get a turn.
  static constexpr uint32_t kMaxPostedInARow = 64;

  explicit StandardNetworkImpl(const StandardNetwork::Parameters& parameters);
  ~StandardNetworkImpl();
  // The construction steps that need a reference to the loop itself.
  void Init(std::shared_ptr<SocketNetwork> sockets);
  NetworkError CreationError() const { return creationError_; }
  // Breaks the reference cycle with the dispatcher and timer service.
  void Detach();

  bool RunOnce();
  bool Poll();
  bool Post(Action&& action);
  void Schedule(TimePoint when, Action&& action);
  void Shutdown();
  void ShutdownAndWait();

  NetworkError CreateSocket(int* descriptor, NetworkAddressType type);
  void Connect(int descriptor, const NetworkAddress& address, const char* hostName, NetworkError& error,
               Action&& completion);
  void Accept(int descriptor, std::shared_ptr<NetworkConnection>& connection, NetworkError& error, Action&& completion);
  void Recv(int descriptor, void* buffer, size_t& length, NetworkError& error, Action&& completion);
  void Send(int descriptor, const void* data, size_t& length, NetworkError& error, Action&& completion);
  NetworkError Listen(int descriptor, NetworkAddress& address);
  NetworkError ShutdownSocket(int descriptor, int direction);
  NetworkError CloseSocket(int descriptor);

  NetworkError CreateConnection(std::shared_ptr<NetworkConnection>& connection, const NetworkAddress& address,
                                const char* hostName);
  NetworkError CreateAcceptor(std::shared_ptr<NetworkAcceptor>& acceptor, const NetworkAddress& address);

  Dispatcher* GetDispatcher() { return dispatcher_.get(); }
  NetworkResolver* GetResolver() { return resolver_.get(); }
  TimerService* GetTimerService() { return timers_.get(); }

 private:
  struct PendingConnect {
    int descriptor;
    NetworkError* error;
    Action completion;
  };
  struct PendingAccept {
    int descriptor;
    std::shared_ptr<NetworkConnection>* connection;
    NetworkError* error;
    Action completion;
  };
  struct PendingTransfer {
    int descriptor;
    void* buffer;  // receive: destination; send: data
    size_t* length;
    NetworkError* error;
    Action completion;
  };
  // Things released only after the loop mutex is unlocked: their destructors
  // may come back into the loop (a dropped completion that held the last
  // reference to a connection closes its socket).
  struct Deferred {
    std::vector<Action> actions;
    std::vector<std::shared_ptr<NetworkConnection>> connections;
  };

  // Under the lock: queue a completion; refused (and left in `action`) after shutdown.
  bool PostLocked(Action& action);
  // Without the lock: the same, for the entry operations.
  void PostCompletion(Action& action);
  bool HasPendingLocked() const;
  bool HandleSocketEventLocked(int descriptor, uint32_t bits, Deferred& deferred);
  enum class Direction { kReceive, kSend };

  // Runs every pending receive or send of the descriptor that the socket can
  // take now; true when one completed.
  bool CompleteTransfersLocked(std::vector<PendingTransfer>& ops, int descriptor, Direction direction);
  NetworkError TransferOnSocket(Direction direction, int descriptor, void* buffer, size_t* length);
  // Recv and Send: try the socket at once, else wait for it in the poll set.
  void Transfer(Direction direction, int descriptor, void* buffer, size_t& length, NetworkError& error,
                Action&& completion);
  // True, with the error set to NET_CANCELED, once the loop is shut down;
  // `call` names the entry operation in the log.
  bool RefuseAfterShutdownLocked(const char* call, NetworkError& error);
  bool RefuseAfterShutdown(const char* call, NetworkError& error);
  // Queues a pending operation, or completes it at once with the poll set's refusal.
  template <class Op>
  void AddPendingLocked(std::vector<Op>& ops, uint32_t bits, Op&& op);
  bool TryAcceptLocked(PendingAccept& op, Deferred& deferred);
  // Makes an accepted descriptor a connection; the error when it cannot be.
  NetworkError AdoptAccepted(int descriptor, const NetworkAddress& peer, std::shared_ptr<NetworkConnection>& out,
                             Deferred& deferred);
  // Registers interest for a pending operation; on refusal the caller drops the entry.
  NetworkError AddInterestLocked(int descriptor, uint32_t bits);
  void MarkStoppedLocked();

  StandardNetwork::Parameters parameters_;
  NetworkError creationError_ = NET_OK;
  std::shared_ptr<SocketNetwork> sockets_;
  std::shared_ptr<StandardNetworkDispatcher> dispatcher_;
  std::shared_ptr<SimpleNetworkResolver> resolver_;
  std::shared_ptr<StandardNetworkTimerService> timers_;
  std::shared_ptr<SocketPollSet> pollSet_;

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Action> posted_;
  TimerList timerList_;
  std::vector<PendingConnect> connects_;
  std::vector<PendingAccept> accepts_;
  std::vector<PendingTransfer> recvs_;
  std::vector<PendingTransfer> sends_;
  TimePoint deadline_ = 0;
  uint32_t failedPolls_ = 0;
  uint32_t postedInARow_ = 0;
  bool polling_ = false;
  bool shutDown_ = false;
  bool stopped_ = false;
  // Descriptors that Shutdown closed on behalf of their owners. The owner's own
  // close later must not reach the system: the number may belong to another
  // file by then.
  std::set<int> closedByShutdown_;
};

}  // namespace qhl
