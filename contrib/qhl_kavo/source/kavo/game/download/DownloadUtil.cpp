/*
 * Turns the asynchronous downloader into blocking calls that fetch a URL, or only its size, into a
 * sink or a buffer. A URL is split into a server set, found or made from its origin, and a path;
 * the request then goes to the downloader and the caller sleeps until the completion wakes it. The
 * utility either borrows a downloader or makes its own, along with a network and a thread that
 * runs the network's dispatcher. Only what it made itself is torn down with it, the downloader
 * before the network. The static forms wrap a borrowed downloader in a short-lived utility.
 */
#include "kavo/download/DownloadUtil.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/log/crv/Record.h"
#include "kavo/download/DownloadSink.h"
#include "qhl_dl2/downloader/StandardDownloader.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/shared/Dispatcher.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "DownloadUtil";
constexpr const char* kDefaultSet = "default";
constexpr auto kShutdownLimit = std::chrono::seconds(30);
constexpr auto kShutdownPoll = std::chrono::milliseconds(100);
// Connections of a downloader the utility makes, to one host and in all: four
// hosts' worth at the per-host limit.
constexpr uint32_t kConnectionsPerHost = 4;
constexpr uint32_t kConnections = 16;

// Shared by a waiting call and its completion, so that a completion that
// comes after the caller gave up only sets a flag nobody reads.
struct Completion {
  // Guards both fields below; the waiting side reads them only while holding it.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  qhl::DownloadError result = qhl::DOWNLOAD_OK;

  // Sets the flag under the lock, so a waiter cannot test it, find it false and then miss the
  // notification before it sleeps.
  void Finish(qhl::DownloadError error) {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    result = error;
    done.notify_all();
  }
};

}  // namespace

Error DownloadErrorToError(qhl::DownloadError error) {
  switch (error) {
    case qhl::DOWNLOAD_OK:
      return E_SUCCESS;
    case qhl::DOWNLOAD_CANCELED:
    // A sink that refuses a callback ends its download with this code, so the caller sees its own
    // refusal as a cancellation and not as a failure.
    case qhl::DOWNLOAD_ERR_REJECTED:
      return E_CANCEL;
    case qhl::DOWNLOAD_ERR_INVALID_ARGUMENT:
    case qhl::DOWNLOAD_ERR_BAD_URL:
    case qhl::DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED:
      return E_INVALID_ARGUMENT;
    case qhl::DOWNLOAD_ERR_NAME_RESOLUTION_FAILED:
    case qhl::DOWNLOAD_ERR_NOT_AVAILABLE:
      return E_NOT_AVAILABLE;
    // Takes in every code not listed above, including values the enum does not name.
    default:
      return E_FAILURE;
  }
}

// A failure to create the downloader is logged, not thrown. The object is then usable but has no
// downloader, and Download answers DOWNLOAD_ERR_INVALID_ARGUMENT.
DownloadUtil::DownloadUtil(const Parameters& parameters) : parameters_(parameters) { CreateDownloader(); }

DownloadUtil::~DownloadUtil() {
  // The thread runs only when the utility made its own network, so a borrowed downloader is left
  // running. The downloader goes first because it refuses a shutdown once the network is down. The
  // join comes last, since destroying a joinable std::thread ends the process.
  if (networkThread_.joinable()) {
    if (downloader_) Shutdown(downloader_);
    if (network_) network_->ShutdownAndWait();
    networkThread_.join();
  }
}

