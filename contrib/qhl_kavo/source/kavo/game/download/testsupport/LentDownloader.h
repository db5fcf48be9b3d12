#pragma once

#include <memory>
#include <thread>

#include "kavo/download/DownloadUtil.h"
#include "qhl_dl2/downloader/StandardDownloader.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/shared/Dispatcher.h"
#include "qhl_dl2/testsupport/DownloadTestbed.h"

namespace kavo::test {

// A downloader with the short time-outs of the download stack's own tests,
// its dispatcher run on a thread of its own, for lending to utilities.
class LentDownloader {
 public:
  LentDownloader() {
    qhl::StandardNetwork::CreateDefault(network_);
    auto p = qhl::testing::DownloadTestbed::FastParameters();
    p.network = network_.get();
    qhl::StandardDownloader::Create(downloader_, p);
    thread_ = std::thread([network = network_] {
      while (network->GetDispatcher()->RunOnce()) {
      }
    });
  }
  ~LentDownloader() { Stop(); }
  LentDownloader(const LentDownloader&) = delete;
  LentDownloader& operator=(const LentDownloader&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    DownloadUtil::Shutdown(downloader_);
    network_->ShutdownAndWait();
    thread_.join();
  }
  const std::shared_ptr<qhl::Downloader>& Get() const { return downloader_; }

 private:
  std::shared_ptr<qhl::Network> network_;
  std::shared_ptr<qhl::Downloader> downloader_;
  std::thread thread_;
};

}  // namespace kavo::test
