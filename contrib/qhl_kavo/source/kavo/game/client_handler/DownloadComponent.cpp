/*
 * Builds the download handlers of a component, one for each area of the CDN path, and puts a
 * decrypting handler in front of each once a key is known. The branch entry gives the root URL, a
 * table of slots drives the creation, then the key is settled and the wrapping follows. All state
 * is kept in the component, so a later call keeps the handlers and key it finds there and adds
 * what is absent.
 */
#include "kavo/client_handler/DownloadComponent.h"

#include "base/log/crv/Record.h"
#include "kavo/download/DownloadHandler.h"
#include "kavo/encoding/PangolinHandler.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;

constexpr const char* kChannel = "DownloadComponent";

// Describes one handler to create. The pointer to member lets the same loops fill, test and wrap
// any of the component's handlers, and patch marks those made only when the caller asks for them.
struct Slot {
  RefPtr<IQueryHandler> DownloadComponent::*handler;
  const char* prefix;
  const char* suffix;
  bool patch;
  const char* failure;
};

constexpr Slot kSlots[] = {
    {&DownloadComponent::configHandler, "config", "", false, "failed to create download handler for prefix 'config/'"},
    {&DownloadComponent::dataHandler, "data", "", false, "failed to create download handler for prefix 'data/'"},
    {&DownloadComponent::dataIndexHandler, "data", ".index", false,
     "failed to create download handler for prefix 'data/' and suffix '.index'"},
    {&DownloadComponent::patchHandler, "patch", "", true, "failed to create download handler for prefix 'patch/'"},
    {&DownloadComponent::patchIndexHandler, "patch", ".index", true,
     "failed to create download handler for prefix 'patch/' and suffix '.index'"},
};

void LogError(const char* text, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, text, where).Emit();
}

}  // namespace

Error CreateDownloadComponent(DownloadComponent& component, const DownloadComponent::Parameters& parameters) {
  component.downloader = parameters.downloader;
  const InstallInfoEntry* entry =
      parameters.installationInfo ? parameters.installationInfo->GetEntry(parameters.branch.c_str()) : nullptr;
  component.cdnPath = entry ? entry->cdnPath : std::string();

  const qhl::URL root = qhl::URL::FromPath(component.cdnPath.c_str());
  // Marks the slots filled by this call, which the wrapping step needs to tell new handlers from
  // those of an earlier call.
  bool made[std::size(kSlots)] = {};
  for (size_t i = 0; i < std::size(kSlots); ++i) {
    const Slot& slot = kSlots[i];
    if ((slot.patch && !parameters.patch) || component.*slot.handler) continue;
    DownloadHandler::Parameters p;
    p.baseUrl = qhl::URL::FromRelative(root, slot.prefix);
    p.suffix = slot.suffix;
    p.downloader = component.downloader;
    IQueryHandler* handler = CreateDownloadHandler(p, nullptr);
    if (!handler) {
      LogError(slot.failure);
      return E_FAILURE;
    }
    component.*slot.handler = RefPtr<IQueryHandler>::Adopt(handler);
    made[i] = true;
  }

  // A key already in the component is kept. Otherwise one given directly wins over the key
  // directory, and with neither the handlers stay unwrapped and the call still succeeds.
  if (!component.key.IsSet()) {
    if (parameters.keyLength != 0) {
      if (parameters.keyLength != 16 && parameters.keyLength != 32) {
        // The key type ends the program on any other length.
        LogError("failed to create CDN encryption handler");
        return E_INVALID_PANGOLINKEY;
      }
      component.key.Set(parameters.key, parameters.keyLength);
    } else if (parameters.keyDirectory && *parameters.keyDirectory) {
      const std::string name = entry ? entry->encryptionKeyName : std::string();
      Error e = LoadPangolinKey(name, parameters.keyDirectory, component.key);
      if (e != E_SUCCESS) return e;
    }
  }

  if (component.key.IsSet()) {
    // Handlers added to an already wrapped component are wrapped too: an
    // unwrapped one would hand out encrypted bytes as content.
    const bool all = !component.wrapped;
    // On the first pass every existing handler is wrapped. If a later call adds the two patch
    // handlers, made is true for those alone, and the others are skipped because a second wrapper
    // would decrypt their bytes twice.
    for (size_t i = 0; i < std::size(kSlots); ++i) {
      const Slot& slot = kSlots[i];
      RefPtr<IQueryHandler>& handler = component.*slot.handler;
      if (!handler || (!all && !made[i])) continue;
      PangolinHandler::Params p;
      p.key = component.key.bytes();
      p.keyLength = component.key.length();
      p.inner = handler.Get();
      Error error = E_SUCCESS;
      IQueryHandler* wrapper = CreatePangolinHandler(p, &error);
      if (!wrapper) {
        LogError("failed to create CDN encryption handler");
        return E_FAILURE;
      }
      // The slot changes only after the wrapper exists, so when creation fails it still holds the
      // plain handler.
      handler = RefPtr<IQueryHandler>::Adopt(wrapper);
    }
    component.wrapped = true;
  }
  return E_SUCCESS;
}

}  // namespace kavo
