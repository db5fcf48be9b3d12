/*
 * Receives the head of a response and decides what becomes of its body. Bytes gather at the front
 * of the connection's receiveBuffer, counted by unconsumed, and RecvHeader and OnHeaderData take
 * turns until a whole head is there. OnHeader parses it, removes it from the buffer and goes back
 * for another after an interim response. For a final response the redirect is worked out before
 * the status is judged, because the verdict depends on it; BeginBody then informs the sink,
 * settles how the body is delimited and starts receiving data.
 */
#include "qhl_dl2/fetcher/internal/HTTPFetcherImpl.h"

#include <cstring>

#include "base/log/crv/AnalyticRecord.h"
#include "base/string/Compare.h"
#include "qhl_dl2/http/HTTPHead.h"
#include "qhl_dl2/http/HTTPStatus.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

using http_fetcher::AddressText;
using http_fetcher::kChannel;
using http_fetcher::kHeaderPiece;

namespace {

// Any Content-Encoding but "identity" (a list of codings, possibly repeated).
bool HasContentCoding(const HTTPResponseHeader& header) {
  // Each index asks for a further Content-Encoding field, and null ends the search, so a head
  // without the field gives false.
  for (uint32_t index = 0;; ++index) {
    const char* value = header.FindHeader("Content-Encoding", index);
    if (!value) return false;
    for (const char* p = value; *p;) {
      while (*p == ' ' || *p == '\t' || *p == ',') ++p;
      const char* start = p;
      while (*p && *p != ',' && *p != ' ' && *p != '\t') ++p;
      // After a trailing separator, as in "identity, ", the token is empty and p equals start. In
      // "identity, gzip" the first token passes by length and text, and the second returns true.
      if (p > start && !(p - start == 8 && Corvanta::String::CompareNoCase(start, "identity", 8) == 0)) return true;
    }
  }
}

// What is buffered cannot begin a response head: it does not start as a
// status line does, or a CR in the head is followed by anything but LF.
bool HeadIsMalformed(const char* bytes, size_t count) {
  static const char kStart[] = "HTTP/";
  // Fewer than five bytes are compared as far as they go, so "HTT" is still acceptable and "HTX"
  // is not.
  for (size_t i = 0; i < count && i < 5; ++i)
    if (bytes[i] != kStart[i]) return true;
  const size_t end = FindHTTPHeadEnd(bytes, count);
  // Once the end of the head is known, the bytes behind it belong to a body and may hold any CR.
  const size_t limit = end ? end : count;
  // A CR as the last byte is left undecided, since its LF may come with the next receive.
  for (size_t i = 0; i + 1 < limit; ++i)
    if (bytes[i] == '\r' && bytes[i + 1] != '\n') return true;
  return false;
}

// 404 has its own counter and must be tested before the 4xx range, which leaves it out. Statuses
// below 300 are not counted.
void CountStatus(HTTPFetcherHost& host, uint32_t status) {
  if (status >= 300 && status < 400)
    ++host.status3xx;
  else if (status == 404)
    ++host.status404;
  else if (status >= 400 && status < 500)
    ++host.status4xx;
  else if (status >= 500)
    ++host.status5xx;
}

// A resource or range the server does not have is also reported on its own.
void ReportTruncated(const FetchResource& res, uint32_t status) {
  QHL_LOG(LOG_ERROR, "HttpFetcherImpl", "HTTP: truncated in '%s' %s : %d", AddressText(res.address), res.url.ToString(),
          status);
  crv::log::AnalyticRecord record(internal::LOG_ERROR, "qhl_downloader", __FILE__, __LINE__,
                                  "|error=truncated%s%s%s%s");
  std::string address = AddressText(res.address);
  record.AddKeyValue(crv::log::KeyValue<int>{"status", static_cast<int>(status)})
      .AddKeyValue(crv::log::KeyValue<const char*>{"addr", address.c_str()})
      .AddKeyValue(crv::log::KeyValue<const char*>{"host", res.url.Host() ? res.url.Host() : ""})
      .AddKeyValue(crv::log::KeyValue<const char*>{"path", res.url.Path() ? res.url.Path() : ""})
      .Emit();
}

// Whether the body is the resource's own or is read past, and what a fetch
// whose body is read past ends with.
void JudgeStatus(HTTPFetcherRequest& r, uint32_t status) {
  // Reading past the body is the default that one branch lifts. The order matters: a 204 to a GET
  // and a 200 or 206 with a content coding have to be caught before the general success branch. A
  // usable redirect leaves the result untouched, while a 302 without one falls through to the
  // protocol error.
  r.discard = true;
  if (r.hasRedirect) {
  } else if (status == 204 && r.request.type == FETCH_REQ_GET) {
    // No content is neither the range nor the resource that was asked for.
    QHL_LOG(LOG_WARNING, kChannel, "HTTP: fetch ID %d: request answered with no content", r.id);
    *r.result = FETCH_ERR_PROTOCOL;
  } else if ((status == 200 || status == 206) && HasContentCoding(r.header)) {
    // Nothing asks for a content coding, and its bytes are not the file's.
    QHL_LOG(LOG_WARNING, kChannel, "HTTP: fetch ID %d: response with content coding '%s': protocol error", r.id,
            r.header.FindHeader("Content-Encoding"));
    *r.result = FETCH_ERR_PROTOCOL;
  } else if (status == 200 || status == 204 || status == 206) {
    // A 204 gets here only for request types other than GET.
    r.discard = false;
  } else if (status == 500 || status == 502 || status == 503 || status == 504) {
    *r.result = FETCH_ERR_SERVER;
  } else if (status == 401 || status == 403) {
    *r.result = FETCH_ERR_ACCESS_DENIED;
  } else if (status == 404 || status == 416) {
    ReportTruncated(r.request.resource, status);
    *r.result = FETCH_ERR_NOT_FOUND;
  } else {
    *r.result = FETCH_ERR_PROTOCOL;
  }
}

}  // namespace

