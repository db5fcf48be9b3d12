/*
 * Keeps one socket in step with the network loop: Connect makes and starts it, Recv and Send go to
 * the loop while their direction is open, and the shutdown calls and Close end that. The state is
 * a descriptor, negative when there is none, and an open flag for each direction. Wrapped
 * completions update this state before the caller's own completion runs. No lock guards it, so
 * calls and completions must not overlap on different threads.
 */
#include "qhl_dl2/net/StandardNetworkConnection.h"

#include <poll.h>

#include "qhl_dl2/net/internal/StandardNetworkImpl.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

namespace {
constexpr const char* kChannel = "Network";
}

// Holds the connection strongly: a connecting connection lives until its
// connect completes.
struct StandardNetworkConnection::ConnectWrapper {
  std::shared_ptr<StandardNetworkConnection> connection;
  // Compared with descriptor_ when the connect fails. If it began on socket 7 and the connection
  // has since reconnected on 9, the late failure of 7 must not close 9.
  int descriptor;  // the socket this connect was started on
  // The caller's `error`, read when the wrapper runs, so it must live until then.
  NetworkError* error;
  Action completion;

  void operator()() {
    StandardNetworkConnection& c = *connection;
    if (*error == NET_OK) {
      QHL_LOG(LOG_DEBUG, kChannel, "connection socket %d connected", descriptor);
      c.recvOpen_ = c.sendOpen_ = true;
    } else if (c.descriptor_ != descriptor) {
      // Closed (or reconnected) meanwhile: the socket is no longer ours to close.
      QHL_LOG(LOG_DEBUG, kChannel, "socket connection canceled");
    } else {
      QHL_LOG(LOG_DEBUG, kChannel, "connection socket %d connection failed: %s", descriptor,
              NetworkErrorToString(*error));
      c.loop_->CloseSocket(c.descriptor_);
      // Forgotten at once, since the system may give the same number to another file and a second
      // close would hit that one.
      c.descriptor_ = -1;
    }
    // Comes last, so that the completion may call Recv, Send or Connect on up-to-date state.
    completion.Invoke();
  }
};

// Holds the connection weakly, so that a pending receive does not keep a
// dropped connection alive.
struct StandardNetworkConnection::RecvWrapper {
  std::weak_ptr<StandardNetworkConnection> connection;
  size_t* length;
  Action completion;

  void operator()() {
    // Zero bytes closes the receiving side, and later calls to Recv get NET_ERR_NOT_CONNECTED;
    // sending stays as it was. Recv completes empty requests without this wrapper, so zero never
    // just echoes the request.
    if (*length == 0) {
      if (auto c = connection.lock()) c->recvOpen_ = false;
    }
    completion.Invoke();
  }
};

// With `open` false, Recv and Send report NET_ERR_NOT_CONNECTED until a Connect succeeds; true
// suits a descriptor that is already connected.
StandardNetworkConnection::StandardNetworkConnection(std::shared_ptr<StandardNetworkImpl> loop,
                                                     const NetworkAddress& remote, std::string hostName, int descriptor,
                                                     bool open)
    : NetworkConnection(remote, std::move(hostName)),
      loop_(std::move(loop)),
      descriptor_(descriptor),
      recvOpen_(open),
      sendOpen_(open) {}

StandardNetworkConnection::~StandardNetworkConnection() { CloseDescriptor(true); }

// The descriptor and both flags are reset even if the close fails, so a repeated call does nothing
// and returns NET_OK.
NetworkError StandardNetworkConnection::CloseDescriptor(bool logClosing) {
  NetworkError error = NET_OK;
  if (descriptor_ >= 0) {
    if (logClosing) QHL_LOG(LOG_DEBUG, kChannel, "closing connection socket %d", descriptor_);
    error = loop_->CloseSocket(descriptor_);
    if (error != NET_OK)
      QHL_LOG(LOG_ERROR, kChannel, "failed to close connection socket: %s", NetworkErrorToString(error));
    descriptor_ = -1;
  }
  recvOpen_ = sendOpen_ = false;
  return error;
}

