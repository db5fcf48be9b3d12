/*
 * Runs HTTP/1.1 fetches over reused, pipelined connections that are grouped by host. Fetch posts a
 * request to the network's dispatcher; it then waits for a proxy lookup or name resolution if it
 * needs one, and joins its host's queue. RunScheduler drops and opens connections and hands queued
 * requests to usable ones. A request moves from sendList to receiveList once its head is written,
 * and the front of receiveList reads head and body until Complete or a failure ends it. The lists
 * have no lock and rely on this work running in turn, and callbacks check that a request is still
 * where they left it.
 */
#include "fetcher/internal/HTTPFetcherImpl.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/log/crv/AnalyticRecord.h"
#include "http/HTTPHead.h"
#include "http/HTTPStatus.h"
#include "shared/internal/Log.h"

namespace qhl {

namespace {

constexpr const char* kChannel = "Downloader";
// The amount asked for in one receive, not a limit on the head: a longer head is read in further
// pieces behind the first.
constexpr size_t kHeaderPiece = 4096;
constexpr size_t kBodyPiece = 65536;

// Shared by all fetchers of the process and atomic, since Fetch takes its ID before it posts to
// the dispatcher.
std::atomic<uint64_t> gNextFetchId{1};
std::atomic<uint64_t> gNextConnectionId{1};

std::string AddressText(const NetworkAddress& address) {
  char text[64];
  return address.Format(text, sizeof text);
}

// The type decides how many bytes count: 4 for IPv4, 16 for IPv6. For other types nothing is
// compared, so equal type and port are enough.
bool SameAddress(const NetworkAddress& a, const NetworkAddress& b) {
  if (a.type != b.type || a.port != b.port) return false;
  size_t n = a.type == NET_ADDR_INET4 ? 4 : a.type == NET_ADDR_INET6 ? 16 : 0;
  return std::memcmp(a.address, b.address, n) == 0;
}

// Any Content-Encoding but "identity" (a list of codings, possibly repeated).
bool HasContentCoding(const HTTPResponseHeader& header) {
  // The index walks repeated headers until FindHeader returns null; the inner loop splits each
  // value at commas, spaces and tabs. For "identity, gzip" the first token is passed over and the
  // second returns true.
  for (uint32_t index = 0;; ++index) {
    const char* value = header.FindHeader("Content-Encoding", index);
    if (!value) return false;
    for (const char* p = value; *p;) {
      while (*p == ' ' || *p == '\t' || *p == ',') ++p;
      const char* start = p;
      while (*p && *p != ',' && *p != ' ' && *p != '\t') ++p;
      // An empty token comes from trailing separators and does not count. The length test keeps a
      // longer name that merely begins with "identity" from matching.
      if (p > start && !(p - start == 8 && strncasecmp(start, "identity", 8) == 0)) return true;
    }
  }
}

// What is buffered cannot begin a response head: it does not start as a
// status line does, or a CR in the head is followed by anything but LF.
bool HeadIsMalformed(const char* bytes, size_t count) {
  static const char kStart[] = "HTTP/";
  // Compares as much as has arrived: "HT" may still become a status line and passes, "HX" is
  // refused at once without waiting for more.
  for (size_t i = 0; i < count && i < 5; ++i)
    if (bytes[i] != kStart[i]) return true;
  // Zero means that the end of the head has not arrived, so everything buffered is still head.
  // Once the end is known, the bytes after it belong to the body and are not looked at.
  const size_t end = FindHTTPHeadEnd(bytes, count);
  const size_t limit = end ? end : count;
  // Stops one short of the limit: a CR in the last buffered position is judged when its next byte
  // is there.
  for (size_t i = 0; i + 1 < limit; ++i)
    if (bytes[i] == '\r' && bytes[i + 1] != '\n') return true;
  return false;
}

bool IsScheme(const URL& url, const char* scheme) {
  return url.Scheme() != nullptr && strcasecmp(url.Scheme(), scheme) == 0;
}

}  // namespace

// The network must already be owned by a shared_ptr, or shared_from_this fails. The fetcher is
// held weakly, so this object does not keep its owner alive, and Notify can tell when the owner is
// gone.
HTTPFetcherImpl::HTTPFetcherImpl(const HTTPFetcher::Parameters& p, std::weak_ptr<HTTPFetcher> fetcher)
    : parameters(p), fetcher_(std::move(fetcher)), network_(p.network->shared_from_this()) {}

bool HTTPFetcherImpl::Post(Action&& action) { return network_->GetDispatcher()->Post(std::move(action)); }

// Kept out of the constructor because weak_from_this yields an empty pointer until a shared_ptr
// owns the object.
void HTTPFetcherImpl::Init() {
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: initializing periodic update");
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  Post(MakeAction([weak] {
    if (auto self = weak.lock()) self->PeriodicUpdate();
  }));
}

// Closes connections that have been connecting for longer than connectTimeout, then schedules
// itself again. The connection is not taken off its host here; that happens in OnConnected,
// through FailedAttempt, when the connect callback reports an error.
void HTTPFetcherImpl::PeriodicUpdate() {
  TimePoint now = SteadyNow();
  // Gathered first, so that the loops over the hosts are over before a Close can lead to a change
  // in their connection lists. The flag is tested again below for the same reason.
  std::vector<ConnectionPtr> late;
  for (auto& host : hosts_)
    for (auto& c : host->connections)
      if (c->connecting && now - c->connectStart > parameters.connectTimeout) {
        QHL_LOG(LOG_WARNING, kChannel, "HTTP: connection timeout for '%s'", AddressText(host->address));
        late.push_back(c);
      }
  for (auto& c : late)
    if (c->connecting && c->connection) c->connection->Close();
  // Weak, so that the pending timer does not keep the object alive; the chain ends once the object
  // is gone.
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  network_->GetTimerService()->Schedule(now + parameters.updateInterval, MakeAction([weak] {
                                          if (auto self = weak.lock()) self->PeriodicUpdate();
                                        }));
}

// Merges requests for a scheduler run: while one is posted, further calls do nothing. Call it
// after a change that may let a queued request proceed or a connection be dropped.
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

// Estimates the response bytes still to come on a connection. A body under way counts what is
// left, so current 2000 and end 5000 give 3000; a request whose body has not begun counts the size
// it asked for.
uint64_t HTTPFetcherImpl::PendingBytes(const HTTPFetcherConnection& c) const {
  uint64_t sum = 0;
  const uint64_t limit = parameters.pipelineMaxBytes;
  for (const auto* list : {&c.sendList, &c.receiveList})
    for (const auto& r : *list) {
      uint64_t remaining = r->progressSet ? r->end - r->current : r->request.resource.size;
      // Counts at least one byte, so that a request with nothing left still weighs something.
      if (remaining == 0) remaining = 1;
      // A request of unknown size may be endless. Returning the maximum keeps IsUsable from
      // pipelining behind it under a finite byte limit, and avoids an overflowing sum.
      if (remaining == UINT64_MAX) return UINT64_MAX;
      sum += remaining;
      if (sum >= limit) return sum;
    }
  return sum;
}

// The limits are tested before the new request is added, so a connection that stands exactly at a
// limit still takes one more.
bool HTTPFetcherImpl::IsUsable(const HTTPFetcherConnection& c) const {
  return !c.closing && !c.connecting && c.connection &&
         c.sendList.size() + c.receiveList.size() <= parameters.pipelineMaxRequests &&
         PendingBytes(c) <= parameters.pipelineMaxBytes;
}

// Takes the first match in list order. The raw pointer is good only while the connection stays on
// the host's list.
HTTPFetcherConnection* HTTPFetcherImpl::FindUsable(HTTPFetcherHost& host) const {
  for (auto& c : host.connections)
    if (IsUsable(*c)) return c.get();
  return nullptr;
}

// Takes a connection off its host and closes it. A null host means that this was done before, so a
// second call has no effect. Pass a shared_ptr of your own, not a reference to the list's element,
// because the erase below would change it under the call.
void HTTPFetcherImpl::DropConnection(const ConnectionPtr& c) {
  HTTPFetcherHost* host = c->host;
  if (!host) return;
  c->host = nullptr;
  auto& list = host->connections;
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
  if (c->connection) c->connection->Close();
}

// Works in a fixed order: drop closing and stale connections, free idle ones that busy hosts need,
// choose hosts for new connections, open those, then hand out queued requests. The counts made in
// the earlier steps limit the later ones.
void HTTPFetcherImpl::RunScheduler() {
  // Cleared first, so that a Notify during this run posts another one instead of being swallowed.
  schedulerPosted_ = false;
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: scheduler");
  TimePoint now = SteadyNow();
  uint32_t timedOut = 0, closing = 0, scheduling = 0, available = 0;
  auto idle = [](const HTTPFetcherConnection& c) {
    return c.sendList.empty() && c.receiveList.empty() && !c.connecting;
  };
  for (auto& host : hosts_) {
    // Collected apart, because DropConnection erases from the list this loop walks.
    std::vector<ConnectionPtr> drop;
    for (auto& c : host->connections) {
      if (!idle(*c)) continue;
      if (c->closing) {
        QHL_LOG(LOG_NOISE, kChannel, "HTTP: dropping connection ID %d (closing)", c->id);
        ++closing;
        drop.push_back(c);
      } else if (now - c->lastActivity > parameters.reuseTimeout) {
        QHL_LOG(LOG_NOISE, kChannel, "HTTP: dropping connection ID %d (reuse timeout, idle for %s)", c->id,
                FormatDuration(now - c->lastActivity));
        ++timedOut;
        drop.push_back(c);
      }
    }
    for (auto& c : drop) DropConnection(c);
  }
  auto connectingOn = [](const HTTPFetcherHost& h) {
    for (auto& c : h.connections)
      if (c->connecting) return true;
    return false;
  };
  // Counts hosts with queued work but neither a usable connection nor one on its way. That is how
  // many idle connections are worth giving up.
  uint32_t needed = 0;
  for (auto& host : hosts_)
    if (!host->queue.empty() && !connectingOn(*host) && !FindUsable(*host)) ++needed;
  for (auto& host : hosts_) {
    // Only the connections of hosts with nothing queued count against
    // maxConnections; busy hosts are bounded by their per-host limit.
    if (!host->queue.empty()) continue;
    std::vector<ConnectionPtr> drop;
    for (auto& c : host->connections)
      if (scheduling + drop.size() < needed && idle(*c)) {
        QHL_LOG(LOG_NOISE, kChannel, "HTTP: dropping idle connection ID %d (free connections needed for scheduling)",
                c->id);
        drop.push_back(c);
      }
    scheduling += static_cast<uint32_t>(drop.size());
    for (auto& c : drop) DropConnection(c);
    available += static_cast<uint32_t>(host->connections.size());
  }
  QHL_LOG(LOG_NOISE, kChannel,
          "HTTP: scheduler: %d connections dropped (%d timeout, %d closing, %d scheduling), %d connections available",
          timedOut + closing + scheduling, timedOut, closing, scheduling, available);

  // Hosts with a priority request come first and are chosen without regard to maxConnections or
  // the per-host limit. A host that is already connecting or has a usable connection needs no
  // other.
  std::vector<HTTPFetcherHost*> chosen;
  for (auto& host : hosts_) {
    bool priority = false;
    for (auto& r : host->queue) priority = priority || r->request.priority > 0;
    if (priority && !FindUsable(*host) && !connectingOn(*host)) {
      QHL_LOG(LOG_NOISE, kChannel, "HTTP: scheduler: new connection for host %s (priority)",
              AddressText(host->address));
      chosen.push_back(host.get());
    }
  }
  // Fills what is left of the total with the longest queues first: with maxConnections 8,
  // available 5 and one host chosen, up to two more follow. Each pass adds a new host or breaks,
  // so the loop ends and a host gets at most one new connection in a run.
  while (chosen.size() + available < parameters.maxConnections) {
    HTTPFetcherHost* best = nullptr;
    for (auto& host : hosts_) {
      if (std::find(chosen.begin(), chosen.end(), host.get()) != chosen.end()) continue;
      // A proxy stands in for many origins, so its connections are bounded by the total and not by
      // the per-host limit.
      uint32_t limit = host->proxy ? parameters.maxConnections : parameters.maxConnectionsPerHost;
      if (host->queue.empty() || host->connections.size() >= limit || FindUsable(*host) || connectingOn(*host))
        continue;
      // The strict comparison leaves ties with the host that comes first in the list.
      if (!best || host->queue.size() > best->queue.size()) best = host.get();
    }
    if (!best) break;
    QHL_LOG(LOG_NOISE, kChannel, "HTTP: scheduler: new connection for host %s", AddressText(best->address));
    chosen.push_back(best);
  }
  for (HTTPFetcherHost* host : chosen) {
    // Counts attempts made while the host has no connection: the first makes it 1, a retry after a
    // failure 2. If another connection exists the count returns to 0, as FailedAttempt gives up
    // only on an unreachable host.
    host->attempts = host->connections.empty() ? host->attempts + 1 : 0;
    Connect(*host);
  }

  for (auto& host : hosts_) {
    while (!host->queue.empty()) {
      HTTPFetcherConnection* usable = FindUsable(*host);
      if (!usable) break;
      // A retired connection is marked closing, so the next FindUsable passes it over and the loop
      // does not spin on it.
      if (RetireIfInputArrived(*usable)) continue;
      RequestPtr r = host->queue.front();
      host->queue.pop_front();
      ConnectionPtr c;
      // FindUsable returns a raw pointer; the request needs the shared_ptr from the list, so that
      // it helps to keep the connection alive.
      for (auto& candidate : host->connections)
        if (candidate.get() == usable) c = candidate;
      r->connection = c;
      QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: setting connection ID %d", r->id, c->id);
      c->sendList.push_back(r);
      // A connection writes one head at a time. If others are ahead in sendList, OnRequestSent
      // starts this one when its turn comes.
      if (c->sendList.size() == 1) BuildAndSend(r);
    }
  }
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: scheduler done");
}

// Opens one connection for the host. It joins the list before anything can fail, so that
// FailedAttempt finds it there and removes it on an immediate error as well as on a late one.
void HTTPFetcherImpl::Connect(HTTPFetcherHost& host) {
  auto c = std::make_shared<HTTPFetcherConnection>();
  c->host = &host;
  c->address = host.address;
  c->id = gNextConnectionId.fetch_add(1);
  host.connections.push_back(c);
  NetworkError error = host.tunnelPort != 0
                           ? network_->CreateTunnelConnection(c->connection, host.address, host.hostName.c_str(),
                                                              host.tunnelPort)
                           : network_->CreateConnection(c->connection, host.address, host.hostName.c_str());
  if (error != NET_OK) return FailedAttempt(c, error);
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: connecting to %s", AddressText(host.address));
  // Set before Connect is called, so that the callback's clearing of the flag is what stands at
  // the end.
  c->connecting = true;
  c->connectStart = SteadyNow();
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  // The callback holds `c` because connectError lies inside it and has to outlive the connect,
  // even if the host has dropped the connection by then.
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
  // Starts the idle clock now; the scheduler measures reuseTimeout from this value.
  c->lastActivity = SteadyNow();
  Notify();
}

// Removes the failed connection and decides whether to retry. Below maxConnectAttempts the queue
// stays and Notify leads to a new attempt; with a limit of 3, the third failure in a row fails
// every queued request with the mapped error.
void HTTPFetcherImpl::FailedAttempt(const ConnectionPtr& c, NetworkError error) {
  FetchError mapped = FetchErrorFromNetworkError(error);
  HTTPFetcherHost* host = c->host;
  if (host) {
    DropConnection(c);
    // Stays true for an empty list. One connection that is not closing is reason enough to keep
    // the queue.
    bool allClosing = true;
    for (auto& other : host->connections) allClosing = allClosing && other->closing;
    if (allClosing && host->attempts >= parameters.maxConnectAttempts) {
      // The queue is emptied before the first Fail, since Fail runs completions and these should
      // not meet a half-processed queue.
      std::deque<RequestPtr> queue;
      queue.swap(host->queue);
      for (auto& r : queue) Fail(r, mapped);
    }
  }
  Notify();
}

// Finds or makes the entry whose connections can carry this request. Plain http is keyed by
// address alone, so different host names at one address share connections; https is keyed by host
// name too, because a secure connection is set up for one name.
HTTPFetcherHost& HTTPFetcherImpl::HostFor(const HTTPFetcherRequest& r) {
  const FetchResource& res = r.request.resource;
  std::string keyName = IsScheme(res.url, "https") && res.url.Host() ? res.url.Host() : "";
  const bool proxy = (r.request.flags & FETCH_FLAG_PROXY) != 0;
  // A secure origin behind a proxy is reached through a tunnel of its own.
  const uint32_t tunnelPort = proxy && !keyName.empty() ? (res.url.Port() != 0 ? res.url.Port() : 443) : 0;
  for (auto& host : hosts_)
    if (SameAddress(host->address, res.address) && strcasecmp(host->keyName.c_str(), keyName.c_str()) == 0 &&
        host->proxy == proxy && host->tunnelPort == tunnelPort)
      return *host;
  auto host = std::make_unique<HTTPFetcherHost>();
  host->address = res.address;
  host->keyName = keyName;
  host->hostName = res.url.Host() ? res.url.Host() : "";
  host->proxy = proxy;
  host->tunnelPort = tunnelPort;
  // Stored as unique_ptr, so references and raw pointers to a host stay valid when the vector
  // grows.
  hosts_.push_back(std::move(host));
  return *hosts_.back();
}

// Registers the request and returns its ID; the work itself starts on the dispatcher. `result` is
// kept by address, so the caller has to keep it valid until the completion has run. The sink gets
// a reference of its own for the request.
uint64_t HTTPFetcherImpl::Fetch(const FetchRequest& request, FetchSink* sink, FetchError& result,
                                Action&& completion) {
  auto r = std::make_shared<HTTPFetcherRequest>();
  r->id = gNextFetchId.fetch_add(1);
  r->engine = weak_from_this();
  r->request = request;
  r->sink = sink;
  sink->AddRef();
  r->result = &result;
  r->completion = std::move(completion);
  // Called before the post, so Init comes ahead of the other sink calls for this request.
  sink->Init(r->id, request);
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  Post(Action::Create(fetchActions, [weak, r] {
    if (auto self = weak.lock()) self->Dispatch(r);
  }));
  return r->id;
}

// A request that already has an address, such as a proxy's, goes straight to a host queue. Others
// wait in resolving_, where one lookup runs at a time: only the first entry starts it, and each
// end starts the next.
void HTTPFetcherImpl::Dispatch(const RequestPtr& r) {
  if (r->request.resource.address.type != NET_ADDR_NONE) {
    HostFor(*r).queue.push_back(r);
    return Notify();
  }
  resolving_.push_back(r);
  if (resolving_.size() == 1) StartResolve();
}

// Decides the way for a redirected request. With a proxy service the lookup is repeated for the
// new URL, as another host may need another proxy or none; the request waits in routing_
// meanwhile.
void HTTPFetcherImpl::Route(const RequestPtr& r, const NetworkAddress& previousProxy) {
  std::shared_ptr<ProxyInfoService> service = parameters.proxyService.lock();
  if (!service) {
    // Nothing to ask: the new URL goes the way the old one went, through the
    // same proxy or direct, never around a proxy that was chosen.
    if (r->request.flags & FETCH_FLAG_PROXY) r->request.resource.address = previousProxy;
    return Dispatch(r);
  }
  QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: looking up the proxy for '%s'", r->id,
          r->request.resource.url.ToString());
  // While the lookup runs this list is the only place where Cancel and ShutdownNow can find the
  // request.
  routing_.push_back(r);
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  Action completion;
  // MakeGetProxyInfoFn returns the callback it stored in `completion`. Its info and error fields
  // are where the service puts the answer.
  auto* fn = detail::MakeGetProxyInfoFn(completion, [weak, r](FetchError error, const ProxyInfo& info) {
    if (auto self = weak.lock()) self->OnRouted(r, error, info);
  });
  service->GetProxyInfo(r->request.resource.url, &fn->info, &fn->error, std::move(completion));
}

