/*
 * Brings a product's files up to date from a patch service and its CDN servers. FetchVersions must
 * find a build first, since Update refuses to run while remoteBuild_ is zero; Update then reads
 * the CDN table and, if needed, the product configuration, and starts a containerless update.
 * Small downloads run on the calling thread, which drives the network dispatcher itself, while the
 * update's threads report through eventHandler_ into status_ and Update polls that. Failures reach
 * the error callback as an ErrorCode, which ThrowForProductError can turn into an exception.
 * CancelAll sets a flag that the steps check as they go.
 */
#include "src/Bootstrapper/core/KavoProduct.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "base/file/File.h"
#include "base/hash/MD5.h"
#include "base/log/qhav/Message.h"
#include "base/socket/Socket.h"
#include "base/string/Compare.h"
#include "base/string/Search.h"
#include "kavo/container/ContainerIndex.h"
#include "kavo/download/DownloadSink.h"
#include "kavo/download/DownloadUtil.h"
#include "kavo/info/InstallationInfo.h"
#include "qhl_dl2/downloader/StandardDownloader.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/shared/Dispatcher.h"
#include "src/Bootstrapper/BootstrapperException.h"
#include "src/Bootstrapper/SetupErrors.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/Bootstrapper/core/LogChannels.h"

namespace Bootstrapper {
namespace {

constexpr const char* kPatchServiceSet = "patch-service";
// A patch service that refuses connections (restarting, the network coming up)
// is asked again after these pauses, about 4 s in all, before the run fails.
constexpr uint32_t kPatchServicePausesMs[] = {250, 500, 1000, 2000};
// The pauses are slept in steps of this length so that a cancel is noticed within about 50 ms
// instead of after a full two seconds.
constexpr uint32_t kPauseStepMs = 50;
// Upper limit, in milliseconds, on how long TakesConnections waits for a pending connection.
constexpr int kConnectProbeMs = 1000;
constexpr const char* kCdnSet = "cdns";
// The update method a product configuration has to name; Update reports a configuration error for
// any other.
constexpr const char* kContainerlessMethod = "containerless_kvdn";
constexpr uint32_t kUnsupportedFolderFlags = 9;
// The patch-service tables and the product configuration are small text files.
constexpr uint64_t kMaxSmallDownload = 4u << 20;

// What the completion of one small download leaves for the waiting caller.
// Shared with the completion, which may run after the caller stopped waiting.
struct DownloadOutcome {
  // Set by the completion and also used by it as a guard, so a second call changes nothing.
  bool done = false;
  KavoProduct::ErrorCode code = KavoProduct::ERROR_NONE;
};

// ERROR_NETWORK is the result that lets DownloadPatchServiceFile try again; the other errors are
// final. A cancelled or rejected transfer maps to ERROR_NONE, which doesn't mean that data
// arrived: DownloadFileToString checks cancellation, the size cap and an empty body separately.
KavoProduct::ErrorCode MapDownloadError(qhl::DownloadError error) {
  if (error == qhl::DOWNLOAD_OK) return KavoProduct::ERROR_NONE;
  PRODUCT_LOG(LEVEL_ERROR) << "Download error - " << qhl::DownloadErrorToString(error);
  switch (error) {
    case qhl::DOWNLOAD_CANCELED:
    case qhl::DOWNLOAD_ERR_REJECTED:
      return KavoProduct::ERROR_NONE;
    case qhl::DOWNLOAD_ERR_NAME_RESOLUTION_FAILED:
    case qhl::DOWNLOAD_ERR_NOT_AVAILABLE:
      return KavoProduct::ERROR_NETWORK;
    case qhl::DOWNLOAD_ERR_FAILURE:
    case qhl::DOWNLOAD_ERR_INVALID_ARGUMENT:
    case qhl::DOWNLOAD_ERR_BAD_URL:
    case qhl::DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED:
      return KavoProduct::ERROR_CONFIGURATION;
    default:
      PRODUCT_LOG(LEVEL_ERROR) << "Unhandled download error!";
      return KavoProduct::ERROR_CONFIGURATION;
  }
}

std::string KeyHex(const kavo::Key& key) { return key.ToHexString(); }

// Collects a small file and refuses it once it is larger than the cap, on the
// server's announced size or on the bytes themselves.
class CappedTextSink : public kavo::DownloadBufferSink {
 public:
  bool Begin(uint64_t id, const qhl::DownloadResource& resource) override {
    // Refuses early when the server announces a size. An unknown size is let through here and left
    // to Content to limit. The cap is 4,194,304 bytes, and a file of exactly that size is still
    // accepted.
    if (resource.size != qhl::kDownloadSizeUnknown && resource.size > kMaxSmallDownload) {
      tooLarge_ = true;
      return false;
    }
    return kavo::DownloadBufferSink::Begin(id, resource);
  }
  bool Content(uint64_t id, const qhl::DownloadContent& content) override {
    // Counts the new block before it is stored, so the buffer doesn't grow past the cap. With
    // 4,194,000 bytes received, a block of 400 would make 4,194,400 and is refused.
    if (Received() + content.length > kMaxSmallDownload) {
      tooLarge_ = true;
      return false;
    }
    return kavo::DownloadBufferSink::Content(id, content);
  }
  bool TooLarge() const { return tooLarge_.load(); }

