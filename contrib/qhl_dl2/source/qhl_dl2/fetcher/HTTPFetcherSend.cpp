#include "qhl_dl2/fetcher/internal/HTTPFetcherImpl.h"

#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

using http_fetcher::kChannel;

void HTTPFetcherImpl::BuildAndSend(const RequestPtr& r) {
  ConnectionPtr c = r->connection;
  FetchResource& res = r->request.resource;
  bool get = r->request.type == FETCH_REQ_GET;
  bool noCache = (r->request.flags & FETCH_FLAG_NO_CACHE) != 0;
  URL target = res.url;
  if (noCache) {
    // Built on a copy, so a request sent again carries the pair once.
    std::string query = "offset=" + std::to_string(res.offset) + "&size=" + std::to_string(res.size);
    target.Combine(URL::FromComponents(nullptr, nullptr, nullptr, 0, nullptr, query.c_str(), nullptr));
  }
  // Through a tunnel the origin reads the request: origin form.
  bool absolute = (r->request.flags & FETCH_FLAG_PROXY) != 0 && !(c->host && c->host->tunnelPort != 0);
  writer_.Begin(get ? "GET" : "HEAD", target, absolute, "1.1");
  if (get) {
    if (res.size != UINT64_MAX)
      writer_.AddRange(res.offset, res.size);
    else if (res.offset != 0)
      writer_.AddOpenRange(res.offset);
  }
  bool keepAlive = parameters.keepAlive;
  writer_.AddHeader("Connection", keepAlive ? "keep-alive" : "close");
  if (!keepAlive) MarkClosing(*c, r.get());
  if (noCache) writer_.AddHeader("Cache-Control", "max-age=0, no-cache");
  size_t length;
  const char* head = writer_.Finish(&length);
  c->sendBuffer.assign(head, length);
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: sending HTTP request (%d bytes)", r->id, length);
  r->sink->Issue(r->id, res);
  SendBuffer(r);
}

void HTTPFetcherImpl::SendBuffer(const RequestPtr& r) {
  if (r->cancelled) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: canceled while sending request header", r->id);
    return Fail(r, FETCH_CANCELED);
  }
  ConnectionPtr c = r->connection;
  if (!c || c->sendList.empty() || c->sendList.front() != r) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: request moved on send", r->id);
    return;
  }
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: sending request on connection ID %d", r->id, c->id);
  c->sendLength = c->sendBuffer.size();
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  c->connection->Send(c->sendBuffer.data(), c->sendLength, c->sendError, Action::Create(sendActions, [weak, r, c] {
                        if (auto self = weak.lock()) self->OnSent(r, c);
                      }));
}

void HTTPFetcherImpl::OnSent(const RequestPtr& r, const ConnectionPtr& on) {
  ConnectionPtr c = r->connection;
  if (r->cancelled) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: canceled while sending request header", r->id);
    return Fail(r, FETCH_CANCELED);
  }
  // A send left behind on a connection the request has since left is not the
  // send of its present one.
  if (!c || c != on || c->sendList.empty() || c->sendList.front() != r) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: request moved while sending request header", r->id);
    return;
  }
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: sent %d bytes (%s)", r->id, c->sendLength,
          NetworkErrorToString(c->sendError));
  if (c->sendError != NET_OK) return FailOnSend(r, FetchErrorFromNetworkError(c->sendError));
  c->sendBuffer.erase(0, c->sendLength);
  c->lastActivity = SteadyNow();
  if (!c->sendBuffer.empty()) return SendBuffer(r);
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: HTTP request sent", r->id);
  OnRequestSent(c);
}

void HTTPFetcherImpl::OnRequestSent(const ConnectionPtr& c) {
  RequestPtr r = c->sendList.front();
  c->sendList.pop_front();
  c->receiveList.push_back(r);
  // Alone on an idle connection, its first bytes back time a round trip.
  c->idleSendTime = c->receiveList.size() == 1 && c->unconsumed == 0 ? SteadyNow() : 0;
  // A copy: what runs next may take the request off the list, and a reference
  // into the list would dangle.
  if (!c->sendList.empty()) BuildAndSend(RequestPtr(c->sendList.front()));
  if (c->receiveList.size() == 1 && c->receiveList.front() == r) RecvHeader(r, false);
}

}  // namespace qhl