void HTTPFetcherImpl::OnRouted(const RequestPtr& r, FetchError error, const ProxyInfo& info) {
  auto it = std::find(routing_.begin(), routing_.end(), r);
  if (it == routing_.end()) return;  // cancelled or shut down meanwhile
  routing_.erase(it);
  if (error != FETCH_OK) {
    QHL_LOG(LOG_ERROR, kChannel, "HTTP: fetch ID %d: proxy lookup for '%s' failed: %s", r->id,
            r->request.resource.url.ToString(), FetchErrorToString(error));
    // A cancellation keeps its own code; other lookup errors are reported as a name failure.
    return Fail(r, error == FETCH_CANCELED ? FETCH_CANCELED : FETCH_ERR_NAME);
  }
  // No proxy means direct. The address is emptied too, so that Dispatch resolves the origin's name
  // instead of reusing an old address. Otherwise the first proxy listed is used and no other is
  // tried.
  if (info.proxies.empty()) {
    r->request.flags &= ~uint32_t{FETCH_FLAG_PROXY};
    r->request.resource.address = NetworkAddress();
  } else {
    r->request.flags |= FETCH_FLAG_PROXY;
    r->request.resource.address = info.proxies.front();
  }
  Dispatch(r);
}

// Starts the lookup for the front request and returns; the request stays at the front until the
// answer comes. Requests without a host are removed and failed on the way, and the loop moves on
// to the next.
void HTTPFetcherImpl::StartResolve() {
  while (!resolving_.empty()) {
    RequestPtr r = resolving_.front();
    const URL& url = r->request.resource.url;
    if (url.Host() == nullptr || *url.Host() == '\0') {
      resolving_.pop_front();
      Fail(r, FETCH_ERR_INVALID_ARGUMENT);
      continue;
    }
    NetworkResolverRequest lookup;
    lookup.host = url.Host();
    // Turns the port into a service name for the resolver: no port with scheme https gives
    // "https", 443 gives "https", and 8080 is passed on as "8080".
    uint32_t port = url.Port();
    if (port == 0 || port == 80)
      lookup.service = url.Scheme() && std::strcmp(url.Scheme(), "https") == 0 ? "https" : "http";
    else if (port == 443)
      lookup.service = "https";
    else
      lookup.service = std::to_string(port);
    QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: issuing name resolution request for host '%s', service '%s'",
            r->id, lookup.host, lookup.service);
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    // The callback holds the request because the resolver writes into its `resolved` and
    // `resolveError` fields.
    network_->GetResolver()->Resolve(lookup, r->resolved, r->resolveError, MakeAction([weak, r] {
                                       if (auto self = weak.lock()) self->OnResolved(r);
                                     }));
    return;
  }
}

