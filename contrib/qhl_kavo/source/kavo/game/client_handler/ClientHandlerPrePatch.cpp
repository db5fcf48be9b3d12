// The client handler's pre-patch step: the encoding table and the manifests of
// the new build made from the previous build's copies in local storage and the
// small patches the patch configuration names, instead of fetching them whole.

#include <cstring>

#include "base/log/crv/Record.h"
#include "kavo/client_handler/ClientHandler.h"
#include "kavo/client_handler/HandlerFactory.h"
#include "kavo/encoding/EncodingHandler.h"
#include "kavo/encoding/EncodingTable.h"
#include "kavo/patch/PatchHandler.h"

namespace kavo {
namespace {

struct Artifact {
  const char* name;
  uint32_t bit;
  InitializationState state;
};

constexpr Artifact kArtifacts[] = {
    {"encoding", 1, INIT_FETCHING_ENCODING_TABLE},
    {"download", 2, INIT_FETCHING_DOWNLOAD_MANIFEST},
    {"install", 4, INIT_FETCHING_INSTALLATION_MANIFEST},
};

const Artifact* ArtifactNamed(const char* name) {
  for (const Artifact& a : kArtifacts)
    if (std::strcmp(a.name, name) == 0) return &a;
  return nullptr;
}

QueryResult AskLocal(IQueryHandler* handler, uint32_t kind, const Key& key, FileSpan span) {
  QueryParams q;
  q.kind = kind;
  q.key = key;
  q.span = span;
  q.flags = QF_LOCAL_ONLY;
  return handler->Query(q);
}

}  // namespace

Error ClientHandler::PrePatch(const ClientHandlerParams& params) {
  const uint32_t mask = params.prePatchMask;
  if (mask == 0 || patchConfigKey_.IsEmpty()) return E_SUCCESS;
  CRV_LOG(crv::log::LEVEL_INFO, "ClientHandler", "Prepatch").Emit();
  for (uint32_t i = 0; i < patchConfig_.entryCount; ++i) {
    const PatchConfigEntry& entry = patchConfig_.entries[i];
    // Mask 7 takes every entry this step knows how to apply.
    const Artifact* artifact = ArtifactNamed(entry.name);
    if (!artifact || !(mask & artifact->bit)) continue;
    const Error e = PrePatchArtifact(params, entry, artifact->state);
    if (e != E_SUCCESS) return e;
  }
  CRV_LOG(crv::log::LEVEL_INFO, "ClientHandler", "Prepatch done").Emit();
  return E_SUCCESS;
}

Error ClientHandler::PrePatchArtifact(const ClientHandlerParams& params, const PatchConfigEntry& entry,
                                      InitializationState state) {
  if (entry.recordCount == 0) return E_SUCCESS;
  IQueryHandler* data = storage_.dataHandler.Get();
  // A target stored by an earlier start needs no patch: without this check
  // every start would download the patches again.
  if (AskLocal(data, QA_READ_DATA, entry.targetEKey, {0, entry.targetESize}).error == E_SUCCESS) return E_SUCCESS;

  const PatchConfigRecord* chosen = nullptr;
  uint64_t baseESize = 0;
  for (uint32_t i = 0; i < entry.recordCount && !chosen; ++i) {
    const QueryResult r = AskLocal(data, QA_READ_DATA | QA_READ_MAXSIZE, entry.records[i].baseEKey, kWholeKeySpan);
    if (r.error == E_SUCCESS) {
      chosen = &entry.records[i];
      baseESize = r.size;
    }
  }
  if (!chosen) return E_SUCCESS;  // no base of this artefact is stored here

  // A stack of its own: an encoding table that knows only the base and the
  // target, and a patch handler whose only patch is this one.
  AccessComponent temporary;
  AccessComponent::Parameters p;
  p.buildConfig = &build_;
  p.streamingComponent = &streaming_;
  p.keyService = &keyRing_;
  p.accessObserver = params.accessObserver;
  p.patchEncodingTable = true;
  p.skipEncodingFetch = true;
  p.noManifest = true;
  p.patchBufferLimit = params.patchBufferLimit;
  Error e = CreateAccessComponent(temporary, p);
  if (e != E_SUCCESS) {
    crv::log::Record r =
        CRV_LOG(crv::log::LEVEL_ERROR, "ClientHandler", "failed to create access component for pre-patch '%s': %s");
    r.AddString(entry.name);
    AddErrorToLog(r, e).Emit();
    return e;
  }

  Key baseCKey;
  uint64_t baseCSize = 0;
  e = DecodeAndHashKey(chosen->baseEKey, baseESize, baseCKey, baseCSize, streaming_.dataHandler.Get(), QF_LOCAL_ONLY);
  if (e != E_SUCCESS) {
    crv::log::Record r =
        CRV_LOG(crv::log::LEVEL_WARNING, "ClientHandler", "failed to decode artifact patch base (E-key '%s'): %s");
    r.AddString(chosen->baseEKey.ToHexString().c_str());
    AddErrorToLog(r, e).Emit();
    return E_SUCCESS;
  }

  auto* encoding = dynamic_cast<EncodingHandler*>(temporary.encodingHandler.Get());
  EncodingTable* table = encoding ? encoding->GetEncodingTable() : nullptr;
  auto* patcher = dynamic_cast<PatchHandler*>(temporary.patchHandler.Get());
  const char* spec = entry.spec.empty() ? nullptr : entry.spec.c_str();
  if (!table || !patcher ||
      !table->AddEntry(entry.targetCKey, entry.targetEKey, entry.targetCSize, entry.targetESize, spec) ||
      !table->AddEntry(baseCKey, chosen->baseEKey, baseCSize, baseESize, nullptr) ||
      !patcher->AddPatchOverride(entry.targetCKey, entry.targetCSize, chosen->baseEKey, baseCSize, chosen->patchKey,
                                 chosen->patchSize, 1)) {
    crv::log::Record r =
        CRV_LOG(crv::log::LEVEL_WARNING, "ClientHandler", "pre-patch application failed for artifact '%s': %s");
    r.AddString(entry.name);
    AddErrorToLog(r, E_FAILURE).Emit();
    return E_SUCCESS;
  }

  if (PreDownloadKey(state, chosen->patchKey, chosen->patchSize, true) != E_SUCCESS) return E_SUCCESS;
  // Reading the target through the patch handler builds it from the base and
  // the patch, and the encoding layer stores it under its E-key.
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = entry.targetCKey;
  q.span = {0, entry.targetCSize};
  const QueryResult r = temporary.topHandler->Query(q);
  if (r.error != E_SUCCESS) {
    crv::log::Record l =
        CRV_LOG(crv::log::LEVEL_WARNING, "ClientHandler", "pre-patch application failed for artifact '%s': %s");
    l.AddString(entry.name);
    AddErrorToLog(l, r.error).Emit();
  }
  return E_SUCCESS;
}

}  // namespace kavo
