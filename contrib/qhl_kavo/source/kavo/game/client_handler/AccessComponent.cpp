/*
 * Stacks query handlers over a streaming component's local data handler: encoding, then patching,
 * then completion, with a raw `base` pointer that moves up as layers are added. A handler already
 * present in the component is reused instead of built, so a caller can preset parts of the stack.
 * Before the encoding table is fetched, `PatchEncodingTable` may try to produce it from an older
 * table held locally. To do so it calls `CreateAccessComponent` again on a temporary component,
 * with flags that stop a second round of patching.
 */
#include "kavo/client_handler/AccessComponent.h"

#include "base/log/crv/Record.h"
#include "kavo/Config.h"
#include "kavo/async/CompletionHandler.h"
#include "kavo/client_handler/HandlerFactory.h"
#include "kavo/client_handler/StreamingComponent.h"
#include "kavo/encoding/EncodingHandler.h"
#include "kavo/encoding/EncodingTable.h"
#include "kavo/patch/ClientPatchManifest.h"
#include "kavo/patch/PatchConfig.h"
#include "kavo/patch/PatchHandler.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;

constexpr int kEncodingAttempts = 5;

// The text lives in the caller's buffer, so a log line that names several keys needs a separate
// buffer for each of them.
const char* Hex(const Key& key, char* buffer) { return key.ToHex(buffer); }

// These two errors mean that the data is simply not there; `NewTableWantsNoPatch` takes any other
// error as a real failure and gives up on patching.
bool Miss(int error) { return error == E_NOT_FOUND || error == E_NOT_AVAILABLE; }

// No data buffer is set, so callers here learn only the error and the size, not the bytes.
QueryResult Ask(IQueryHandler* handler, uint32_t kind, const Key& key, FileSpan span, uint32_t flags) {
  QueryParams q;
  q.kind = kind;
  q.key = key;
  q.span = span;
  q.flags = flags;
  return handler->Query(q);
}

}  // namespace

// Outer layers go first, because each was built over a raw pointer to the one below. The manifest
// goes last, since the patch handler was given it as a raw pointer too. Resetting by hand keeps
// this order independent of how the members are declared.
AccessComponent::~AccessComponent() {
  completionHandler.Reset();
  patchHandler.Reset();
  encodingHandler.Reset();
  patchManifest.Reset();
}

