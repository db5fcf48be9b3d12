/*
 * Builds the set of local stores for content, patches and configuration, either on disk under one
 * base path or in memory. Both creation functions fill only the empty slots of the component, so a
 * caller can supply its own handlers beforehand or call again later. On disk the data store comes
 * first, because the patch slot is either built on it or shares it.
 */
#include "kavo/client_handler/StorageComponent.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/log/crv/Record.h"
#include "kavo/client_handler/DirectoryHandler.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/container/ContainerHandler.h"
#include "kavo/patch/PatchStorageHandler.h"
#include "qhl_shmem/SharedFile.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;

}  // namespace

// Trailing slashes of both kinds are dropped, but the last character stays, so "/" with "/data"
// gives "//data". An empty base becomes the current directory.
std::string MakeSubdirectoryPath(const std::string& base, const char* suffix) {
  std::string path = base.empty() ? "." : base;
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path + suffix;
}

// A failure returns at once and leaves the handlers made so far in the component, so another call
// goes on from there.
Error CreateStorageComponent(StorageComponent& component, const StorageComponent::Parameters& params) {
  if (params.basePath.empty()) {
    CRV_LOG(crv::log::LEVEL_ERROR, "StorageComponent", "no storage directory specified").Emit();
    return E_INVALID_ARGUMENT;
  }
  if (!component.dataHandler) {
    const std::string directory = MakeSubdirectoryPath(params.basePath, "/data");
    qhl::MakeSharedFolder(directory.c_str());  // an existing folder is fine; the container reports real failures
    ContainerHandlerParams p;
    p.path = directory;
    p.lruTracking = params.lruEnabled;
    p.lru.numShards = params.lruShards;
    p.lru.tableSize = params.lruTableSize;
    p.lru.largeFileSize = params.lruLargeFileSize;
    p.lru.directory = params.lruDirectory;
    p.lru.branch = params.lruBranch;
    Error error = E_SUCCESS;
    RefPtr<ContainerHandler> handler = MakeContainerHandler(p, &error);
    if (!handler) {
      CRV_LOG(crv::log::LEVEL_ERROR, "StorageComponent", "failed to create data storage for base path '%s': %s")
          .AddString(directory.c_str())
          .AddString(GetErrorName(error))
          .Emit();
      // A busy store is told apart from the other failures, which all become E_STORAGE_INIT; the
      // precise error goes to the log only.
      return error == E_BUSY ? E_BUSY : E_STORAGE_INIT;
    }
    component.dataHandler = std::move(handler);
  }
  if (!component.patchHandler) {
    if (params.patchStorage) {
      Error error = E_SUCCESS;
      PatchStorageHandler* patch = CreatePatchStorageHandler(component.dataHandler.Get(), &error);
      if (patch == nullptr) {
        CRV_LOG(crv::log::LEVEL_ERROR, "StorageComponent", "failed to create patch storage handler").Emit();
        return E_FAILURE;
      }
      component.patchHandler = RefPtr<IResidentHandler>::Adopt(patch);
    } else {
      // Both slots then refer to one handler, so patch data lands in the same container as
      // content.
      component.patchHandler = component.dataHandler;
    }
  }
  if (!component.configHandler) {
    const std::string directory = MakeSubdirectoryPath(params.basePath, "/config");
    qhl::MakeSharedFolder(directory.c_str());
    DirectoryHandler::Parameters p;
    // The path is a borrowed pointer into directory, which therefore has to live until the handler
    // has been created.
    p.path = directory.c_str();
    p.allowParentPrefix = true;
    Error error = E_SUCCESS;
    DirectoryHandler* handler = CreateDirectoryHandler(p, &error);
    if (handler == nullptr) {
      CRV_LOG(crv::log::LEVEL_ERROR, "StorageComponent", "failed to create config storage for base path '%s': %s")
          .AddString(directory.c_str())
          .AddString(GetErrorName(error))
          .Emit();
      return error;
    }
    component.configHandler = RefPtr<IQueryHandler>::Adopt(handler);
  }
  return E_SUCCESS;
}

Error CreateMemoryStorageComponent(StorageComponent& component) {
  MemoryHandler::Parameters p;
  p.keyLength = 16;
  // Each slot gets a store of its own, so patches are kept apart from content here, unlike the
  // default on disk.
  if (!component.dataHandler) component.dataHandler = RefPtr<IResidentHandler>::Adopt(CreateMemoryHandler(p));
  if (!component.patchHandler) component.patchHandler = RefPtr<IResidentHandler>::Adopt(CreateMemoryHandler(p));
  if (!component.configHandler) component.configHandler = RefPtr<IQueryHandler>::Adopt(CreateMemoryHandler(p));
  return E_SUCCESS;
}

}  // namespace kavo
