#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kavo/Error.h"
#include "kavo/QueryHandler.h"
#include "kavo/client_handler/ResidencyMap.h"

namespace kavo {

// A complete local store held in memory: each key maps to its bytes and
// which of them are resident. Also carries two testing aids: a delay before every
// query and an error injected into chosen query kinds.
class MemoryHandler : public IResidentHandler {
 public:
  struct Parameters {
    bool ignoreResidency = false;  // every stored byte counts as resident
    uint64_t delay = 0;            // microseconds slept before every query
    uint32_t keyLength = 16;       // leading key bytes that identify an entry (at most 23)
  };

  explicit MemoryHandler(const Parameters& params);

  QueryResult Query(const QueryParams& params) override;
  Error GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out, uint32_t capacity,
                         uint32_t* count) override;
  Error GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) override;
  Error GetResidency(const Key& key, ResidencyInfo* out) override;

  // Keys shorter than the key length address nothing: these answer null, 0 or false.
  // The pointers stay valid only while the entry is neither replaced nor removed.
  const uint8_t* GetData(const Key& key);
  uint32_t GetSize(const Key& key);
  // The entry's residency as one bit per byte (as kavo/Bits.h reads them),
  // as it is at this call.
  const uint8_t* GetResidencyBits(const Key& key);
  bool MarkResident(const Key& key);
  bool Remove(const Key& key);
  // Creates or replaces the entry with a copy of the bytes, all resident.
  bool Put(const Key& key, const void* data, uint32_t length);
  void Clear();

  // Queries whose kind shares a bit with `kindMask` fail with `error` once
  // `skip` of them have passed; with `repeat` the error stays armed. A zero
  // mask or error disarms.
  void SetInjectedError(uint32_t kindMask, Error error, bool repeat, uint32_t skip);

  // Stores every entry of `source` in `target` (alloc and write of the whole
  // entry, in key order). A failing item is logged and skipped; the last such
  // error is the result. `source` must not change meanwhile.
  static Error StoreAll(MemoryHandler* source, IQueryHandler* target);

 protected:
  ~MemoryHandler() override = default;

 private:
  struct Entry {
    explicit Entry(uint32_t size);
    void Resize(uint32_t newSize);
    struct Free {
      void operator()(uint8_t* p) const;
    };
    // Zeroed by calloc: a large entry gets fresh zero pages rather than a
    // pass writing zeros over the whole of it.
    std::unique_ptr<uint8_t[], Free> data;
    ResidencyMap residency;
    // The residency as one bit per byte, made when asked for.
    std::unique_ptr<uint8_t[]> renderedBits;
    uint32_t size = 0;
    // Where the last write ended and where the run of writes that each
    // began there started: huge pages pay only for an entry filled in
    // order, as scattered writes would have 2 MiB zeroed for each.
    uint32_t writtenTo = 0;
    uint32_t runFrom = 0;
    bool huge = false;
    void NoteWrite(const FileSpan& span);
  };

  bool CutKey(const Key& key, Key& cut) const;
  // E_SUCCESS to go on, else the injected error that ends the query.
  Error TakeInjectedError(uint32_t kind);
  void FillResidency(const Entry& entry, ResidencyInfo* out) const;

  const bool ignoreResidency_;
  std::map<Key, Entry, KeyLess> entries_;
  std::mutex mutex_;
  const uint64_t delay_;
  const uint32_t keyLength_;
  // Read before the lock is taken, so kept atomic.
  std::atomic<uint32_t> injectedKinds_{0};
  std::atomic<uint32_t> injectedSkip_{0};
  std::atomic<bool> injectedRepeat_{false};
  std::atomic<int> injectedError_{E_SUCCESS};
};

// One reference; cannot fail.
MemoryHandler* CreateMemoryHandler(const MemoryHandler::Parameters& params);

}  // namespace kavo