void DownloadUtil::CreateDownloader() {
  // Returns before the set-up below, so the listener, the default servers and the event analysis
  // setting have no effect on a borrowed downloader.
  if (parameters_.downloader) {
    downloader_ = parameters_.downloader;
    return;
  }
  std::shared_ptr<qhl::Network> network;
  if (qhl::StandardNetwork::CreateDefault(network) != qhl::NET_OK || !network) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to create network service").Emit();
    return;
  }
  qhl::StandardDownloader::Parameters p;
  // A plain pointer that shares no ownership; network_ and the thread's own copy keep the network
  // alive after this function returns.
  p.network = network.get();
  p.fetchers = qhl::FETCHERS_HTTP | qhl::FETCHERS_HTTPS;
  if (parameters_.eventAnalysis) p.eventAnalysis = qhl::EVENT_ANALYSIS_ENABLED;
  // Its users fetch many files, or many ranges of a few: as many connections
  // to each host as a multi-source download tool opens, each with a second
  // request pipelined behind the one it receives (a host is busy beyond
  // that), so that a connection never idles the round trip between two.
  p.maxConnectionsPerHost = kConnectionsPerHost;
  p.maxConnections = kConnections;
  // A host's connections open together, not one per round trip.
  p.maxConnectingPerHost = kConnectionsPerHost;
  p.maxFetchesPerHost = 2 * kConnectionsPerHost - 1;
  std::shared_ptr<qhl::Downloader> downloader;
  if (qhl::StandardDownloader::Create(downloader, p) != qhl::DOWNLOAD_OK || !downloader) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to create standard downloader instance").Emit();
    // No thread has been started yet, so the destructor will skip its teardown and the network has
    // to be shut down here.
    network->Shutdown();
    return;
  }
  if (parameters_.listener) downloader->AddListener(parameters_.listener);
  if (!parameters_.defaultServers.empty()) {
    std::shared_ptr<qhl::DownloadServerSet> set = downloader->GetServerSet(kDefaultSet);
    for (const std::string& text : parameters_.defaultServers) {
      // A server that cannot be added costs only a warning, and the remaining ones are still
      // tried. Without a set, each server is reported as a failure.
      qhl::DownloadError e = set ? set->Add(MakeServerInfo(text.c_str())) : qhl::DOWNLOAD_ERR_FAILURE;
      if (e != qhl::DOWNLOAD_OK)
        CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "failed to register download server '%s': %s")
            .AddString(text.c_str())
            .AddString(qhl::DownloadErrorToString(e))
            .Emit();
    }
  }
  // The members are filled only once everything has succeeded, so a downloader made here never
  // stands without its network.
  downloader_ = std::move(downloader);
  network_ = network;
  // Started last: the "default" set is complete before any download can run.
  networkThread_ = std::thread(RunNetwork, network);
}

// Takes the pointer by value so that the thread holds a share of the network for as long as it
// runs. The loop ends when RunOnce returns false.
void DownloadUtil::RunNetwork(std::shared_ptr<qhl::Network> network) {
  qhl::Dispatcher* dispatcher = network->GetDispatcher();
  while (dispatcher && dispatcher->RunOnce()) {
  }
}

qhl::DownloadServerInfo DownloadUtil::MakeServerInfo(const qhl::URL& url) {
  qhl::DownloadServerInfo server;
  server.url = url;
  ApplyServerOptions(server);
  return server;
}

qhl::DownloadServerInfo DownloadUtil::MakeServerInfo(const char* text) {
  return MakeServerInfo(qhl::URL::FromCString(text ? text : ""));
}

void DownloadUtil::ApplyServerOptions(qhl::DownloadServerInfo& server) {
  int value = 0;
  if (server.url.GetQueryInt("fallback", &value, 0) && value == 1) server.fallback = true;
  if (server.url.GetQueryInt("maxhosts", &value, 0)) server.maxHosts = value;
  server.url.ClearQuery();
}

