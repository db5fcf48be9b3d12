#include "qhl_dl2/fetcher/internal/HTTPFetcherImpl.h"

#include <algorithm>
#include <atomic>

#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

using http_fetcher::AddressText;
using http_fetcher::kChannel;
using http_fetcher::kHeaderPiece;

namespace {

std::atomic<uint64_t> gNextConnectionId{1};

}  // namespace

void HTTPFetcherImpl::Connect(HTTPFetcherHost& host) {
  auto c = std::make_shared<HTTPFetcherConnection>();
  c->host = &host;
  c->address = host.address;
  c->id = gNextConnectionId.fetch_add(1);
  host.connections.push_back(c);
  if (host.standby > 0) --host.standby;
  NetworkError error =
      host.tunnelPort != 0
          ? network_->CreateTunnelConnection(c->connection, host.address, host.hostName.c_str(), host.tunnelPort)
          : network_->CreateConnection(c->connection, host.address, host.hostName.c_str());
  if (error != NET_OK) return FailedAttempt(c, error);
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: connecting to %s", AddressText(host.address));
  c->connecting = true;
  c->connectStart = SteadyNow();
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  c->connection->Connect(c->connectError, MakeAction([weak, c] {
                           if (auto self = weak.lock()) {
                             self->OnConnected(c);
                           } else {
                             QHL_LOG(LOG_WARNING, kChannel, "HTTP: connect callback after fetcher shutting (%s)",
                                     NetworkErrorToString(c->connectError));
                           }
                         }));
}

void HTTPFetcherImpl::OnConnected(const ConnectionPtr& c) {
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: connection to %s: %s", AddressText(c->address),
          NetworkErrorToString(c->connectError));
  c->connecting = false;
  c->connectStart = 0;
  if (c->connectError != NET_OK) {
    QHL_LOG(LOG_ERROR, kChannel, "HTTP: connection failed for host %s: %s", AddressText(c->address),
            NetworkErrorToString(c->connectError));
    return FailedAttempt(c, c->connectError);
  }
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: connection to %s established", AddressText(c->address));
  if (c->host) c->host->connectFailed = false;
  c->lastActivity = SteadyNow();
  Notify();
}

void HTTPFetcherImpl::FailedAttempt(const ConnectionPtr& c, NetworkError error) {
  FetchError mapped = FetchErrorFromNetworkError(error);
  // A shortage of this machine's own is not the host's: the attempt does not
  // count against it, and what waits for it fails now, as the next attempt
  // would only meet the same shortage.
  const bool local = error == NET_ERR_INSUFFICIENT_CAPACITY;
  HTTPFetcherHost* host = c->host;
  if (host) {
    host->connectFailed = true;
    host->standby = 0;
    DropConnection(c);
    if (local && host->attempts > 0) --host->attempts;
    bool allClosing = true;
    for (auto& other : host->connections) allClosing = allClosing && other->closing;
    if (allClosing && (local || host->attempts >= parameters.maxConnectAttempts)) {
      std::deque<RequestPtr> queue;
      queue.swap(host->queue);
      for (auto& r : queue) Fail(r, mapped);
    }
  }
  Notify();
}

void HTTPFetcherImpl::DropConnection(const ConnectionPtr& c) {
  HTTPFetcherHost* host = c->host;
  if (!host) return;
  c->host = nullptr;
  auto& list = host->connections;
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
  if (c->connection) c->connection->Close();
}

void HTTPFetcherImpl::WatchIdle(const ConnectionPtr& c) {
  if (c->watching || !c->connection || !c->host) return;
  // A TLS connection (direct or tunnelled) serves one direction at a time: a
  // receive left posted would hold back the next request's head.
  if (!c->host->keyName.empty() || c->host->tunnelPort != 0) return;
  c->watching = true;
  if (c->receiveBuffer.size() < kHeaderPiece) c->receiveBuffer.resize(kHeaderPiece);
  c->receiveLength = kHeaderPiece;
  c->receiveAsked = kHeaderPiece;
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  c->connection->Recv(c->receiveBuffer.data(), c->receiveLength, c->receiveError,
                      Action::Create(headerReceiveActions, [weak, c] {
                        if (auto self = weak.lock()) self->OnIdleData(c);
                      }));
}

