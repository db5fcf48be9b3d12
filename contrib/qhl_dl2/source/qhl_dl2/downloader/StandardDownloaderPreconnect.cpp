// Connections opened ahead of downloads: a caller that knows a burst of
// downloads is coming (an update reading its configurations, before the
// tables and indices they name) has the fetchers connect to the hosts those
// downloads will likely get, so the burst does not wait a round trip for its
// connects.

#include "qhl_dl2/downloader/StandardDownloaderImpl.h"
#include "qhl_dl2/fetcher/Fetcher.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {
namespace {

constexpr const char* kChannel = "Downloader";

// A connect fetch brings no response.
class NoResponseSink : public FetchSink {
 public:
  bool Begin(uint64_t, const FetchResource&) override { return false; }
  bool Content(uint64_t, const void*, uint64_t, uint32_t) override { return false; }
  void End(uint64_t, FetchError) override {}
};

void ConnectHost(detail::DlServerInfo& server, const detail::DlHostInfo& host, uint32_t connections) {
  if (!server.fetcher) return;
  FetchRequest fetch;
  fetch.type = FETCH_REQ_CONNECT;
  fetch.connections = connections;
  fetch.resource.address = host.address;
  fetch.resource.url = server.url;
  StandardDownloaderImpl::RouteThroughProxy(server, fetch);
  QHL_LOG(LOG_NOISE, kChannel, "opening %d connections to host %s ahead of downloads", connections, host.AddressText());
  StandardDownloaderImpl::SendFetch(server, fetch, new NoResponseSink);
}

}  // namespace

void StandardDownloaderImpl::Preconnect(const char* serverSet, uint32_t connectionsPerHost) {
  if (connectionsPerHost == 0 || shutDown_) return;
  std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
  std::string name = serverSet ? serverSet : "default";
  services_.dispatcher->Post(MakeAction([weak, name, connectionsPerHost] {
    if (auto self = weak.lock()) self->DoPreconnect(name, connectionsPerHost);
  }));
}

void StandardDownloaderImpl::DoPreconnect(const std::string& name, uint32_t connectionsPerHost) {
  if (shutDown_) return;
  std::shared_ptr<StandardDownloadServerSet> set = FindServerSet(name);
  if (!set) return;
  if (!set->AllReady()) {
    uint32_t& waiting = preconnectWaiting_[name];
    waiting = std::max(waiting, connectionsPerHost);
  }
  // Repeated asks do not add up: the fetcher opens what a host lacks.
  for (detail::DlHostInfo* host : set->LikelyHosts(Now()))
    if (host->server) ConnectHost(*host->server, *host, connectionsPerHost);
}

void StandardDownloaderImpl::PreconnectWaiting(const detail::DlServerInfo& server) {
  std::shared_ptr<StandardDownloadServerSet> set = server.set.lock();
  if (!set) return;
  auto it = preconnectWaiting_.find(set->GetName());
  if (it == preconnectWaiting_.end()) return;
  const uint32_t connectionsPerHost = it->second;
  if (set->AllReady()) preconnectWaiting_.erase(it);
  DoPreconnect(set->GetName(), connectionsPerHost);
}

}  // namespace qhl