// Posts a receive that appends behind the bytes already buffered: with 300 unconsumed and an
// amount of 1000, the buffer grows to at least 1300 and the new bytes start at 300. The completion
// holds r and c strongly, so the buffer and the result fields outlive the receive, but the fetcher
// weakly, so a completion after its end does nothing.
void HTTPFetcherImpl::ReceiveInto(const RequestPtr& r, size_t amount, bool header) {
  ConnectionPtr c = r->connection;
  if (c->receiveBuffer.size() < c->unconsumed + amount) c->receiveBuffer.resize(c->unconsumed + amount);
  c->receiveLength = amount;
  // receiveLength comes back as the number of bytes received, so the amount asked for is kept
  // apart; OnHeaderData needs both to recognise a closed connection.
  c->receiveAsked = amount;
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  c->connection->Recv(c->receiveBuffer.data() + c->unconsumed, c->receiveLength, c->receiveError,
                      Action::Create(header ? headerReceiveActions : dataReceiveActions, [weak, r, c, header] {
                        if (auto self = weak.lock()) {
                          if (header)
                            self->OnHeaderData(r, c, c->receiveError, c->receiveLength, c->receiveAsked);
                          else
                            self->OnData(r, c, c->receiveError, c->receiveLength, c->receiveAsked);
                        }
                      }));
}

// Returns the connection if r is still the request receiving on it; on null the caller must stop
// at once. A cancelled request is ended here, whereas a moved one is left alone, because this
// completion no longer speaks for it.
HTTPFetcherImpl::ConnectionPtr HTTPFetcherImpl::ReceivingConnection(const RequestPtr& r, const ConnectionPtr& on,
                                                                    const char* cancelledText, const char* movedText) {
  if (r->cancelled) {
    QHL_LOG(LOG_DEBUG, kChannel, cancelledText, r->id);
    Fail(r, FETCH_CANCELED);
    return nullptr;
  }
  ConnectionPtr c = r->connection;
  // Pipelined responses arrive in the order of their requests, so incoming bytes belong to the
  // front of receiveList.
  if (!c || c != on || c->receiveList.empty() || c->receiveList.front() != r) {
    QHL_LOG(LOG_DEBUG, kChannel, movedText, r->id);
    return nullptr;
  }
  return c;
}

void HTTPFetcherImpl::RecvHeader(const RequestPtr& r, bool force) {
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: receiving response header", r->id);
  ConnectionPtr c = ReceivingConnection(r, r->connection, "HTTP: fetch ID %d: canceled while receiving response header",
                                        "HTTP: fetch ID %d: request moved while received response header");
  if (!c) return;
  // The receive posted while the connection was idle brings the head.
  if (c->watching) return;
  // Bytes left behind an earlier response may already contain this head, so they are examined
  // before more are asked for. OnHeaderData sets force when they proved too few; without it the
  // two methods would call each other endlessly over the same bytes.
  if (c->unconsumed == 0 || force) return ReceiveInto(r, kHeaderPiece, true);
  OnHeaderData(r, c, NET_OK, 0, 0);
}

