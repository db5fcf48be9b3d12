/*
 * Runs sockets, timers and posted actions from one loop guarded by mutex_. A socket operation is
 * first tried directly; if it would block, it becomes a pending entry holding pointers to the
 * caller's result variables, and its descriptor joins the poll set. RunOnce and Poll retry the
 * entries whose descriptors are ready, write the results and post the completions to the queue
 * that also carries posted actions, so user code runs without the mutex. Init must follow
 * construction, and Shutdown cancels whatever is pending, after which a runner's next turn marks
 * the loop stopped.
 */
#include "qhl_dl2/net/internal/StandardNetworkImpl.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "qhl_dl2/net/StandardNetworkAcceptor.h"
#include "qhl_dl2/net/StandardNetworkConnection.h"
#include "qhl_dl2/net/StandardSocketNetwork.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

namespace {

constexpr const char* kChannel = "Network";
// The poll set takes a negative time-out as a wait without limit.
constexpr Duration kNoTimeLimit = -kNanosecondsPerSecond;

// A broken invariant of the loop: carrying on would corrupt its state.
[[noreturn]] void BrokenInvariant() { std::abort(); }

// Tells whether an operation in the list still needs the descriptor, and so whether its poll
// interest must stay.
template <class List>
bool HasDescriptor(const List& list, int descriptor) {
  return std::any_of(list.begin(), list.end(), [descriptor](const auto& op) { return op.descriptor == descriptor; });
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatcher and timer service: thin forwarders that hold the loop for the
// length of each call.

bool StandardNetworkDispatcher::Poll() {
  auto loop = Loop();
  return loop && loop->Poll();
}

// False covers both a loop that has ended and one that is no longer attached, so a runner that
// repeats the call while it is true stops in either case.
bool StandardNetworkDispatcher::RunOnce() {
  auto loop = Loop();
  return loop && loop->RunOnce();
}

void StandardNetworkDispatcher::Shutdown() {
  if (auto loop = Loop()) loop->Shutdown();
}

void StandardNetworkDispatcher::ShutdownAndWait() {
  if (auto loop = Loop()) loop->ShutdownAndWait();
}

// When this returns false the action has not been moved from and still belongs to the caller.
bool StandardNetworkDispatcher::Post(Action&& action) {
  auto loop = Loop();
  return loop && loop->Post(std::move(action));
}

void StandardNetworkTimerService::Schedule(TimePoint when, Action&& action) {
  if (auto loop = Loop()) loop->Schedule(when, std::move(action));
}

void StandardNetworkTimerService::Shutdown() {
  if (auto loop = Loop()) loop->Shutdown();
}

void StandardNetworkTimerService::ShutdownAndWait() {
  if (auto loop = Loop()) loop->ShutdownAndWait();
}

// ---------------------------------------------------------------------------
// Construction

StandardNetworkImpl::StandardNetworkImpl(const StandardNetwork::Parameters& parameters) : parameters_(parameters) {}

StandardNetworkImpl::~StandardNetworkImpl() = default;

// Kept apart from the constructor because shared_from_this works only once a shared pointer owns
// the object. A null `sockets` selects the standard socket network. Failures are left in
// creationError_ for Create to read.
void StandardNetworkImpl::Init(std::shared_ptr<SocketNetwork> sockets) {
  sockets_ = sockets ? std::move(sockets) : std::make_shared<StandardSocketNetwork>();
  dispatcher_ = std::make_shared<StandardNetworkDispatcher>(shared_from_this());
  NetworkError error = SimpleNetworkResolver::Create(resolver_);
  if (error != NET_OK) {
    QHL_LOG(LOG_ERROR, kChannel, "failed to create network resolver: %s", NetworkErrorToString(error));
    creationError_ = error;
    return;
  }
  resolver_->SetDispatcher(dispatcher_);
  timers_ = std::make_shared<StandardNetworkTimerService>(shared_from_this());
  error = sockets_->CreatePollSet(pollSet_);
  if (error != NET_OK) {
    QHL_LOG(LOG_ERROR, kChannel, "error creating socket poll set: %s", NetworkErrorToString(error));
    creationError_ = error;
  }
}

void StandardNetworkImpl::Detach() {
  // Either pointer may be null: Init returns before making the timer service when the resolver
  // cannot be created, and Create still calls Detach then.
  if (dispatcher_) dispatcher_->ClearLoop();
  if (timers_) timers_->ClearLoop();
}

// ---------------------------------------------------------------------------
// Running

void StandardNetworkImpl::MarkStoppedLocked() {
  // stopped_ is what ShutdownAndWait waits for; nothing here resets it, so waiters are woken once.
  if (!stopped_) {
    stopped_ = true;
    cond_.notify_all();
  }
}

// Counts socket operations only. Poll uses it to skip the poll set when no descriptor could
// complete anything.
bool StandardNetworkImpl::HasPendingLocked() const {
  return !connects_.empty() || !accepts_.empty() || !recvs_.empty() || !sends_.empty();
}

// Takes one turn: it runs a single posted action or a single due timer, or else waits once on the
// sockets. True asks the runner to call again, even if the turn achieved nothing; false ends the
// runner.
bool StandardNetworkImpl::RunOnce() {
  // Declared before the lock so that both are destroyed after it is released. What they hold may
  // call back into the loop when destroyed, and mutex_ cannot be locked twice by one thread.
  Action action;
  Deferred deferred;
  std::unique_lock<std::mutex> lock(mutex_);
  if (shutDown_) {
    MarkStoppedLocked();
    return false;
  }
  // Posted work comes first, but only so much of it in a row: a peer whose
  // data is always ready keeps posting, and the timers and the other
  // sockets must still have their turn.
  if (!posted_.empty() && postedInARow_ < kMaxPostedInARow) {
    ++postedInARow_;
    action = std::move(posted_.front());
    posted_.pop_front();
    // The action may post, schedule or start socket operations, all of which take the mutex.
    lock.unlock();
    action.Invoke();
    return true;
  }
  postedInARow_ = 0;
  // Posted work can still be queued here when its run of turns is used up. The sockets then get a
  // look with a zero time-out, so that work is not held up by a wait.
  Duration timeout = posted_.empty() ? kNoTimeLimit : 0;
  if (!timerList_.Empty()) {
    TimePoint now = SteadyNow();
    if (timerList_.IsFirstDue(now)) {
      action = timerList_.TakeFirst();
      lock.unlock();
      action.Invoke();
      return true;
    }
    // Made known to Schedule, which wakes the wait when a new timer is due earlier. With a first
    // timer 5 ms away and nothing posted, the time-out is 5,000,000 ns.
    deadline_ = timerList_.FirstTime();
    if (posted_.empty()) timeout = deadline_ - now;
  }
  // Only one thread may wait on the poll set at a time; a second one getting here while the first
  // is waiting aborts the process.
  if (polling_) BrokenInvariant();
  polling_ = true;
  // Other threads must be able to post during the wait. They see polling_ under the mutex and wake
  // the poll set.
  lock.unlock();
  const SocketPollEvent* events = nullptr;
  uint32_t count = 0;
  NetworkError error = pollSet_->Wait(&events, &count, timeout);
  lock.lock();
  if (!polling_) BrokenInvariant();
  polling_ = false;
  deadline_ = 0;
  if (error != NET_OK) {
    QHL_LOG(LOG_ERROR, kChannel, "poll error: %s", NetworkErrorToString(error));
    // Counts failures in a row, since a successful wait sets it back to zero. Up to
    // kMaxFailedPolls of them are answered with another try; the next one ends the runner.
    if (++failedPolls_ > kMaxFailedPolls) {
      QHL_LOG(LOG_ERROR, kChannel, "poll calls keep failing, terminating network thread");
      // Recorded as stopped so that a ShutdownAndWait from another thread
      // still returns although this runner will not call again.
      MarkStoppedLocked();
      return false;
    }
    return true;
  }
  failedPolls_ = 0;
  // Completions are only posted here and run in later turns, so no user code can change the
  // pending lists while they are being walked.
  for (uint32_t i = 0; i < count; ++i)
    HandleSocketEventLocked(static_cast<int>(events[i].descriptor), events[i].bits, deferred);
  lock.unlock();
  return true;
}

// Does one piece of work without ever waiting. True means that an action ran or a socket operation
// completed; false means that there was nothing to do or that the loop is shut down. A failed wait
// is only counted here, whereas RunOnce gives up on the same counter.
bool StandardNetworkImpl::Poll() {
  Action action;
  Deferred deferred;
  std::unique_lock<std::mutex> lock(mutex_);
  if (shutDown_) {
    MarkStoppedLocked();
    return false;
  }
  // Needs the lock held and posted_ not empty, and returns with the lock released.
  auto runPosted = [&] {
    ++postedInARow_;
    action = std::move(posted_.front());
    posted_.pop_front();
    lock.unlock();
    action.Invoke();
    return true;
  };
  // The same turns as RunOnce, without waiting.
  if (!posted_.empty() && postedInARow_ < kMaxPostedInARow) return runPosted();
  postedInARow_ = 0;
  if (timerList_.IsFirstDue(SteadyNow())) {
    action = timerList_.TakeFirst();
    lock.unlock();
    action.Invoke();
    return true;
  }
  if (HasPendingLocked()) {
    if (polling_) BrokenInvariant();
    polling_ = true;
    lock.unlock();
    const SocketPollEvent* events = nullptr;
    uint32_t count = 0;
    NetworkError error = pollSet_->Wait(&events, &count, 0);
    lock.lock();
    polling_ = false;
    if (error != NET_OK) {
      QHL_LOG(LOG_ERROR, kChannel, "poll error: %s", NetworkErrorToString(error));
      ++failedPolls_;
    } else {
      failedPolls_ = 0;
      // Descriptors left unhandled are reported again by the next wait.
      for (uint32_t i = 0; i < count; ++i)
        if (HandleSocketEventLocked(static_cast<int>(events[i].descriptor), events[i].bits, deferred)) return true;
    }
  }
  // Reached with work queued when the run limit stopped it above or when another thread posted
  // during the wait. Without this the caller would be told that the loop is idle.
  if (!posted_.empty()) return runPosted();
  return false;
}

// Moves from `action` only on success, so a refused one stays with the caller. The wake-up is
// needed only during a wait: a runner outside it looks at the queue under the mutex before it
// waits again.
bool StandardNetworkImpl::PostLocked(Action& action) {
  if (shutDown_) {
    QHL_LOG(LOG_ERROR, kChannel, "network dispatcher: action posted after shutdown");
    return false;
  }
  posted_.push_back(std::move(action));
  if (polling_) pollSet_->Notify();
  return true;
}

// For operations that finish at once, whose callers do not hold the mutex. Queueing the completion
// keeps it from running inside the call that started the operation.
void StandardNetworkImpl::PostCompletion(Action& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  PostLocked(action);
  // A refused completion stays in `action`; the caller releases it unlocked.
}

bool StandardNetworkImpl::Post(Action&& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  return PostLocked(action);
}

void StandardNetworkImpl::Schedule(TimePoint when, Action&& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  TimePoint now = SteadyNow();
  if (shutDown_) {
    QHL_LOG(LOG_ERROR, kChannel, "network dispatched: timer action posted after shutdown");
    return;
  }
  // An action that is already due skips the timer list and takes its turn among the posted ones.
  if (when <= now) {
    posted_.push_back(std::move(action));
    if (polling_) pollSet_->Notify();
    return;
  }
  bool first = timerList_.Insert(when, std::move(action));
  // A wait that ends early enough is left alone. If the runner waits until 100, a timer for 60
  // wakes it and one for 150 does not; a deadline_ of 0 means that no timer limits the wait.
  if (first && polling_ && (deadline_ == 0 || deadline_ > when)) pollSet_->Notify();
}

// ---------------------------------------------------------------------------
// Socket events

bool StandardNetworkImpl::TryAcceptLocked(PendingAccept& op, Deferred& deferred) {
  // Returns false only when no connection was ready, which leaves the entry pending. A failed
  // accept also counts as completed and hands its error to the caller.
  int accepted = -1;
  NetworkAddress peer;
  NetworkError error = sockets_->Accept(op.descriptor, &accepted, &peer);
  if (error == NET_ERR_WOULD_BLOCK) return false;
  if (error != NET_OK) {
    QHL_LOG(LOG_ERROR, kChannel, "failed to accept connection: %s", NetworkErrorToString(error));
  } else {
    error = AdoptAccepted(accepted, peer, *op.connection, deferred);
  }
  *op.error = error;
  return true;
}

// Takes over the descriptor: it ends up either owned by the new connection or closed. On failure
// `out` keeps what it held.
NetworkError StandardNetworkImpl::AdoptAccepted(int descriptor, const NetworkAddress& peer,
                                                std::shared_ptr<NetworkConnection>& out, Deferred& deferred) {
  NetworkError error = sockets_->SetBlocking(descriptor, false);
  if (error != NET_OK) {
    QHL_LOG(LOG_ERROR, kChannel, "failed to set socket to non-blocking: %s", NetworkErrorToString(error));
    sockets_->Close(descriptor);
    return error;
  }
  std::shared_ptr<NetworkConnection> connection =
      std::make_shared<StandardNetworkConnection>(shared_from_this(), peer, std::string(), descriptor, true);
  // The caller's previous connection, if any, is released after the lock.
  out.swap(connection);
  // Destroying a connection closes its socket through CloseSocket, which takes mutex_. One of the
  // callers holds that mutex, so the old connection is parked until it is released.
  if (connection) deferred.connections.push_back(std::move(connection));
  return NET_OK;
}

// Retries each pending transfer on the descriptor, oldest first, and completes those that no
// longer block. The results are written before the completion is posted, because it may read them
// as soon as it runs.
bool StandardNetworkImpl::CompleteTransfersLocked(std::vector<PendingTransfer>& ops, int descriptor,
                                                  Direction direction) {
  bool completed = false;
  for (size_t i = 0; i < ops.size();) {
    PendingTransfer& op = ops[i];
    if (op.descriptor != descriptor) {
      ++i;
      continue;
    }
    // Works on a copy, so that a transfer that would still block keeps its requested size for the
    // next try.
    size_t length = *op.length;
    NetworkError error = TransferOnSocket(direction, descriptor, op.buffer, &length);
    if (error == NET_ERR_WOULD_BLOCK) {
      ++i;
      continue;
    }
    if (error != NET_OK) {
      if (direction == Direction::kReceive)
        QHL_LOG(LOG_ERROR, kChannel, "failed to receive data from socket: %s", NetworkErrorToString(error));
      else
        QHL_LOG(LOG_ERROR, kChannel, "error sending data to socket: %s", NetworkErrorToString(error));
      length = 0;
    }
    *op.length = length;
    *op.error = error;
    PostLocked(op.completion);
    // The next entry moves into index i, so i stays put; `op` must not be used after this.
    ops.erase(ops.begin() + static_cast<long>(i));
    completed = true;
  }
  return completed;
}

// Readable completes accepts and receives, writable completes connects and sends. Returns whether
// at least one operation completed, which is how Poll knows that it did some work.
bool StandardNetworkImpl::HandleSocketEventLocked(int descriptor, uint32_t bits, Deferred& deferred) {
  bool completed = false;
  if (bits & POLL_READABLE) {
    for (size_t i = 0; i < accepts_.size();) {
      PendingAccept& op = accepts_[i];
      // A descriptor that does not match is never tried, as && stops before the accept.
      if (op.descriptor != descriptor || !TryAcceptLocked(op, deferred)) {
        ++i;
        continue;
      }
      PostLocked(op.completion);
      accepts_.erase(accepts_.begin() + static_cast<long>(i));
      completed = true;
    }
    completed |= CompleteTransfersLocked(recvs_, descriptor, Direction::kReceive);
    // The interest stays while another operation waits for the same direction. Left in place with
    // none, readiness would end every wait at once with nothing to complete.
    if (!HasDescriptor(accepts_, descriptor) && !HasDescriptor(recvs_, descriptor))
      pollSet_->Remove(descriptor, POLL_READABLE);
  }
  if (bits & POLL_WRITABLE) {
    for (size_t i = 0; i < connects_.size();) {
      PendingConnect& op = connects_[i];
      if (op.descriptor != descriptor) {
        ++i;
        continue;
      }
      // A connect in progress turns the socket writable whether it succeeded or failed; the
      // socket's stored error tells which.
      NetworkError error = sockets_->GetError(descriptor);
      if (error == NET_OK) {
        error = sockets_->SetBlocking(descriptor, false);
        if (error != NET_OK)
          QHL_LOG(LOG_ERROR, kChannel, "failed to set socket to non-blocking: %s", NetworkErrorToString(error));
      }
      *op.error = error;
      PostLocked(op.completion);
      connects_.erase(connects_.begin() + static_cast<long>(i));
      completed = true;
    }
    completed |= CompleteTransfersLocked(sends_, descriptor, Direction::kSend);
    if (!HasDescriptor(connects_, descriptor) && !HasDescriptor(sends_, descriptor))
      pollSet_->Remove(descriptor, POLL_WRITABLE);
  }
  return completed;
}

// ---------------------------------------------------------------------------
// Entry operations

NetworkError StandardNetworkImpl::AddInterestLocked(int descriptor, uint32_t bits) {
  // The wake-up makes a wait that has already begun take the new descriptor into account.
  NetworkError error = pollSet_->Add(descriptor, bits);
  if (error == NET_OK) pollSet_->Notify();
  return error;
}

// On failure *descriptor may still hold an open socket, namely when only the switch to
// non-blocking mode failed. The caller has to close it if it is not negative.
NetworkError StandardNetworkImpl::CreateSocket(int* descriptor, NetworkAddressType type) {
  *descriptor = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return NET_CANCELED;
  }
  NetworkError error = sockets_->CreateSocket(descriptor, type);
  if (error != NET_OK) return error;
  error = sockets_->SetBlocking(*descriptor, false);
  if (error != NET_OK)
    QHL_LOG(LOG_ERROR, kChannel, "failed to set socket to non-blocking: %s", NetworkErrorToString(error));
  return error;
}

// True tells the caller to return at once: the error is set to canceled and the completion is not
// queued. The number in `call` tells in the log whether this was the check before the first try or
// the one after it.
bool StandardNetworkImpl::RefuseAfterShutdownLocked(const char* call, NetworkError& error) {
  if (!shutDown_) return false;
  error = NET_CANCELED;
  QHL_LOG(LOG_ERROR, kChannel, "%s called after shutdown", call);
  return true;
}

bool StandardNetworkImpl::RefuseAfterShutdown(const char* call, NetworkError& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RefuseAfterShutdownLocked(call, error);
}

template <class Op>
void StandardNetworkImpl::AddPendingLocked(std::vector<Op>& ops, uint32_t bits, Op&& op) {
  // Interest comes before the entry. If the poll set refuses the descriptor, the operation
  // completes with that error instead of staying in a list where no event would ever reach it.
  NetworkError refused = AddInterestLocked(op.descriptor, bits);
  if (refused != NET_OK) {
    *op.error = refused;
    // Only transfers carry a length, so the other operation types must not compile this
    // assignment.
    if constexpr (std::is_same_v<Op, PendingTransfer>) *op.length = 0;
    PostLocked(op.completion);
    return;
  }
  ops.push_back(std::move(op));
}

// Ends in one of three ways: connected at once, failed at once, or in progress. The first two post
// the completion here; the last waits for the socket to turn writable. `error` and the other
// result references must stay valid until the completion runs.
void StandardNetworkImpl::Connect(int descriptor, const NetworkAddress& address, const char* hostName,
                                  NetworkError& error, Action&& completion) {
  if (RefuseAfterShutdown("Connect(1)", error)) return;
  error = sockets_->Connect(descriptor, address, hostName);
  if (error == NET_OK) {
    NetworkError blocking = sockets_->SetBlocking(descriptor, false);
    if (blocking != NET_OK) {
      QHL_LOG(LOG_ERROR, kChannel, "failed to set socket to non-blocking: %s", NetworkErrorToString(blocking));
      error = blocking;
    }
    PostCompletion(completion);
    return;
  }
  if (error != NET_ERR_IN_PROGRESS) {
    PostCompletion(completion);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again because the mutex was free during the socket call. An entry added after Shutdown
  // had emptied the lists would never be completed or canceled.
  if (RefuseAfterShutdownLocked("Connect(2)", error)) return;
  AddPendingLocked(connects_, POLL_WRITABLE, PendingConnect{descriptor, &error, std::move(completion)});
}

void StandardNetworkImpl::Accept(int descriptor, std::shared_ptr<NetworkConnection>& connection, NetworkError& error,
                                 Action&& completion) {
  if (RefuseAfterShutdown("Accept(1)", error)) return;
  int accepted = -1;
  NetworkAddress peer;
  error = sockets_->Accept(descriptor, &accepted, &peer);
  if (error != NET_ERR_WOULD_BLOCK) {
    // Lives in a block where the mutex is not held, so a replaced connection can close its socket
    // when this is destroyed.
    Deferred deferred;
    if (error == NET_OK) {
      error = AdoptAccepted(accepted, peer, connection, deferred);
    } else {
      QHL_LOG(LOG_ERROR, kChannel, "failed to accept connection: %s", NetworkErrorToString(error));
    }
    PostCompletion(completion);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (RefuseAfterShutdownLocked("Accept(2)", error)) return;
  AddPendingLocked(accepts_, POLL_READABLE, PendingAccept{descriptor, &connection, &error, std::move(completion)});
}

NetworkError StandardNetworkImpl::TransferOnSocket(Direction direction, int descriptor, void* buffer, size_t* length) {
  return direction == Direction::kReceive ? sockets_->Recv(descriptor, buffer, length)
                                          : sockets_->Send(descriptor, buffer, length);
}

void StandardNetworkImpl::Transfer(Direction direction, int descriptor, void* buffer, size_t& length,
                                   NetworkError& error, Action&& completion) {
  const bool receive = direction == Direction::kReceive;
  if (RefuseAfterShutdown(receive ? "Recv(1)" : "Send(1)", error)) return;
  // `length` must keep the requested size if the call would block, because the pending entry
  // retries with it. A receive asking for 4096 that finds 10 bytes sets it to 10; one that finds
  // none leaves it at 4096.
  size_t done = length;
  error = TransferOnSocket(direction, descriptor, buffer, &done);
  if (error != NET_ERR_WOULD_BLOCK) {
    length = error == NET_OK ? done : 0;
    PostCompletion(completion);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (RefuseAfterShutdownLocked(receive ? "Recv(2)" : "Send(2)", error)) return;
  AddPendingLocked(receive ? recvs_ : sends_, receive ? POLL_READABLE : POLL_WRITABLE,
                   PendingTransfer{descriptor, buffer, &length, &error, std::move(completion)});
}

void StandardNetworkImpl::Recv(int descriptor, void* buffer, size_t& length, NetworkError& error, Action&& completion) {
  Transfer(Direction::kReceive, descriptor, buffer, length, error, std::move(completion));
}

void StandardNetworkImpl::Send(int descriptor, const void* data, size_t& length, NetworkError& error,
                               Action&& completion) {
  // The pending entry keeps one buffer pointer for both directions; a send only reads it.
  Transfer(Direction::kSend, descriptor, const_cast<void*>(data), length, error, std::move(completion));
}

NetworkError StandardNetworkImpl::Listen(int descriptor, NetworkAddress& address) {
  NetworkError error = sockets_->Bind(descriptor, address);
  if (error != NET_OK) return error;
  error = sockets_->Listen(descriptor);
  if (error != NET_OK) return error;
  // Port 0 lets the system choose, and the address is then replaced by the one actually bound. A
  // fixed port leaves the address as it was given.
  if (address.port == 0) error = sockets_->GetLocalAddress(descriptor, &address);
  return error;
}

NetworkError StandardNetworkImpl::ShutdownSocket(int descriptor, int direction) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After shutdown the loop may already have closed this descriptor itself.
    if (shutDown_) return NET_CANCELED;
  }
  return sockets_->Shutdown(descriptor, direction);
}

NetworkError StandardNetworkImpl::CloseSocket(int descriptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Shutdown has already closed this one, and the system may have given its number to another
  // socket since, so the owner's close only uses up the mark.
  if (closedByShutdown_.erase(descriptor)) return NET_OK;
  // Completes the descriptor's operations in one list as canceled. Their completions are queued,
  // so they run in a later turn and not inside the close.
  auto cancel = [&](auto& list) {
    for (size_t i = 0; i < list.size();) {
      auto& op = list[i];
      if (op.descriptor != descriptor) {
        ++i;
        continue;
      }
      *op.error = NET_CANCELED;
      if constexpr (std::is_same_v<std::decay_t<decltype(op)>, PendingTransfer>) *op.length = 0;
      PostLocked(op.completion);
      list.erase(list.begin() + static_cast<long>(i));
    }
  };
  cancel(accepts_);
  cancel(connects_);
  cancel(recvs_);
  cancel(sends_);
  // Has to happen before the close, since a new socket may get the same number and would inherit
  // the old interest.
  pollSet_->Remove(descriptor, POLL_READABLE | POLL_WRITABLE | POLL_EXCEPTIONAL);
  return sockets_->Close(descriptor);
}

NetworkError StandardNetworkImpl::CreateConnection(std::shared_ptr<NetworkConnection>& connection,
                                                   const NetworkAddress& address, const char* hostName) {
  int descriptor = -1;
  NetworkError error = CreateSocket(&descriptor, address.type);
  if (error != NET_OK) {
    if (descriptor >= 0) sockets_->Close(descriptor);
    return error;
  }
  // From here on the connection owns the descriptor. Both directions start closed because nothing
  // is connected yet.
  connection = std::make_shared<StandardNetworkConnection>(shared_from_this(), address, hostName ? hostName : "",
                                                           descriptor, false);
  return NET_OK;
}

// Makes only the socket; binding and listening are left to the acceptor, so a busy address is not
// reported here.
NetworkError StandardNetworkImpl::CreateAcceptor(std::shared_ptr<NetworkAcceptor>& acceptor,
                                                 const NetworkAddress& address) {
  int descriptor = -1;
  NetworkError error = CreateSocket(&descriptor, address.type);
  if (error != NET_OK) {
    if (descriptor >= 0) sockets_->Close(descriptor);
    return error;
  }
  acceptor = std::make_shared<StandardNetworkAcceptor>(shared_from_this(), address, descriptor);
  return NET_OK;
}

// ---------------------------------------------------------------------------
// Shutdown

void StandardNetworkImpl::Shutdown() {
  // Everything queued moves into these locals under the mutex and is destroyed after it is
  // released, because destroying an action may call back into the loop. Queued actions and
  // completions are dropped without being invoked.
  std::deque<Action> posted;
  std::vector<TimerList::Entry> timers;
  std::vector<PendingConnect> connects;
  std::vector<PendingAccept> accepts;
  std::vector<PendingTransfer> recvs, sends;
  std::vector<int> toClose;
  bool wasPolling;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return;
    shutDown_ = true;
    posted.swap(posted_);
    timers = timerList_.TakeAll();
    connects.swap(connects_);
    accepts.swap(accepts_);
    recvs.swap(recvs_);
    sends.swap(sends_);
    // Each descriptor once, even with operations pending on both sides; the
    // owners' later closes are absorbed by closedByShutdown_.
    auto retire = [&](int descriptor) {
      if (closedByShutdown_.insert(descriptor).second) toClose.push_back(descriptor);
    };
    for (auto& op : connects) retire(op.descriptor);
    for (auto& op : accepts) retire(op.descriptor);
    for (auto& op : recvs) retire(op.descriptor);
    for (auto& op : sends) retire(op.descriptor);
    // Taken out of the poll set under the mutex, before the closes below free the numbers for
    // reuse.
    for (int descriptor : toClose) pollSet_->Remove(descriptor, POLL_READABLE | POLL_WRITABLE | POLL_EXCEPTIONAL);
    wasPolling = polling_;
  }
  posted.clear();
  timers.clear();
  for (int descriptor : toClose) sockets_->Close(descriptor);
  // The results are written before the completions are released, so whatever that release sets off
  // already finds the operations canceled.
  for (auto& op : connects) *op.error = NET_CANCELED;
  for (auto& op : accepts) *op.error = NET_CANCELED;
  for (auto& op : recvs) *op.error = NET_CANCELED, *op.length = 0;
  for (auto& op : sends) *op.error = NET_CANCELED, *op.length = 0;
  connects.clear();
  accepts.clear();
  recvs.clear();
  sends.clear();
  // Ends a wait in progress. The runner's next call then sees shutDown_ and marks the loop
  // stopped.
  if (wasPolling) pollSet_->Notify();
  if (resolver_) resolver_->Shutdown();
  std::lock_guard<std::mutex> lock(mutex_);
  cond_.notify_all();
}

// Returns only after a runner has made a call that saw the shutdown, or has given up on failing
// polls. Called on the only thread that runs the loop, before either has happened, it would wait
// forever.
void StandardNetworkImpl::ShutdownAndWait() {
  Shutdown();
  if (resolver_) resolver_->ShutdownAndWait();
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return stopped_; });
}