void HTTPFetcherImpl::OnResolved(const RequestPtr& r) {
  bool failed = true;
  std::string url = r->request.resource.url.ToString();
  if (r->cancelled) {
    // Cancel has reported this already; the flags checked in Fail keep End and the completion from
    // running twice.
    Fail(r, FETCH_CANCELED);
  } else if (r->resolveError != NET_OK) {
    QHL_LOG(LOG_ERROR, kChannel, "HTTP: name resolution failed for '%s': %s", url,
            NetworkErrorToString(r->resolveError));
    Fail(r, FETCH_ERR_NAME);
  } else if (r->resolved.empty()) {
    QHL_LOG(LOG_ERROR, kChannel, "HTTP: name resolution found no address for '%s'", url);
    Fail(r, FETCH_ERR_NAME);
  } else {
    // Only the first address found is used.
    r->request.resource.address = r->resolved.front().address;
    QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: name resolution complete, using address %s", r->id,
            AddressText(r->request.resource.address));
    failed = false;
  }
  // A request that Cancel removed is no longer here, and Cancel has started the next lookup
  // itself. Starting one only when the front entry is removed keeps it at one lookup at a time.
  auto it = std::find(resolving_.begin(), resolving_.end(), r);
  if (it != resolving_.end()) {
    bool first = it == resolving_.begin();
    resolving_.erase(it);
    if (first) StartResolve();
  }
  if (!failed) {
    HostFor(*r).queue.push_back(r);
    Notify();
  }
}

