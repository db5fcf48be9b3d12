#pragma once

#include <memory>
#include <string>

#include "downloader/Downloader.h"
#include "kavo/QueryHandler.h"
#include "kavo/RefPtr.h"
#include "kavo/encoding/PangolinKey.h"

namespace kavo {

// The client handler's handlers that read straight from the CDN, one per
// area, over one downloader.
struct DownloadComponent {
  std::shared_ptr<qhl::Downloader> downloader;
  std::string cdnPath;
  PangolinKey key;  // length 0: no encryption
  bool wrapped = false;
  RefPtr<IQueryHandler> configHandler;
  RefPtr<IQueryHandler> dataHandler;
  RefPtr<IQueryHandler> patchHandler;
  RefPtr<IQueryHandler> dataIndexHandler;   // "data" objects with ".index" appended
  RefPtr<IQueryHandler> patchIndexHandler;  // "patch" objects with ".index" appended

  DownloadComponent() = default;
  DownloadComponent(const DownloadComponent&) = delete;
  DownloadComponent& operator=(const DownloadComponent&) = delete;
  ~DownloadComponent() {
    patchIndexHandler.reset();
    dataIndexHandler.reset();
    patchHandler.reset();
    dataHandler.reset();
    configHandler.reset();
  }
};

}  // namespace kavo
