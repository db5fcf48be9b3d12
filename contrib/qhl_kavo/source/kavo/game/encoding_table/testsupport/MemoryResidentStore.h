#pragma once

// An in-memory resident store for tests of the layers above storage: objects
// by key with a residency bit per byte, and switches that make it answer
// E_NOT_AVAILABLE, corrupt bytes or forget ranges. Every query is recorded.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/QueryHandler.h"

namespace kavo::testing {

class MemoryResidentStore : public IResidentHandler {
 public:
  static Corvanta::Lock::RefPtr<MemoryResidentStore> Make() {
    return Corvanta::Lock::RefPtr<MemoryResidentStore>(new MemoryResidentStore());
  }

  // Stores a fully resident object.
  void Put(const Key& key, std::vector<uint8_t> bytes);
  bool Has(const Key& key) const;
  std::vector<uint8_t> Bytes(const Key& key) const;
  bool IsResident(const Key& key, const FileSpan& span) const;

  // Every query of that key answers E_NOT_AVAILABLE while set.
  void SetNotAvailable(const Key& key, bool on);
  void CorruptByte(const Key& key, uint64_t offset);
  void Invalidate(const Key& key, const FileSpan& span);

  // Benchmarks turn the query record off so that it does not grow.
  void SetRecording(bool on);
  std::vector<QueryParams> Queries() const;
  void ClearQueries();

  QueryResult Query(const QueryParams& params) override;
  Error GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out, uint32_t capacity,
                         uint32_t* count) override;
  Error GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) override;
  Error GetResidency(const Key& key, ResidencyInfo* out) override;

 private:
  MemoryResidentStore() = default;

  struct Object {
    std::vector<uint8_t> bytes;
    std::vector<bool> resident;
    bool notAvailable = false;
  };
  ResidencyInfo ResidencyOf(const Object& o) const;

  mutable std::mutex mutex_;
  std::map<Key, Object> objects_;
  std::vector<QueryParams> queries_;
  bool recording_ = true;
};

}  // namespace kavo::testing