// Writes the request head into the connection's buffer and starts to send it. The request must be
// at the front of the connection's sendList, or SendBuffer will ignore it.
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
    // A known size asks for a closed range; an unknown size with an offset asks for the rest of
    // the file. Unknown size at offset 0 is the whole file and needs no Range header.
    if (res.size != UINT64_MAX)
      writer_.AddRange(res.offset, res.size);
    else if (res.offset != 0)
      writer_.AddOpenRange(res.offset);
  }
  bool keepAlive = parameters.keepAlive;
  writer_.AddHeader("Connection", keepAlive ? "keep-alive" : "close");
  // The connection ends after this response, so the other requests waiting on it go back to the
  // queue now.
  if (!keepAlive) MarkClosing(*c, r.get());
  if (noCache) writer_.AddHeader("Cache-Control", "max-age=0, no-cache");
  size_t length;
  const char* head = writer_.Finish(&length);
  // A copy, since writer_ is shared by all connections and the next request overwrites it while
  // this head may still be on its way.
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
  // The request may have been requeued or ended since the send was planned; writing it then would
  // put its head on a connection that no longer expects it.
  if (!c || c->sendList.empty() || c->sendList.front() != r) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: request moved on send", r->id);
    return;
  }
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: sending request on connection ID %d", r->id, c->id);
  // Goes in as the amount to send and is read back in OnSent as the amount sent.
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
  // A send may be partial: if 200 of 300 bytes went out, the last 100 stay in the buffer and
  // SendBuffer runs again.
  c->sendBuffer.erase(0, c->sendLength);
  c->lastActivity = SteadyNow();
  if (!c->sendBuffer.empty()) return SendBuffer(r);
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: HTTP request sent", r->id);
  OnRequestSent(c);
}

// Moves the request to the receiving side and at once starts the next head, without waiting for
// the response; this is where pipelining happens.
void HTTPFetcherImpl::OnRequestSent(const ConnectionPtr& c) {
  RequestPtr r = c->sendList.front();
  c->sendList.pop_front();
  c->receiveList.push_back(r);
  // A copy: what runs next may take the request off the list, and a reference
  // into the list would dangle.
  if (!c->sendList.empty()) BuildAndSend(RequestPtr(c->sendList.front()));
  // Only the front of receiveList may read. If a response is still due before this one,
  // OnResponseDone starts the read later. The second test is needed because the send above may
  // have changed the list.
  if (c->receiveList.size() == 1 && c->receiveList.front() == r) RecvHeader(r, false);
}

