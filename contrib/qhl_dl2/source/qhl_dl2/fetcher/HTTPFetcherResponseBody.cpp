/*
 * Moves a response body from the connection to the sink and then hands the connection to the next
 * response. RecvData starts with what is already buffered, ReceiveBody asks for more, and both
 * lead to OnData, which calls Deliver and loops until the body is whole. Complete then ends the
 * fetch or follows a redirect, and OnResponseDone starts the next head or leaves the connection
 * idle. The connection's unconsumed count says how many buffered bytes are still untaken, and it
 * has to be right because pipelined responses share that buffer.
 */
#include "qhl_dl2/fetcher/internal/HTTPFetcherImpl.h"

#include <algorithm>

#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

using http_fetcher::kBodyPiece;
using http_fetcher::kChannel;

void HTTPFetcherImpl::RecvData(const RequestPtr& r) {
  ConnectionPtr c = r->connection;
  if (!r->decoder && !r->untilClose) {
    uint64_t remaining = r->end - r->current;
    // Holds for an empty body too: 0 remaining and 0 buffered completes without a read.
    if (remaining <= c->unconsumed) {
      // Only the last response on a closing connection may drop what follows it: with 100 bytes
      // remaining and 109 buffered, 9 are cut. Otherwise the extra bytes may be the next response
      // and stay.
      if (c->closing && c->receiveList.back() == r && c->unconsumed > remaining) {
        QHL_LOG(LOG_DEBUG, kChannel,
                "HTTP: fetch ID %d: discarding %d bytes of trailing content on closing connection ID %d", r->id,
                c->unconsumed - remaining, c->id);
        c->unconsumed = static_cast<size_t>(remaining);
      }
      return OnData(r, c, NET_OK, 0, 0);
    }
  }
  if (c->unconsumed > 0) return OnData(r, c, NET_OK, 0, 0);
  ReceiveBody(r);
}

void HTTPFetcherImpl::ReceiveBody(const RequestPtr& r) {
  ConnectionPtr c = r->connection;
  uint64_t want = kBodyPiece;
  // Never asks for more than this body still lacks, so with current at 160 and end at 200 at most
  // 40 bytes are read. The subtraction needs unconsumed to be no larger than the remainder, which
  // holds because buffered bytes are delivered first.
  if (!r->decoder && !r->untilClose) want = std::min<uint64_t>(r->end - r->current - c->unconsumed, kBodyPiece);
  ReceiveInto(r, static_cast<size_t>(want), false);
}

void HTTPFetcherImpl::OnData(const RequestPtr& r, const ConnectionPtr& on, NetworkError error, size_t bytes,
                             size_t asked) {
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: received %d bytes (%s)", r->id, bytes, NetworkErrorToString(error));
  ConnectionPtr c = ReceivingConnection(r, on, "HTTP: fetch ID %d: canceled while received data",
                                        "HTTP: fetch ID %d: request moved while received data");
  if (!c) return;
  if (error != NET_OK) return Complete(r, error);
  // Zero bytes with asked above 0 means the peer closed. That is the proper end of an until-close
  // body and an error for any other. Calls that only pass on buffered bytes give asked as 0 and
  // skip this.
  if (bytes == 0 && asked > 0) {
    if (r->untilClose) {
      r->end = r->current;
      return Complete(r, NET_OK);
    }
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: connection closed by server", r->id);
    return Complete(r, NET_ERR_NOT_CONNECTED);
  }
  c->lastActivity = SteadyNow();
  NoteReceived(*c, bytes);
  c->bodyBytes += bytes;
  c->unconsumed += bytes;
  // On false the request has already been failed and its connection given up, so nothing more may
  // be done with it.
  if (!Deliver(r)) return;
  // Less is due on it now: a request waiting for its host may join.
  if (HTTPFetcherHost* host = c->host)
    if (!host->queue.empty() && !MayOpenConnection(*host) && FindJoinable(*host)) Notify();
  // Whatever was buffered has been taken: what is still missing comes from
  // the connection, never from another pass over the same bytes.
  if (r->decoder ? !r->decoder->IsDone() : (r->untilClose || r->current < r->end)) return ReceiveBody(r);
  Complete(r, NET_OK);
}

