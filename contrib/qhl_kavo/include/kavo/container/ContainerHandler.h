#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/QueryHandler.h"
#include "kavo/container/ContainerLRU.h"
#include "kavo/container/ContainerTypes.h"

namespace kavo {

class ContainerIndex;
class ContainerStorage;

struct ContainerHandlerParams {
  std::string path;  // the data directory: index, shared memory and data files
  bool readOnly = false;
  bool expectExisting = false;
  bool lruTracking = false;
  ContainerLRUSettings lru;  // an empty directory means the data directory; tracking needs a branch
};

// Content records in the local container: the index maps the first 9 key
// bytes to a record of the segmented data files, each record led by a 30-byte
// header so that a lost index can be rebuilt from the data alone.
// Every method but Rebind may run on any thread at once with the others: the
// index takes its own locks (shared with other processes), the data files and
// the LRU tracking theirs.
class ContainerHandler final : public IResidentHandler {
 public:
  static constexpr uint32_t kHeaderSize = 30;
  static constexpr uint32_t kSegmentBits = 30;
  static constexpr uint32_t kSegmentCount = 256;
  static constexpr uint64_t kMaxSize = uint64_t{1} << 38;
  static constexpr uint8_t kSegmentHeaderCount = 16;

  // Any thread.
  QueryResult Query(const QueryParams& params) override;
  // Any thread. Spans are offsets inside the key's data (the header excluded).
  Error GetResidentSpans(const Key& key, const FileSpan& span, bool resident, FileSpan* out, uint32_t capacity,
                         uint32_t* count) override;
  // Any thread. Each entry: reserved = the record's location, residentBytes =
  // its size with the header, state 0..3.
  Error GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) override;
  // Any thread; GetKeyState with residency asked for.
  Error GetResidency(const Key& key, ResidencyInfo* out) override;
  // Any thread. Flags bit 0 (flags & 1) asks for residency; without it a
  // mapped key reports state 3.
  Error GetKeyState(const Key& key, ResidencyInfo* out, uint32_t flags);

  // Only while no other call runs on the handler: it replaces the index.
  Error Rebind();
  // Any thread.
  Error RemoveKeys(uint32_t count, uint32_t keyWidth, const uint8_t* const* keys, uint32_t mode);
  // Any thread. Whether "data/data.000" under the base path exists and holds bytes.
  static bool HasContainerData(const char* basePath);

  // Any thread; the index is valid until a Rebind.
  ContainerIndex* GetIndex() { return index_; }
  // Any thread. The index's state: E_SUCCESS, E_DISK_FULL after its last write
  // met a full disk, E_FAILURE when a part of it cannot be used any more.
  Error GetStorageState();
  // Any thread.
  bool HasLRU() const { return lru_ != nullptr; }

 private:
  friend ContainerHandler* CreateContainerHandler(const ContainerHandlerParams& params, Error* error);

  ContainerHandler(const ContainerHandlerParams& params, ContainerIndex* index, uint32_t indexFlags);
  ~ContainerHandler() override;

  static CE OnSegmentInit(void* user, uint8_t segment, uint32_t freeSize, uint8_t headerCount);
  CE InitSegment(uint8_t segment, uint32_t freeSize, uint8_t headerCount);
  bool ValidateReconstruction();
  // Complete only once every data byte of the record has been written.
  Error WriteHeader(const ContainerFileSpan& span, const Key& key, uint8_t channel, bool complete = false);
  // After a write: a record whose bytes are now all there gets its header
  // marked complete.
  Error MarkIfComplete(const Key& key, const ContainerKey& ckey, const ContainerFileSpan& data);
  Error GetDataSpan(const Key& key, const ContainerKey& ckey, ContainerFileSpan* data);
  Error MapIndexError(CE code);
  // The index's removal, each removed record's header wiped on the disk first.
  CE RemoveRecords(uint32_t count, uint32_t keyWidth, const uint8_t* const* keys, uint32_t mode);

  QueryResult Dispatch(const QueryParams& params);
  QueryResult AllocQuery(const QueryParams& params, const ContainerKey& ckey);
  QueryResult WriteQuery(const QueryParams& params, const ContainerKey& ckey);
  QueryResult ReadQuery(const QueryParams& params, const ContainerKey& ckey);
  // One look at the index. When the data it names turn out to be another
  // key's record, *foreign gets their location (and the answer is "not found").
  QueryResult ReadQueryOnce(const QueryParams& params, const ContainerKey& ckey, uint64_t* foreign);
  QueryResult ReadResidentPrefix(const QueryParams& params, const ContainerKey& ckey, ContainerFileSpan check,
                                 uint64_t* foreign);
  // Reads the clipped query span of the data into the buffer, if the record
  // header in front of it is still the key's.
  QueryResult ReadData(const QueryParams& params, const ContainerKey& ckey, const ContainerFileSpan& data,
                       FileSpan span, uint64_t* foreign);
  // Whether the header in front of the data is the key's, for a record of that size.
  bool HoldsKey(const ContainerKey& ckey, const ContainerFileSpan& data);
  void BaseKey(uint8_t key[9]) const;

  std::string path_;
  ContainerIndex* index_;
  std::unique_ptr<ContainerStorage> storage_;
  uint32_t indexFlags_;
  bool flushOnClose_ = true;
  // Only a handler that changed the index flushes it when closed: one that
  // just read must not wait for the writer lock.
  std::atomic<bool> changed_{false};
  std::unique_ptr<ContainerLRU> lru_;
};

// Any thread. A handler holding one reference, or null with *error set (left
// as it was on success).
ContainerHandler* CreateContainerHandler(const ContainerHandlerParams& params, Error* error);
// The same reference, held.
Corvanta::Lock::RefPtr<ContainerHandler> MakeContainerHandler(const ContainerHandlerParams& params, Error* error);

}  // namespace kavo
