/*
 * Takes a fetch from the caller to the dispatcher and ends it early when it fails, is canceled or
 * the fetcher shuts down. Fetch builds the request and posts Dispatch; Notify posts the scheduler,
 * which gives waiting requests their connections. A request waits in routing_, resolving_ or a
 * host's queue, or sits on a connection's send or receive list, and Cancel searches them in that
 * order. Ending a request goes through Fail, while the functions around it put the requests that
 * shared its connection back in the queue. Posted actions hold the fetcher weakly, so a pending
 * one does nothing once it is gone.
 */
#include "qhl_dl2/fetcher/internal/HTTPFetcherImpl.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "qhl_dl2/net/NetworkAddress.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

using http_fetcher::AddressText;
using http_fetcher::kChannel;

namespace {

// One counter for all fetchers, so IDs do not repeat between them.
std::atomic<uint64_t> gNextFetchId{1};

}  // namespace

std::string http_fetcher::AddressText(const NetworkAddress& address) {
  char text[64];
  return address.Format(text, sizeof text);
}

HTTPFetcherImpl::HTTPFetcherImpl(const HTTPFetcher::Parameters& p, std::weak_ptr<HTTPFetcher> fetcher)
    : parameters(p), fetcher_(std::move(fetcher)), network_(p.network->shared_from_this()) {}

bool HTTPFetcherImpl::Post(Action&& action) { return network_->GetDispatcher()->Post(std::move(action)); }

// Separate from the constructor because weak_from_this gives an empty pointer until a shared_ptr
// owns the object.
void HTTPFetcherImpl::Init() {
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: initializing periodic update");
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  Post(MakeAction([weak] {
    if (auto self = weak.lock()) self->PeriodicUpdate();
  }));
}

void HTTPFetcherImpl::PeriodicUpdate() {
  TimePoint now = SteadyNow();
  // Late connections are gathered first, so the walk over hosts_ is finished before any Close
  // runs. The second loop checks connecting again, as closing one may have changed another.
  std::vector<ConnectionPtr> late;
  for (auto& host : hosts_)
    for (auto& c : host->connections)
      if (c->connecting && now - c->connectStart > parameters.connectTimeout) {
        QHL_LOG(LOG_WARNING, kChannel, "HTTP: connection timeout for '%s'", AddressText(host->address));
        late.push_back(c);
      }
  for (auto& c : late)
    if (c->connecting && c->connection) c->connection->Close();
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  // Each pass schedules the next, one updateInterval after its own start; the chain ends when the
  // weak pointer no longer locks.
  network_->GetTimerService()->Schedule(now + parameters.updateInterval, MakeAction([weak] {
                                          if (auto self = weak.lock()) self->PeriodicUpdate();
                                        }));
}

// While schedulerPosted_ is set further calls return at once, so a burst of notifications leads to
// a single scheduler run.
void HTTPFetcherImpl::Notify() {
  if (schedulerPosted_) {
    QHL_LOG(LOG_NOISE, kChannel, "HTTP: notification: scheduler already posted");
    return;
  }
  if (fetcher_.expired()) {
    QHL_LOG(LOG_WARNING, kChannel, "HTTP fetcher notification dropped, shutting down");
    return;
  }
  schedulerPosted_ = true;
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: notification: posting scheduler");
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  Post(Action::Create(notificationActions, [weak] {
    if (auto self = weak.lock()) self->RunScheduler();
  }));
}

// The caller's result is kept by address and written just before the completion runs, so it must
// stay valid until then. The sink is initialized before the post, so it knows its ID before any
// content or End can reach it.
uint64_t HTTPFetcherImpl::Fetch(const FetchRequest& request, FetchSink* sink, FetchError& result, Action&& completion) {
  auto r = std::make_shared<HTTPFetcherRequest>();
  r->id = gNextFetchId.fetch_add(1);
  r->engine = weak_from_this();
  r->request = request;
  r->sink = sink;
  sink->AddRef();
  r->result = &result;
  r->completion = std::move(completion);
  sink->Init(r->id, request);
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  Post(Action::Create(fetchActions, [weak, r] {
    if (auto self = weak.lock()) self->Dispatch(r);
  }));
  return r->id;
}

// End and the completion have a flag each and run at most once, so failing a request that has
// already ended is harmless to the caller. The result is stored before the completion is invoked,
// since the caller may give up its slot there.
void HTTPFetcherImpl::Fail(const RequestPtr& r, FetchError error) {
  QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: failed (%s)", r->id, FetchErrorToString(error));
  if (!r->endCalled) {
    r->endCalled = true;
    r->sink->End(r->id, error);
  }
  if (!r->completionRun) {
    r->completionRun = true;
    *r->result = error;
    Action completion = std::move(r->completion);
    completion.Invoke();
  }
  // Only a cancel notifies here. FailOnSend and FailOnReceive do it themselves, after the
  // connection's lists are in order.
  if (error == FETCH_CANCELED) Notify();
}

