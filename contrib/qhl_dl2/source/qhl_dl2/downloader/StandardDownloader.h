#pragma once
// qhl::StandardDownloader: the downloader behind the public interface, a thin
// facade over its engine (StandardDownloaderImpl), made by Create.

#include <memory>
#include <string>

#include "qhl_dl2/downloader/Downloader.h"
#include "qhl_dl2/downloader/IStandardCountermeasure.h"
#include "qhl_dl2/downloader/StandardDownloaderParameters.h"

namespace qhl {

class StandardDownloaderImpl;

class StandardDownloader : public Downloader, public IStandardCountermeasure {
 public:
  using Parameters = StandardDownloaderParameters;

  // DOWNLOAD_OK with the downloader in `out`; DOWNLOAD_ERR_INVALID_ARGUMENT
  // without a network; DOWNLOAD_ERR_FAILURE when a requested fetcher or the
  // TLS network could not be made. `out` is left as it was on error.
  static DownloadError Create(std::shared_ptr<Downloader>& out, const Parameters& parameters);

  StandardDownloader() = default;
  ~StandardDownloader() override;

  void AddFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher) override;
  void AddListener(std::shared_ptr<DownloadListener> listener) override;
  std::shared_ptr<DownloadServerSet> GetServerSet(const char* name) override;
  uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadError& error,
                    Action&& completion) override;
  void Cancel(uint64_t id) override;
  void CancelSet(const char* name) override;
  void Preconnect(const char* serverSet, uint32_t connectionsPerHost) override;
  void GetStatistics(DownloadStatistics& out) override;
  void ResetStatistics() override;
  void Shutdown() override;
  bool Shutdown(Action&& completion) override;
  // Dispatcher thread only.
  void EnableTierTwoNoCache(std::string& path) override;

  // The engine, for tests and tools that drive it directly.
  const std::shared_ptr<StandardDownloaderImpl>& Impl() const { return impl_; }

 private:
  std::shared_ptr<StandardDownloaderImpl> impl_;
};

}  // namespace qhl