// Posts one receive that appends behind the unconsumed bytes. No other receive may be outstanding
// on the connection, because the resize can move the buffer that it writes to.
void HTTPFetcherImpl::ReceiveInto(const RequestPtr& r, size_t amount, bool header) {
  ConnectionPtr c = r->connection;
  if (c->receiveBuffer.size() < c->unconsumed + amount) c->receiveBuffer.resize(c->unconsumed + amount);
  c->receiveLength = amount;
  // Kept apart because receiveLength is overwritten with the amount received. Zero received with a
  // nonzero amount asked is how the handlers recognise a closed connection.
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

// The common check at the start of the receive steps: the request must still be at the front of
// receiveList on the connection the data came from. Null tells the caller to stop; a cancelled
// request has been failed by then, and a moved one is left alone. The two texts are log formats
// that take the fetch ID.
HTTPFetcherImpl::ConnectionPtr HTTPFetcherImpl::ReceivingConnection(const RequestPtr& r, const ConnectionPtr& on,
                                                                    const char* cancelledText, const char* movedText) {
  if (r->cancelled) {
    QHL_LOG(LOG_DEBUG, kChannel, cancelledText, r->id);
    Fail(r, FETCH_CANCELED);
    return nullptr;
  }
  ConnectionPtr c = r->connection;
  if (!c || c != on || c->receiveList.empty() || c->receiveList.front() != r) {
    QHL_LOG(LOG_DEBUG, kChannel, movedText, r->id);
    return nullptr;
  }
  return c;
}

// Reads or parses the next head. `force` says that the buffered bytes were tried and are not a
// whole head, so more must be received; without it the same bytes would be parsed over and over.
void HTTPFetcherImpl::RecvHeader(const RequestPtr& r, bool force) {
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: receiving response header", r->id);
  ConnectionPtr c = ReceivingConnection(r, r->connection, "HTTP: fetch ID %d: canceled while receiving response header",
                                        "HTTP: fetch ID %d: request moved while received response header");
  if (!c) return;
  // The receive posted while the connection was idle brings the head.
  if (c->watching) return;
  if (c->unconsumed == 0 || force) return ReceiveInto(r, kHeaderPiece, true);
  // Parses what an earlier receive brought along. Asking for 0 keeps the 0 bytes from being taken
  // for a closed connection.
  OnHeaderData(r, c, NET_OK, 0, 0);
}

void HTTPFetcherImpl::OnHeaderData(const RequestPtr& r, const ConnectionPtr& on, NetworkError error, size_t bytes,
                                   size_t asked) {
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: received %d bytes (%s)", r->id, bytes,
          NetworkErrorToString(error));
  ConnectionPtr c = ReceivingConnection(r, on, "HTTP: fetch ID %d: canceled while receiving response header",
                                        "HTTP: fetch ID %d: request moved while received response header");
  if (!c) return;
  if (error != NET_OK) return FailOnReceive(r, FetchErrorFromNetworkError(error));
  if (bytes == 0 && asked > 0) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: connection closed by server", r->id);
    return FailOnReceive(r, FETCH_ERR_NETWORK);
  }
  c->unconsumed += bytes;
  c->lastActivity = SteadyNow();
  if (HeadIsMalformed(c->receiveBuffer.data(), c->unconsumed)) {
    QHL_LOG(LOG_WARNING, kChannel, "HTTP: malformed response head for fetch ID %d: protocol error", r->id);
    return FailOnReceive(r, FETCH_ERR_PROTOCOL);
  }
  // Positive is the length of a complete head, zero means that more bytes are needed, and negative
  // is a protocol error.
  ptrdiff_t length = HTTPHeadLength(c->receiveBuffer.data(), c->unconsumed);
  if (length == 0) return RecvHeader(r, true);
  if (length < 0) {
    QHL_LOG(LOG_WARNING, kChannel, "HTTP: protocol error in response to fetch ID %d", r->id);
    return FailOnReceive(r, FETCH_ERR_PROTOCOL);
  }
  OnHeader(r, static_cast<size_t>(length));
}

// Drops n bytes from the front, where n must not exceed unconsumed. With 1500 bytes buffered and a
// head of 300, the other 1200 move to the start; the ranges overlap, so this has to be memmove.
void HTTPFetcherImpl::Consume(HTTPFetcherConnection& c, size_t n) {
  std::memmove(c.receiveBuffer.data(), c.receiveBuffer.data() + n, c.unconsumed - n);
  c.unconsumed -= n;
}

void HTTPFetcherImpl::OnHeader(const RequestPtr& r, size_t headLength) {
  ConnectionPtr c = r->connection;
  r->header = HTTPResponseHeader::Parse(c->receiveBuffer.data(), headLength);
  // Only after Parse, which reads the head from the same buffer.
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
    // Not forced: the real response may be in the buffer already, right behind the interim one.
    return RecvHeader(r, false);
  }
  // The host is null once the connection has been dropped. These counts go into the record written
  // when the host is destroyed; a 404 has a count of its own and is not part of status4xx.
  if (HTTPFetcherHost* host = c->host) {
    if (status >= 300 && status < 400) ++host->status3xx;
    else if (status == 404) ++host->status404;
    else if (status >= 400 && status < 500) ++host->status4xx;
    else if (status >= 500) ++host->status5xx;
  }
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: HTTP response header received with status code %s", r->id,
          HTTPStatusToString(status));
  // Has to run before BeginBody, which overwrites the resource's offset and size with those of the
  // response; the redirect needs the range that was asked for.
  ComputeRedirect(r);
  if (status == 0) return FailOnReceive(r, FETCH_ERR_PROTOCOL);
  // Assume that the body is not for the sink. It is still read to its end, so that the connection
  // can serve the next response, but Begin and Content are called only where this is cleared
  // again.
  r->discard = true;
  if (r->hasRedirect) {
  } else if (status == 204 && r->request.type == FETCH_REQ_GET) {
    // No content is neither the range nor the resource that was asked for.
    QHL_LOG(LOG_WARNING, kChannel, "HTTP: fetch ID %d: request answered with no content", r->id);
    *r->result = FETCH_ERR_PROTOCOL;
  } else if ((status == 200 || status == 206) && HasContentCoding(r->header)) {
    // Nothing asks for a content coding, and its bytes are not the file's.
    QHL_LOG(LOG_WARNING, kChannel, "HTTP: fetch ID %d: response with content coding '%s': protocol error", r->id,
            r->header.FindHeader("Content-Encoding"));
    *r->result = FETCH_ERR_PROTOCOL;
  } else if (status == 200 || status == 204 || status == 206) {
    r->discard = false;
  } else if (status == 500 || status == 502 || status == 503 || status == 504) {
    *r->result = FETCH_ERR_SERVER;
  } else if (status == 401 || status == 403) {
    *r->result = FETCH_ERR_ACCESS_DENIED;
  } else if (status == 404 || status == 416) {
    // 416 is treated like 404: the file here does not have the range that was asked for, so both
    // end as not found.
    const FetchResource& res = r->request.resource;
    QHL_LOG(LOG_ERROR, "HttpFetcherImpl", "HTTP: truncated in '%s' %s : %d", AddressText(res.address),
            res.url.ToString(), status);
    crv::log::AnalyticRecord record(internal::LOG_ERROR, "qhl_downloader", __FILE__, __LINE__,
                                    "|error=truncated%s%s%s%s");
    std::string address = AddressText(res.address);
    record.AddKeyValue(crv::log::KeyValue<int>{"status", static_cast<int>(status)})
        .AddKeyValue(crv::log::KeyValue<const char*>{"addr", address.c_str()})
        .AddKeyValue(crv::log::KeyValue<const char*>{"host", res.url.Host() ? res.url.Host() : ""})
        .AddKeyValue(crv::log::KeyValue<const char*>{"path", res.url.Path() ? res.url.Path() : ""})
        .Emit();
    *r->result = FETCH_ERR_NOT_FOUND;
  } else {
    *r->result = FETCH_ERR_PROTOCOL;
  }
  BeginBody(r);
}