// ---------------------------------------------------------------------------
// The network object

NetworkError StandardNetwork::Create(std::shared_ptr<Network>& out, const Parameters& parameters) {
  // `out` is set only when everything succeeded; on failure it keeps its value.
  auto impl = std::make_shared<StandardNetworkImpl>(parameters);
  std::shared_ptr<SocketNetwork> sockets;
  if (parameters.socketNetwork) {
    // A socket network that no shared pointer owns cannot be shared.
    std::shared_ptr<BasicSocketNetwork> owner = parameters.socketNetwork->weak_from_this().lock();
    if (!owner) return NET_ERR_INVALID_ARGUMENT;
    // Sharing ownership keeps the caller's socket network alive for as long as the loop uses it.
    sockets = std::static_pointer_cast<SocketNetwork>(owner);
  }
  impl->Init(std::move(sockets));
  NetworkError error = impl->CreationError();
  if (error != NET_OK) {
    impl->Detach();
    return error;
  }
  out = std::make_shared<StandardNetwork>(std::move(impl));
  return NET_OK;
}

NetworkError StandardNetwork::CreateDefault(std::shared_ptr<Network>& out) { return Create(out, Parameters{}); }

StandardNetwork::StandardNetwork(std::shared_ptr<StandardNetworkImpl> impl) : impl_(std::move(impl)) {}

// Connections hold the loop by shared pointer, so it can outlive this object. Only the dispatcher
// and timer service are cut off here; pending operations are not canceled, which takes a call to
// Shutdown.
StandardNetwork::~StandardNetwork() {
  if (impl_) impl_->Detach();
}

NetworkError StandardNetwork::CreateConnection(std::shared_ptr<NetworkConnection>& connection,
                                               const NetworkAddress& address, const char* hostName) {
  return impl_->CreateConnection(connection, address, hostName);
}

NetworkError StandardNetwork::CreateAcceptor(std::shared_ptr<NetworkAcceptor>& acceptor,
                                             const NetworkAddress& address) {
  return impl_->CreateAcceptor(acceptor, address);
}

Dispatcher* StandardNetwork::GetDispatcher() { return impl_->GetDispatcher(); }
NetworkResolver* StandardNetwork::GetResolver() { return impl_->GetResolver(); }
TimerService* StandardNetwork::GetTimerService() { return impl_->GetTimerService(); }
void StandardNetwork::Shutdown() { impl_->Shutdown(); }
void StandardNetwork::ShutdownAndWait() { impl_->ShutdownAndWait(); }

}  // namespace qhl
