#include "qhl_dl2/fetcher/internal/HTTPFetcherImpl.h"

#include <algorithm>

#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

using http_fetcher::AddressText;
using http_fetcher::kChannel;

namespace {

bool IsIdle(const HTTPFetcherConnection& c) { return c.sendList.empty() && c.receiveList.empty() && !c.connecting; }

bool IsConnecting(const HTTPFetcherHost& h) {
  for (auto& c : h.connections)
    if (c->connecting) return true;
  return false;
}

uint32_t CountConnecting(const HTTPFetcherHost& h) {
  uint32_t n = 0;
  for (auto& c : h.connections) n += c->connecting;
  return n;
}

}  // namespace

uint64_t HTTPFetcherImpl::PendingBytes(const HTTPFetcherConnection& c, uint64_t limit) const {
  uint64_t sum = 0;
  for (const auto* list : {&c.sendList, &c.receiveList})
    for (const auto& r : *list) {
      uint64_t remaining = r->progressSet ? r->end - r->current : r->request.resource.size;
      if (remaining == 0) remaining = 1;
      if (remaining == UINT64_MAX) return UINT64_MAX;
      sum += remaining;
      if (sum >= limit) return sum;
    }
  return sum;
}

bool HTTPFetcherImpl::IsUsable(const HTTPFetcherConnection& c) const {
  return !c.closing && !c.connecting && c.connection &&
         c.sendList.size() + c.receiveList.size() <= parameters.pipelineMaxRequests &&
         PendingBytes(c, parameters.pipelineMaxBytes) <= parameters.pipelineMaxBytes;
}

HTTPFetcherConnection* HTTPFetcherImpl::FindUsable(HTTPFetcherHost& host) const {
  HTTPFetcherConnection* best = nullptr;
  uint64_t least = UINT64_MAX;
  for (auto& c : host.connections) {
    if (!IsUsable(*c)) continue;
    const uint64_t pending = PendingBytes(*c, parameters.pipelineMaxBytes);
    if (!best || pending < least) best = c.get(), least = pending;
  }
  return best;
}

uint64_t HTTPFetcherImpl::DeliveryWindow(const HTTPFetcherConnection& c) const {
  // Beyond this a queued request would wait behind more than a round trip
  // of a fast link anyway.
  constexpr double kMaxWindow = 64 << 20;
  const double window = c.bytesPerSecond * static_cast<double>(c.minRoundTrip) / kNanosecondsPerSecond;
  return static_cast<uint64_t>(std::min(window, kMaxWindow));
}

uint64_t HTTPFetcherImpl::PipelineWindow(const HTTPFetcherConnection& c) const {
  return std::max<uint64_t>(parameters.pipelineMaxBytes, DeliveryWindow(c));
}

HTTPFetcherConnection* HTTPFetcherImpl::FindJoinable(HTTPFetcherHost& host) const {
  HTTPFetcherConnection* best = nullptr;
  uint64_t least = UINT64_MAX;
  for (auto& c : host.connections) {
    if (c->closing || c->connecting || !c->connection ||
        c->sendList.size() + c->receiveList.size() > parameters.pipelineMaxRequests)
      continue;
    const uint64_t window = PipelineWindow(*c), pending = PendingBytes(*c, window);
    if (pending <= window && (!best || pending < least)) best = c.get(), least = pending;
  }
  return best;
}

bool HTTPFetcherImpl::MayOpenConnection(const HTTPFetcherHost& host) const {
  if (IsConnecting(host)) return true;
  const uint32_t limit = host.proxy ? parameters.maxConnections : parameters.maxConnectionsPerHost;
  if (host.connections.size() >= limit) return false;
  // What the scheduler counts against maxConnections: the connections of hosts with nothing queued.
  uint32_t elsewhere = 0;
  for (auto& other : hosts_)
    if (other->queue.empty()) elsewhere += static_cast<uint32_t>(other->connections.size());
  return elsewhere < parameters.maxConnections;
}

void HTTPFetcherImpl::RunScheduler() {
  schedulerPosted_ = false;
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: scheduler");
  uint32_t timedOut = 0, closing = 0;
  DropSpentConnections(timedOut, closing);
  uint32_t available = 0;
  const uint32_t scheduling = FreeConnectionsForNewHosts(available);
  QHL_LOG(LOG_NOISE, kChannel,
          "HTTP: scheduler: %d connections dropped (%d timeout, %d closing, %d scheduling), %d connections available",
          timedOut + closing + scheduling, timedOut, closing, scheduling, available);
  // Idle connections take their work first: a host whose only connection
  // just took a request, with more queued, gets its next connection in this
  // run, not after the next answer ends.
  AssignQueuedRequests();
  available = 0;
  for (auto& host : hosts_)
    if (host->queue.empty()) available += static_cast<uint32_t>(host->connections.size());
  const std::vector<HTTPFetcherHost*> chosen = ChooseHostsToConnect(available);
  for (auto it = chosen.begin(); it != chosen.end(); ++it) {
    HTTPFetcherHost* host = *it;
    // A host's connects of one run are one attempt. One that failed at once
    // (or emptied the queue) ends the rest: they would only fail alike.
    // Connects for no queued fetch are no fetch's attempt.
    if (std::find(chosen.begin(), it, host) == it)
      host->attempts = !host->connections.empty() ? 0 : host->attempts + !host->queue.empty();
    else if ((host->queue.empty() && host->standby == 0) || host->connectFailed)
      continue;
    Connect(*host);
  }
  QHL_LOG(LOG_NOISE, kChannel, "HTTP: scheduler done");
}