// Looks for a target in Location for 301, 302, 303 and 307, or in Refresh for a 200. When a check
// below fails hasRedirect stays false, and the response is then judged by its status alone.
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
  // A target without a host, such as "/x", is not followed.
  if (!target.IsValid() || !target.Host() || !*target.Host()) return;
  // A connection of this fetcher's network can only carry its own scheme, and
  // a secure fetch must never continue in the clear.
  const URL& current = r->request.resource.url;
  if (!current.Scheme() || !target.Scheme() || strcasecmp(current.Scheme(), target.Scheme()) != 0) return;
  if (r->redirects >= kMaxRedirects) return;
  // Starts from an empty resource, so the old host's address is not carried over; Route decides
  // where the new URL is fetched.
  r->redirect = FetchResource();
  r->redirect.url = target;
  r->redirect.offset = r->request.resource.offset;
  r->redirect.size = r->request.resource.size;
  r->redirect.totalSize = r->request.resource.totalSize;
  r->hasRedirect = true;
}

// Tells the sink what is coming, decides whether the connection survives this response, and sets
// up how the end of the body is found: by length, by chunks or by the close of the connection.
void HTTPFetcherImpl::BeginBody(const RequestPtr& r) {
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: start receiving data", r->id);
  FetchResource& res = r->request.resource;
  const HTTPResponseHeader& h = r->header;
  // From here the resource describes the response and not the request, and this is what Begin is
  // given.
  res.offset = h.Offset();
  res.size = h.BodyLength();
  res.totalSize = h.Total();
  if (!r->discard) {
    r->beginCalled = true;
    if (!r->sink->Begin(r->id, res)) return FailOnReceive(r, FETCH_ERR_REJECTED);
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
    r->closeAfter = true;
    // Done before the body is read: requests pipelined behind this one will get no answer here and
    // can go to another connection at once.
    MarkClosing(*c, r.get());
  }
  uint32_t status = h.Status();
  // These responses have no body whatever their headers say; waiting for one would take the next
  // response for it.
  if (r->request.type == FETCH_REQ_SIZE || status == 204 || status == 304) return Complete(r, NET_OK);
  // Chunked as the only coding is supported; another coding or a list of them is a protocol error.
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
  // Positions are offsets in the file, not in the body: a range at 1000 with 500 bytes runs from
  // current = 1000 to end = 1500.
  r->current = h.Offset();
  r->end = h.Offset() + h.BodyLength();
  r->progressSet = true;
  RecvData(r);
}

// Uses what is already buffered before asking the connection. A body that is complete in the
// buffer must not post a receive, because nothing more may ever come. An empty body takes this
// path too, and a sink that gets this response then sees a Content call of length 0.
void HTTPFetcherImpl::RecvData(const RequestPtr& r) {
  ConnectionPtr c = r->connection;
  if (!r->decoder && !r->untilClose) {
    uint64_t remaining = r->end - r->current;
    if (remaining <= c->unconsumed) {
      // Only for the last response on a closing connection: no other request will read the
      // surplus, so it is cut off. On a connection that stays open the same bytes may be the next
      // response.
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
  // Never asks past the end of a body of known length. With 150000 bytes missing and full
  // receives, the pieces are 65536, 65536 and 18928. Chunked bodies may read beyond their end; the
  // rest stays buffered for the next response.
  if (!r->decoder && !r->untilClose) want = std::min<uint64_t>(r->end - r->current - c->unconsumed, kBodyPiece);
  ReceiveInto(r, static_cast<size_t>(want), false);
}

void HTTPFetcherImpl::OnData(const RequestPtr& r, const ConnectionPtr& on, NetworkError error, size_t bytes,
                             size_t asked) {
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: received %d bytes (%s)", r->id, bytes,
          NetworkErrorToString(error));
  ConnectionPtr c = ReceivingConnection(r, on, "HTTP: fetch ID %d: canceled while received data",
                                        "HTTP: fetch ID %d: request moved while received data");
  if (!c) return;
  if (error != NET_OK) return Complete(r, error);
  if (bytes == 0 && asked > 0) {
    // For a body without length or chunking the close is the regular end, so the end is set to
    // what was received. Elsewhere a close means that the body is incomplete.
    if (r->untilClose) {
      r->end = r->current;
      return Complete(r, NET_OK);
    }
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: connection closed by server", r->id);
    return Complete(r, NET_ERR_NOT_CONNECTED);
  }
  c->lastActivity = SteadyNow();
  c->unconsumed += bytes;
  // False means that Deliver has already failed the request, so nothing more may be done with it
  // here.
  if (!Deliver(r)) return;
  // Whatever was buffered has been taken: what is still missing comes from
  // the connection, never from another pass over the same bytes.
  if (r->decoder ? !r->decoder->IsDone() : (r->untilClose || r->current < r->end)) return ReceiveBody(r);
  Complete(r, NET_OK);
}

// Passes buffered bytes to the sink and moves `current` on. Returns false once it has failed the
// request; true means that the buffer was used as far as possible, not that the body is complete.
bool HTTPFetcherImpl::Deliver(const RequestPtr& r) {
  ConnectionPtr c = r->connection;
  if (r->decoder) {
    // A chunked range still has to add up to the range it names.
    const bool lengthKnown = r->header.BodyLength() != HTTPResponseHeader::kUnknown;
    while (!r->decoder->IsDone() && c->unconsumed > 0) {
      // Decoded data goes to the sink in pieces of at most 1024 bytes. `in` and `made` go in as
      // the space available and come back as the bytes used and produced.
      char out[1024];
      size_t in = c->unconsumed, made = sizeof out;
      if (!r->decoder->Process(c->receiveBuffer.data(), &in, out, &made, false)) {
        QHL_LOG(LOG_ERROR, kChannel,
                "HTTP: error processing transfer encoding for request '%s', offset %d, size %s: protocol error",
                r->request.resource.url.ToString(), r->request.resource.offset, r->request.resource.size);
        FailOnReceive(r, FETCH_ERR_PROTOCOL);
        return false;
      }
      // Checked before the sink sees the bytes. With 50 bytes left in the range, a piece of 100 is
      // refused as a whole.
      if (lengthKnown && made > r->end - r->current) {
        QHL_LOG(LOG_ERROR, kChannel, "HTTP: fetch ID %d: chunked body runs past its range: protocol error", r->id);
        FailOnReceive(r, FETCH_ERR_PROTOCOL);
        return false;
      }
      if (!r->discard && made > 0 &&
          !r->sink->Content(r->id, out, r->current, static_cast<uint32_t>(made))) {
        QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: data rejected by target", r->id);
        FailOnReceive(r, FETCH_ERR_REJECTED);
        return false;
      }
      r->current += made;
      Consume(*c, in);
      // The decoder can do nothing with what is buffered; without this the loop would never end.
      if (in == 0 && made == 0) break;
    }
    if (r->decoder->IsDone()) {
      if (lengthKnown && r->current != r->end) {
        QHL_LOG(LOG_ERROR, kChannel, "HTTP: fetch ID %d: chunked body ends short of its range: protocol error",
                r->id);
        FailOnReceive(r, FETCH_ERR_PROTOCOL);
        return false;
      }
      r->end = r->current;
    }
    return true;
  }
  // Takes no more than the body's own bytes, so what follows in the buffer is left for the next
  // response.
  size_t n = r->untilClose ? c->unconsumed : static_cast<size_t>(std::min<uint64_t>(c->unconsumed, r->end - r->current));
  if (!r->discard && !r->sink->Content(r->id, c->receiveBuffer.data(), r->current, static_cast<uint32_t>(n))) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: data rejected by target", r->id);
    FailOnReceive(r, FETCH_ERR_REJECTED);
    return false;
  }
  r->current += n;
  Consume(*c, n);
  return true;
}