void StandardNetworkConnection::Connect(NetworkError& error, Action&& completion) {
  // Connecting again drops the old socket first.
  CloseDescriptor(true);
  int descriptor = -1;
  error = loop_->CreateSocket(&descriptor, remote_.type);
  if (error != NET_OK) {
    QHL_LOG(LOG_ERROR, kChannel, "error creating connection socket: %s", NetworkErrorToString(error));
    // A socket made but not made non-blocking is ours to close.
    if (descriptor >= 0) loop_->CloseSocket(descriptor);
    loop_->Post(std::move(completion));
    return;
  }
  // Must be set before the connect starts: the wrapper would otherwise take a failure for a
  // cancellation and leave the socket open.
  descriptor_ = descriptor;
  Action wrapper;
  Action::Emplace<ConnectWrapper>(
      wrapper, ConnectWrapper{std::static_pointer_cast<StandardNetworkConnection>(shared_from_this()), descriptor,
                              &error, std::move(completion)});
  loop_->Connect(descriptor, remote_, hostName_.c_str(), error, std::move(wrapper));
}

void StandardNetworkConnection::Recv(void* buffer, size_t& length, NetworkError& error, Action&& completion) {
  if (descriptor_ < 0 || !recvOpen_) {
    error = NET_ERR_NOT_CONNECTED;
    length = 0;
    loop_->Post(std::move(completion));
    return;
  }
  // An empty request completes without reading and leaves `error` as the caller set it.
  if (length == 0) {
    loop_->Post(std::move(completion));
    return;
  }
  Action wrapper;
  Action::Emplace<RecvWrapper>(
      wrapper, RecvWrapper{std::static_pointer_cast<StandardNetworkConnection>(shared_from_this()), &length,
                           std::move(completion)});
  loop_->Recv(descriptor_, buffer, length, error, std::move(wrapper));
}

void StandardNetworkConnection::Send(const void* data, size_t& length, NetworkError& error, Action&& completion) {
  if (descriptor_ < 0 || !sendOpen_) {
    error = NET_ERR_NOT_CONNECTED;
    length = 0;
    loop_->Post(std::move(completion));
    return;
  }
  // Needs no wrapper, because the outcome of a send changes neither flag.
  loop_->Send(descriptor_, data, length, error, std::move(completion));
}

NetworkError StandardNetworkConnection::ShutdownRead() {
  if (descriptor_ < 0 || !recvOpen_) return NET_ERR_NOT_CONNECTED;
  QHL_LOG(LOG_DEBUG, kChannel, "shutting down connection socket %d for read", descriptor_);
  // Cleared before the system call, so the direction counts as closed even if that call fails.
  recvOpen_ = false;
  return loop_->ShutdownSocket(descriptor_, SOCKET_SHUTDOWN_READ);
}

NetworkError StandardNetworkConnection::ShutdownWrite() {
  if (descriptor_ < 0 || !sendOpen_) return NET_ERR_NOT_CONNECTED;
  QHL_LOG(LOG_DEBUG, kChannel, "shutting down connection socket %d for write", descriptor_);
  sendOpen_ = false;
  return loop_->ShutdownSocket(descriptor_, SOCKET_SHUTDOWN_WRITE);
}

NetworkError StandardNetworkConnection::Shutdown() {
  // One open direction is enough. The descriptor itself stays until Close, a new Connect or the
  // destructor.
  if (descriptor_ < 0 || (!recvOpen_ && !sendOpen_)) return NET_ERR_NOT_CONNECTED;
  QHL_LOG(LOG_DEBUG, kChannel, "shutting down connection socket %d", descriptor_);
  recvOpen_ = sendOpen_ = false;
  return loop_->ShutdownSocket(descriptor_, SOCKET_SHUTDOWN_BOTH);
}

NetworkError StandardNetworkConnection::Close() { return CloseDescriptor(false); }

bool StandardNetworkConnection::HasUnreadInput() {
  // Without an open receiving side the answer is true, so false is kept for a connection that is
  // open and quiet.
  if (descriptor_ < 0 || !recvOpen_) return true;
  // A zero-time poll: readable means bytes, the peer's end or an error.
  pollfd entry{descriptor_, POLLIN, 0};
  // poll returns 1 when ready, 0 when nothing is there and -1 on failure; only 0 gives false.
  return ::poll(&entry, 1, 0) != 0;
}

}  // namespace qhl
