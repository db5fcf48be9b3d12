/*
 * Chooses the handlers through which content, patches and configuration are read. In local mode
 * they are the storage handlers themselves; in async mode an AsyncStreamer makes the data and
 * patch handlers over the local stores; otherwise a StreamingHandler joins an archive source to a
 * local store. Configuration is set up last and in the same way for both non-local modes. Slots
 * already filled are left alone, so a call can be repeated to complete a component.
 */
#include "kavo/client_handler/StreamingComponent.h"

#include <cstring>

#include "base/log/crv/Record.h"
#include "kavo/ConfigHandler.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/client_handler/ArchiveComponent.h"
#include "kavo/client_handler/DownloadComponent.h"
#include "kavo/client_handler/StorageComponent.h"
#include "kavo/client_handler/StreamingHandler.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;

// The streamer has to exist before the two handlers, since both are made by it. An early return
// keeps what was already made, and the next call picks up from there. The caller has checked that
// archive, storage and download are set.
Error CreateAsyncHandlers(StreamingComponent& component, const StreamingComponent::Parameters& params) {
  if (!component.asyncControl) component.asyncControl = AsyncControl::Create();
  if (!component.asyncStreamer) {
    const ArchiveComponent& archive = *params.archive;
    const DownloadComponent& download = *params.download;
    AsyncStreamer::Parameters p;
    // The control stays owned by the component and the streamer gets a plain pointer, which is why
    // the control is created first.
    p.asyncControl = component.asyncControl.get();
    p.dataGroupIndex = archive.dataGroup.Get();
    p.patchGroupIndex = archive.patchGroup.Get();
    p.dataFileIndex = archive.fileIndex.Get();
    p.patchFileIndex = archive.patchFileIndex.Get();
    // The key is optional; when none is set, the key fields keep the values the parameters start
    // with.
    if (download.key.IsSet()) {
      std::memcpy(p.key, download.key.bytes(), download.key.length());
      p.keyLength = download.key.length();
    }
    p.downloader = download.downloader;
    p.cdnPath = download.cdnPath;
    p.contentCallback = params.callback;
    Error e = AsyncStreamer::Create(component.asyncStreamer, p);
    if (e != E_SUCCESS) {
      CRV_LOG(crv::log::LEVEL_ERROR, "StreamingComponent", "failed to create async streamer: %s")
          .AddString(GetErrorName(e))
          .Emit();
      return e;
    }
  }
  StorageComponent& storage = *params.storage;
  if (!component.dataHandler) {
    // The result goes into a local first, so the component's slot stays empty if creation fails
    // and a later call tries again.
    RefPtr<IResidentHandler> handler;
    Error e = component.asyncStreamer->CreateStreamingHandler(handler, "data", storage.dataHandler.Get());
    if (e != E_SUCCESS) {
      CRV_LOG(crv::log::LEVEL_ERROR, "StreamingComponent", "failed to create async data streaming handler: %s")
          .AddString(GetErrorName(e))
          .Emit();
      return e;
    }
    component.dataHandler = handler;
  }
  // Without patch storage there is nothing for a patch streamer to fill.
  if (!component.patchHandler && storage.patchHandler) {
    RefPtr<IResidentHandler> handler;
    Error e = component.asyncStreamer->CreateStreamingHandler(handler, "patch", storage.patchHandler.Get());
    if (e != E_SUCCESS) {
      CRV_LOG(crv::log::LEVEL_ERROR, "StreamingComponent", "failed to create async patch streaming handler: %s")
          .AddString(GetErrorName(e))
          .Emit();
      return e;
    }
    component.patchHandler = handler;
  }
  return E_SUCCESS;
}

}  // namespace

// All three parts are required in every mode, even though local mode reads only from storage. When
// both local and async are set, local wins.
Error CreateStreamingComponent(StreamingComponent& component, const StreamingComponent::Parameters& params) {
  if (!params.archive || !params.storage || !params.download) {
    CRV_LOG(crv::log::LEVEL_ERROR, "StreamingComponent", "invalid params in CreateStreamingComponent()").Emit();
    return E_INVALID_ARGUMENT;
  }
  StorageComponent& storage = *params.storage;
  if (params.local) {
    if (!component.dataHandler) component.dataHandler = storage.dataHandler;
    // Storage may have no patch handler, in which case this slot stays empty too and the call
    // still succeeds.
    if (!component.patchHandler) component.patchHandler = storage.patchHandler;
  } else if (params.async) {
    Error e = CreateAsyncHandlers(component, params);
    if (e != E_SUCCESS) return e;
  } else {
    if (!component.dataHandler) {
      StreamingHandler::Parameters p;
      p.source = params.archive->dataArchiveHandler.Get();
      p.inner = storage.dataHandler.Get();
      // No error is collected here, so any failure to create the handler is reported as E_FAILURE.
      StreamingHandler* handler = CreateStreamingHandler(p, nullptr);
      if (handler == nullptr) {
        CRV_LOG(crv::log::LEVEL_ERROR, "StreamingComponent", "failed to create data streaming handler").Emit();
        return E_FAILURE;
      }
      component.dataHandler = RefPtr<IQueryHandler>::Adopt(handler);
    }
    // Patch streaming depends on the archive side here: without a patch archive the slot stays
    // empty and that is no error. In async mode it depends on the patch storage instead.
    if (!component.patchHandler && params.archive->patchArchiveHandler) {
      StreamingHandler::Parameters p;
      p.source = params.archive->patchArchiveHandler.Get();
      p.inner = storage.patchHandler.Get();
      StreamingHandler* handler = CreateStreamingHandler(p, nullptr);
      if (handler == nullptr) {
        CRV_LOG(crv::log::LEVEL_ERROR, "StreamingComponent", "failed to create patch streaming handler").Emit();
        return E_FAILURE;
      }
      component.patchHandler = RefPtr<IQueryHandler>::Adopt(handler);
    }
  }
  return StreamingComponent::CreateConfigHandler(component, params);
}

// Can be called by itself to set up configuration alone, so it checks its own parameters again;
// the archive is not needed for it.
Error StreamingComponent::CreateConfigHandler(StreamingComponent& component, const Parameters& params) {
  if (!params.storage || !params.download) {
    CRV_LOG(crv::log::LEVEL_ERROR, "StreamingComponent", "invalid params in CreateStreamingComponent()").Emit();
    return E_INVALID_ARGUMENT;
  }
  if (params.local) {
    // Without a download source the stored configuration is handed out directly.
    if (!component.configHandler) component.configHandler = params.storage->configHandler;
    return E_SUCCESS;
  }
  if (!component.configHandler) {
    ConfigHandler::Parameters p;
    p.storage = params.storage->configHandler.Get();
    // Storage is the local side and the download component's handler is where missing files come
    // from.
    p.source = params.download->configHandler.Get();
    Error error = E_SUCCESS;
    // The qualified name picks the free function; unqualified, the name would find this member
    // first.
    ConfigHandler* handler = kavo::CreateConfigHandler(p, &error);
    if (handler == nullptr) {
      CRV_LOG(crv::log::LEVEL_ERROR, "StreamingComponent", "failed to create config streaming handler").Emit();
      return E_FAILURE;
    }
    component.configHandler = RefPtr<IQueryHandler>::Adopt(handler);
  }
  return E_SUCCESS;
}

}  // namespace kavo
