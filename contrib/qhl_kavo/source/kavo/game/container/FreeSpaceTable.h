#pragma once

#include <cstdint>
#include <vector>

#include "kavo/container/ContainerTypes.h"

namespace kavo {

// The free space of the data files, as a fixed table inside the shared index
// block that every process allocates from under the writer lock. Allocation
// is first fit and shrinks one entry from its front; a journal of the entry
// being changed lets the next writer undo a change its dying owner left half
// done.
class FreeSpaceTable {
 public:
  static constexpr uint32_t kBytes = 10928;
  static constexpr uint32_t kMaxEntries = 1090;
  static constexpr uint32_t kClasses = 52;
  static constexpr uint32_t kMinPiece = 64;
  enum State : uint32_t { kNotBuilt = 0, kValid = 1, kChanging = 2 };
  enum Result { kAllocated = 0, kNoRoom = 1, kPrepareSegment = 2 };

  // A used-span record: location, 5 bytes big-endian; size, 4 bytes little-endian.
  struct UsedSpan {
    uint8_t bytes[9];
    static UsedSpan Make(uint64_t location, uint32_t size);
  };

  class Builder {
   public:
    virtual ~Builder() = default;
    virtual FreeSpaceTable* Build(FreeSpaceTable* table) = 0;
  };
  class BuilderImpl : public Builder {
   public:
    // The records of all keys followed by one at the maximum size with size
    // 0xFFFFFFFF; sorted here.
    BuilderImpl(uint32_t segmentBits, std::vector<UsedSpan> records);
    FreeSpaceTable* Build(FreeSpaceTable* table) override;
    uint32_t EntriesToWrite() const { return toWrite_; }

   private:
    template <class Visit>
    void WalkGaps(Visit visit) const;

    uint32_t segmentBits_;
    std::vector<UsedSpan> records_;
    uint32_t classCounts_[kClasses] = {};
    uint32_t budgets_[kClasses] = {};
    uint32_t toWrite_ = 0;
  };

  // A view of kBytes of (shared) memory.
  explicit FreeSpaceTable(uint8_t* memory) : memory_(memory) {}

  Result Allocate(ContainerFileSpan* span, uint32_t size, uint32_t segmentSize, uint32_t headerArea);
  // 0 reserved (or size 0); 1 when no entry holds the span or the table is not valid.
  int Reserve(const ContainerFileSpan& span);
  void Recover();
  void GetTotals(uint64_t* bytes, uint32_t* entries) const;

  uint32_t GetState() const;
  // The entry count, bounded by the table's capacity: the memory is shared.
  uint32_t Count() const;
  void GetEntry(uint32_t i, uint64_t* offset, uint64_t* size) const;

  static uint32_t ClassOf(uint64_t size);
  uint8_t* Raw() const { return memory_; }  // kClasses for pieces below 64 bytes

 private:
  void SetState(uint32_t state);
  void SetCount(uint32_t count);
  void SetEntry(uint32_t i, uint64_t offset, uint64_t size);
  void Change(uint32_t i, uint64_t newOffset, uint64_t newSize);
  // State 2 recovered, and the table valid.
  bool Ready();

  uint8_t* memory_;
};

}  // namespace kavo
