/*
 * Answers reads of a key by building its content from a base file and a patch when the inner
 * handler does not have it locally. Query tries the local read, asks FindPatch for a pair, fetches
 * base and patch, runs BsPatch into a write buffer on the inner handler and checks the hash of the
 * result. Where no patch applies or a step fails, Direct passes the caller's query on unchanged.
 * Writes always take that direct way. The enumeration methods walk the manifest alone.
 */
#include "kavo/patch/PatchHandler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kavo/async/AsyncAction.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/CompletionHandler.h"
#include "kavo/async/Dispatcher.h"
#include "kavo/game/patch/internal/Log.h"
#include "kavo/patch/BsPatch.h"
#include "kavo/patch/PatchQuery.h"
#include "kavo/patch/PatchWriteBuffer.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "PatchHandler";
// QF_MAKE_RESIDENT is the bit through which a caller accepts an asynchronous
// answer; QF_NO_TOKEN_REGISTRATION marks the completion handler's re-issue.
constexpr uint32_t kAsyncFlag = QF_MAKE_RESIDENT;
constexpr uint32_t kReissuedFlag = QF_NO_TOKEN_REGISTRATION;

// Travels through the dispatcher as raw user data and is freed by OnPatchTurn. The RefPtr keeps
// the completion handler alive until then.
struct PendingPatch {
  Corvanta::Lock::RefPtr<CompletionHandler> completion;
  uint32_t requestId;
};

// Takes ownership at once, so the record is freed whether or not there is a completion to call. It
// does no patching itself: it only reports the request id as complete.
void OnPatchTurn(void* userData, int32_t result) {
  std::unique_ptr<PendingPatch> pending(static_cast<PendingPatch*>(userData));
  // Withdrawn when the dispatcher refused it: the query was answered inline instead.
  if (pending->completion) pending->completion->OnActionComplete(pending->requestId, result);
}

QueryResult Answer(int error, uint64_t bytes = 0, uint64_t size = 0) {
  QueryResult r;
  r.error = error;
  r.bytes = bytes;
  r.size = size;
  return r;
}

}  // namespace

// The base handler stands in for a missing inner or patch handler, which is why it is the only one
// that CreatePatchHandler insists on.
PatchHandler::PatchHandler(const PatchHandlerParams& p)
    : inner_(p.innerHandler ? p.innerHandler : p.baseHandler),
      base_(p.baseHandler),
      patch_(p.patchHandler ? p.patchHandler : p.baseHandler),
      manifest_(p.manifest),
      asyncControl_(p.asyncControl),
      listener_(p.listener) {}

// Returns null without a base handler. The error pointer may be null, and a bufferLimit of 0
// selects the default.
PatchHandler* CreatePatchHandler(const PatchHandlerParams& params, Error* error) {
  if (!params.baseHandler) {
    if (error) *error = E_INVALID_ARGUMENT;
    return nullptr;
  }
  auto* h = new PatchHandler(params);
  // This reference belongs to the caller, who has to release it.
  h->AddRef();
  h->SetBlockSize(PatchHandler::kDefaultBlockSize);
  h->SetBufferLimit(params.bufferLimit ? params.bufferLimit : PatchHandler::kDefaultBufferLimit);
  if (error) *error = E_SUCCESS;
  return h;
}

// Accepts a null slot and an empty one. The slot keeps its old pointer, so it must not be used
// after the call.
void ReleaseQueryHandlerRef(IQueryHandler** slot) {
  if (slot && *slot) (*slot)->Release();
}

// Holds a single override: a second call returns false and leaves the first in force.
bool PatchHandler::AddPatchOverride(const Key& targetKey, uint64_t targetSize, const Key& baseKey, uint64_t baseSize,
                                    const Key& patchKey, uint64_t patchSize, uint32_t mark) {
  if (overrideCount_ != 0) return false;
  overrides_[0] = {targetKey, targetSize, baseKey, baseSize, patchKey, patchSize, mark};
  overrideCount_ = 1;
  return true;
}

// Tells the listener first, then sends the query to the inner handler with its original flags, so
// that handler may use more than local data.
QueryResult PatchHandler::Direct(const QueryParams& params) {
  if (listener_) listener_->OnDirect(params.key);
  return inner_->Query(params);
}

// Anything but success counts as not local, including an error.
bool PatchHandler::BaseIsLocal(const Key& baseKey) {
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = baseKey;
  q.span = kWholeKeySpan;
  q.flags = QF_LOCAL_ONLY | QF_EKEY;
  return inner_->Query(q).error == E_SUCCESS;
}