// Passes buffered bytes to the sink and advances current by what was taken. Returns false only
// after FailOnReceive; a rejection that turns into a drain returns true, so reading goes on.
bool HTTPFetcherImpl::Deliver(const RequestPtr& r) {
  ConnectionPtr c = r->connection;
  if (r->decoder) {
    // A chunked range still has to add up to the range it names.
    const bool lengthKnown = r->header.BodyLength() != HTTPResponseHeader::kUnknown;
    while (!r->decoder->IsDone() && c->unconsumed > 0) {
      char out[1024];
      // Both are in-out: Process gets the bytes available and the room in out, and leaves the
      // bytes used and produced.
      size_t in = c->unconsumed, made = sizeof out;
      if (!r->decoder->Process(c->receiveBuffer.data(), &in, out, &made, false)) {
        QHL_LOG(LOG_ERROR, kChannel,
                "HTTP: error processing transfer encoding for request '%s', offset %d, size %s: protocol error",
                r->request.resource.url.ToString(), r->request.resource.offset, r->request.resource.size);
        FailOnReceive(r, FETCH_ERR_PROTOCOL);
        return false;
      }
      // Checked before the sink sees the data, so no byte past the range is delivered. For range
      // 100-199 with all 100 bytes in, 4 more exceed the 0 left.
      if (lengthKnown && made > r->end - r->current) {
        QHL_LOG(LOG_ERROR, kChannel, "HTTP: fetch ID %d: chunked body runs past its range: protocol error", r->id);
        FailOnReceive(r, FETCH_ERR_PROTOCOL);
        return false;
      }
      if (!r->discard && made > 0 && !r->sink->Content(r->id, out, r->current, static_cast<uint32_t>(made))) {
        QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: data rejected by target", r->id);
        FailOnReceive(r, FETCH_ERR_REJECTED);
        return false;
      }
      r->current += made;
      Consume(*c, in);
      // No progress means the decoder needs more input; without the break the loop would spin on
      // the same bytes.
      if (in == 0 && made == 0) break;
    }
    if (r->decoder->IsDone()) {
      // A final chunk after 50 of 100 bytes leaves current at 150 and end at 200, which is an
      // error.
      if (lengthKnown && r->current != r->end) {
        QHL_LOG(LOG_ERROR, kChannel, "HTTP: fetch ID %d: chunked body ends short of its range: protocol error", r->id);
        FailOnReceive(r, FETCH_ERR_PROTOCOL);
        return false;
      }
      r->end = r->current;
    }
    return true;
  }
  // Of 300 buffered bytes with 100 remaining, 100 are taken and 200 stay for the next response.
  size_t n =
      r->untilClose ? c->unconsumed : static_cast<size_t>(std::min<uint64_t>(c->unconsumed, r->end - r->current));
  if (!r->discard && !r->sink->Content(r->id, c->receiveBuffer.data(), r->current, static_cast<uint32_t>(n))) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: data rejected by target", r->id);
    // A racing fetch that fell behind is refused: with little of its
    // response left, the connection reads past it and is kept.
    if (!WorthDraining(*c, *r)) {
      FailOnReceive(r, FETCH_ERR_REJECTED);
      return false;
    }
    Drain(r, FETCH_ERR_REJECTED);
  }
  r->current += n;
  Consume(*c, n);
  return true;
}

void HTTPFetcherImpl::Complete(const RequestPtr& r, NetworkError error) {
  if (error != NET_OK) return FailOnReceive(r, FetchErrorFromNetworkError(error));
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: data complete", r->id);
  if (r->connection) NoteResponseEnd(*r->connection);
  if (r->hasRedirect && r->redirects < kMaxRedirects) {
    // The connection is released before the request is reused, so the new route starts without it.
    // The per-response state below is reset, as leftovers would be applied to the next response.
    OnResponseDone(r);
    ++r->redirects;
    const NetworkAddress previousProxy = r->request.resource.address;
    r->request.resource = r->redirect;
    r->redirect = FetchResource();
    r->hasRedirect = false;
    r->discard = false;
    r->decoder.reset();
    r->progressSet = false;
    r->untilClose = false;
    r->interimHeads = 0;
    return Route(r, previousProxy);
  }
  // A drained request has both flags set already, so it only frees its connection here.
  if (!r->endCalled) {
    r->endCalled = true;
    r->sink->End(r->id, *r->result);
  }
  if (!r->completionRun) {
    r->completionRun = true;
    Action completion = std::move(r->completion);
    completion.Invoke();
  }
  OnResponseDone(r);
  Notify();
}

// Takes the finished request off its connection and decides what the connection does next: read
// the next response, wait for a send in progress, be retired, or be watched while idle.
void HTTPFetcherImpl::OnResponseDone(const RequestPtr& r) {
  ConnectionPtr c = r->connection;
  if (!c) return;
  c->answered = true;
  if (!c->receiveList.empty() && c->receiveList.front() == r) c->receiveList.pop_front();
  ClearConnection(r);
  // A copy: a response already buffered is handled at once, and its end takes
  // the request off the list.
  if (!c->receiveList.empty()) return RecvHeader(RequestPtr(c->receiveList.front()), false);
  if (c->closing || !c->sendList.empty()) return;
  if (c->unconsumed > 0) {
    // Bytes behind the last response that no request asked for.
    QHL_LOG(LOG_WARNING, kChannel, "HTTP: %d bytes after the last response on connection ID %d: not used again",
            c->unconsumed, c->id);
    c->unconsumed = 0;
    c->closing = true;
    return Notify();
  }
  WatchIdle(c);
}

}  // namespace qhl