// Ends a response that was read to its end, or goes on with its redirect. An error is passed to
// FailOnReceive, since the connection is then of no further use.
void HTTPFetcherImpl::Complete(const RequestPtr& r, NetworkError error) {
  if (error != NET_OK) return FailOnReceive(r, FetchErrorFromNetworkError(error));
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: data complete", r->id);
  if (r->hasRedirect && r->redirects < kMaxRedirects) {
    // Gives the connection back while the request still points to it. Only then is the request
    // reset and sent on its way; End and the completion wait for the last response.
    OnResponseDone(r);
    ++r->redirects;
    // Saved before the resource is replaced. For a proxied request this is the proxy's address,
    // which Route needs if there is no service to ask.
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
  if (!r->endCalled) {
    r->endCalled = true;
    r->sink->End(r->id, *r->result);
  }
  if (!r->completionRun) {
    r->completionRun = true;
    // Moved out first, so the request no longer holds the action while it runs.
    Action completion = std::move(r->completion);
    completion.Invoke();
  }
  OnResponseDone(r);
  Notify();
}

// Takes the finished request off its connection and decides what the connection does next: read
// the next pipelined response, go on sending, be dropped by the scheduler, or wait idle under
// watch.
void HTTPFetcherImpl::OnResponseDone(const RequestPtr& r) {
  ConnectionPtr c = r->connection;
  if (!c) return;
  // Lets RetireIfInputArrived look at the connection from now on.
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

// Posts a receive on an idle connection so that a close by the server is noticed before a request
// is wasted on it. If a request is sent meanwhile, this same receive brings the start of its
// response, which is why RecvHeader posts none while `watching` is set.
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
  // Writes at the start of the buffer, which is right only because OnResponseDone comes here with
  // nothing unconsumed.
  c->connection->Recv(c->receiveBuffer.data(), c->receiveLength, c->receiveError,
                      Action::Create(headerReceiveActions, [weak, c] {
                        if (auto self = weak.lock()) self->OnIdleData(c);
                      }));
}

void HTTPFetcherImpl::OnIdleData(const ConnectionPtr& c) {
  // Cleared first: if the head turns out to be incomplete, RecvHeader has to be able to post the
  // next receive.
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
  // A request whose head is still being sent goes back to the queue here; the late OnSent then
  // finds that it has moved.
  MarkClosing(*c, nullptr);
  Notify();
}

// The check made just before a request is put on an idle connection. Returns true when the
// connection was retired, and the caller then has to look for another.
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

void HTTPFetcherImpl::ClearConnection(const RequestPtr& r) {
  if (r->connection)
    QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: connection cleared (connection ID %d)", r->id,
            r->connection->id);
  r->connection.reset();
}

// Sends a request back to wait for another connection and forgets how far its response had come.
// It does not post the scheduler. The host is read before the connection is cleared; if the
// connection has lost its host, HostFor finds or makes one.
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

// Bars the connection from new requests and requeues those it will not answer. The front of
// receiveList stays even if it is not `keep`, because its response may be partly read. With
// requests 1, 2 and 3 receiving, 4 sending and 1 kept, requests 2, 3 and 4 are requeued in that
// order.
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

// Reports the end of a request: End to the sink, then the result, then the completion. The two
// flags make a second call harmless. It leaves the lists alone, so callers have to take the
// request off them.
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
  if (error == FETCH_CANCELED) Notify();
}