// Chooses one patch for the target; output pointers may be null and are written only when it
// returns true. An override wins over the manifest. Then the first record counts whose base is
// empty or already local. If there is none, the last record not marked localBaseOnly is taken.
// With marks 0, 0, 1 and no local base, that is the second record.
bool PatchHandler::FindPatch(const Key& targetKey, uint64_t* targetSize, Key* baseKey, uint64_t* baseSize,
                             Key* patchKey, uint64_t* patchSize, uint32_t* mark) {
  auto give = [&](uint64_t tSize, const Key& b, uint64_t bSize, const Key& p, uint64_t pSize, uint32_t m) {
    if (targetSize) *targetSize = tSize;
    if (baseKey) *baseKey = b;
    if (baseSize) *baseSize = bSize;
    if (patchKey) *patchKey = p;
    if (patchSize) *patchSize = pSize;
    if (mark) *mark = m;
    return true;
  };
  for (uint32_t i = 0; i < overrideCount_; ++i) {
    const PatchOverride& o = overrides_[i];
    if (o.targetKey == targetKey) return give(o.targetSize, o.baseKey, o.baseSize, o.patchKey, o.patchSize, o.mark);
  }
  if (!manifest_) return false;
  PatchRecord records[ClientPatchManifest::kMaxPatchesPerRecord];
  uint64_t size = 0;
  const uint32_t n = manifest_->Find(targetKey, records, &size);
  if (n == 0) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const PatchRecord& r = records[i];
    if (r.baseSize == 0 || BaseIsLocal(r.baseKey))
      return give(size, r.baseKey, r.baseSize, r.patchKey, r.patchSize, r.localBaseOnly);
  }
  // The test lowers i before the body runs, so the unsigned index goes from n - 1 down to 0
  // without wrapping.
  for (uint32_t i = n; i-- > 0;) {
    const PatchRecord& r = records[i];
    if (r.localBaseOnly == 0) return give(size, r.baseKey, r.baseSize, r.patchKey, r.patchSize, 0);
  }
  return false;
}

// Starts from the caller's query to keep its other fields. The data pointer must be cleared, since
// it is the caller's read buffer and this is a write.
void PatchHandler::DropPatch(const QueryParams& params, const Key& patchKey) {
  QueryParams q = params;
  q.kind = QA_WRITE_DATA;
  q.key = patchKey;
  q.span = {0, 0};
  q.data = nullptr;
  q.flags = QF_NOT_RESIDENT;
  patch_->Query(q);
}

// Deletes the key from the inner handler over the full target size, so that partly written or
// wrong content cannot answer a later read.
void PatchHandler::DropTarget(const Key& key, uint64_t size) {
  QueryParams q;
  q.kind = QA_WRITE_DATA;
  q.key = key;
  q.span = {0, size};
  q.flags = QF_NOT_RESIDENT | QF_DELETE_KEY;
  inner_->Query(q);
}

// Does nothing at all without a listener, not even logging.
void PatchHandler::ReportFailure(const Key& key, const Key& patchKey, int error) {
  if (!listener_) return;
  char text[256];
  // A longer message is cut to the buffer. The text lives on this stack frame, so the listener
  // must copy it if it wants to keep it.
  std::snprintf(text, sizeof text, "BsPatch failed with error '%s', cKey %s, pKey %s", GetErrorName(error),
                patch::Hex(key).c_str(), patch::Hex(patchKey).c_str());
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "%s").AddString(text).Emit();
  listener_->OnPatchFailed(key, text);
}