// On failure the component keeps the layers built so far, and a later call with the same component
// would reuse them. Without a build config the encoding and patch layers are skipped, and the
// completion layer, if wanted, sits right on the data handler.
Error CreateAccessComponent(AccessComponent& component, const AccessComponent::Parameters& params) {
  if (!params.streamingComponent) {
    CRV_LOG(crv::log::LEVEL_ERROR, "AccessComponent", "invalid params in 'CreateAccessComponent()'").Emit();
    return E_INVALID_ARGUMENT;
  }
  StreamingComponent& streaming = *params.streamingComponent;
  if (!component.keyService) component.keyService = params.keyService;
  IQueryHandler* base = streaming.dataHandler.Get();
  const BuildConfig* build = params.buildConfig;
  if (build) {
    if (!component.patchManifest && !params.noManifest) {
      // The patch config's key wins over the one in the build config. A manifest that fails to
      // load is only warned about: the stack is then built without a patch layer.
      const Key key = params.patchConfig ? params.patchConfig->patchKey : build->patch[0];
      if (!key.IsEmpty() && streaming.patchHandler) {
        ClientPatchManifest* manifest = ClientPatchManifest::Load(streaming.patchHandler.Get(), key);
        if (manifest) {
          component.patchManifest = RefPtr<ClientPatchManifest>(manifest);
        } else {
          char hex[48];
          CRV_LOG(crv::log::LEVEL_WARNING, "AccessComponent", "unrecognized patch format for patch key '%s'")
              .AddString(Hex(key, hex))
              .Emit();
        }
      }
    }
    // Must run before the fetch below, which asks for the very table that patching tries to
    // produce. The result is ignored because patching is optional: if it achieves nothing, the
    // fetch proceeds as usual.
    if (component.patchManifest && !build->encoding[1].IsEmpty())
      AccessComponent::PatchEncodingTable(component.patchManifest.Get(), params);

    if (component.encodingHandler) {
      base = component.encodingHandler.Get();
    } else if (!build->plainDataMode) {
      if (!params.skipEncodingFetch) {
        // Reads the whole table by its encoded key through the data handler; only success matters
        // here, as the handler created below is given the table's keys and the same storage.
        const QueryResult r = Ask(base, QA_READ_DATA, build->encoding[1], kWholeKeySpan, 0);
        if (r.error != E_SUCCESS) {
          CRV_LOG(crv::log::LEVEL_ERROR, "AccessComponent", "failed to fetch the encoding table: %s")
              .AddString(GetErrorName(r.error))
              .Emit();
          return E_FAILURE;
        }
      }
      EncodingHandlerOptions o;
      o.storage = base;
      // When the fetch is skipped, the options name no table; `PatchEncodingTable` relies on this
      // and adds the entries it needs by hand.
      if (!params.skipEncodingFetch) {
        o.tableCKey = build->encoding[0];
        o.tableEKey = build->encoding[1];
        o.tableCSize = build->encodingSize[0];
        o.tableESize = build->encodingSize[1];
      }
      o.cacheReads = params.cache;
      o.keyService = component.keyService;
      IEncodingHandler* handler = nullptr;
      // Tries up to five times in a row without a pause and stops at the first handler; the error
      // code of a failed attempt is not logged.
      for (int attempt = 1; attempt <= kEncodingAttempts && !handler; ++attempt) {
        Error e = E_SUCCESS;
        handler = CreateEncodingHandler(o, &e);
        if (!handler)
          CRV_LOG(crv::log::LEVEL_WARNING, "AccessComponent",
                  "failed attempt to created the encoding handler (attempt #%d)")
              .AddInt(attempt)
              .Emit();
      }
      if (!handler) {
        char c[48], e[48];
        CRV_LOG(crv::log::LEVEL_ERROR, "AccessComponent",
                "failed to create encoding handler for encoding table '%s'/'%s'")
            .AddString(Hex(build->encoding[0], c))
            .AddString(Hex(build->encoding[1], e))
            .Emit();
        return E_FAILURE;
      }
      // The component takes over the new handler's reference, which keeps the raw `base` pointer
      // valid for the layers above.
      component.encodingHandler = RefPtr<IQueryHandler>::Adopt(handler);
      base = handler;
    }
    if (component.patchHandler) {
      // Reached with `noManifest` as well: the patch handler is then created with no manifest set.
      base = component.patchHandler.Get();
    } else if (component.patchManifest || params.noManifest) {
      PatchHandlerParams p;
      p.innerHandler = base;
      p.baseHandler = base;
      // Patch data comes from the streaming component's own patch handler, or through the current
      // stack if it has none.
      p.patchHandler = streaming.patchHandler ? streaming.patchHandler.Get() : base;
      if (!params.noManifest) p.manifest = component.patchManifest.Get();
      p.asyncControl = streaming.asyncControl.get();
      p.listener = params.accessObserver;
      // Zero leaves the handler's default limit. Larger values are clamped, not truncated:
      // 5,000,000,000 becomes 4,294,967,295, where a bare cast would give 705,032,704.
      if (params.patchBufferLimit)
        p.bufferLimit = static_cast<uint32_t>(std::min<uint64_t>(params.patchBufferLimit, UINT32_MAX));
      Error e = E_SUCCESS;
      PatchHandler* handler = CreatePatchHandler(p, &e);
      if (!handler) {
        CRV_LOG(crv::log::LEVEL_ERROR, "AccessComponent", "failed to create patch handler").Emit();
        return E_FAILURE;
      }
      component.patchHandler = RefPtr<IQueryHandler>::Adopt(handler);
      base = handler;
    }
  }
  if (component.completionHandler) {
    base = component.completionHandler.Get();
  } else if (params.completion) {
    CompletionHandler::Parameters p;
    p.inner = base;
    p.asyncControl = streaming.asyncControl.get();
    Error e = E_SUCCESS;
    CompletionHandler* handler = CreateCompletionHandler(p, &e);
    if (!handler) {
      CRV_LOG(crv::log::LEVEL_ERROR, "AccessComponent", "failed to create completion handler").Emit();
      return E_FAILURE;
    }
    component.completionHandler = RefPtr<IQueryHandler>::Adopt(handler);
    base = handler;
  }
  // A top handler set beforehand is kept, even if new layers were built beneath it in this call.
  if (!component.topHandler) component.topHandler = base;
  return E_SUCCESS;
}

