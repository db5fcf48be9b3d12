#pragma once

// Keeps one product of the platform current: asks the patch service for the
// product's versions and CDNs, fetches its product configuration and runs an
// in-place update of its folder. Small files are downloaded over the
// product's own downloader with the dispatcher run on the calling thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "contrib/qhl_url/URL.h"
#include "kavo/containerless/ContainerlessUpdate.h"
#include "kavo/info/CDNInfo.h"
#include "kavo/info/VersionInfo.h"
#include "src/Bootstrapper/core/ProductConfigParser.h"
#include "src/Bootstrapper/core/ProductControl.h"

namespace qhl {
class Downloader;
class Network;
}  // namespace qhl

namespace Bootstrapper {

struct KavoProductData {
  explicit KavoProductData(std::string productCode = {}) : productCode(std::move(productCode)) {}

  std::string productCode;
  std::string region = "us";
  std::string branch;
  std::string fallbackBranch;
  int32_t installedBuild = -1;
  std::string installFolder;
  std::string locale;
  bool usesProductConfig = true;
};

// Hands the update's reports to two function objects.
class UpdateEventHandler : public kavo::ContainerlessReporter {
 public:
  using ErrorHandler = std::function<void(kavo::clupdater::ErrorCode, const char*)>;
  using ProgressHandler = std::function<bool(uint32_t, const char*, uint64_t, uint64_t)>;

  // The update's worker thread.
  void OnError(kavo::clupdater::ErrorCode code, const char* text) override;
  // The update's worker thread, and its network thread for download reports (phase 11).
  bool OnProgress(uint32_t phase, const char* name, kavo::ContainerlessProgress progress) override;
  // The update's worker thread.
  void OnCleanupError(const char*) override {}

  ErrorHandler errorHandler;
  ProgressHandler progressHandler;
};

class KavoProduct : public ProductControl {
 public:
  enum ErrorCode : int32_t {
    ERROR_NONE = 0,
    ERROR_INTERNAL = 1,
    ERROR_CONFIGURATION = 2,
    ERROR_EMPTY_FILE = 3,
    ERROR_NETWORK = 4,
    ERROR_CONTENT = 5,
    ERROR_DECRYPTION = 6,
    ERROR_FILE_IO = 7,
    ERROR_CREATE_FOLDER = 8,
    ERROR_UNSUPPORTED_FOLDER = 9,
    ERROR_DISK_SPACE = 10,
  };
  using ErrorCallback = std::function<void(ErrorCode, const std::string&)>;

  struct UpdateStatus {
    std::mutex mutex;  // the update reports from its worker and its network thread
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t base = 0;
    std::atomic<float> fraction{0.0f};
    int32_t error = ERROR_NONE;
    std::string text;
  };

  // The patch service is "http://<region><host suffix>:1119/<product code>";
  // a non-empty `patchServiceBase` replaces that address.
  // Main thread, from the bootstrap object's constructor; destroyed there too,
  // once the worker has ended.
  KavoProduct(const KavoProductData& data, std::unique_ptr<ProductConfigParser> parser, ErrorCallback onError,
              const std::string& patchServiceBase = {});
  ~KavoProduct() override;
  KavoProduct(const KavoProduct&) = delete;
  KavoProduct& operator=(const KavoProduct&) = delete;

  // The worker thread, one call at a time; the downloads run their
  // dispatcher on it.
  bool FetchVersions(const ProgressCallback& progress) override;
  // The worker thread.
  bool IsUpdateAvailable() const override { return data_.installedBuild < remoteBuild_; }
  // The worker thread, which polls the update every 100 ms and calls `progress` there.
  bool Update(const ProgressCallback& progress) override;
  // Any thread; final.
  void CancelAll() override;
  // The worker thread.
  ErrorCode DownloadFileToString(const qhl::URL& url, const char* serverSet, std::string& out);

  // Any thread: set at construction.
  const KavoProductData& Data() const { return data_; }
  // Any thread: set at construction.
  const qhl::URL& PatchServiceBase() const { return patchServiceBase_; }
  // The worker thread, which FetchVersions sets it on.
  int32_t RemoteBuild() const override { return remoteBuild_; }
  // Any thread.
  bool IsCancelled() const { return cancelled_.load(); }

 private:
  ErrorCode CreateDownloader();
  ErrorCode DownloadPatchServiceFile(const char* name, std::string& out);
  // Stops and forgets the downloader and its network; the next download makes new ones.
  void ShutDownDownloader();
  const kavo::VersionInfoEntry* SelectBranch() const;
  const kavo::CDNInfoEntry* FindCdnRow(const kavo::CDNInfo& cdns) const;
  ErrorCode PrepareInstallFolder(const std::string& folder);
  ErrorCode SetUpCdnServers(kavo::CDNInfo& cdns);
  ErrorCode LoadProductConfig(const kavo::VersionInfoEntry& version, const kavo::CDNInfoEntry& cdn,
                              std::vector<std::string>& tags, std::string& updateMethod);
  ErrorCode FetchProductConfig(std::string& out);
  void OnUpdateError(kavo::clupdater::ErrorCode code, const char* text);
  bool OnUpdateProgress(uint32_t phase, const char* name, uint64_t amount, uint64_t total);
  bool Report(ErrorCode code, const std::string& text);

  KavoProductData data_;
  qhl::URL patchServiceBase_;
  ErrorCallback onError_;
  std::atomic<bool> cancelled_{false};
  int32_t remoteBuild_ = 0;
  kavo::VersionInfo versions_;
  std::shared_ptr<qhl::Downloader> downloader_;
  std::shared_ptr<qhl::Network> network_;
  std::unique_ptr<UpdateEventHandler> eventHandler_;
  std::unique_ptr<kavo::IContainerLessClientUpdate> update_;
  std::unique_ptr<UpdateStatus> status_;
  std::unique_ptr<ProductConfigParser> parser_;
};

// The product error an update failure stands for; empty for a code the update
// does not report.
std::optional<KavoProduct::ErrorCode> ProductErrorFor(kavo::clupdater::ErrorCode code);

// Throws the setup error that stands for a product error; never returns.
[[noreturn]] void ThrowForProductError(KavoProduct::ErrorCode code, const std::string& text);

}  // namespace Bootstrapper