// Requests behind the failed one are queued again, but receiveList is left alone: those were fully
// sent and their answers can still arrive.
void HTTPFetcherImpl::FailOnSend(const RequestPtr& r, FetchError error) {
  Fail(r, error);
  ConnectionPtr c = r->connection;
  if (!c) return Notify();
  c->closing = true;
  if (!c->sendList.empty() && c->sendList.front() == r) c->sendList.pop_front();
  std::deque<RequestPtr> rest;
  rest.swap(c->sendList);
  for (auto& other : rest) {
    other->connection = c;
    Requeue(other);
  }
  ClearConnection(r);
  Notify();
}

void HTTPFetcherImpl::FailOnReceive(const RequestPtr& r, FetchError error) {
  Fail(r, error);
  ConnectionPtr c = r->connection;
  if (!c) return Notify();
  c->closing = true;
  if (!c->receiveList.empty() && c->receiveList.front() == r) c->receiveList.pop_front();
  // Without the end of this response the start of the next cannot be found, so everything behind
  // it goes back, in the order it was sent. With A and B receiving and C sending, a failure of A
  // requeues B, then C.
  std::deque<RequestPtr> rest;
  rest.swap(c->receiveList);
  for (auto& other : c->sendList) rest.push_back(other);
  c->sendList.clear();
  for (auto& other : rest) Requeue(other);
  ClearConnection(r);
  // Left idle and closing: the scheduler run this posts closes it before it
  // connects or assigns anything, as after a failed send.
  Notify();
}

void HTTPFetcherImpl::Cancel(uint64_t id) {
  if (CancelBeforeHost(id)) return;
  for (auto& host : hosts_) {
    for (auto it = host->queue.begin(); it != host->queue.end(); ++it)
      if ((*it)->id == id) {
        // Copied before the erase, which destroys the queue's own pointer.
        RequestPtr r = *it;
        host->queue.erase(it);
        return CancelRequest(r);
      }
    for (auto& c : host->connections)
      if (CancelOnConnection(c, id)) return;
  }
}

void HTTPFetcherImpl::CancelRequest(const RequestPtr& r) {
  QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: canceled", r->id);
  r->cancelled = true;
  Fail(r, FETCH_CANCELED);
}

bool HTTPFetcherImpl::CancelBeforeHost(uint64_t id) {
  for (auto it = routing_.begin(); it != routing_.end(); ++it)
    if ((*it)->id == id) {
      RequestPtr r = *it;
      routing_.erase(it);
      CancelRequest(r);
      return true;
    }
  for (auto it = resolving_.begin(); it != resolving_.end(); ++it)
    if ((*it)->id == id) {
      RequestPtr r = *it;
      // Noted before the erase invalidates the iterator. Only removing the front entry starts the
      // next resolve; removing a later one leaves the current resolve running.
      bool first = it == resolving_.begin();
      resolving_.erase(it);
      CancelRequest(r);
      if (first) StartResolve();
      return true;
    }
  return false;
}

// Decides whether reading the rest of a response is cheaper than losing the connection. A chunked
// or until-close body has no known remainder and is refused. With 50 KiB left the answer is yes
// under the 64 KiB floor; with 200 KiB it depends on the delivery window.
bool HTTPFetcherImpl::WorthDraining(const HTTPFetcherConnection& c, const HTTPFetcherRequest& r) const {
  // What a small object's whole answer takes; below it a new connection always costs more.
  constexpr uint64_t kMinDrain = 64 << 10;
  if (c.closing || !c.connection || r.decoder || r.untilClose) return false;
  // Before the head has set the progress, the size asked for stands in for the remainder.
  const uint64_t remaining = r.progressSet                      ? r.end - r.current
                             : r.request.type == FETCH_REQ_SIZE ? 0
                                                                : r.request.resource.size;
  return remaining <= std::max(kMinDrain, DeliveryWindow(c));
}

// Ends the fetch for the caller now but leaves the request on its connection's list, so the
// response is still counted off byte by byte. Clearing hasRedirect keeps Complete from following a
// redirect for a fetch that is over.
void HTTPFetcherImpl::Drain(const RequestPtr& r, FetchError error) {
  QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: ended (%s); the rest of its response is read past", r->id,
          FetchErrorToString(error));
  r->draining = true;
  r->discard = true;
  r->hasRedirect = false;
  Fail(r, error);
  // The caller's slot went with its completion.
  r->result = &r->drainResult;
}