// Responses already due on receiveList can still arrive, so the connection is marked closing but
// not closed. The requests behind the failed one were not sent and go back to the queue.
void HTTPFetcherImpl::FailOnSend(const RequestPtr& r, FetchError error) {
  Fail(r, error);
  // Read after Fail, since the completion may have led to a change of the request's connection.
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

// After a failed read the position in the stream is lost, so no later response on this connection
// can be used. The requests behind, sent or not, are requeued and the connection is closed.
void HTTPFetcherImpl::FailOnReceive(const RequestPtr& r, FetchError error) {
  Fail(r, error);
  ConnectionPtr c = r->connection;
  if (!c) return Notify();
  c->closing = true;
  if (!c->receiveList.empty() && c->receiveList.front() == r) c->receiveList.pop_front();
  std::deque<RequestPtr> rest;
  rest.swap(c->receiveList);
  for (auto& other : c->sendList) rest.push_back(other);
  c->sendList.clear();
  for (auto& other : rest) Requeue(other);
  ClearConnection(r);
  // Whatever is left on the wire belongs to a response nobody reads.
  if (c->connection) c->connection->Close();
  Notify();
}

// Searches the places where a request can wait, in the order it passes through them: routing,
// resolving, host queue, connection. An unknown or finished ID changes nothing. Each branch
// returns right after its erase, because the iterators are no longer valid then.
void HTTPFetcherImpl::Cancel(uint64_t id) {
  auto cancel = [this](const RequestPtr& r) {
    QHL_LOG(LOG_DEBUG, kChannel, "HTTP: fetch ID %d: canceled", r->id);
    r->cancelled = true;
    Fail(r, FETCH_CANCELED);
  };
  for (auto it = routing_.begin(); it != routing_.end(); ++it)
    if ((*it)->id == id) {
      RequestPtr r = *it;
      routing_.erase(it);
      return cancel(r);
    }
  for (auto it = resolving_.begin(); it != resolving_.end(); ++it)
    if ((*it)->id == id) {
      RequestPtr r = *it;
      bool first = it == resolving_.begin();
      resolving_.erase(it);
      cancel(r);
      // The running lookup was for the request just removed, and its callback will not find it on
      // the list, so the next one has to be started here.
      if (first) StartResolve();
      return;
    }
  for (auto& host : hosts_) {
    for (auto it = host->queue.begin(); it != host->queue.end(); ++it)
      if ((*it)->id == id) {
        RequestPtr r = *it;
        host->queue.erase(it);
        return cancel(r);
      }
    for (auto& c : host->connections) {
      auto onList = [id](std::deque<RequestPtr>& list) {
        return std::find_if(list.begin(), list.end(), [id](const RequestPtr& r) { return r->id == id; });
      };
      auto s = onList(c->sendList);
      auto v = onList(c->receiveList);
      if (s == c->sendList.end() && v == c->receiveList.end()) continue;
      RequestPtr r = s != c->sendList.end() ? *s : *v;
      // `c` refers to an element of the host's list; this copy keeps the connection alive whatever
      // happens to the list.
      ConnectionPtr keep = c;
      if (s != c->sendList.end()) {
        // Requests ahead of the cancelled one stay, those behind it are requeued. They are copied
        // out before the erase ends the iterators.
        std::deque<RequestPtr> behind(std::next(s), c->sendList.end());
        c->sendList.erase(s, c->sendList.end());
        for (auto& b : behind) Requeue(b);
      } else {
        bool first = v == c->receiveList.begin();
        std::deque<RequestPtr> behind(std::next(v), c->receiveList.end());
        c->receiveList.erase(v, c->receiveList.end());
        for (auto& b : c->sendList) behind.push_back(b);
        c->sendList.clear();
        for (auto& b : behind) Requeue(b);
        // The front response may be half read, and closing is the way to stop it. Further back the
        // connection stays open, so that the responses ahead can still finish; `closing` then has
        // the scheduler drop it once it is idle.
        if (first && c->connection) {
          QHL_LOG(LOG_NOISE, kChannel, "HTTP: closing connection ID %d", c->id);
          NetworkError e = c->connection->Close();
          if (e != NET_OK)
            QHL_LOG(LOG_WARNING, "Network", "HTTP: failed to close connection ID %d: %s", c->id,
                    NetworkErrorToString(e));
        }
      }
      keep->closing = true;
      r->connection.reset();
      cancel(r);
      Notify();
      return;
    }
  }
}

// Cancels everything and lets go of all connections. Each list is swapped out before its requests
// are failed, because completions run inside Fail and should find the members already empty.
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
      QHL_LOG(LOG_INFO, kChannel, "HTTP: shutting down connection %d for host '%s'", c->id,
              AddressText(host->address));
      std::deque<RequestPtr> on;
      // Both lists are emptied before the first cancel, so a callback that arrives late finds no
      // request at the front.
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
      // Pending callbacks can hold a connection longer than its host lives; the null tells them
      // that the host is gone.
      c->host = nullptr;
    }
    host->connections.clear();
  }
  // Destroys the hosts here, so their summary records are written before the last log line.
  hosts.clear();
  QHL_LOG(LOG_INFO, kChannel, "HTTP: shutdown complete");
}

// Connections held by pending callbacks would otherwise point to hosts that are destroyed together
// with hosts_.
HTTPFetcherImpl::~HTTPFetcherImpl() {
  for (auto& host : hosts_)
    for (auto& c : host->connections) c->host = nullptr;
}

// Writes one summary record for the host as it goes away, with the status counts gathered in
// OnHeader. The format holds one %s for each key added, so the two have to change together.
HTTPFetcherHost::~HTTPFetcherHost() {
  char address[64];
  this->address.Format(address, sizeof address);
  crv::log::AnalyticRecord record(internal::LOG_INFO, "qhl_downloader", __FILE__, __LINE__,
                                  "|summary=performance%s%s%s%s%s");
  record.AddKeyValue(crv::log::KeyValue<const char*>{"hostip", address})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"num3xx", status3xx})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"num4xx", status4xx})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"num404", status404})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"num5xx", status5xx})
      .Emit();
}

// Shows the largest unit that is not zero, with one or two smaller ones. 90061 s becomes "1d1h1m",
// 75250 ms "1m15.250s" and 1500 ns "1.500us". Negative durations count as zero and give "0".
std::string FormatDuration(Duration t) {
  uint64_t ns = t < 0 ? 0 : static_cast<uint64_t>(t);
  // Each division cuts off and does not round, so 1999 ns shows as "1.999us" and 59.9999 s as
  // "59.999s".
  uint64_t us = ns / 1000, ms = us / 1000, s = ms / 1000, m = s / 60, h = m / 60, d = h / 24;
  char text[64];
  if (d)
    std::snprintf(text, sizeof text, "%ud%uh%um", unsigned(d), unsigned(h % 24), unsigned(m % 60));
  else if (h)
    std::snprintf(text, sizeof text, "%uh%um%us", unsigned(h), unsigned(m % 60), unsigned(s % 60));
  else if (m)
    std::snprintf(text, sizeof text, "%um%u.%03us", unsigned(m), unsigned(s % 60), unsigned(ms % 1000));
  else if (s)
    std::snprintf(text, sizeof text, "%u.%03us", unsigned(s), unsigned(ms % 1000));
  else if (ms)
    std::snprintf(text, sizeof text, "%u.%03ums", unsigned(ms), unsigned(us % 1000));
  else if (us)
    std::snprintf(text, sizeof text, "%u.%03uus", unsigned(us), unsigned(ns % 1000));
  else if (ns)
    std::snprintf(text, sizeof text, "%uns", unsigned(ns));
  else
    return "0";
  return text;
}

}  // namespace qhl
