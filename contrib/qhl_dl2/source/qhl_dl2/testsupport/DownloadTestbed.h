#pragma once
// End-to-end downloader tests: a standard downloader over its own network,
// driven on the test's thread, with time-outs shrunk so that every failure
// shows within a second or two, and a sink that checks the delivery rules.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qhl_dl2/downloader/StandardDownloader.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/LoopTesting.h"

namespace qhl::testing {

// Keeps what one download delivered, and whether the sink's rules held:
// Init first, Begin before any Content, Content gap-free in ascending order
// from the request offset, End once and nothing after it.
class CollectingSink : public DownloadSink {
 public:
  uint64_t inits = 0, begins = 0, ends = 0;
  DownloadResource resource;
  DownloadError error = DOWNLOAD_OK;
  std::string bytes;
  std::vector<std::string> hosts;  // address text of each block's sender, in order
  std::vector<std::string> faults;
  // Refuses the block that would take the delivered bytes past this many.
  uint64_t rejectAfter = ~uint64_t{0};

  void Init(uint64_t, const DownloadRequest& request) override {
    if (inits++) faults.push_back("Init twice");
    next_ = request.offset;
  }
  bool Begin(uint64_t, const DownloadResource& r) override {
    if (begins++ || ends) faults.push_back("Begin after Begin or End");
    resource = r;
    return true;
  }
  bool Content(uint64_t, const DownloadContent& c) override {
    if (!begins || ends) faults.push_back("Content outside Begin..End");
    if (c.offset != next_)
      faults.push_back("Content at " + std::to_string(c.offset) + ", expected " + std::to_string(next_));
    if (bytes.size() + c.length > rejectAfter) return false;
    next_ = c.offset + c.length;
    bytes.append(reinterpret_cast<const char*>(c.data), c.length);
    char text[kNetworkAddressTextSize];
    std::string host = c.host.Format(text, sizeof text);
    if (hosts.empty() || hosts.back() != host) hosts.push_back(host);
    return true;
  }
  void End(uint64_t, DownloadError e) override {
    if (ends++) faults.push_back("End twice");
    if (!begins) faults.push_back("End before Begin");
    error = e;
  }

 private:
  uint64_t next_ = 0;
};

class DownloadTestbed {
 public:
  // The defaults scaled down by about ten.
  static StandardDownloader::Parameters FastParameters() {
    StandardDownloader::Parameters p;
    p.noProxy = true;  // the test machine's own proxy settings must not matter
    p.fetchers = FETCHERS_HTTP;
    p.updateInterval = 20 * kNanosecondsPerMillisecond;
    p.softStartTimeout = 300 * kNanosecondsPerMillisecond;
    p.hardStartTimeout = 1500 * kNanosecondsPerMillisecond;
    p.softDeliveryTimeout = 300 * kNanosecondsPerMillisecond;
    p.hardDeliveryTimeout = 1500 * kNanosecondsPerMillisecond;
    p.hostExclusionTime = 2 * kNanosecondsPerSecond;
    p.retryWindow = 2 * kNanosecondsPerSecond;
    p.stallTime = 400 * kNanosecondsPerMillisecond;
    p.hostUpdateInterval = 0;
    p.backoff.base = 100 * kNanosecondsPerMillisecond;
    p.backoff.maximum = 400 * kNanosecondsPerMillisecond;
    p.backoff.reset = 5 * kNanosecondsPerSecond;
    return p;
  }

  // Records every notice; read on the test's thread, which runs the dispatcher.
  struct Listener : DownloadListener {
    std::vector<std::pair<std::string, DownloadError>> failed;
    uint32_t ready = 0, stalled = 0, resumed = 0;
    DownloadServersReady counts;
    void ServerFailed(const DownloadServerInfo& server, DownloadError error) override {
      failed.emplace_back(server.url.ToString(), error);
    }
    void ServersReady(const DownloadServersReady& c) override {
      ++ready;
      counts = c;
    }
    void Stalled(const Duration&) override { ++stalled; }
    void Resumed() override { ++resumed; }
  };

  // Generous bound for one wait; a wait that hits it fails the test.
  static constexpr Duration kLimit = 60 * kNanosecondsPerSecond;