void HTTPFetcherImpl::OnIdleData(const ConnectionPtr& c) {
  c->watching = false;
  if (!c->host) return;  // dropped meanwhile
  // A request went out meanwhile: this is the start of its response.
  if (!c->receiveList.empty()) {
    RequestPtr r = c->receiveList.front();
    return OnHeaderData(r, c, c->receiveError, c->receiveLength, c->receiveAsked);
  }
  // Bytes, an end or an error before anything was asked: the connection
  // cannot be trusted with a request.
  QHL_LOG(LOG_DEBUG, kChannel, "HTTP: connection ID %d: %d bytes (%s) while idle: not used again", c->id,
          c->receiveLength, NetworkErrorToString(c->receiveError));
  MarkClosing(*c, nullptr);
  Notify();
}

bool HTTPFetcherImpl::RetireIfInputArrived(HTTPFetcherConnection& c) {
  // Only a connection that is not watched while idle (TLS) is looked at, and
  // only once a response was read: before that, the server's records that
  // follow the handshake may still be unread.
  if (c.watching || !c.answered || !c.sendList.empty() || !c.receiveList.empty()) return false;
  if (!c.connection->HasUnreadInput()) return false;
  QHL_LOG(LOG_WARNING, kChannel, "HTTP: connection ID %d: input arrived while idle: not used again", c.id);
  MarkClosing(c, nullptr);
  Notify();
  return true;
}

void HTTPFetcherImpl::MarkClosing(HTTPFetcherConnection& c, const HTTPFetcherRequest* keep) {
  c.closing = true;
  std::deque<RequestPtr> moved;
  for (auto it = c.receiveList.begin(); it != c.receiveList.end();)
    if (it->get() != keep && it != c.receiveList.begin()) {
      moved.push_back(*it);
      it = c.receiveList.erase(it);
    } else {
      ++it;
    }
  for (auto it = c.sendList.begin(); it != c.sendList.end();)
    if (it->get() != keep) {
      moved.push_back(*it);
      it = c.sendList.erase(it);
    } else {
      ++it;
    }
  for (auto& r : moved) Requeue(r);
}

void HTTPFetcherImpl::Requeue(const RequestPtr& r) {
  ConnectionPtr c = r->connection;
  HTTPFetcherHost* host = c ? c->host : nullptr;
  ClearConnection(r);
  r->progressSet = false;
  r->decoder.reset();
  r->interimHeads = 0;
  if (host)
    host->queue.push_back(r);
  else
    HostFor(*r).queue.push_back(r);
}

void HTTPFetcherImpl::ClearConnection(const RequestPtr& r) {
  if (r->connection)
    QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: connection cleared (connection ID %d)", r->id, r->connection->id);
  r->connection.reset();
}

void HTTPFetcherImpl::NoteReceived(HTTPFetcherConnection& c, size_t bytes) {
  if (bytes == 0 || c.idleSendTime == 0) return;
  const Duration trip = SteadyNow() - c.idleSendTime;
  c.idleSendTime = 0;
  if (trip > 0 && (c.minRoundTrip == 0 || trip < c.minRoundTrip)) c.minRoundTrip = trip;
}

void HTTPFetcherImpl::NoteResponseEnd(HTTPFetcherConnection& c) {
  // Bodies too small to leave slow start would say little of the rate.
  constexpr uint64_t kMinSample = 64 << 10;
  const Duration took = SteadyNow() - c.bodyStart;
  if (c.bodyStart != 0 && c.bodyBytes >= kMinSample && took > 0) {
    const double rate = static_cast<double>(c.bodyBytes) * kNanosecondsPerSecond / static_cast<double>(took);
    c.bytesPerSecond = c.bytesPerSecond == 0 ? rate : 0.75 * c.bytesPerSecond + 0.25 * rate;
  }
  c.bodyStart = 0;
  c.bodyBytes = 0;
}

}  // namespace qhl
