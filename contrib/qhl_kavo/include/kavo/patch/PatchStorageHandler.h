#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/QueryHandler.h"

namespace kavo {

// Keeps objects of at most 512 bytes in one fixed 256 KiB memory store in
// front of a storage handler; everything the store cannot serve goes below.
class PatchStorageHandler final : public IResidentHandler {
 public:
  static constexpr uint64_t kMaxObjectSize = 512;
  static constexpr uint32_t kStoreWords = 65536;

  QueryResult Query(const QueryParams& params) override;
  Error GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out, uint32_t capacity,
                         uint32_t* count) override;
  Error GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) override;
  Error GetResidency(const Key& key, ResidencyInfo* out) override;

 private:
  friend PatchStorageHandler* CreatePatchStorageHandler(IResidentHandler* storage, Error* error);
  explicit PatchStorageHandler(IResidentHandler* storage);
  ~PatchStorageHandler() override = default;

  struct Store;
  // The store's own answer; not E_SUCCESS sends the query below.
  QueryResult QueryStore(const QueryParams& params);

  std::unique_ptr<Store> store_;
  Corvanta::Lock::RefPtr<IResidentHandler> storage_;
};

// One reference, or null with E_INVALID_ARGUMENT when the storage handler is missing.
PatchStorageHandler* CreatePatchStorageHandler(IResidentHandler* storage, Error* error);

}  // namespace kavo