  // Runs after the network is made and before the downloader is, for
  // parameters that need the network (a proxy service).
  using Prepare = std::function<void(DownloadTestbed&, StandardDownloader::Parameters&)>;

  // `sockets`, when given, carries the network's socket calls (a fault injector).
  explicit DownloadTestbed(StandardDownloader::Parameters p = FastParameters(), const Prepare& prepare = {},
                           std::shared_ptr<SocketNetwork> sockets = nullptr)
      : sockets_(std::move(sockets)) {
    StandardNetwork::Parameters np;
    np.socketNetwork = sockets_.get();
    if (StandardNetwork::Create(network_, np) != NET_OK) return;
    p.network = network_.get();
    if (prepare) prepare(*this, p);
    createError_ = StandardDownloader::Create(downloader_, p);
    if (downloader_) downloader_->AddListener(listener_);
  }
  ~DownloadTestbed() {
    ShutDown();
    downloader_.reset();
    kept_.clear();
    if (network_) network_->Shutdown();
  }
  DownloadTestbed(const DownloadTestbed&) = delete;
  DownloadTestbed& operator=(const DownloadTestbed&) = delete;

  // Objects over this network that the downloader uses (fetchers, a TLS
  // network, a proxy service): released after the downloader, before the network.
  void Keep(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }
  const std::shared_ptr<Network>& NetPtr() const { return network_; }

  bool Ok() const { return downloader_ != nullptr; }
  DownloadError CreateError() const { return createError_; }
  Network& Net() { return *network_; }
  Downloader& Get() { return *downloader_; }
  Listener& Notices() { return *listener_; }

  // Adds the servers to the set and runs until every server is ready.
  bool AddServers(const char* set, const std::vector<DownloadServerInfo>& servers) {
    uint32_t before = listener_->ready;
    auto s = downloader_->GetServerSet(set);
    for (const auto& server : servers)
      if (s->Add(server) != DOWNLOAD_OK) return false;
    return RunUntil(
        *network_, [&] { return listener_->ready > before; }, kLimit);
  }
  bool AddServers(const char* set, const std::vector<std::string>& urls) {
    std::vector<DownloadServerInfo> servers;
    for (const auto& url : urls) servers.push_back(DownloadServerInfo{URL::FromString(url), 0, false, -1});
    return AddServers(set, servers);
  }

  // A download in flight; its completion writes `done` and `error`.
  struct Pending {
    uint64_t id = 0;
    bool done = false;
    DownloadError error = DOWNLOAD_OK;
  };
  std::shared_ptr<Pending> Start(const DownloadRequest& request, DownloadSink* sink) {
    auto pending = std::make_shared<Pending>();
    Action completion;
    auto* fn = detail::MakeDownloadFn(completion, [pending](DownloadError e) {
      pending->done = true;
      pending->error = e;
    });
    pending->id = downloader_->Download(request, sink, fn->error, std::move(completion));
    return pending;
  }
  // Runs until every download has completed; false when the limit came first.
  bool Finish(const std::vector<std::shared_ptr<Pending>>& downloads, Duration limit = kLimit) {
    return RunUntil(
        *network_,
        [&] {
          for (const auto& d : downloads)
            if (!d->done) return false;
          return true;
        },
        limit);
  }

  static DownloadRequest Request(const std::string& path, uint64_t offset = 0, uint64_t size = kDownloadSizeUnknown,
                                 const char* set = nullptr) {
    DownloadRequest r;
    r.serverSet = set;
    r.path = URL::FromPath(path.c_str());
    r.offset = offset;
    r.size = size;
    return r;
  }

  // Shuts the downloader down and runs until its completion has run.
  bool ShutDown() {
    if (!downloader_ || shut_) return true;
    shut_ = true;
    auto done = std::make_shared<bool>(false);
    if (!downloader_->Shutdown(MakeAction([done] { *done = true; }))) return false;
    return RunUntil(
        *network_, [&] { return *done; }, kLimit);
  }

 private:
  std::shared_ptr<SocketNetwork> sockets_;
  std::shared_ptr<Network> network_;
  std::vector<std::shared_ptr<void>> kept_;
  std::shared_ptr<Downloader> downloader_;
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  DownloadError createError_ = DOWNLOAD_ERR_FAILURE;
  bool shut_ = false;
};

}  // namespace qhl::testing