// Writes, key allocation and QF_NO_PATCH skip patching; kinds that are neither these nor a read
// get a default result. No progress is kept between calls: after an E_ASYNC answer, the next call
// starts again with the local read and relies on base and patch being available by then.
QueryResult PatchHandler::Query(const QueryParams& params) {
  if ((params.kind & (QA_ALLOC_KEY | QA_WRITE_DATA)) || (params.flags & QF_NO_PATCH)) return Direct(params);
  if (!(params.kind & (QA_READ_DATA | QA_READ_MAXSIZE))) return {};

  // Local only, so that a patch is considered before the inner handler looks elsewhere.
  QueryParams local = params;
  local.flags |= QF_LOCAL_ONLY;
  QueryResult first = inner_->Query(local);
  // Only these two errors mean that the content is missing. Any other result, success included,
  // goes back as it is, and a cancel is not reported as an access error.
  if (first.error != E_NOT_FOUND && first.error != E_NOT_AVAILABLE) {
    if (listener_) {
      if (first.error == E_SUCCESS)
        listener_->OnDirect(params.key);
      else if (first.error != E_CANCEL)
        listener_->OnAccessError(params.key, "error accessing key");
    }
    return first;
  }

  uint64_t targetSize = 0, baseSize = 0, patchSize = 0;
  Key baseKey, patchKey;
  uint32_t mark = 0;
  if (!FindPatch(params.key, &targetSize, &baseKey, &baseSize, &patchKey, &patchSize, &mark)) return Direct(params);
  // The size is known from the patch record, so neither base nor patch has to be fetched.
  if (params.kind == QA_READ_MAXSIZE) return Answer(E_SUCCESS, 0, targetSize);

  // The base is named by its E-key, hence QF_EKEY; the patch below is not. Of the caller's flags
  // only the asynchronous one is passed on.
  PatchQuery base(base_.Get(), baseKey, (params.flags & kAsyncFlag) | QF_EKEY);
  QueryResult r = base.Issue();
  if (r.error == E_ASYNC) return r;
  if (r.error != E_SUCCESS) return Direct(params);
  PatchQuery patch(patch_.Get(), patchKey, params.flags & kAsyncFlag);
  r = patch.Issue();
  if (r.error == E_ASYNC) return r;
  if (r.error != E_SUCCESS) return Direct(params);

  // Applying takes long: a caller that accepts a later answer gets it from the
  // dispatcher thread, where the re-issued query arrives and patches.
  if ((params.flags & kAsyncFlag) && !(params.flags & kReissuedFlag) && asyncControl_) {
    Corvanta::Lock::RefPtr<CompletionHandler> completion = asyncControl_->GetCompletionHandler();
    std::shared_ptr<Dispatcher> dispatcher = asyncControl_->GetDispatcher();
    if (!completion || !dispatcher) return Answer(E_CANCEL);
    QueryResult pendingAnswer = Answer(E_ASYNC);
    // The caller and the pending record get the same id, which ties the later completion to this
    // answer.
    pendingAnswer.requestId = NextAsyncRequestId();
    pendingAnswer.hasRequest = 1;
    AsyncAction action;
    auto* pending = new PendingPatch{completion, pendingAnswer.requestId};
    MakeAsyncAction(action, 0, nullptr, pending, &OnPatchTurn);
    // Once Post has accepted the action, pending must not be touched here: the dispatcher thread
    // may already have run it and freed it.
    if (dispatcher->Post(action, 0)) return pendingAnswer;
    // A stopping dispatcher runs nothing more: patch here and answer now, so no completion is owed.
    pending->completion = nullptr;
    action.Reset();
  }

  // A span "to the end" names the whole target, never more than it.
  const FileSpan request = params.span.Clip(targetSize);
  // More memory than the base is long would be of no use: a limit of 1000 with a base of 300 gives
  // 300.
  const uint64_t memoryLimit = std::min<uint64_t>(bufferLimit_.load(), baseSize);
  // The write buffer gets the inner handler and the target key as well as the caller's range and
  // buffer, so one run serves both the store and the answer.
  PatchWriteBuffer output(inner_.Get(), params.key, request.offset, request.size, params.data);
  // Must precede BsPatch, so that the digest covers the output from its first byte.
  output.EnableDigest();
  if (listener_) listener_->OnPatching(params.key, baseKey, patchKey, mark);
  r = BsPatch(base, patch, output, blockSize_.load(), memoryLimit, {baseSize, targetSize});
  if (r.error == E_ASYNC) return r;

  int error = r.error;
  if (error == E_SUCCESS) {
    // Content keys are the MD5 of the content: a patch that builds other
    // bytes must not be answered as this key.
    uint8_t digest[16] = {};
    const bool hashed = output.Digest(digest);
    // Keys may be shorter than the digest: a 9-byte key is compared with the first 9 digest bytes.
    // An empty key would match anything, so n == 0 is refused below.
    const size_t n = std::min<size_t>(params.key.size, sizeof digest);
    // The length is checked as well as the hash, so output that stops early is refused too.
    if (!hashed || output.Position() != targetSize || n == 0 || std::memcmp(digest, params.key.bytes, n) != 0) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "patched data for '%s' does not match its key (hash '%s')")
          .AddString(patch::Hex(params.key).c_str())
          .AddString(patch::Hex(digest, sizeof digest).c_str())
          .Emit();
      error = E_DATA_ERROR;
    }
  }
  // Reports the bytes of the clipped request, not of the whole target.
  if (error == E_SUCCESS) return Answer(E_SUCCESS, request.size, output.TotalSize());

  // The order matters: the bad target has to be gone before Direct runs, or the inner handler
  // could answer from the content just written. The patch is dropped too, so that a later query
  // does not start from the same stored copy.
  ReportFailure(params.key, patchKey, error);
  // Whatever reached the inner handler is not this key's content.
  if (output.Position() != 0 || error == E_DATA_ERROR) DropTarget(params.key, targetSize);
  DropPatch(params, patchKey);
  return Direct(params);
}

// Calls visit once for each patch entry, so a target with two patches is seen twice. A false
// return ends the whole walk, not just the current record. Overrides are not visited, and without
// a manifest nothing is.
template <class F>
void PatchHandler::Walk(F visit) {
  if (!manifest_) return;
  for (ClientPatchManifest::Iterator it(manifest_, 0); !it.AtEnd(); it.Advance()) {
    auto entries = it.PatchEntries();
    PatchRecord r;
    while (entries.Next(r))
      if (!visit(it.TargetKey(), it.TargetSize(), r)) return;
  }
}

// The visitor's return value decides whether the walk goes on.
void PatchHandler::EnumeratePatches(PatchRecordVisitor& visitor) {
  Walk([&](const Key& k, uint64_t s, const PatchRecord& r) { return visitor.Visit(k, s, r, r.localBaseOnly); });
}

// The same walk for visitors that want the patch key and size as separate arguments.
void PatchHandler::EnumeratePatches(PatchFieldVisitor& visitor) {
  Walk([&](const Key& k, uint64_t s, const PatchRecord& r) {
    return visitor.Visit(k, s, r, r.patchKey, r.patchSize, r.localBaseOnly);
  });
}

}  // namespace kavo
