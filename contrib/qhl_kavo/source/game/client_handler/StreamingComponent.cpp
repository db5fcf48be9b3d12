/*
 * Fills the empty handler slots of a streaming component from the storage, archive and download
 * components. In local mode the slots share the stores' own handlers; in synchronous streaming
 * they get new handlers that pair a source with a local store. A filled slot is kept, so a call
 * can be repeated or can complete a partly filled component. Data and patch come first and
 * configuration last, and a failure returns at once with the slots filled so far left in place.
 */
#include "kavo/client_handler/StreamingComponent.h"

#include "base/log/crv/Record.h"
#include "kavo/ConfigHandler.h"
#include "kavo/client_handler/ArchiveComponent.h"
#include "kavo/client_handler/DownloadComponent.h"
#include "kavo/client_handler/StorageComponent.h"
#include "kavo/client_handler/StreamingHandler.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;

crv::log::Record Log(const char* format) {
  return crv::log::Record(crv::log::LEVEL_ERROR, "StreamingComponent", __FILE__, __LINE__, format);
}

}  // namespace

// All three components must be given even in local mode, which takes nothing from the archive or
// download side.
Error CreateStreamingComponent(StreamingComponent& component, const StreamingComponent::Parameters& params) {
  if (!params.archive || !params.storage || !params.download) {
    Log("invalid params in CreateStreamingComponent()").Emit();
    return E_INVALID_ARGUMENT;
  }
  StorageComponent& storage = *params.storage;
  if (params.local) {
    if (!component.dataHandler) component.dataHandler = storage.dataHandler;
    if (!component.patchHandler) component.patchHandler = storage.patchHandler;
  } else if (params.async) {
    // The asynchronous streamer is not part of this build: refuse rather
    // than stream synchronously behind the caller's back.
    Log("failed to create async streamer: %s").AddString(GetErrorName(E_UNSUPPORTED_QUERY_TYPE)).Emit();
    return E_UNSUPPORTED_QUERY_TYPE;
  } else {
    if (!component.dataHandler) {
      StreamingHandler::Parameters p;
      p.source = params.archive->dataArchiveHandler.Get();
      p.inner = storage.dataHandler.Get();
      StreamingHandler* handler = CreateStreamingHandler(p, nullptr);
      if (handler == nullptr) {
        Log("failed to create data streaming handler").Emit();
        return E_FAILURE;
      }
      component.dataHandler = RefPtr<IQueryHandler>::Adopt(handler);
    }
    // Patch archives are optional: without them the slot stays empty and the call still succeeds,
    // so users of the component must check patchHandler before using it.
    if (!component.patchHandler && params.archive->patchArchiveHandler) {
      StreamingHandler::Parameters p;
      p.source = params.archive->patchArchiveHandler.Get();
      p.inner = storage.patchHandler.Get();
      StreamingHandler* handler = CreateStreamingHandler(p, nullptr);
      if (handler == nullptr) {
        Log("failed to create patch streaming handler").Emit();
        return E_FAILURE;
      }
      component.patchHandler = RefPtr<IQueryHandler>::Adopt(handler);
    }
  }
  return StreamingComponent::CreateConfigHandler(component, params);
}

// The archive is not checked here because configuration files are paired from storage and download
// alone.
Error StreamingComponent::CreateConfigHandler(StreamingComponent& component, const Parameters& params) {
  if (!params.storage || !params.download) {
    Log("invalid params in CreateStreamingComponent()").Emit();
    return E_INVALID_ARGUMENT;
  }
  if (params.local) {
    if (!component.configHandler) component.configHandler = params.storage->configHandler;
    return E_SUCCESS;
  }
  if (!component.configHandler) {
    ConfigHandler::Parameters p;
    p.storage = params.storage->configHandler.Get();
    p.source = params.download->configHandler.Get();
    Error error = E_SUCCESS;
    // The kavo:: prefix is needed: inside this member the unqualified name would find the member
    // itself and hide the namespace function.
    ConfigHandler* handler = kavo::CreateConfigHandler(p, &error);
    if (handler == nullptr) {
      Log("failed to create config streaming handler").Emit();
      return E_FAILURE;
    }
    component.configHandler = RefPtr<IQueryHandler>::Adopt(handler);
  }
  return E_SUCCESS;
}

}  // namespace kavo
