#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/lock/RefPtr.h"
#include "contrib/qhl_url/URL.h"
#include "kavo/Error.h"
#include "qhl_dl2/downloader/DownloadError.h"
#include "qhl_dl2/downloader/DownloadListener.h"
#include "qhl_dl2/downloader/DownloadRequest.h"
#include "qhl_dl2/downloader/DownloadServerInfo.h"
#include "qhl_dl2/downloader/DownloadSink.h"
#include "qhl_dl2/downloader/Downloader.h"

namespace qhl {
class Network;
}

namespace kavo {

// The content library's owner of one downloader: a borrowed one, or its own
// over a network whose dispatcher runs on a thread of the utility. Downloads
// block their caller until they end; never call them on the network thread.
class DownloadUtil {
 public:
  struct Parameters {
    std::shared_ptr<qhl::Downloader> downloader;      // set: nothing is created
    std::shared_ptr<qhl::DownloadListener> listener;  // added to a created downloader
    std::vector<std::string> defaultServers;          // the "default" set of a created downloader
    bool eventAnalysis = false;
  };

  explicit DownloadUtil(const Parameters& parameters);
  ~DownloadUtil();
  DownloadUtil(const DownloadUtil&) = delete;
  DownloadUtil& operator=(const DownloadUtil&) = delete;

  qhl::DownloadError Download(const qhl::DownloadRequest& request,
                              const Corvanta::Lock::RefPtr<qhl::DownloadSink>& sink);
  // The set to use for a URL: "default" without a host, else one named by the
  // URL's origin, with that origin as its server. Null on failure.
  const char* GetServerSetForUrl(const qhl::URL& url);
  // GET of the URL's path and query; size all ones: to the end.
  qhl::DownloadError DownloadUrl(const qhl::URL& url, const Corvanta::Lock::RefPtr<qhl::DownloadSink>& sink,
                                 uint8_t flags, uint64_t offset, uint64_t size);
  // On success `data` is replaced by exactly the received bytes (null for
  // none); otherwise it and `length` stay as they were.
  qhl::DownloadError DownloadUrlToBuffer(const qhl::URL& url, std::unique_ptr<uint8_t[]>& data, uint64_t& length,
                                         uint8_t flags, uint64_t offset, uint64_t size);
  qhl::DownloadError RequestUrlSize(const qhl::URL& url, const Corvanta::Lock::RefPtr<qhl::DownloadSink>& sink,
                                    uint8_t flags);
  qhl::DownloadError GetUrlSize(const qhl::URL& url, uint64_t& size, uint8_t flags);

  // One-shot forms: a temporary utility over `downloader` (or, when it is
  // empty, over a network and downloader of its own).
  static qhl::DownloadError DownloadUrl(const std::shared_ptr<qhl::Downloader>& downloader, const qhl::URL& url,
                                        const Corvanta::Lock::RefPtr<qhl::DownloadSink>& sink, uint8_t flags,
                                        uint64_t offset, uint64_t size);
  static qhl::DownloadError DownloadUrlToBuffer(const std::shared_ptr<qhl::Downloader>& downloader, const qhl::URL& url,
                                                std::unique_ptr<uint8_t[]>& data, uint64_t& length, uint8_t flags,
                                                uint64_t offset, uint64_t size);
  static qhl::DownloadError RequestUrlSize(const std::shared_ptr<qhl::Downloader>& downloader, const qhl::URL& url,
                                           const Corvanta::Lock::RefPtr<qhl::DownloadSink>& sink, uint8_t flags);
  static qhl::DownloadError GetUrlSize(const std::shared_ptr<qhl::Downloader>& downloader, const qhl::URL& url,
                                       uint64_t& size, uint8_t flags);

  // Shuts the downloader down and waits at most 30 s for it to confirm.
  static bool Shutdown(const std::shared_ptr<qhl::Downloader>& downloader);

  // Server records as the setup program describes its servers: "fallback"
  // and "maxhosts" in the URL's query become the record's options, and the
  // query is removed.
  static qhl::DownloadServerInfo MakeServerInfo(const qhl::URL& url);
  static qhl::DownloadServerInfo MakeServerInfo(const char* text);
  static void ApplyServerOptions(qhl::DownloadServerInfo& server);

  // The borrowed or created downloader; empty when creation failed.
  const std::shared_ptr<qhl::Downloader>& downloader() const { return downloader_; }
  bool OwnsNetwork() const { return networkThread_.joinable(); }

 private:
  void CreateDownloader();
  static void RunNetwork(std::shared_ptr<qhl::Network> network);

  Parameters parameters_;
  std::shared_ptr<qhl::Downloader> downloader_;
  std::shared_ptr<qhl::Network> network_;
  std::thread networkThread_;
};

// The content library's code for a download's outcome; a sink's rejection
// counts as a cancellation.
Error DownloadErrorToError(qhl::DownloadError error);

}  // namespace kavo
