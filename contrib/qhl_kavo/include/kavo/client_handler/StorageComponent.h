#pragma once

#include <cstdint>
#include <string>

#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/QueryHandler.h"

namespace kavo {

// The client handler's local stores: encoded data, patch data and
// configuration files.
struct StorageComponent {
  struct Parameters {
    std::string basePath;       // the data directory; required
    bool patchStorage = false;  // else the data handler also serves patches
    bool lruEnabled = false;
    uint32_t lruShards = 1;
    uint32_t lruTableSize = 65536;
    uint32_t lruLargeFileSize = 1048576;
    std::string lruDirectory;  // empty: the container's own directory
    std::string lruBranch;
  };

  StorageComponent() = default;
  StorageComponent(const StorageComponent&) = delete;
  StorageComponent& operator=(const StorageComponent&) = delete;
  ~StorageComponent() {
    configHandler.Reset();
    patchHandler.Reset();
    dataHandler.Reset();
  }

  Corvanta::Lock::RefPtr<IResidentHandler> dataHandler;
  Corvanta::Lock::RefPtr<IResidentHandler> patchHandler;
  Corvanta::Lock::RefPtr<IQueryHandler> configHandler;
};

// Makes whichever handlers the component lacks: the local container under
// "<base>/data", patch storage over it, and a folder store under "<base>/config".
Error CreateStorageComponent(StorageComponent& component, const StorageComponent::Parameters& params);
// Fills each missing handler with a memory handler that tracks residency.
Error CreateMemoryStorageComponent(StorageComponent& component);

// The base without trailing separators (its first character always kept; an
// empty base is "."), followed by the suffix.
std::string MakeSubdirectoryPath(const std::string& base, const char* suffix);

}  // namespace kavo