// Returns true once the ID is found here, whichever way it is then handled, so Cancel stops
// searching.
bool HTTPFetcherImpl::CancelOnConnection(const ConnectionPtr& c, uint64_t id) {
  auto onList = [id](std::deque<RequestPtr>& list) {
    return std::find_if(list.begin(), list.end(), [id](const RequestPtr& r) { return r->id == id; });
  };
  auto s = onList(c->sendList);
  auto v = onList(c->receiveList);
  if (s == c->sendList.end() && v == c->receiveList.end()) return false;
  RequestPtr r = s != c->sendList.end() ? *s : *v;
  if (r->draining) return true;  // ended already
  // Not yet written: it just leaves, and the connection goes on.
  if (s != c->sendList.end() && s != c->sendList.begin()) {
    c->sendList.erase(s);
    ClearConnection(r);
    CancelRequest(r);
    Notify();
    return true;
  }
  // Written or being written, with little to come: its answer is read past.
  if (WorthDraining(*c, *r)) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: canceled", r->id);
    Drain(r, FETCH_CANCELED);
    return true;
  }
  ConnectionPtr keep = c;
  if (s != c->sendList.end()) {
    // Only the front of sendList gets here, perhaps half written, so nothing may follow it on this
    // connection. Earlier requests on receiveList still get their answers.
    std::deque<RequestPtr> behind(std::next(s), c->sendList.end());
    c->sendList.erase(s, c->sendList.end());
    for (auto& b : behind) Requeue(b);
  } else {
    // The connection is closed at once only if the canceled response is the next one due. With A,
    // B and C receiving, canceling B requeues C and lets A finish on a connection marked closing.
    bool first = v == c->receiveList.begin();
    std::deque<RequestPtr> behind(std::next(v), c->receiveList.end());
    c->receiveList.erase(v, c->receiveList.end());
    for (auto& b : c->sendList) behind.push_back(b);
    c->sendList.clear();
    for (auto& b : behind) Requeue(b);
    if (first && c->connection) {
      QHL_LOG(LOG_NOISE, kChannel, "HTTP: closing connection ID %d", c->id);
      NetworkError e = c->connection->Close();
      if (e != NET_OK)
        QHL_LOG(LOG_WARNING, "Network", "HTTP: failed to close connection ID %d: %s", c->id, NetworkErrorToString(e));
    }
  }
  keep->closing = true;
  r->connection.reset();
  CancelRequest(r);
  Notify();
  return true;
}

// Each list is swapped out or emptied before its requests are canceled, so a completion that calls
// back into the fetcher finds nothing half processed.
void HTTPFetcherImpl::ShutdownNow() {
  QHL_LOG(LOG_INFO, kChannel, "HTTP: shutting down");
  auto cancel = [this](const RequestPtr& r) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: canceled", r->id);
    r->cancelled = true;
    r->connection.reset();
    Fail(r, FETCH_CANCELED);
  };
  std::vector<RequestPtr> routing;
  routing.swap(routing_);
  for (auto& r : routing) cancel(r);
  std::deque<RequestPtr> resolving;
  resolving.swap(resolving_);
  for (auto& r : resolving) {
    QHL_LOG(LOG_INFO, kChannel, "HTTP: canceling name resolution for URL '%s'", r->request.resource.url.ToString());
    cancel(r);
  }
  std::vector<std::unique_ptr<HTTPFetcherHost>> hosts;
  hosts.swap(hosts_);
  for (auto& host : hosts) {
    std::deque<RequestPtr> queue;
    queue.swap(host->queue);
    for (auto& r : queue) cancel(r);
    for (auto& c : host->connections) {
      QHL_LOG(LOG_INFO, kChannel, "HTTP: shutting down connection %d for host '%s'", c->id, AddressText(host->address));
      std::deque<RequestPtr> on;
      for (auto* list : {&c->sendList, &c->receiveList}) {
        for (auto& r : *list) on.push_back(r);
        list->clear();
      }
      for (auto& r : on) cancel(r);
      if (c->connection) {
        if (c->connecting)
          c->connection->Close();
        else
          c->connection->Shutdown();
      }
      // Others may still hold the connection after its host is destroyed, so the back pointer is
      // cleared first; the destructor does the same.
      c->host = nullptr;
    }
    host->connections.clear();
  }
  hosts.clear();
  QHL_LOG(LOG_INFO, kChannel, "HTTP: shutdown complete");
}

HTTPFetcherImpl::~HTTPFetcherImpl() {
  for (auto& host : hosts_)
    for (auto& c : host->connections) c->host = nullptr;
}

}  // namespace qhl
