/*
 * Owns a socket and passes accepts on to the network loop. The first Accept makes the socket
 * listen, and later ones go straight to the loop. When an accept cannot start, the reason goes
 * into `error` and the completion is still posted, so the caller hears of it the usual way. The
 * destructor closes the socket through the loop.
 */
#include "qhl_dl2/net/StandardNetworkAcceptor.h"

#include "qhl_dl2/net/internal/StandardNetworkImpl.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

StandardNetworkAcceptor::StandardNetworkAcceptor(std::shared_ptr<StandardNetworkImpl> loop, const NetworkAddress& local,
                                                 int descriptor)
    : NetworkAcceptor(local), loop_(std::move(loop)), descriptor_(descriptor) {}

StandardNetworkAcceptor::~StandardNetworkAcceptor() {
  if (descriptor_ < 0) return;
  NetworkError error = loop_->CloseSocket(descriptor_);
  if (error != NET_OK) QHL_LOG(LOG_ERROR, "Network", "failed to close socket: %s", NetworkErrorToString(error));
}

void StandardNetworkAcceptor::Accept(std::shared_ptr<NetworkConnection>& connection, NetworkError& error,
                                     Action&& completion) {
  if (!listening_ && descriptor_ >= 0) {
    error = loop_->Listen(descriptor_, local_);
    if (error != NET_OK) {
      loop_->Post(std::move(completion));
      return;
    }
    // Set only after success, so the next Accept tries a failed listen again.
    listening_ = true;
  }
  if (descriptor_ < 0) {
    error = NET_ERR_INVALID_ARGUMENT;
    loop_->Post(std::move(completion));
    return;
  }
  loop_->Accept(descriptor_, connection, error, std::move(completion));
}

}  // namespace qhl
