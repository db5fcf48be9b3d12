/*
 * Carries plaintext for its user and TLS records on the inner connection, moving bytes between the
 * two through a filter. Recv and Send only queue a request and ask for a run of Process, which
 * starts inner operations, passes queued requests to the filter and completes them. Finished inner
 * operations return through OnConnected, OnSent and OnReceived, which on success update the filter
 * and run Process again, so handshake and data share one loop. mutex_ guards this state, and user
 * completions are posted to the dispatcher rather than run under the lock.
 */
#include "qhl_dl2/tls/TLSNetworkConnection.h"

#include "qhl_dl2/shared/Dispatcher.h"
#include "qhl_dl2/shared/internal/Log.h"
#include "qhl_dl2/tls/TLSNetwork.h"
#include "qhl_dl2/tls/TLSNetworkFilter.h"

namespace qhl {

using Lock = std::lock_guard<std::recursive_mutex>;

TLSNetworkConnection::TLSNetworkConnection(std::shared_ptr<TLSNetworkImpl> network,
                                           std::shared_ptr<NetworkConnection> inner)
    : NetworkConnection(inner->RemoteAddress(), inner->HostName()),
      network_(std::move(network)),
      inner_(std::move(inner)) {
  // Held as a shared pointer, so completions can still be posted after the network's Shutdown has
  // dropped the inner network.
  if (auto net = network_->Inner()) dispatcher_ = net->GetDispatcher()->shared_from_this();
}

// Requests still queued end with NET_CANCELED, so their owners are told; inner callbacks that
// arrive later find their weak pointer expired.
TLSNetworkConnection::~TLSNetworkConnection() {
  Lock lock(mutex_);
  FailAll(NET_CANCELED);
  filter_.Reset();
  if (inner_) inner_->Close();
}

// Needs a shared owner, so neither the constructor nor the destructor may call it. Inner callbacks
// hold the weak pointer so that an outstanding operation does not keep the connection alive.
std::weak_ptr<TLSNetworkConnection> TLSNetworkConnection::Weak() {
  return std::static_pointer_cast<TLSNetworkConnection>(shared_from_this());
}

void TLSNetworkConnection::Complete(NetworkError* where, NetworkError error, Action&& completion) {
  // The result is stored before the post, so the completion finds it in place when it runs.
  if (where) *where = error;
  if (dispatcher_) dispatcher_->Post(std::move(completion));
}

void TLSNetworkConnection::CompleteConnect(NetworkError error) {
  // Does nothing without a pending connect, which lets Process call it in every idle round and
  // FailAll call it at any time.
  if (!connectPending_) return;
  connectPending_ = false;
  Complete(connectError_, error, std::move(connectCompletion_));
  connectError_ = nullptr;
  connectCompletion_ = Action();
}

void TLSNetworkConnection::CompleteQueue(std::deque<Pending>& queue, NetworkError error) {
  std::deque<Pending> taken;
  // The entries are taken out first, so the member queue is already empty while they are being
  // completed.
  taken.swap(queue);
  for (Pending& p : taken) {
    // A failed request moved no bytes. On NET_OK the length is left as the caller of this method
    // set it.
    if (error != NET_OK) *p.length = 0;
    Complete(p.error, error, std::move(p.completion));
  }
}

void TLSNetworkConnection::FailAll(NetworkError error) {
  CompleteConnect(error);
  CompleteQueue(sends_, error);
  CompleteQueue(receives_, error);
}

void TLSNetworkConnection::Connect(NetworkError& error, Action&& completion) {
  Lock lock(mutex_);
  // A filter stays after the handshake, successful or not, so a connection that got that far
  // refuses another Connect. If the inner connect itself failed there is no filter yet, and a new
  // attempt is accepted.
  if (connectPending_ || filter_ || closed_) {
    Complete(&error, NET_ERR_IN_PROGRESS, std::move(completion));
    return;
  }
  // Starts from a closed inner connection; NET_ERR_NOT_CONNECTED only says there was nothing to
  // close.
  NetworkError closing = inner_->Close();
  if (closing != NET_OK && closing != NET_ERR_NOT_CONNECTED) {
    Complete(&error, closing, std::move(completion));
    return;
  }
  connectPending_ = true;
  connectError_ = &error;
  connectCompletion_ = std::move(completion);
  auto weak = Weak();
  auto results = results_;
  inner_->Connect(results->connectError, MakeAction([weak, results] {
                    if (auto self = weak.lock()) self->OnConnected(results->connectError);
                  }));
}

void TLSNetworkConnection::OnConnected(NetworkError error) {
  Lock lock(mutex_);
  if (error != NET_OK) return FailAll(error);
  if (closed_) return FailAll(NET_CANCELED);
  TLSNetworkFilter::Parameters parameters;
  parameters.role = 0;
  parameters.serverName = hostName_;
  parameters.extraCAFile = network_->ExtraCAFile();
  // Create already starts the handshake, so the filter holds its first output and the Process call
  // below has something to send.
  NetworkError created = TLSNetworkFilter::Create(filter_, parameters);
  if (created != NET_OK) {
    QHL_LOG(LOG_ERROR, "Network", "failed to initialize TLS filter");
    return FailAll(created);
  }
  Process();
}

void TLSNetworkConnection::Recv(void* buffer, size_t& length, NetworkError& error, Action&& completion) {
  Lock lock(mutex_);
  if (closed_) {
    length = 0;
    Complete(&error, NET_ERR_NOT_CONNECTED, std::move(completion));
    return;
  }
  // Only addresses are queued: buffer, length and error must stay valid until the completion runs.
  // The length is the capacity now and the byte count afterwards.
  receives_.push_back({buffer, &length, &error, std::move(completion)});
  Schedule();
}

void TLSNetworkConnection::Send(const void* data, size_t& length, NetworkError& error, Action&& completion) {
  Lock lock(mutex_);
  if (closed_) {
    length = 0;
    Complete(&error, NET_ERR_NOT_CONNECTED, std::move(completion));
    return;
  }
  sends_.push_back({const_cast<void*>(data), &length, &error, std::move(completion)});
  Schedule();
}

void TLSNetworkConnection::Schedule() {
  // An outstanding inner operation or connect leads back to Process or to FailAll, and either one
  // deals with the new entry, so no extra post is needed.
  if (sendInFlight_ || receiveInFlight_ || connectPending_ || !dispatcher_) return;
  auto weak = Weak();
  dispatcher_->Post(MakeAction([weak] {
    if (auto self = weak.lock()) {
      Lock lock(self->mutex_);
      self->Process();
    }
  }));
}

NetworkError TLSNetworkConnection::ShutdownRead() {
  Lock lock(mutex_);
  if (closed_) return NET_ERR_NOT_CONNECTED;
  // The inner connection is not touched and queued sends stay; only waiting work is cancelled.
  CompleteConnect(NET_CANCELED);
  CompleteQueue(receives_, NET_CANCELED);
  return NET_OK;
}

NetworkError TLSNetworkConnection::ShutdownWrite() {
  Lock lock(mutex_);
  if (closed_) return NET_ERR_NOT_CONNECTED;
  CompleteConnect(NET_CANCELED);
  CompleteQueue(sends_, NET_CANCELED);
  return NET_OK;
}

NetworkError TLSNetworkConnection::Shutdown() {
  Lock lock(mutex_);
  if (closed_) return NET_ERR_NOT_CONNECTED;
  FailAll(NET_CANCELED);
  return NET_OK;
}

NetworkError TLSNetworkConnection::Close() {
  Lock lock(mutex_);
  if (closed_) return NET_ERR_NOT_CONNECTED;
  FailAll(NET_CANCELED);
  // Releasing the filter is why OnSent and OnReceived must look at closed_ before they use it.
  filter_.Reset();
  closed_ = true;
  return inner_->Close();
}

bool TLSNetworkConnection::HasUnreadInput() {
  Lock lock(mutex_);
  if (closed_) return true;
  if (!filter_) return false;
  // The peer's end counts as unread input too, since a receive would still report it.
  if (ended_ || filter_->AtEnd() || filter_->HasPendingInput()) return true;
  return inner_->HasUnreadInput();
}

bool TLSNetworkConnection::ServeReceives() {
  while (!receives_.empty()) {
    Pending& p = receives_.front();
    size_t size = *p.length;
    NetworkError error = filter_->Read(p.buffer, size);
    if (error != NET_OK) {
      FailAll(error);
      return false;
    }
    if (size == 0) {
      if (!ended_ && !filter_->AtEnd()) break;
      // End of the stream: every waiting receive sees it, as on a plain connection.
      ended_ = true;
      for (auto& q : receives_) *q.length = 0;
      CompleteQueue(receives_, NET_OK);
      break;
    }
    // Compared before the caller's length is overwritten with the count.
    bool full = size == *p.length;
    *p.length = size;
    // p refers to the front entry, so its contents are moved out before the pop destroys it.
    Pending done = std::move(p);
    receives_.pop_front();
    Complete(done.error, NET_OK, std::move(done.completion));
    if (!full) break;
  }
  return true;
}

bool TLSNetworkConnection::ServeSends() {
  while (!sends_.empty()) {
    Pending& p = sends_.front();
    size_t size = *p.length;
    NetworkError error = filter_->Write(p.buffer, size);
    if (error != NET_OK) {
      FailAll(error);
      return false;
    }
    // The filter cannot take data now. The entry stays in front unchanged, so the next try passes
    // the same buffer and length, as OpenSSL asks of a repeated write. A send of zero bytes does
    // not stop here and completes at once.
    if (size == 0 && *p.length != 0) break;
    bool whole = size == *p.length;
    *p.length = size;
    Pending done = std::move(p);
    sends_.pop_front();
    // Completion means the filter has taken the bytes, not that the peer has them.
    Complete(done.error, NET_OK, std::move(done.completion));
    if (!whole) break;
  }
  return true;
}

void TLSNetworkConnection::Process() {
  // A connect runs like this: the first output is sent, OnSent consumes it, the filter then needs
  // input, OnReceived commits that, and so on until the state is idle and the connect completes.
  // The round limit bounds the work of one call.
  for (int round = 0; round < 64 && filter_; ++round) {
    NetworkFilter::State state = filter_->GetState();
    switch (state) {
      case NetworkFilter::STATE_IDLE:
        CompleteConnect(NET_OK);
        break;
      case NetworkFilter::STATE_NEEDS_INPUT:
        if (!receiveInFlight_ && !ended_) {
          receiveInFlight_ = true;
          auto weak = Weak();
          auto results = results_;
          // The length goes in as free space and comes back as the number of bytes received.
          results->receiveLength = filter_->GetInputSpace();
          inner_->Recv(filter_->GetInputBuffer(), results->receiveLength, results->receiveError,
                       MakeAction([weak, results] {
                         if (auto self = weak.lock()) self->OnReceived(results->receiveError, results->receiveLength);
                       }));
        }
        break;
      case NetworkFilter::STATE_HAS_OUTPUT:
        if (!sendInFlight_) {
          sendInFlight_ = true;
          auto weak = Weak();
          auto results = results_;
          results->sendLength = filter_->GetOutputSize();
          inner_->Send(filter_->GetOutput(), results->sendLength, results->sendError, MakeAction([weak, results] {
                         if (auto self = weak.lock()) self->OnSent(results->sendError, results->sendLength);
                       }));
        }
        break;
      case NetworkFilter::STATE_FAILED:
        FailAll(filter_->GetError());
        return;
    }
    if (ended_ && connectPending_) {
      // The server hung up during the handshake.
      FailAll(NET_ERR_NOT_CONNECTED);
      return;
    }
    // User data waits until the handshake is over and its outcome has been reported.
    if (!connectPending_) {
      if (!ServeReceives()) return;
      if (!ServeSends()) return;
    }
    if (sendInFlight_ || receiveInFlight_ || connectPending_ || !filter_) return;
    NetworkFilter::State now = filter_->GetState();
    // Idle, or short of input that can no longer arrive, means nothing is left to start. If
    // ServeSends has just produced a record, the state is STATE_HAS_OUTPUT and the next round
    // sends it.
    if (now == NetworkFilter::STATE_IDLE || (now == NetworkFilter::STATE_NEEDS_INPUT && ended_)) return;
  }
}

void TLSNetworkConnection::OnSent(NetworkError error, size_t bytes) {
  Lock lock(mutex_);
  sendInFlight_ = false;
  if (closed_) error = NET_CANCELED;
  if (error != NET_OK) return FailAll(error);
  // The inner send may have taken only part; the rest stays in the filter and Process offers it
  // again.
  filter_->ConsumeOutput(bytes);
  Process();
}

void TLSNetworkConnection::OnReceived(NetworkError error, size_t bytes) {
  Lock lock(mutex_);
  receiveInFlight_ = false;
  if (closed_) error = NET_CANCELED;
  if (error != NET_OK) return FailAll(error);
  // Zero bytes is the inner end of stream. Process then ends the waiting receives with length 0,
  // or fails a handshake that is still running.
  if (bytes == 0) {
    ended_ = true;
  } else {
    NetworkError committed = filter_->CommitInput(bytes);
    if (committed != NET_OK) return FailAll(committed);
  }
  Process();
}

}  // namespace qhl