namespace {

// Whether the patch manifest can patch this build's encoding table: it names one, and this one.
bool PatchesThisTable(const ClientPatchManifest& manifest, const BuildConfig& build) {
  char m[48], a[48], b[48], c[48], d[48];
  Hex(manifest.ManifestKey(), m);
  if (manifest.EncodingEKey().IsEmpty()) {
    CRV_LOG(crv::log::LEVEL_INFO, "AccessComponent", "encoding table patching not supported by patch manifest '%s'")
        .AddString(m)
        .Emit();
    return false;
  }
  // Both keys must match, since the manifest's sizes and encoding spec are later registered under
  // this build's keys.
  if (manifest.EncodingEKey() != build.encoding[1] || manifest.EncodingCKey() != build.encoding[0]) {
    CRV_LOG(crv::log::LEVEL_WARNING, "AccessComponent",
            "encoding table mismatch in patch manifest '%s' (actual = '%s'/'%s', patch = '%s'/'%s')")
        .AddString(m)
        .AddString(Hex(build.encoding[0], a))
        .AddString(Hex(build.encoding[1], b))
        .AddString(Hex(manifest.EncodingCKey(), c))
        .AddString(Hex(manifest.EncodingEKey(), d))
        .Emit();
    return false;
  }
  return true;
}

// Whether the new table wants no patch: it is stored here already, or asking for it failed other than by a miss.
bool NewTableWantsNoPatch(IQueryHandler* data, const Key& newE) {
  char b[48];
  Hex(newE, b);
  // Both queries are local only, so the check itself downloads nothing. A known size does not
  // prove that the bytes are present, hence the read of the full span afterwards; a miss in either
  // query leaves patching worthwhile.
  QueryResult r = Ask(data, QA_READ_MAXSIZE, newE, {0, 0}, QF_LOCAL_ONLY);
  if (r.error == E_SUCCESS) {
    const uint64_t size = r.size;
    r = Ask(data, QA_READ_DATA, newE, {0, size}, QF_LOCAL_ONLY);
    if (r.error == E_SUCCESS) {
      CRV_LOG(crv::log::LEVEL_DEBUG, "AccessComponent", "encoding table '%s' is resident").AddString(b).Emit();
      return true;
    }
    if (!Miss(r.error)) {
      CRV_LOG(crv::log::LEVEL_WARNING, "AccessComponent", "failed data query for encoding table '%s': %s")
          .AddString(b)
          .AddString(GetErrorName(r.error))
          .Emit();
      return true;
    }
  } else if (!Miss(r.error)) {
    CRV_LOG(crv::log::LEVEL_WARNING, "AccessComponent", "size query for encoding table '%s' failed: %s")
        .AddString(b)
        .AddString(GetErrorName(r.error))
        .Emit();
    return true;
  }
  return false;
}

// The first of the old table's patch bases stored here, with its encoded size; null for none.
const PatchRecord* LocalPatchBase(IQueryHandler* data, const PatchRecord* records, uint32_t found,
                                  uint64_t* baseESize) {
  // The second bound keeps the loop inside the caller's array, whatever count the lookup reported.
  // Records are tried in the order given, and the first hit wins.
  for (uint32_t i = 0; i < found && i < ClientPatchManifest::kMaxPatchesPerRecord; ++i) {
    const QueryResult local =
        Ask(data, QA_READ_DATA | QA_READ_MAXSIZE, records[i].baseKey, kWholeKeySpan, QF_LOCAL_ONLY);
    if (local.error == E_SUCCESS) {
      *baseESize = local.size;
      return &records[i];
    }
  }
  return nullptr;
}

}  // namespace