// Names the server set a URL is to be fetched from, or gives null when there is none. An absolute
// URL gets a set named after its origin, holding that origin as a server, so URLs on one host
// share a set whatever their paths.
const char* DownloadUtil::GetServerSetForUrl(const qhl::URL& url) {
  if (!url.IsValid()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid request URL '%s'").AddString(url.ToString().c_str()).Emit();
    return nullptr;
  }
  // Tested before the downloader, so a relative URL gets the default set even when there is no
  // downloader; Download then refuses the request.
  if (!url.Host() || !*url.Host()) return kDefaultSet;
  if (!downloader_) return nullptr;
  qhl::URL origin = qhl::URL::CopyComponents(url, qhl::URL::SERVER);
  std::string name = origin.ToString(qhl::URL::ALL);
  std::shared_ptr<qhl::DownloadServerSet> set = downloader_->GetServerSet(name.c_str());
  // Runs for each absolute URL, also when the origin's set already exists from an earlier call.
  qhl::DownloadError e = set ? set->Add(MakeServerInfo(origin)) : qhl::DOWNLOAD_ERR_FAILURE;
  if (e != qhl::DOWNLOAD_OK) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error adding server set for URL '%s': %s")
        .AddString(name.c_str())
        .AddString(qhl::DownloadErrorToString(e))
        .Emit();
    return nullptr;
  }
  // The set's own name is returned because the local string ends with this function.
  return set->GetName();
}

// Blocks until the completion runs and returns its result. There is no time limit here, so the
// wait lasts as long as the downloader takes to finish the request.
qhl::DownloadError DownloadUtil::Download(const qhl::DownloadRequest& request,
                                          const Corvanta::Lock::RefPtr<qhl::DownloadSink>& sink) {
  if (!downloader_) return qhl::DOWNLOAD_ERR_INVALID_ARGUMENT;
  auto completion = std::make_shared<Completion>();
  qhl::Action action;
  auto* fn = qhl::detail::MakeDownloadFn(action, [completion](qhl::DownloadError e) { completion->Finish(e); });
  uint64_t id = downloader_->Download(request, sink.Get(), fn->error, std::move(action));
  // Id 0 means that no download was started. Returning here avoids a wait without a limit for a
  // completion that may never come.
  if (id == 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "null-ID for download request").Emit();
    return qhl::DOWNLOAD_ERR_FAILURE;
  }
  std::unique_lock<std::mutex> lock(completion->mutex);
  // The predicate covers a completion that ran before this line was reached, as well as spurious
  // wake-ups.
  completion->done.wait(lock, [&] { return completion->finished; });
  return completion->result;
}

qhl::DownloadError DownloadUtil::DownloadUrl(const qhl::URL& url, const Corvanta::Lock::RefPtr<qhl::DownloadSink>& sink,
                                             uint8_t flags, uint64_t offset, uint64_t size) {
  const char* set = GetServerSetForUrl(url);
  if (!set) return qhl::DOWNLOAD_ERR_INVALID_ARGUMENT;
  qhl::DownloadRequest request;
  request.type = qhl::DOWNLOAD_REQ_GET;
  request.serverSet = set;
  request.path = qhl::URL::CopyComponents(url, qhl::URL::RESOURCE);
  request.offset = offset;
  request.size = size;
  request.flags = flags;
  return Download(request, sink);
}

// Asks for the size alone. The answer reaches the caller through the resource the sink is given,
// not through the return value.
qhl::DownloadError DownloadUtil::RequestUrlSize(const qhl::URL& url,
                                                const Corvanta::Lock::RefPtr<qhl::DownloadSink>& sink, uint8_t flags) {
  const char* set = GetServerSetForUrl(url);
  if (!set) return qhl::DOWNLOAD_ERR_INVALID_ARGUMENT;
  qhl::DownloadRequest request;
  request.type = qhl::DOWNLOAD_REQ_SIZE;
  request.serverSet = set;
  request.path = qhl::URL::CopyComponents(url, qhl::URL::RESOURCE);
  request.offset = 0;
  request.size = qhl::kDownloadSizeUnknown;
  request.flags = flags;
  return Download(request, sink);
}

qhl::DownloadError DownloadUtil::GetUrlSize(const qhl::URL& url, uint64_t& size, uint8_t flags) {
  Corvanta::Lock::RefPtr<DownloadSink> sink(new DownloadSink);
  qhl::DownloadError e = RequestUrlSize(url, Corvanta::Lock::RefPtr<qhl::DownloadSink>(sink.Get()), flags);
  // Written only on success; after an error the caller's value is unchanged.
  if (e == qhl::DOWNLOAD_OK) size = sink->Resource().totalSize;
  return e;
}

