#pragma once

#include <atomic>
#include <cstdint>

#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/QueryHandler.h"
#include "kavo/patch/ClientPatchManifest.h"

namespace kavo {

class AsyncControl;

// Observes how the patch handler answers; not counted, outlives the handler.
class PatchListener {
 public:
  virtual ~PatchListener() = default;
  virtual void OnDirect(const Key& /*key*/) {}
  virtual void OnAccessError(const Key& /*key*/, const char* /*text*/) {}
  virtual void OnPatchFailed(const Key& /*key*/, const char* /*text*/) {}
  virtual void OnPatching(const Key& /*target*/, const Key& /*base*/, const Key& /*patch*/, uint32_t /*mark*/) {}
};

// A patch named by the caller, searched before the manifest.
struct PatchOverride {
  Key targetKey;
  uint64_t targetSize = 0;
  Key baseKey;
  uint64_t baseSize = 0;
  Key patchKey;
  uint64_t patchSize = 0;
  uint32_t mark = 0;
};

struct PatchHandlerParams {
  IQueryHandler* innerHandler = nullptr;  // null: the base handler
  IQueryHandler* baseHandler = nullptr;   // required
  IQueryHandler* patchHandler = nullptr;  // null: the base handler
  const ClientPatchManifest* manifest = nullptr;
  AsyncControl* asyncControl = nullptr;
  PatchListener* listener = nullptr;
  uint32_t bufferLimit = 0;  // 0: 3 MiB
};

// Visitors of EnumeratePatches; returning false stops the walk.
class PatchRecordVisitor {
 public:
  virtual ~PatchRecordVisitor() = default;
  virtual bool Visit(const Key& targetKey, uint64_t targetSize, const PatchRecord& record, uint32_t mark) = 0;
};

class PatchFieldVisitor {
 public:
  virtual ~PatchFieldVisitor() = default;
  virtual bool Visit(const Key& targetKey, uint64_t targetSize, const PatchRecord& record, const Key& patchKey,
                     uint64_t patchSize, uint32_t mark) = 0;
};

class IPatchHandler : public IQueryHandler {
 public:
  virtual bool FindPatch(const Key& targetKey, uint64_t* targetSize, Key* baseKey, uint64_t* baseSize, Key* patchKey,
                         uint64_t* patchSize, uint32_t* mark) = 0;
  virtual uint64_t SetBlockSize(uint64_t size) = 0;
  virtual uint64_t SetBufferLimit(uint64_t size) = 0;
  virtual void EnumeratePatches(PatchRecordVisitor& visitor) = 0;
  virtual void EnumeratePatches(PatchFieldVisitor& visitor) = 0;
};

// Answers reads of content that is not present locally by patching a local
// base; anything it cannot build goes to the layer below unchanged.
class PatchHandler final : public IPatchHandler {
 public:
  static constexpr uint64_t kDefaultBlockSize = 16 * 1024;
  static constexpr uint64_t kDefaultBufferLimit = 3 * 1024 * 1024;

  QueryResult Query(const QueryParams& params) override;
  bool FindPatch(const Key& targetKey, uint64_t* targetSize, Key* baseKey, uint64_t* baseSize, Key* patchKey,
                 uint64_t* patchSize, uint32_t* mark) override;
  uint64_t SetBlockSize(uint64_t size) override { return blockSize_.exchange(size); }
  uint64_t SetBufferLimit(uint64_t size) override { return bufferLimit_.exchange(size); }
  void EnumeratePatches(PatchRecordVisitor& visitor) override;
  void EnumeratePatches(PatchFieldVisitor& visitor) override;

  // Set-up only: not locked. False when the one slot is taken.
  bool AddPatchOverride(const Key& targetKey, uint64_t targetSize, const Key& baseKey, uint64_t baseSize,
                        const Key& patchKey, uint64_t patchSize, uint32_t mark);

 private:
  friend PatchHandler* CreatePatchHandler(const PatchHandlerParams& params, Error* error);
  explicit PatchHandler(const PatchHandlerParams& params);
  ~PatchHandler() override = default;

  QueryResult Direct(const QueryParams& params);
  bool BaseIsLocal(const Key& baseKey);
  void DropPatch(const QueryParams& params, const Key& patchKey);
  void DropTarget(const Key& key, uint64_t size);
  void ReportFailure(const Key& key, const Key& patchKey, int error);

  template <class F>
  void Walk(F visit);

  Corvanta::Lock::RefPtr<IQueryHandler> inner_;
  Corvanta::Lock::RefPtr<IQueryHandler> base_;
  Corvanta::Lock::RefPtr<IQueryHandler> patch_;
  const ClientPatchManifest* manifest_;
  AsyncControl* asyncControl_;
  PatchListener* listener_;
  PatchOverride overrides_[1];
  uint32_t overrideCount_ = 0;
  std::atomic<uint64_t> blockSize_{0};
  std::atomic<uint64_t> bufferLimit_{0};
};

// One reference, or null with E_INVALID_ARGUMENT when the base handler is missing.
PatchHandler* CreatePatchHandler(const PatchHandlerParams& params, Error* error);
void ReleaseQueryHandlerRef(IQueryHandler** slot);

}  // namespace kavo