 protected:
  ~CappedTextSink() override = default;

 private:
  // Set in the sink's callbacks and read by the waiting caller through TooLarge(), hence atomic.
  std::atomic<bool> tooLarge_{false};
};

// True when a connection to the URL's server is taken within a moment.
bool TakesConnections(const qhl::URL& url) {
  if (!url.Host()) return false;
  const bool https = url.Scheme() && Corvanta::String::CompareNoCase(url.Scheme(), "https") == 0;
  // An explicit port wins, as with the default patch service address and its 1119. Otherwise https
  // means 443 and anything else 80.
  const uint16_t port = static_cast<uint16_t>(url.Port() ? url.Port() : (https ? 443 : 80));
  int fd = -1;
  bool connected = Corvanta::Socket::Connect(url.Host(), port, &fd, 0, 0, false);
  // A connection still in progress shows up as a failed call with an open descriptor and
  // EINPROGRESS. errno has to be tested before another call can change it.
  if (!connected && fd >= 0 && errno == EINPROGRESS) {
    pollfd wait{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // Becoming writable isn't enough, because a refused connection also ends the wait. SO_ERROR
    // tells the two apart: zero means that the connection was made.
    connected = ::poll(&wait, 1, kConnectProbeMs) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  if (fd >= 0) Corvanta::Socket::Close(&fd);
  return connected;
}

}  // namespace

void UpdateEventHandler::OnError(kavo::clupdater::ErrorCode code, const char* text) {
  if (errorHandler) errorHandler(code, text);
}

// Without a handler the answer is true, so the update isn't held up. With one, the answer comes
// from OnUpdateProgress, which returns false once cancelled.
bool UpdateEventHandler::OnProgress(uint32_t phase, const char* name, kavo::ContainerlessProgress progress) {
  return progressHandler ? progressHandler(phase, name, progress.completed, progress.total) : true;
}

KavoProduct::KavoProduct(const KavoProductData& data, std::unique_ptr<ProductConfigParser> parser,
                         ErrorCallback onError, const std::string& patchServiceBase)
    : data_(data), onError_(std::move(onError)), parser_(std::move(parser)) {
  // Lowercased once here because these values are later used as lookup keys and in the host name.
  // A region "US" becomes "us", which is also the spelling FindCdnRow compares with.
  data_.productCode = Corvanta::String::ToLower(data_.productCode);
  data_.region = Corvanta::String::ToLower(data_.region);
  data_.branch = Corvanta::String::ToLower(data_.branch);
  data_.fallbackBranch = Corvanta::String::ToLower(data_.fallbackBranch);
  std::replace(data_.installFolder.begin(), data_.installFolder.end(), '\\', '/');
  const std::string base = patchServiceBase.empty()
                               ? "http://" + data_.region + GetPatchServiceHostSuffix() + ":1119/" + data_.productCode
                               : patchServiceBase;
  patchServiceBase_.AssignString(base.c_str());
  eventHandler_ = std::make_unique<UpdateEventHandler>();
  // Both handlers capture this object, so no update may still be reporting once the object is
  // gone. The destructor sees to that by ending update_ first.
  eventHandler_->errorHandler = [this](kavo::clupdater::ErrorCode code, const char* text) {
    OnUpdateError(code, text);
  };
  eventHandler_->progressHandler = [this](uint32_t phase, const char* name, uint64_t amount, uint64_t total) {
    return OnUpdateProgress(phase, name, amount, total);
  };
}

KavoProduct::~KavoProduct() {
  parser_.reset();
  update_.reset();  // joins the update's threads before the status they write goes
  status_.reset();
  // Goes after update_, which was given this handler as a plain pointer.
  eventHandler_.reset();
  ShutDownDownloader();
}

// Also used between retries, not just at the end. It leaves both pointers null, which makes the
// next CreateDownloader build a new pair.
void KavoProduct::ShutDownDownloader() {
  if (downloader_ && network_) {
    // Stopped with the dispatcher run here, since no other thread runs it.
    auto done = std::make_shared<bool>(false);
    if (downloader_->Shutdown(qhl::Action::Create([done] { *done = true; }))) {
      qhl::Dispatcher* dispatcher = network_->GetDispatcher();
      // Bounded at 10,000 rounds so that a shutdown that never completes can't hang the caller.
      // The shared flag stays valid for the action even if the loop gives up first.
      for (int i = 0; i < 10000 && !*done && dispatcher && dispatcher->RunOnce(); ++i) {
      }
    }
  }
  // The downloader was created with a plain pointer to the network, so it is released before the
  // network is shut down.
  downloader_.reset();
  if (network_) network_->Shutdown();
  network_.reset();
}

// Returns false so that a failing step can report and leave in a single return statement.
bool KavoProduct::Report(ErrorCode code, const std::string& text) {
  if (onError_) onError_(code, text);
  return false;
}

KavoProduct::ErrorCode KavoProduct::CreateDownloader() {
  // Callers may ask before each download; an existing downloader is kept along with its server
  // sets.
  if (downloader_) return ERROR_NONE;
  std::shared_ptr<qhl::Network> network;
  if (qhl::StandardNetwork::CreateDefault(network) != qhl::NET_OK || !network) {
    PRODUCT_LOG(LEVEL_ERROR) << "Failed to create network service";
    return ERROR_INTERNAL;
  }
  qhl::StandardDownloader::Parameters parameters;
  parameters.network = network.get();
  parameters.fetchers = qhl::FETCHERS_HTTP | qhl::FETCHERS_HTTPS;
  std::shared_ptr<qhl::Downloader> downloader;
  if (qhl::StandardDownloader::Create(downloader, parameters) != qhl::DOWNLOAD_OK || !downloader) {
    PRODUCT_LOG(LEVEL_ERROR) << "Failed to create standard downloader instance";
    // The network is still a local here and not yet in network_, so ShutDownDownloader wouldn't
    // reach it.
    network->Shutdown();
    return ERROR_INTERNAL;
  }
  std::shared_ptr<qhl::DownloadServerSet> set = downloader->GetServerSet(kPatchServiceSet);
  qhl::DownloadServerInfo server;
  // The set holds just the server part of the address. Requests add their own path, which is why
  // DownloadFileToString takes a set name as well as a URL.
  server.url = qhl::URL::CopyComponents(patchServiceBase_, qhl::URL::SERVER);
  kavo::DownloadUtil::ApplyServerOptions(server);
  network_ = std::move(network);
  downloader_ = std::move(downloader);
  if (!set || set->Add(server) != qhl::DOWNLOAD_OK) {
    PRODUCT_LOG(LEVEL_ERROR) << "Failed to add patching url to server set "
                             << patchServiceBase_.ToString(qhl::URL::ALL);
    return ERROR_INTERNAL;
  }
  return ERROR_NONE;
}

// Downloads one small file and blocks until it ends. The text is written to out at the very end,
// so on an error or a cancel out keeps what it held. A cancel can return ERROR_NONE with out
// unchanged, so callers must look at cancelled_ before they use the text.
KavoProduct::ErrorCode KavoProduct::DownloadFileToString(const qhl::URL& url, const char* serverSet, std::string& out) {
  const ErrorCode created = CreateDownloader();
  if (created != ERROR_NONE) return created;

  qhl::DownloadRequest request;
  request.type = qhl::DOWNLOAD_REQ_GET;
  request.serverSet = serverSet;
  request.path = qhl::URL::CopyComponents(url, qhl::URL::RESOURCE);
  request.offset = 0;
  request.size = qhl::kDownloadSizeUnknown;
  Corvanta::Lock::RefPtr<CappedTextSink> sink(new CappedTextSink);
  auto outcome = std::make_shared<DownloadOutcome>();
  qhl::Action action;
  // Captures the shared outcome and nothing from the stack, because the completion may still run
  // after this method has returned.
  auto* fn = qhl::detail::MakeDownloadFn(action, [outcome](qhl::DownloadError error) {
    if (outcome->done) return;  // at most once
    outcome->code = MapDownloadError(error);
    outcome->done = true;
  });
  const uint64_t id = downloader_->Download(request, sink.Get(), fn->error, std::move(action));

  qhl::Dispatcher* dispatcher = network_->GetDispatcher();
  while (!outcome->done && !cancelled_.load()) {
    // The transfer advances only while this thread runs the dispatcher. If it stops, the loop ends
    // with done still false, which is treated as a failure below.
    if (!dispatcher || !dispatcher->RunOnce()) break;
  }
  // The code is still ERROR_NONE here, since the completion hasn't run. A cancel is therefore not
  // reported as a download error.
  if (cancelled_.load() && !outcome->done) {
    if (id) downloader_->Cancel(id);
    return outcome->code;
  }
  if (!outcome->done) {
    // Nothing was received: that is a failure, not an empty success.
    PRODUCT_LOG(LEVEL_ERROR) << "Download dispatcher stopped before the download of " << url.ToString(qhl::URL::ALL)
                             << " completed";
    return ERROR_CONFIGURATION;
  }
  // Tested before the result code because a rejected transfer is mapped to ERROR_NONE and would
  // otherwise not show as an error at this point.
  if (sink->TooLarge()) {
    PRODUCT_LOG(LEVEL_ERROR) << "Download of " << url.ToString(qhl::URL::ALL) << " is larger than " << kMaxSmallDownload
                             << " bytes";
    return ERROR_CONFIGURATION;
  }
  if (outcome->code != ERROR_NONE) return outcome->code;
  if (cancelled_.load()) return ERROR_NONE;
  const std::vector<uint8_t>& body = sink->Data();
  // An empty body gets its own code even though the transfer itself ended without an error.
  if (body.empty()) {
    PRODUCT_LOG(LEVEL_ERROR) << "Sync retrieved an empty file";
    return ERROR_EMPTY_FILE;
  }
  out.assign(body.begin(), body.end());
  return ERROR_NONE;
}

// Makes one attempt and up to four more, with 250 + 500 + 1000 + 2000 = 3750 ms of pauses between
// them. Retries happen only after ERROR_NETWORK and only while the server doesn't accept a
// connection.
KavoProduct::ErrorCode KavoProduct::DownloadPatchServiceFile(const char* name, std::string& out) {
  const qhl::URL url = qhl::URL::FromRelative(patchServiceBase_, name);
  ErrorCode result = DownloadFileToString(url, kPatchServiceSet, out);
  for (const uint32_t pauseMs : kPatchServicePausesMs) {
    // A service that answers but lacks the file is not asked again.
    if (result != ERROR_NETWORK || cancelled_.load() || TakesConnections(patchServiceBase_)) break;
    PRODUCT_LOG(LEVEL_WARNING) << "The patch service did not answer; asking again in " << pauseMs << " ms";
    // Sleeps in 50 ms steps, so the first pause takes five of them, and stops early on a cancel.
    for (uint32_t waited = 0; waited < pauseMs && !cancelled_.load(); waited += kPauseStepMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPauseStepMs));
    }
    if (cancelled_.load()) break;
    // A fresh downloader: the failed one holds the host back for longer than the pause.
    ShutDownDownloader();
    // CreateDownloader, called from within, builds the replacement. It refills the patch service
    // set but not the CDN set, so the CDN servers have to be added after the last patch service
    // download that precedes their use.
    result = DownloadFileToString(url, kPatchServiceSet, out);
  }
  return result;
}

bool KavoProduct::FetchVersions(const ProgressCallback& progress) {
  if (progress) progress(0.0f);
  // A build found earlier is kept, so calling again reports full progress without another request.
  if (remoteBuild_ == 0) {
    PRODUCT_LOG(LEVEL_INFO) << "Fetching remote version info for " << data_.productCode;
    std::string text;
    ErrorCode result = DownloadPatchServiceFile("versions", text);
    if (result == ERROR_NONE && !cancelled_.load()) {
      std::istringstream in(text);
      versions_ = kavo::VersionInfo();
      // A table that fails to parse is replaced by an empty one. No half-read row can then be
      // picked, and the missing branch becomes a configuration error.
      if (!versions_.Parse(in)) versions_ = kavo::VersionInfo();
      const kavo::VersionInfoEntry* row = SelectBranch();
      if (row) {
        remoteBuild_ = static_cast<int32_t>(row->buildId);
      } else {
        result = ERROR_CONFIGURATION;
      }
    }
    if (result != ERROR_NONE) {
      PRODUCT_LOG(LEVEL_ERROR) << "Failed to download versions file";
      return Report(result, std::string());
    }
    // A cancel isn't reported as an error: the method returns true but leaves the build at zero,
    // which Update takes as not fetched.
    if (cancelled_.load()) remoteBuild_ = 0;
  }
  if (progress) progress(1.0f);
  return true;
}

// The rows are looked up by branch name, first the requested one, then the fallback if there is
// one. The returned pointer refers into versions_, so it is good only until that table is
// replaced.
const kavo::VersionInfoEntry* KavoProduct::SelectBranch() const {
  if (const kavo::VersionInfoEntry* row = versions_.FindRegion(data_.branch.c_str())) return row;
  PRODUCT_LOG(LEVEL_ERROR) << "Branch not found in build config, " << data_.branch;
  if (data_.fallbackBranch.empty()) return nullptr;
  if (const kavo::VersionInfoEntry* row = versions_.FindRegion(data_.fallbackBranch.c_str())) return row;
  PRODUCT_LOG(LEVEL_ERROR) << "Fallback branch not found in build config, " << data_.fallbackBranch;
  return nullptr;
}

const kavo::CDNInfoEntry* KavoProduct::FindCdnRow(const kavo::CDNInfo& cdns) const {
  if (const kavo::CDNInfoEntry* row = cdns.FindEntry(data_.region.c_str())) return row;
  PRODUCT_LOG(LEVEL_ERROR) << "Region not found in config, " << data_.region;
  // "us" is the fallback itself, so a second lookup would only fail again. For a region "kr"
  // missing from the table, the "us" row is used instead.
  if (data_.region == "us") return nullptr;
  if (const kavo::CDNInfoEntry* row = cdns.FindEntry("us")) return row;
  PRODUCT_LOG(LEVEL_ERROR) << "Fallback region not found in config, us";
  return nullptr;
}

// Fills the caller's table rather than a local one, because Update keeps a pointer to one of its
// rows for the rest of the run.
KavoProduct::ErrorCode KavoProduct::SetUpCdnServers(kavo::CDNInfo& cdns) {
  std::string text;
  const ErrorCode result = DownloadPatchServiceFile("cdns", text);
  if (result != ERROR_NONE) return result;
  if (cancelled_.load()) return ERROR_NONE;
  std::istringstream in(text);
  if (!cdns.Parse(in)) cdns = kavo::CDNInfo();
  const kavo::CDNInfoEntry* row = FindCdnRow(cdns);
  if (!row) return ERROR_CONFIGURATION;
  // Fetched after the table has been downloaded, since a retry during that download replaces
  // downloader_ and its sets with it.
  std::shared_ptr<qhl::DownloadServerSet> set = downloader_->GetServerSet(kCdnSet);
  for (const std::string& url : row->GetServerUrls()) {
    qhl::DownloadServerInfo server;
    server.url.AssignString(url.c_str());
    kavo::DownloadUtil::ApplyServerOptions(server);
    // One server that can't be added is logged and skipped; the others remain usable.
    if (!set || set->Add(server) != qhl::DOWNLOAD_OK) {
      PRODUCT_LOG(LEVEL_WARNING) << "Failed to add cdn url to server set " << url;
    }
  }
  return ERROR_NONE;
}

// Tries the CDN first when the version row carries a configuration key and the CDN row has a path
// for it. If that fails in any way other than a cancel, the patch service's copy is used. Expects
// parser_ to be set, which Update checks beforehand.
KavoProduct::ErrorCode KavoProduct::LoadProductConfig(const kavo::VersionInfoEntry& version,
                                                      const kavo::CDNInfoEntry& cdn, std::vector<std::string>& tags,
                                                      std::string& updateMethod) {
  std::string text;
  bool loaded = false;
  if (version.productConfig.size != 0 && !cdn.configPath.empty()) {
    char cdnPath[128];
    version.productConfig.ToCdnPath(cdnPath, sizeof cdnPath);
    const std::string path = cdn.configPath + "/" + cdnPath;
    loaded = DownloadFileToString(qhl::URL::FromPath(path.c_str()), kCdnSet, text) == ERROR_NONE;
    if (cancelled_.load()) return ERROR_NONE;
    // Found by its key, so it must be what the key names.
    if (loaded) {
      const Corvanta::Hash::MD5Digest digest = Corvanta::Hash::MD5(text.data(), text.size());
      if (!(kavo::Key(digest.data(), digest.size()) == version.productConfig)) {
        PRODUCT_LOG(LEVEL_ERROR) << "Product config does not match its key " << KeyHex(version.productConfig)
                                 << ", got=" << KeyHex(kavo::Key(digest.data(), digest.size()));
        // Text that doesn't match its key is dropped and treated like a failed download, so the
        // fallback below still gets its turn.
        text.clear();
        loaded = false;
      }
    }
  }
  if (!loaded) {
    const ErrorCode result = FetchProductConfig(text);
    if (result != ERROR_NONE) return result;
  }
  // A cancelled download ends with no text: nothing to parse, and no error.
  if (cancelled_.load()) return ERROR_NONE;
  parser_->Parse(text);
  // Both the tags and the update method are required. Update needs the tags to select content and
  // the method to decide whether it can go on.
  tags = parser_->GetTags();
  if (tags.empty()) {
    PRODUCT_LOG(LEVEL_ERROR) << "Missing tags in product config";
    return ERROR_CONFIGURATION;
  }
  updateMethod = parser_->GetUpdateMethod();
  if (updateMethod.empty()) {
    PRODUCT_LOG(LEVEL_ERROR) << "Missing update method in product config";
    return ERROR_CONFIGURATION;
  }
  return ERROR_NONE;
}

KavoProduct::ErrorCode KavoProduct::FetchProductConfig(std::string& out) {
  out.clear();
  // The checksum list is what vouches for the configuration: without it the
  // configuration is not taken.
  std::string blobs;
  const ErrorCode blobsResult = DownloadPatchServiceFile("blobs", blobs);
  if (blobsResult != ERROR_NONE) {
    PRODUCT_LOG(LEVEL_ERROR) << "Failed to obtain product config metadata for validation";
    return blobsResult;
  }
  if (cancelled_.load()) return ERROR_NONE;
  std::vector<std::string> pieces;
  size_t start = 0;
  // Runs one past the end so that the last piece is kept even without a closing separator. Line
  // ends and bars split alike, and empty pieces stay in the list, which keeps the positions fixed:
  // "all|x|abc" and "all||abc" both have "abc" two places after "all".
  for (size_t i = 0; i <= blobs.size(); ++i) {
    if (i == blobs.size() || blobs[i] == '\r' || blobs[i] == '\n' || blobs[i] == '|') {
      pieces.push_back(blobs.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string expected;
  bool found = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The first "all" decides. If fewer than two pieces follow it, nothing is found and the search
    // still ends there.
    if (pieces[i] == "all") {
      if (i + 2 < pieces.size()) {
        expected = pieces[i + 2];
        found = true;
      }
      break;
    }
  }
  if (!found) {
    PRODUCT_LOG(LEVEL_ERROR) << "Failed to parse blobs file for " << data_.productCode << ". Content: \"" << blobs
                             << "\"";
    return ERROR_CONFIGURATION;
  }

  const ErrorCode result = DownloadPatchServiceFile("blob/game", out);
  if (result != ERROR_NONE) {
    out.clear();
    return result;
  }
  if (cancelled_.load()) return ERROR_NONE;
  const Corvanta::Hash::MD5Digest digest = Corvanta::Hash::MD5(out.data(), out.size());
  kavo::Key expectedKey;
  kavo::Key::ParseHexPrefix(expectedKey, expected.c_str(), expected.size());
  const kavo::Key computed(digest.data(), digest.size());
  // An MD5 digest has 16 bytes, that is 32 hex digits. The size test turns away a checksum that is
  // too short or not hexadecimal before the values are compared.
  if (expectedKey.size != 16 || !(expectedKey == computed)) {
    PRODUCT_LOG(LEVEL_ERROR) << "Blob md5 mismatch, got=" << KeyHex(computed) << " expected=" << expected;
    // Emptied on a mismatch so that the caller can't go on with text that failed its check.
    out.clear();
    return ERROR_CONFIGURATION;
  }
  return ERROR_NONE;
}

KavoProduct::ErrorCode KavoProduct::PrepareInstallFolder(const std::string& folder) {
  if (kavo::CheckContainerIndexPath(folder.c_str(), kUnsupportedFolderFlags) != 0) {
    PRODUCT_LOG(LEVEL_ERROR) << "Installation to network folders is not supported: " << folder;
    return ERROR_UNSUPPORTED_FOLDER;
  }
  // An existing folder is taken as it is. If creating one fails, the folder is looked for once
  // more, so one that another process made in the meantime also counts.
  if (Corvanta::File::IsLocalDirectory(folder.c_str())) return ERROR_NONE;
  // With the program's file-creation mask: the folder lies in the user's own
  // data folder, and the Agent is refused from a folder others may write.
  if (Corvanta::File::CreateDirectory(folder.c_str(), true, false) || Corvanta::File::IsLocalDirectory(folder.c_str()))
    return ERROR_NONE;
  PRODUCT_LOG(LEVEL_ERROR) << "Failed to create download directory: " << folder;
  return ERROR_CREATE_FOLDER;
}

// Blocks until the update has ended. A false result without a report usually means a cancel;
// failures found on the way go through Report first.
bool KavoProduct::Update(const ProgressCallback& progress) {
  if (remoteBuild_ == 0) {
    PRODUCT_LOG(LEVEL_ERROR) << "Attempt to download without syncing with remote service first";
    return Report(ERROR_INTERNAL, std::string());
  }
  if (progress) progress(0.0f);
  if (data_.usesProductConfig && !parser_) {
    PRODUCT_LOG(LEVEL_FATAL) << "No product config parser found!";
    // A product that needs a configuration but has no parser is a mistake in the calling code, not
    // a condition of the run, so it ends the program instead of being reported.
    std::abort();
  }
  const kavo::VersionInfoEntry* version = SelectBranch();
  if (!version) return Report(ERROR_CONFIGURATION, std::string());
  // Checked before the CDN table is requested, so an unusable folder fails without that download.
  // The folder goes along as the text that ends up in the error message.
  const ErrorCode folderResult = PrepareInstallFolder(data_.installFolder);
  if (folderResult != ERROR_NONE) return Report(folderResult, data_.installFolder);

  kavo::CDNInfo cdns;
  const ErrorCode cdnResult = SetUpCdnServers(cdns);
  if (cdnResult != ERROR_NONE) {
    PRODUCT_LOG(LEVEL_ERROR) << "Failed to download cdns file";
    return Report(cdnResult, std::string());
  }
  if (cancelled_.load()) return false;
  const kavo::CDNInfoEntry* cdn = FindCdnRow(cdns);
  if (!cdn) return false;

  // An earlier update has stopped (its loop below waited for that); it goes
  // before the status it reported into.
  update_.reset();
  // Starts without the error and progress of an earlier update, which would otherwise be read as
  // this one's.
  status_ = std::make_unique<UpdateStatus>();

  std::string tagsText;
  if (data_.usesProductConfig) {
    std::vector<std::string> tags;
    std::string method;
    const ErrorCode result = LoadProductConfig(*version, *cdn, tags, method);
    // Looked at before the result, so that a step cut short by a cancel isn't reported as a
    // configuration error.
    if (cancelled_.load()) return false;
    if (result != ERROR_NONE) {
      PRODUCT_LOG(LEVEL_ERROR) << "Failed to obtain product config blob file";
      return Report(result, std::string());
    }
    if (method != kContainerlessMethod) {
      PRODUCT_LOG(LEVEL_ERROR) << "Unsupported update method, " << method;
      return Report(ERROR_CONFIGURATION, std::string());
    }
    if (cancelled_.load()) return false;
    // Joins the tags with single spaces: "OSX" and "x86_64" give "OSX x86_64", and a locale "frFR"
    // added below makes it "OSX x86_64 frFR".
    for (size_t i = 0; i < tags.size(); ++i) tagsText += (i ? " " : "") + tags[i];
  } else {
    PRODUCT_LOG(LEVEL_DEBUG) << "No remote product config needed for " << data_.productCode;
    tagsText = "OSX";
  }
  if (!data_.locale.empty()) tagsText += " " + data_.locale;

  kavo::InstallationInfo info;
  kavo::InstallInfoEntry entry;
  // The entry keeps the requested branch name even when SelectBranch fell back to another row; the
  // keys then come from that other row. The same name is made active and passed in the parameters,
  // and the three have to agree.
  entry.branch = data_.branch;
  entry.buildKey = version->buildConfig;
  entry.cdnKey = version->cdnConfig;
  entry.cdnPath = cdn->path;
  entry.cdnServers = cdn->GetServerUrls();
  entry.tags = tagsText;
  info.AddEntry(entry);
  info.MakeBranchActive(data_.branch.c_str());

  kavo::ContainerlessUpdateParams params;
  params.sourceFolder = params.installFolder = data_.installFolder;
  params.branch = data_.branch;
  params.installationInfo = &info;
  params.reporter = eventHandler_.get();
  update_ = kavo::MakeContainerLessClientUpdate(params, nullptr);
  if (!update_) return Report(ERROR_INTERNAL, std::string());

  PRODUCT_LOG(LEVEL_DEBUG) << "Beginning Download: "
                           << " productCode=" << data_.productCode << " locale=" << data_.locale
                           << " downloadRegion=" << data_.region << " installLocation=" << data_.installFolder
                           << " buildConfig=" << KeyHex(version->buildConfig)
                           << " cdnConfig=" << KeyHex(version->cdnConfig);
  if (!update_->Start()) {
    PRODUCT_LOG(LEVEL_ERROR) << "Failed to start update";
    return Report(ERROR_INTERNAL, std::string());
  }
  bool succeeded = false;
  // GetResult returns true while the update is still running and fills in succeeded when it has
  // ended. A cancel doesn't leave the loop: it asks the update to stop, repeats this about every
  // 100 ms, and waits until the threads are done.
  while (update_->GetResult(&succeeded)) {
    if (cancelled_.load()) {
      PRODUCT_LOG(LEVEL_INFO) << "Canceling update";
      update_->Cancel();
      if (qhl::Downloader* downloader = update_->GetDownloader()) downloader->Shutdown();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (progress) progress(status_->fraction.load());
  }
  int32_t error;
  std::string text;
  {
    // Error and text are written under this lock by the update's callbacks, so they are copied
    // together. The fraction is atomic and was read above without it.
    std::lock_guard<std::mutex> lock(status_->mutex);
    error = status_->error;
    text = status_->text;
  }
  // A recorded error decides the outcome whatever succeeded says. The text is the last name seen
  // in the install phase, which ThrowForProductError uses as the file name for a write error.
  if (error != ERROR_NONE) {
    PRODUCT_LOG(LEVEL_ERROR) << "Error occurred during update: " << error;
    return Report(static_cast<ErrorCode>(error), text);
  }
  if (!cancelled_.load() && progress) progress(1.0f);
  return succeeded;
}

// Called by the running update. The message text is only logged; what Update later returns is the
// mapped code, and a later error replaces an earlier one.
void KavoProduct::OnUpdateError(kavo::clupdater::ErrorCode code, const char* text) {
  PRODUCT_LOG(LEVEL_ERROR) << "KVDN Error: code=" << static_cast<int32_t>(code)
                           << " message=" << (text ? text : "(null)");
  const std::optional<ErrorCode> known = ProductErrorFor(code);
  if (!known) {
    PRODUCT_LOG(LEVEL_ERROR) << "Unhandled KVDN error=" << static_cast<int32_t>(code);
  }
  // Codes without a mapping are logged above and then count as internal errors.
  const ErrorCode mapped = known.value_or(ERROR_INTERNAL);
  if (!status_) return;
  std::lock_guard<std::mutex> lock(status_->mutex);
  status_->error = mapped;
}

// Turns the phases into one fraction. Install progress sets the base and download progress is
// added on top: 30 of 100 in the install phase gives 0.3, and a download amount of 20 with the
// same total then gives 50 of 100, or 0.5. The returned false tells the update to stop.
bool KavoProduct::OnUpdateProgress(uint32_t phase, const char* name, uint64_t amount, uint64_t total) {
  if (!status_) return !cancelled_.load();
  std::lock_guard<std::mutex> lock(status_->mutex);
  if (phase == kavo::clupdater::CLU_PHASE_INSTALL) {
    if (name) status_->text = name;
    status_->done = amount;
    status_->base = amount;
    status_->total = total;
  } else if (phase == kavo::clupdater::CLU_PHASE_DOWNLOAD) {
    status_->done = status_->base + amount;
  } else if (phase > kavo::clupdater::CLU_PHASE_POST) {
    PRODUCT_LOG(LEVEL_ERROR) << "Unhandled KVDN progress code=" << phase;
  }
  // Guards the division; a report without a total leaves the previous fraction standing.
  if (total != 0) {
    status_->fraction.exchange(static_cast<float>(status_->done) / static_cast<float>(total));
  }
  return !cancelled_.load();
}

// Only raises the flag, and the running loops act on it when they next look. Nothing here lowers
// it again, so further downloads on the same object end early.
void KavoProduct::CancelAll() {
  PRODUCT_LOG(LEVEL_DEBUG) << "CancelAll received";
  cancelled_.exchange(true);
}

// Sorts the updater's codes by what the user can be told. No value comes back for an unlisted
// code, which lets OnUpdateError log it before settling on ERROR_INTERNAL.
std::optional<KavoProduct::ErrorCode> ProductErrorFor(kavo::clupdater::ErrorCode code) {
  using namespace kavo::clupdater;
  switch (code) {
    // What arrived is missing or does not match its key: a failed download,
    // never an internal error naming a file.
    case CLU_BUILD_CONFIG:
    case CLU_CDN_CONFIG:
    case CLU_ARCHIVE_GROUP:
    case CLU_INSTALL_MANIFEST:
    case CLU_ENCODING_TABLE:
    case CLU_INSTALL_DOWNLOAD:
    case CLU_INSTALL_DATA:
      return KavoProduct::ERROR_CONTENT;
    // The commit or its rollback could not move the folder's files: a write
    // failure there; the next run finishes or undoes what the journal holds.
    case CLU_INSTALL_IO:
    case CLU_CLEANUP_ROLLED_BACK:
    case CLU_CLEANUP_REPAIR:
      return KavoProduct::ERROR_FILE_IO;
    // The keys to read the content: missing, or the build configuration that
    // names them did not pass its check.
    case CLU_ENCRYPTION_KEY:
    case CLU_KEYRING:
    case CLU_INSTALL_CRYPTKEY:
      return KavoProduct::ERROR_DECRYPTION;
    case CLU_INSTALL_TOO_MUCH_DATA:
    case CLU_INSTALL_DISK_FULL:
      return KavoProduct::ERROR_DISK_SPACE;
  }
  return std::nullopt;
}

// Doesn't return: each branch throws, and ERROR_NONE would land in the default one, so callers
// should pass real errors. What the text means depends on the code: a file name for write errors,
// a folder for the two folder errors, and a plain message by default.
void ThrowForProductError(KavoProduct::ErrorCode code, const std::string& text) {
  switch (code) {
    case KavoProduct::ERROR_CONFIGURATION:
    case KavoProduct::ERROR_EMPTY_FILE:
      throw BootstrapperException(kErrorPatchInformation, {});
    case KavoProduct::ERROR_NETWORK:
      throw BootstrapperException(kErrorPatchServiceUnreachable, {});
    case KavoProduct::ERROR_CONTENT:
    case KavoProduct::ERROR_DECRYPTION:
      throw BootstrapperException(kErrorUpdateDownload, {});
    case KavoProduct::ERROR_FILE_IO:
      throw BootstrapperException(kErrorUpdateWriteFile, {{"file", text}});
    case KavoProduct::ERROR_CREATE_FOLDER:
      throw BootstrapperException(kErrorUpdateCreateFolder, {{"directory", text}});
    case KavoProduct::ERROR_UNSUPPORTED_FOLDER:
      throw BootstrapperException(kErrorCreateFolder, {{"directory", text}});
    case KavoProduct::ERROR_DISK_SPACE:
      throw BootstrapperException(kErrorDiskFull, {});
    default:
      throw BootstrapperException(kErrorUnexpected, {{"message", text}});
  }
}

}  // namespace Bootstrapper
