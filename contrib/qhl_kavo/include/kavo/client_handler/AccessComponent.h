#pragma once

#include <cstdint>

#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/QueryHandler.h"
#include "kavo/patch/ClientPatchManifest.h"

namespace kavo {

class IKeyService;
class PatchListener;
struct BuildConfig;
struct PatchConfig;
struct StreamingComponent;

// The top of the client handler's stack over the streaming handlers: content
// keys to encoded objects (encoding handler), content built from older
// versions and patches (patch handler), asynchronous answers (completion).
struct AccessComponent {
  struct Parameters {
    const BuildConfig* buildConfig = nullptr;
    const PatchConfig* patchConfig = nullptr;  // its "patch" key names the patch manifest
    StreamingComponent* streamingComponent = nullptr;
    IKeyService* keyService = nullptr;
    PatchListener* accessObserver = nullptr;
    bool cache = false;
    bool completion = false;
    bool patchEncodingTable = false;
    bool skipEncodingFetch = false;
    bool noManifest = false;
    bool encodingOption = false;
    uint64_t patchBufferLimit = 0;
  };

  AccessComponent() = default;
  AccessComponent(const AccessComponent&) = delete;
  AccessComponent& operator=(const AccessComponent&) = delete;
  ~AccessComponent();

  // Brings the encoding table up to date by patching the previous one when
  // the manifest allows it. Never fails: an unpatched table is fetched later.
  static Error PatchEncodingTable(const ClientPatchManifest* manifest, const Parameters& params);

  Corvanta::Lock::RefPtr<ClientPatchManifest> patchManifest;
  Corvanta::Lock::RefPtr<IQueryHandler> encodingHandler;
  Corvanta::Lock::RefPtr<IQueryHandler> patchHandler;
  Corvanta::Lock::RefPtr<IQueryHandler> completionHandler;
  IQueryHandler* topHandler = nullptr;  // borrowed
  IKeyService* keyService = nullptr;    // borrowed
};

// Makes whichever layers the component lacks; callable again on a partly
// built component.
Error CreateAccessComponent(AccessComponent& component, const AccessComponent::Parameters& params);

}  // namespace kavo
