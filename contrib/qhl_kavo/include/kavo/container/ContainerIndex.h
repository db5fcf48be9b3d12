#pragma once

#include <cstdint>
#include <functional>

#include "kavo/container/ContainerTypes.h"

namespace kavo {

struct ContainerIndexInfo {
  uint32_t keyBytes = 0;
  uint32_t locationBytes = 0;
  uint32_t sizeBytes = 0;
  uint32_t segmentBits = 0;
  uint32_t keyCount = 0;
  uint32_t freeSpans = 0;
  uint64_t bytesHeld = 0;
  uint64_t bytesAvailable = 0;
  uint64_t maxSize = 0;
};

// 0 not found, 1 nothing resident, 2 partly resident, 3 all resident (or size 0).
struct ContainerKeyState {
  uint32_t state = 0;
  uint64_t location = 0;
  uint32_t size = 0;
};

// Called when an allocation would take the first bytes of a data-file segment
// that has not been prepared; returns a CE code.
using SegmentInitCallback = CE (*)(void* user, uint8_t segment, uint32_t freeSize, uint8_t headerCount);
// May shrink the span to the part it made resident (size 0: none); false
// cancels the allocation. It runs without the index's locks: the span is the
// caller's alone until the key is stored.
using AllocationCallback = std::function<bool(const ContainerKey&, ContainerFileSpan&)>;
using RemovalCallback = std::function<void(const ContainerKey&, ContainerFileSpan&)>;

// Creation flags.
enum ContainerCreateFlags : uint32_t {
  CREATE_NO_INIT = 0x01,
  CREATE_INIT_IF_EMPTY = 0x02,
  CREATE_NO_ROLLBACK = 0x04,
  CREATE_NO_DISCARD = 0x08,
  CREATE_READ_ONLY = 0x10,
  CREATE_RECONSTRUCT = 0x20,
};

// The index of a local container: 9-byte keys to spans of the data files,
// with the resident byte ranges of each record. Spans called relative are
// offsets inside the key's record.
class ContainerIndex {
 public:
  virtual ~ContainerIndex() = default;
  virtual uint8_t GetSegmentBits() = 0;
  virtual uint64_t GetMaxSize() = 0;
  // False on success.
  virtual bool GetIndexInfo(ContainerIndexInfo* info) = 0;
  // Mode 0 removes the listed keys, mode 1 keeps only them (for the channel).
  virtual CE RemoveKeys(uint32_t count, uint32_t keySize, const uint8_t* const* keys, uint32_t mode,
                        const RemovalCallback& removed, uint8_t channel) = 0;
  virtual CE Flush() = 0;
  virtual CE AllocateKeyMapping(ContainerFileSpan* span, const ContainerKey& key, uint32_t size,
                                const AllocationCallback& allocated, uint8_t channel) = 0;
  virtual CE AllocateSegmentHeaders(uint8_t* keys, const uint8_t* baseKey, uint8_t segment, uint8_t count,
                                    uint8_t headerSize) = 0;
  virtual CE InsertKeyMapping(const ContainerKey& key, const ContainerFileSpan& span, bool resident,
                              uint8_t channel) = 0;
  virtual CE CompleteReconstruction() = 0;
  virtual CE SetResidency(const ContainerKey& key, const ContainerFileSpan& span, bool resident, uint8_t channel) = 0;
  virtual CE CheckResidency(const ContainerKey& key, const ContainerFileSpan& span, uint8_t channel) = 0;
  virtual CE GetResidencySpans(const ContainerKey& key, const ContainerFileSpan& span, bool resident,
                               ContainerFileSpan* spans, uint32_t capacity, uint32_t* count, uint8_t channel) = 0;
  virtual bool GetKeyMapping(ContainerFileSpan* span, const ContainerKey& key, uint8_t channel) = 0;
  virtual bool EnumerateKeyMappings(ContainerKey* keys, ContainerFileSpan* spans, uint32_t* count) = 0;
  virtual bool GetKeyStates(const uint8_t* const* keys, uint32_t keySize, uint32_t count, ContainerKeyState* states,
                            uint8_t channel) = 0;
  virtual void SetSegmentInitCallback(SegmentInitCallback callback, void* user) = 0;
  // CE_SUCCESS while the index takes changes; CE_DISK_FULL after its last
  // write met a full disk; another code when a part of it cannot be used.
  virtual CE GetState() { return CE_SUCCESS; }
};

CCE CheckContainerIndexPath(const char* path, uint32_t flags);
CCE CreateContainerIndex(ContainerIndex** index, const char* directory, uint32_t flags, uint64_t maxSize,
                         uint8_t segmentBits, uint32_t recordHeaderSize);
void DestroyContainerIndex(ContainerIndex* index);

}  // namespace kavo