void HTTPFetcherImpl::OnHeaderData(const RequestPtr& r, const ConnectionPtr& on, NetworkError error, size_t bytes,
                                   size_t asked) {
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: received %d bytes (%s)", r->id, bytes, NetworkErrorToString(error));
  ConnectionPtr c = ReceivingConnection(r, on, "HTTP: fetch ID %d: canceled while receiving response header",
                                        "HTTP: fetch ID %d: request moved while received response header");
  if (!c) return;
  if (error != NET_OK) return FailOnReceive(r, FetchErrorFromNetworkError(error));
  // Zero bytes mean a close only if some were asked for; RecvHeader passes 0 and 0 to have
  // buffered bytes examined.
  if (bytes == 0 && asked > 0) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: connection closed by server", r->id);
    return FailOnReceive(r, FETCH_ERR_NETWORK);
  }
  NoteReceived(*c, bytes);
  c->unconsumed += bytes;
  c->lastActivity = SteadyNow();
  // Checked after every piece, so that a wrong start fails at once instead of waiting for a head
  // end that may not come.
  if (HeadIsMalformed(c->receiveBuffer.data(), c->unconsumed)) {
    QHL_LOG(LOG_WARNING, kChannel, "HTTP: malformed response head for fetch ID %d: protocol error", r->id);
    return FailOnReceive(r, FETCH_ERR_PROTOCOL);
  }
  // Zero means the head is still incomplete, a negative value that it is invalid.
  ptrdiff_t length = HTTPHeadLength(c->receiveBuffer.data(), c->unconsumed);
  if (length == 0) return RecvHeader(r, true);
  if (length < 0) {
    QHL_LOG(LOG_WARNING, kChannel, "HTTP: protocol error in response to fetch ID %d", r->id);
    return FailOnReceive(r, FETCH_ERR_PROTOCOL);
  }
  OnHeader(r, static_cast<size_t>(length));
}

// Moves what follows the first n bytes to the front: of 500 unconsumed bytes with n = 320, the
// last 180 move to 0. n must not exceed unconsumed, or the subtraction wraps around.
void HTTPFetcherImpl::Consume(HTTPFetcherConnection& c, size_t n) {
  std::memmove(c.receiveBuffer.data(), c.receiveBuffer.data() + n, c.unconsumed - n);
  c.unconsumed -= n;
}

void HTTPFetcherImpl::OnHeader(const RequestPtr& r, size_t headLength) {
  ConnectionPtr c = r->connection;
  // Parsing has to come before Consume, which overwrites the head's bytes.
  r->header = HTTPResponseHeader::Parse(c->receiveBuffer.data(), headLength);
  Consume(*c, headLength);
  uint32_t status = r->header.Status();
  // Interim responses come before the real one on the same request, but a
  // server sending nothing else would hold the request for ever.
  if (status >= 100 && status < 200) {
    if (++r->interimHeads > kMaxInterimHeads) {
      QHL_LOG(LOG_WARNING, kChannel, "HTTP: fetch ID %d: more than %d interim responses: protocol error", r->id,
              kMaxInterimHeads);
      return FailOnReceive(r, FETCH_ERR_PROTOCOL);
    }
    // Not forced, since the next head may have arrived together with this one.
    return RecvHeader(r, false);
  }
  if (HTTPFetcherHost* host = c->host) CountStatus(*host, status);
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: HTTP response header received with status code %s", r->id,
          HTTPStatusToString(status));
  ComputeRedirect(r);
  if (status == 0) return FailOnReceive(r, FETCH_ERR_PROTOCOL);
  JudgeStatus(*r, status);
  // Read past whatever it is, and never followed: its caller has gone.
  if (r->draining) r->discard = true, r->hasRedirect = false;
  BeginBody(r);
}

