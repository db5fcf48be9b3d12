/*
 * Builds a downloader from a network and its parameters, then passes the public calls on to the
 * engine. Creation borrows the dispatcher, resolver and timers from the network, settles the proxy
 * service, makes the engine, registers the wanted fetchers by scheme and starts the tick last. The
 * facade owns the engine through a shared pointer, while the engine's analyzer gets only a raw
 * pointer back, which the destructor clears.
 */
#include "qhl_dl2/downloader/StandardDownloader.h"

#include "qhl_dl2/downloader/StandardDownloaderImpl.h"
#include "qhl_dl2/fetcher/HTTPFetcher.h"
#include "qhl_dl2/net/Network.h"
#include "qhl_dl2/proxy/StandardProxyInfoService.h"
#include "qhl_dl2/shared/internal/Log.h"
#include "qhl_dl2/tls/TLSNetwork.h"

namespace qhl {
namespace {

constexpr const char* kChannel = "Downloader";

// Both fetchers get the same limits and timings from here. They differ only in `network`: the
// plain one for http, the TLS one for https.
HTTPFetcher::Parameters FetcherParameters(Network* network, const std::shared_ptr<ProxyInfoService>& proxies,
                                          const StandardDownloader::Parameters& downloader) {
  HTTPFetcher::Parameters p;
  p.proxyService = proxies;
  p.maxConnectionsPerHost = downloader.maxConnectionsPerHost;
  p.maxConnections = downloader.maxConnections;
  p.maxConnectingPerHost = downloader.maxConnectingPerHost;
  p.network = network;
  p.keepAlive = true;
  p.reuseTimeout = kNanosecondsPerSecond / 2;
  p.pipelineMaxBytes = 4096;
  p.pipelineMaxRequests = 3;
  p.updateInterval = kNanosecondsPerSecond;
  p.connectTimeout = 2 * kNanosecondsPerSecond;
  p.maxConnectAttempts = 2;
  p.reserved = 0;
  return p;
}

}  // namespace

DownloadError StandardDownloader::Create(std::shared_ptr<Downloader>& out, const Parameters& parameters) {
  Network* network = parameters.network;
  // Checked first because the lines below call through the pointer.
  if (!network) return DOWNLOAD_ERR_INVALID_ARGUMENT;

  StandardDownloaderImpl::Services services;
  // The engine shares ownership of the three services, which requires that the network already
  // holds them in shared pointers.
  services.dispatcher = network->GetDispatcher()->shared_from_this();
  services.resolver = network->GetResolver()->shared_from_this();
  services.timers = network->GetTimerService()->shared_from_this();
  // Three cases: noProxy leaves the service empty, a service given by the caller is shared, and
  // otherwise one is made on this network.
  if (!parameters.noProxy) {
    if (parameters.proxyService) {
      services.proxyService = parameters.proxyService->shared_from_this();
    } else {
      StandardProxyInfoService::Parameters p;
      p.network = network->shared_from_this();
      FetchError error = StandardProxyInfoService::Create(services.proxyService, p);
      // Not fatal: the service is emptied again and the downloader works without proxy
      // information.
      if (error != FETCH_OK) {
        QHL_LOG(LOG_ERROR, kChannel, "failed to initialize proxy information service: %s", FetchErrorToString(error));
        services.proxyService.reset();
      }
    }
  }

  // The facade comes first because the engine's constructor takes its address. That pointer is
  // raw, since a shared one would form a cycle with impl_.
  auto downloader = std::make_shared<StandardDownloader>();
  downloader->impl_ = std::make_shared<StandardDownloaderImpl>(services, parameters, downloader.get());

  // `fetchers` is a bit mask, so http and https are chosen independently. If a chosen one fails,
  // the half-built downloader is dropped on return.
  if (parameters.fetchers & FETCHERS_HTTP) {
    std::shared_ptr<HTTPFetcher> fetcher;
    if (HTTPFetcher::Create(fetcher, FetcherParameters(network, services.proxyService, parameters)) != 0 || !fetcher)
      return DOWNLOAD_ERR_FAILURE;
    downloader->AddFetcher("http", fetcher);
  }
  if (parameters.fetchers & FETCHERS_HTTPS) {
    std::shared_ptr<Network> tls;
    if (TLSNetwork::Create(tls, network) != NET_OK || !tls) {
      QHL_LOG(LOG_ERROR, kChannel, "failed to create TLS network");
      return DOWNLOAD_ERR_FAILURE;
    }
    std::shared_ptr<HTTPFetcher> fetcher;
    if (HTTPFetcher::Create(fetcher, FetcherParameters(tls.get(), services.proxyService, parameters)) != 0 || !fetcher)
      return DOWNLOAD_ERR_FAILURE;
    downloader->AddFetcher("https", fetcher);
  }

  // The first tick is scheduled only now, with the fetchers registered, so a failed Create leaves
  // no tick behind.
  downloader->impl_->Update();
  // The only write to `out`, which is how the error returns above leave it untouched.
  out = std::move(downloader);
  return DOWNLOAD_OK;
}

// The engine can outlive this object, for instance through a copy taken from Impl(). impl_ is
// empty in an object that was default-constructed rather than made by Create, hence the check.
StandardDownloader::~StandardDownloader() {
  // Actions that still hold the engine must not reach this facade.
  if (impl_) impl_->Analyzer().SetCountermeasure(nullptr);
}

// This and the calls below use impl_ unchecked, so they need an object made by Create.
void StandardDownloader::AddFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher) {
  impl_->AddFetcher(scheme, std::move(fetcher));
}

void StandardDownloader::AddListener(std::shared_ptr<DownloadListener> listener) {
  impl_->AddListener(std::move(listener));
}

std::shared_ptr<DownloadServerSet> StandardDownloader::GetServerSet(const char* name) {
  return impl_->GetServerSet(name);
}

uint64_t StandardDownloader::Download(const DownloadRequest& request, DownloadSink* sink, DownloadError& error,
                                      Action&& completion) {
  return impl_->Download(request, sink, error, std::move(completion));
}

void StandardDownloader::Cancel(uint64_t id) { impl_->Cancel(id); }
void StandardDownloader::CancelSet(const char* name) { impl_->CancelSet(name); }
void StandardDownloader::Preconnect(const char* serverSet, uint32_t connectionsPerHost) {
  impl_->Preconnect(serverSet, connectionsPerHost);
}
void StandardDownloader::GetStatistics(DownloadStatistics& out) { impl_->GetStatistics(out); }
void StandardDownloader::ResetStatistics() { impl_->ResetStatistics(); }
void StandardDownloader::Shutdown() { impl_->Shutdown(); }
bool StandardDownloader::Shutdown(Action&& completion) { return impl_->Shutdown(std::move(completion)); }
void StandardDownloader::EnableTierTwoNoCache(std::string& path) { impl_->EnableTierTwoNoCache(path); }

}  // namespace qhl
