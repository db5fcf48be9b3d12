#pragma once

#include <memory>
#include <string>

#include "base/lock/RefPtr.h"
#include "kavo/QueryHandler.h"
#include "kavo/encoding/PangolinKey.h"
#include "kavo/info/InstallationInfo.h"
#include "qhl_dl2/downloader/Downloader.h"

namespace kavo {

// The client handler's handlers that read straight from the CDN, one per
// area, over one downloader.
struct DownloadComponent {
  struct Parameters {
    std::string branch;                            // empty: the active entry
    InstallationInfo* installationInfo = nullptr;  // CDN path and key name
    std::shared_ptr<qhl::Downloader> downloader;
    bool patch = false;  // also the "patch" handlers
    uint8_t key[32] = {};
    uint32_t keyLength = 0;  // 0: no key given directly
    const char* keyDirectory = nullptr;
  };

  std::shared_ptr<qhl::Downloader> downloader;
  std::string cdnPath;
  PangolinKey key;  // length 0: no encryption
  bool wrapped = false;
  Corvanta::Lock::RefPtr<IQueryHandler> configHandler;
  Corvanta::Lock::RefPtr<IQueryHandler> dataHandler;
  Corvanta::Lock::RefPtr<IQueryHandler> patchHandler;
  Corvanta::Lock::RefPtr<IQueryHandler> dataIndexHandler;   // "data" objects with ".index" appended
  Corvanta::Lock::RefPtr<IQueryHandler> patchIndexHandler;  // "patch" objects with ".index" appended

  DownloadComponent() = default;
  DownloadComponent(const DownloadComponent&) = delete;
  DownloadComponent& operator=(const DownloadComponent&) = delete;
  ~DownloadComponent() {
    patchIndexHandler.Reset();
    dataIndexHandler.Reset();
    patchHandler.Reset();
    dataHandler.Reset();
    configHandler.Reset();
  }
};

// Makes the handlers the component lacks and, with a key, wraps them in
// decryption handlers. Handlers it already has stay as they are.
Error CreateDownloadComponent(DownloadComponent& component, const DownloadComponent::Parameters& parameters);

}  // namespace kavo