qhl::DownloadError DownloadUtil::DownloadUrlToBuffer(const qhl::URL& url, std::unique_ptr<uint8_t[]>& data,
                                                     uint64_t& length, uint8_t flags, uint64_t offset, uint64_t size) {
  // A limit of 0 lets the download grow to any size, so a caller that needs a bound should pass
  // its own DownloadBufferSink to DownloadUrl.
  Corvanta::Lock::RefPtr<DownloadBufferSink> sink(new DownloadBufferSink(0));
  qhl::DownloadError e = DownloadUrl(url, Corvanta::Lock::RefPtr<qhl::DownloadSink>(sink.Get()), flags, offset, size);
  // On an error both outputs keep their old values. An empty file is a success that sets data to
  // null and length to 0.
  if (e == qhl::DOWNLOAD_OK) length = sink->CopyTo(data);
  return e;
}

namespace {

// Parameters that make a utility own neither a network nor a thread, so the static calls below can
// create and destroy one per call while the downloader lives on.
DownloadUtil::Parameters Borrowing(const std::shared_ptr<qhl::Downloader>& downloader) {
  DownloadUtil::Parameters p;
  p.downloader = downloader;
  return p;
}

}  // namespace

qhl::DownloadError DownloadUtil::DownloadUrl(const std::shared_ptr<qhl::Downloader>& downloader, const qhl::URL& url,
                                             const Corvanta::Lock::RefPtr<qhl::DownloadSink>& sink, uint8_t flags,
                                             uint64_t offset, uint64_t size) {
  DownloadUtil util(Borrowing(downloader));
  return util.DownloadUrl(url, sink, flags, offset, size);
}

qhl::DownloadError DownloadUtil::DownloadUrlToBuffer(const std::shared_ptr<qhl::Downloader>& downloader,
                                                     const qhl::URL& url, std::unique_ptr<uint8_t[]>& data,
                                                     uint64_t& length, uint8_t flags, uint64_t offset, uint64_t size) {
  DownloadUtil util(Borrowing(downloader));
  return util.DownloadUrlToBuffer(url, data, length, flags, offset, size);
}

qhl::DownloadError DownloadUtil::RequestUrlSize(const std::shared_ptr<qhl::Downloader>& downloader, const qhl::URL& url,
                                                const Corvanta::Lock::RefPtr<qhl::DownloadSink>& sink, uint8_t flags) {
  DownloadUtil util(Borrowing(downloader));
  return util.RequestUrlSize(url, sink, flags);
}

qhl::DownloadError DownloadUtil::GetUrlSize(const std::shared_ptr<qhl::Downloader>& downloader, const qhl::URL& url,
                                            uint64_t& size, uint8_t flags) {
  DownloadUtil util(Borrowing(downloader));
  return util.GetUrlSize(url, size, flags);
}

// Returns true only if the downloader reported its end within the limit. A null downloader, a
// refused request and a timeout all give false.
bool DownloadUtil::Shutdown(const std::shared_ptr<qhl::Downloader>& downloader) {
  if (!downloader) return false;
  const auto start = std::chrono::steady_clock::now();
  // Shared with the action, since after a timeout this function returns while the completion may
  // still be called.
  auto completion = std::make_shared<Completion>();
  qhl::Action action = qhl::Action::Create([completion] { completion->Finish(qhl::DOWNLOAD_OK); });
  if (!downloader->Shutdown(std::move(action))) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "downloader shutdown requested after network shutdown").Emit();
    return false;
  }
  std::unique_lock<std::mutex> lock(completion->mutex);
  while (!completion->finished) {
    completion->done.wait_for(lock, kShutdownPoll);
    // The flag is tested before the clock, so a shutdown that finishes during the last poll still
    // counts as done. The wait is cut into 100 ms slices, so the limit is noticed soon after the
    // 30 seconds have passed.
    if (!completion->finished && std::chrono::steady_clock::now() - start > kShutdownLimit) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "downloader shutdown timeout").Emit();
      break;
    }
  }
  return completion->finished;
}

}  // namespace kavo
