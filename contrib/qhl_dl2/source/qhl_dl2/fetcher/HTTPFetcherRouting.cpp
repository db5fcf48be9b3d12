/*
 * Takes a fetch from its URL to the queue of the host that will carry it. Route asks the proxy
 * service, if there is one, and OnRouted turns the answer into the request's address and proxy
 * flag. Dispatch queues a request that has an address and sends the others through name resolution
 * first. Requests wait in routing_ and resolving_ meanwhile; the lookup under way is that of the
 * front of resolving_, and its completion starts the next.
 */
#include "qhl_dl2/fetcher/internal/HTTPFetcherImpl.h"

#include <algorithm>
#include <cstring>

#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

using http_fetcher::AddressText;
using http_fetcher::kChannel;

void HTTPFetcherImpl::Dispatch(const RequestPtr& r) {
  if (r->request.resource.address.type != NET_ADDR_NONE) return Enqueue(r);
  resolving_.push_back(r);
  // With earlier entries present a lookup is already running, and OnResolved goes on to the next;
  // starting here as well would look up the front twice.
  if (resolving_.size() == 1) StartResolve();
}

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
  // Listed before the service is asked, because OnRouted drops an answer whose request it cannot
  // find here, even one that comes at once.
  routing_.push_back(r);
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  Action completion;
  // The service writes its answer into the fields of fn, and the callback receives them when
  // completion runs.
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
    return Fail(r, error == FETCH_CANCELED ? FETCH_CANCELED : FETCH_ERR_NAME);
  }
  // An empty list means a direct connection: the address is cleared so that Dispatch resolves the
  // URL's own host. Otherwise the first proxy's address takes its place.
  if (info.proxies.empty()) {
    r->request.flags &= ~uint32_t{FETCH_FLAG_PROXY};
    r->request.resource.address = NetworkAddress();
  } else {
    r->request.flags |= FETCH_FLAG_PROXY;
    r->request.resource.address = info.proxies.front();
  }
  Dispatch(r);
}

void HTTPFetcherImpl::StartResolve() {
  while (!resolving_.empty()) {
    RequestPtr r = resolving_.front();
    const URL& url = r->request.resource.url;
    if (url.Host() == nullptr || *url.Host() == '\0') {
      // Removed before Fail, so the list no longer holds a request that has ended.
      resolving_.pop_front();
      Fail(r, FETCH_ERR_INVALID_ARGUMENT);
      continue;
    }
    NetworkResolverRequest lookup;
    lookup.host = url.Host();
    uint32_t port = url.Port();
    // Without a port the scheme decides, 443 gives "https", and 8080 is passed on as "8080".
    if (port == 0 || port == 80)
      lookup.service = url.Scheme() && std::strcmp(url.Scheme(), "https") == 0 ? "https" : "http";
    else if (port == 443)
      lookup.service = "https";
    else
      lookup.service = std::to_string(port);
    QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: issuing name resolution request for host '%s', service '%s'",
            r->id, lookup.host, lookup.service);
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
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
    Fail(r, FETCH_CANCELED);
  } else if (r->resolveError != NET_OK) {
    QHL_LOG(LOG_ERROR, kChannel, "HTTP: name resolution failed for '%s': %s", url,
            NetworkErrorToString(r->resolveError));
    Fail(r, FETCH_ERR_NAME);
  } else if (r->resolved.empty()) {
    QHL_LOG(LOG_ERROR, kChannel, "HTTP: name resolution found no address for '%s'", url);
    Fail(r, FETCH_ERR_NAME);
  } else {
    r->request.resource.address = r->resolved.front().address;
    QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: name resolution complete, using address %s", r->id,
            AddressText(r->request.resource.address));
    failed = false;
  }
  // Looked up afresh, as Fail above may have changed the list. If r was not at the front, the
  // front has a lookup of its own and none is started.
  auto it = std::find(resolving_.begin(), resolving_.end(), r);
  if (it != resolving_.end()) {
    bool first = it == resolving_.begin();
    resolving_.erase(it);
    if (first) StartResolve();
  }
  if (!failed) Enqueue(r);
}

void HTTPFetcherImpl::Enqueue(const RequestPtr& r) {
  HTTPFetcherHost& host = HostFor(*r);
  if (r->request.type == FETCH_REQ_CONNECT) {
    const uint32_t limit = host.proxy ? parameters.maxConnections : parameters.maxConnectionsPerHost;
    const uint32_t wanted = std::min(r->request.connections, limit);
    const uint32_t have = static_cast<uint32_t>(host.connections.size());
    // Requests to connect are not added up; the larger shortfall counts. With a limit of 4 and 1
    // connection open, asking for 8 gives 4 - 1 = 3, and asking for 3 afterwards gives 2 and
    // leaves standby at 3.
    host.standby = std::max(host.standby, wanted > have ? wanted - have : 0);
    QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: %d connections to open for host %s", r->id, host.standby,
            AddressText(host.address));
    Fail(r, FETCH_OK);  // ends it: nothing is sent
  } else {
    host.queue.push_back(r);
  }
  Notify();
}

}  // namespace qhl