// Sets hasRedirect only once every check has passed. After an early return JudgeStatus sees an
// ordinary response: a 302 ends as a protocol error, a plain 200 is delivered as the resource
// itself.
void HTTPFetcherImpl::ComputeRedirect(const RequestPtr& r) {
  r->hasRedirect = false;
  uint32_t status = r->header.Status();
  URL target;
  if (status == 301 || status == 302 || status == 303 || status == 307) {
    const char* location = r->header.FindHeader("Location");
    if (!location) return;
    target.AssignString(location);
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: %s, location %s", HTTPStatusToString(status), target.ToString());
  } else if (status == 200) {
    const char* refresh = r->header.FindHeader("Refresh");
    if (!refresh) return;
    const char* p = strcasestr(refresh, "url");
    if (!p) return;
    p += 3;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p++ != '=') return;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    target.AssignString(p);
  } else {
    return;
  }
  if (!target.IsValid() || !target.Host() || !*target.Host()) return;
  // A connection of this fetcher's network can only carry its own scheme, and
  // a secure fetch must never continue in the clear.
  const URL& current = r->request.resource.url;
  if (!current.Scheme() || !target.Scheme() || Corvanta::String::CompareNoCase(current.Scheme(), target.Scheme()) != 0)
    return;
  if (r->redirects >= kMaxRedirects) return;
  r->redirect = FetchResource();
  r->redirect.url = target;
  // The range is copied as the caller asked for it, which must happen before BeginBody overwrites
  // these fields with the response's own.
  r->redirect.offset = r->request.resource.offset;
  r->redirect.size = r->request.resource.size;
  r->redirect.totalSize = r->request.resource.totalSize;
  r->hasRedirect = true;
}

void HTTPFetcherImpl::BeginBody(const RequestPtr& r) {
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: start receiving data", r->id);
  FetchResource& res = r->request.resource;
  const HTTPResponseHeader& h = r->header;
  // From here on the resource describes what the server sends, and the sink sees these values in
  // Begin.
  res.offset = h.Offset();
  res.size = h.BodyLength();
  res.totalSize = h.Total();
  if (!r->discard) {
    r->beginCalled = true;
    if (!r->sink->Begin(r->id, res)) {
      // A refused response that is small is read past: the connection stays.
      if (h.CodingCount() != 0 || !WorthDraining(*r->connection, *r)) return FailOnReceive(r, FETCH_ERR_REJECTED);
      Drain(r, FETCH_ERR_REJECTED);
    }
  }
  // Persistence as HTTP/1.1 defines it: "Connection" is a list of tokens, and
  // an HTTP/1.0 response is persistent only when it asks to be.
  const char* connection = h.FindHeader("Connection");
  bool close;
  if (h.Major() != 1)
    close = true;
  else if (h.Minor() >= 1)
    close = HTTPConnectionHasToken(connection, "close");
  else
    close = !HTTPConnectionHasToken(connection, "keep-alive");
  ConnectionPtr c = r->connection;
  if (close) {
    // Done before the early Complete below, so a response without a body also marks its connection
    // as closing.
    r->closeAfter = true;
    MarkClosing(*c, r.get());
  }
  uint32_t status = h.Status();
  // No body follows these, whatever length the head states; waiting for one would stall the
  // connection.
  if (r->request.type == FETCH_REQ_SIZE || status == 204 || status == 304) return Complete(r, NET_OK);
  // Chunked is accepted as the sole transfer coding; two codings, such as "gzip, chunked", are a
  // protocol error. Testing this before the length keeps a chunked body from being read until
  // close.
  if (h.CodingCount() == 1 && h.Coding(0) == HTTP_TRANSFER_CHUNKED) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: chunked transfer encoding", r->id);
    r->decoder = std::make_unique<HTTPChunkedDecoder>();
  } else if (h.CodingCount() != 0) {
    return FailOnReceive(r, FETCH_ERR_PROTOCOL);
  } else if (h.BodyLength() == HTTPResponseHeader::kUnknown) {
    // Neither length nor chunking: the body ends with the connection.
    r->untilClose = true;
    r->closeAfter = true;
    MarkClosing(*c, r.get());
  }
  // With offset 1000 and length 500, current is 1000 and end 1500. progressSet makes PendingBytes
  // count end - current in place of the resource's size.
  r->current = h.Offset();
  r->end = h.Offset() + h.BodyLength();
  r->progressSet = true;
  c->bodyStart = SteadyNow();
  c->bodyBytes = 0;
  RecvData(r);
}

}  // namespace qhl