void HTTPFetcherImpl::DropSpentConnections(uint32_t& timedOut, uint32_t& closing) {
  const TimePoint now = SteadyNow();
  for (auto& host : hosts_) {
    std::vector<ConnectionPtr> drop;
    for (auto& c : host->connections) {
      if (!IsIdle(*c)) continue;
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
}

uint32_t HTTPFetcherImpl::FreeConnectionsForNewHosts(uint32_t& available) {
  uint32_t needed = 0;
  for (auto& host : hosts_)
    if (!host->queue.empty() && !IsConnecting(*host) && !FindUsable(*host)) ++needed;
  uint32_t scheduling = 0;
  for (auto& host : hosts_) {
    // Only the connections of hosts with nothing queued count against
    // maxConnections; busy hosts are bounded by their per-host limit.
    if (!host->queue.empty()) continue;
    std::vector<ConnectionPtr> drop;
    for (auto& c : host->connections)
      if (scheduling + drop.size() < needed && IsIdle(*c)) {
        QHL_LOG(LOG_NOISE, kChannel, "HTTP: dropping idle connection ID %d (free connections needed for scheduling)",
                c->id);
        drop.push_back(c);
      }
    scheduling += static_cast<uint32_t>(drop.size());
    for (auto& c : drop) DropConnection(c);
    available += static_cast<uint32_t>(host->connections.size());
  }
  return scheduling;
}

uint32_t HTTPFetcherImpl::ConnectionsWanted(const HTTPFetcherHost& host) const {
  const uint32_t limit = host.proxy ? parameters.maxConnections : parameters.maxConnectionsPerHost;
  const uint32_t atOnce = host.connectFailed ? 1 : std::max<uint32_t>(parameters.maxConnectingPerHost, 1);
  const uint32_t connecting = CountConnecting(host);
  const size_t queued = host.queue.size(), open = host.connections.size();
  const size_t wanted = std::max<size_t>(queued > connecting ? queued - connecting : 0, host.standby);
  if (wanted == 0 || connecting >= atOnce || open >= limit) return 0;
  return static_cast<uint32_t>(std::min({wanted, size_t{atOnce - connecting}, limit - open}));
}

std::vector<HTTPFetcherHost*> HTTPFetcherImpl::ChooseHostsToConnect(uint32_t available) const {
  std::vector<HTTPFetcherHost*> chosen;
  for (auto& host : hosts_) {
    bool priority = false;
    for (auto& r : host->queue) priority = priority || r->request.priority > 0;
    if (priority && !FindUsable(*host) && !IsConnecting(*host)) {
      QHL_LOG(LOG_NOISE, kChannel, "HTTP: scheduler: new connection for host %s (priority)",
              AddressText(host->address));
      chosen.push_back(host.get());
    }
  }
  while (chosen.size() + available < parameters.maxConnections) {
    HTTPFetcherHost* best = nullptr;
    size_t bestQueued = 0;
    for (auto& host : hosts_) {
      const size_t opening = static_cast<size_t>(std::count(chosen.begin(), chosen.end(), host.get()));
      if (opening >= ConnectionsWanted(*host) || (host->standby == 0 && FindUsable(*host))) continue;
      // The fetches not yet given a connection in this run: the last free
      // connections go round the busiest hosts.
      const size_t queued = host->queue.size() > opening ? host->queue.size() - opening : 0;
      if (!best || queued > bestQueued) best = host.get(), bestQueued = queued;
    }
    if (!best) break;
    QHL_LOG(LOG_NOISE, kChannel, "HTTP: scheduler: new connection for host %s", AddressText(best->address));
    chosen.push_back(best);
  }
  return chosen;
}

void HTTPFetcherImpl::AssignQueuedRequests() {
  for (auto& host : hosts_) {
    while (!host->queue.empty()) {
      HTTPFetcherConnection* usable = FindUsable(*host);
      // A host that gets no more connections pipelines onto a busy one whose
      // response ends within about a round trip: the connection then never
      // idles for the round trip a request takes to reach the server.
      if (!usable && !MayOpenConnection(*host)) usable = FindJoinable(*host);
      if (!usable) break;
      if (RetireIfInputArrived(*usable)) continue;
      RequestPtr r = host->queue.front();
      host->queue.pop_front();
      ConnectionPtr c;
      for (auto& candidate : host->connections)
        if (candidate.get() == usable) c = candidate;
      r->connection = c;
      QHL_LOG(LOG_NOISE, kChannel, "HTTP: fetch ID %d: setting connection ID %d", r->id, c->id);
      c->sendList.push_back(r);
      if (c->sendList.size() == 1) BuildAndSend(r);
    }
  }
}

}  // namespace qhl