// Every path returns `E_SUCCESS`, with problems only logged, so the caller cannot tell from the
// result whether a table was built.
Error AccessComponent::PatchEncodingTable(const ClientPatchManifest* manifest, const Parameters& params) {
  if (!params.patchEncodingTable || !manifest || !params.buildConfig || !params.streamingComponent) return E_SUCCESS;
  const BuildConfig& build = *params.buildConfig;
  IQueryHandler* data = params.streamingComponent->dataHandler.Get();
  if (!PatchesThisTable(*manifest, build)) return E_SUCCESS;
  const Key& newE = build.encoding[1];
  if (NewTableWantsNoPatch(data, newE)) return E_SUCCESS;

  PatchRecord records[ClientPatchManifest::kMaxPatchesPerRecord];
  uint64_t targetSize = 0;
  const uint32_t found = manifest->Find(build.encoding[0], records, &targetSize);
  uint64_t baseESize = 0;
  const PatchRecord* chosen = LocalPatchBase(data, records, found, &baseESize);
  char a[48], b[48], c[48], d[48];
  Hex(newE, b);
  Hex(build.encoding[0], a);
  if (!chosen) {
    CRV_LOG(crv::log::LEVEL_INFO, "AccessComponent", "no patch base for encoding table '%s'").AddString(a).Emit();
    return E_SUCCESS;
  }
  Key baseCKey;
  uint64_t baseCSize = 0;
  // The patch record supplies the base's encoded key, but the temporary stack also needs its
  // content key and decoded size. Both are worked out here from the local copy.
  Error e = DecodeAndHashKey(chosen->baseKey, baseESize, baseCKey, baseCSize, data, QF_LOCAL_ONLY);
  Hex(chosen->baseKey, c);
  if (e != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_WARNING, "AccessComponent", "failed to decode encoding table patch base (E-key '%s'): %s")
        .AddString(c)
        .AddString(GetErrorName(e))
        .Emit();
    return E_SUCCESS;
  }
  // A stack over the old table that can build the new one.
  BuildConfig old = build;
  old.encoding[0] = baseCKey;
  old.encoding[1] = chosen->baseKey;
  Parameters p = params;
  p.buildConfig = &old;
  p.completion = false;
  // `CreateAccessComponent` calls this method again because the temporary component has a
  // manifest; clearing the flag makes that inner call return at once and ends the recursion.
  p.patchEncodingTable = false;
  p.skipEncodingFetch = true;
  AccessComponent temporary;
  // Presetting the manifest keeps the inner call from loading it a second time.
  temporary.patchManifest = RefPtr<ClientPatchManifest>(const_cast<ClientPatchManifest*>(manifest));
  e = CreateAccessComponent(temporary, p);
  if (e != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_WARNING, "AccessComponent",
            "failed to create temporary access component for encoding table patching: %s")
        .AddString(GetErrorName(e))
        .Emit();
    return E_SUCCESS;
  }
  // Null if the build is in plain data mode, where no encoding handler is created; the check below
  // then gives up.
  auto* encoding = dynamic_cast<EncodingHandler*>(temporary.encodingHandler.Get());
  EncodingTable* table = encoding ? encoding->GetEncodingTable() : nullptr;
  Hex(baseCKey, d);
  // The temporary table was created without content, so the old table must be entered before the
  // patch handler can find its base by content key.
  if (!table || !table->AddEntry(baseCKey, chosen->baseKey, baseCSize, baseESize, nullptr)) {
    CRV_LOG(crv::log::LEVEL_WARNING, "AccessComponent",
            "failed to initialize temporary encoding handler for old encoding table '%s'/'%s'")
        .AddString(d)
        .AddString(c)
        .Emit();
    return E_SUCCESS;
  }
  // The new table's entry takes its sizes and encoding spec from the manifest.
  if (!table->AddEntry(build.encoding[0], newE, manifest->EncodingCSize(), manifest->EncodingESize(),
                       manifest->EncodingSpec())) {
    CRV_LOG(crv::log::LEVEL_WARNING, "AccessComponent",
            "failed to initialize temporary encoding handler for new encoding table '%s'/'%s'")
        .AddString(a)
        .AddString(b)
        .Emit();
    return E_SUCCESS;
  }
  if (temporary.patchHandler) {
    // Reading the new table by content key through the patch layer is what sets the patching off.
    // The span uses the size found with the patch records, or the manifest's decoded size if that
    // is zero.
    const QueryResult r = Ask(temporary.patchHandler.Get(), QA_READ_DATA, build.encoding[0],
                              {0, targetSize ? targetSize : manifest->EncodingCSize()}, 0);
    if (r.error != E_SUCCESS) {
      CRV_LOG(crv::log::LEVEL_WARNING, "AccessComponent",
              "failed to patch encoding table '%s'/'%s' using patch base '%s'/'%s': %s")
          .AddString(a)
          .AddString(b)
          .AddString(d)
          .AddString(c)
          .AddString(GetErrorName(r.error))
          .Emit();
    }
  }
  return E_SUCCESS;
}

}  // namespace kavo
