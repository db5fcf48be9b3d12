#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kavo/container/ContainerIndex.h"
#include "kavo/container/ContainerTypes.h"
#include "kavo/game/container/SpanSet.h"
#include "qhl_shmem/ShmemFile.h"

namespace kavo {

// Status byte of an update entry.
enum KeyMappingStatus : uint8_t {
  KMU_ADD_RESIDENT = 1,
  KMU_ADD_NON_RESIDENT = 2,
  KMU_REMOVE = 3,
  KMU_MARK_RESIDENT = 4,
  KMU_MARK_NON_RESIDENT = 5,
  KMU_ADD_RESIDENT_SPAN = 6,
  KMU_REMOVE_RESIDENT_SPAN = 7,
};

// A key's current state, decoded from the sorted section and the updates.
struct KeyMappingState {
  bool exists = false;
  uint64_t location = 0;
  uint32_t size = 0;
  SpanSet resident;  // absolute positions
};

// One bucket's index file: a sorted section of 18-byte entries written once
// per version, then 24-byte update entries appended in place, which other
// processes read through their shared mappings without a lock.
class KeyMappingTable {
 public:
  // Layout constants of the file format.
  static constexpr uint32_t kHeaderSize = 16;
  static constexpr uint32_t kSortedEntrySize = 18;
  static constexpr uint32_t kUpdateEntrySize = 24;
  static constexpr uint32_t kPageSize = 512;
  static constexpr uint32_t kEntriesPerPage = 21;
  static constexpr uint32_t kMinUpdateSection = 30720;
  static constexpr uint16_t kRevision = 7;

  using EnumerateCallback = bool (*)(void* user, const ContainerKey& key, KeyMappingState& state);

  // An enumeration's visits written into the caller's key and span arrays (either may be null), until
  // the capacity is used up.
  struct SpanCollector {
    ContainerKey* keys;
    ContainerFileSpan* spans;
    uint32_t capacity;
    uint32_t stored = 0;

    static bool Visit(void* user, const ContainerKey& key, KeyMappingState& state) {
      SpanCollector& s = *static_cast<SpanCollector*>(user);
      if (s.stored >= s.capacity) return false;
      if (s.keys) s.keys[s.stored] = key;
      if (s.spans) s.spans[s.stored] = {state.location, state.size};
      ++s.stored;
      return true;
    }
  };

  KeyMappingTable(const char* directory, uint32_t bucket);
  ~KeyMappingTable();
  KeyMappingTable(const KeyMappingTable&) = delete;
  KeyMappingTable& operator=(const KeyMappingTable&) = delete;

  void SetStaging(bool staging);
  void Reset();
  CE CreateEmpty(uint64_t maxSize, uint8_t segmentBits, uint32_t version);
  CE Bind(uint32_t version);
  CE Load(uint32_t version);
  // Verifies a whole file image and points the table into it. The image must
  // stay valid (and 4-byte aligned) while the table uses it.
  CE _Bind(const uint8_t* data, uint32_t size);

  uint8_t GetSegmentBits() const;
  uint64_t GetMaxSize() const;
  uint32_t GetSizeBytes() const { return header_ ? header_[4] : 0; }
  uint32_t GetOffsetBytes() const { return header_ ? header_[5] : 0; }
  uint32_t GetKeyBytes() const { return header_ ? header_[6] : 0; }

  // The widths, segment bits and largest size of this table, as an index reports them.
  void DescribeLayout(ContainerIndexInfo* info) const {
    info->keyBytes = GetKeyBytes();
    info->locationBytes = GetOffsetBytes();
    info->sizeBytes = GetSizeBytes();
    info->segmentBits = GetSegmentBits();
    info->maxSize = GetMaxSize();
  }
  // An enumeration visitor adding each key and its bytes to a ContainerIndexInfo.
  static bool CountHeld(void* user, const ContainerKey&, KeyMappingState& state) {
    auto* out = static_cast<ContainerIndexInfo*>(user);
    ++out->keyCount;
    out->bytesHeld += state.size;
    return true;
  }

  void Lookup(const ContainerKey& key, KeyMappingState* state) const;
  CE AppendUpdate(const ContainerKey& key, uint8_t status, const ContainerFileSpan* span);
  CE WriteNewVersion(uint32_t* version);
  // The version that WriteNewVersion renamed into place over this mapped
  // file, or 0. A writer that dies between that rename and the announcement
  // leaves it set, so the next writer can tell a newer file nobody announced
  // from one that is merely old (kept in bytes of the first update page that
  // hold no entry).
  uint32_t PendingSuccessor() const;
  void ClearPendingSuccessor();
  CE CommitStaging(uint32_t* version);
  CE Enumerate(EnumerateCallback callback, void* user, bool reportRemovals) const;
  uint32_t CountEntries(bool keepRemoved) const;

  uint32_t GetVersion() const { return version_; }
  bool IsStaging() const { return staging_; }
  uint32_t GetBucket() const { return bucket_; }
  bool IsBound() const { return version_ != 0 && file_ != nullptr; }
  // The current path (with the version digits last set), or empty.
  const std::string& GetPath() const { return path_; }
  // The path of a version under the current extension.
  std::string PathOf(uint32_t version) const;
  std::string IndexPathOf(uint32_t version) const;

  // Writes the pages holding update slots [from, to) to the disk.
  void SyncUpdates(uint32_t from, uint32_t to);

  // Used update slots, for the index's view of how full a file is.
  uint32_t UsedUpdateSlots() const;
  uint32_t UpdateSlotCount() const { return pages_ * kEntriesPerPage; }

 private:
  struct WriteState;

  // _Bind, hashing the sorted section only when asked to.
  CE BindImage(const uint8_t* data, uint32_t size, bool verifySorted);
  void SetVersionDigits(uint32_t version);
  void SetDigits(const char* eight);
  const uint8_t* Slot(uint32_t index) const;
  uint32_t LoadHash(uint32_t index) const;
  // The first and one-past-last sorted entries of the key.
  void FindSorted(const uint8_t* key, uint32_t* first, uint32_t* last) const;
  // FindSorted in two steps, so that other work can wait beside the memory:
  // the stretch [lo, hi) of entries that holds the key's first one (its cache
  // lines asked for), then the search within it.
  struct Stretch {
    uint32_t lo = 0, hi = 0;
  };
  Stretch SortedStretch(const uint8_t* key) const;
  void SearchStretch(const uint8_t* key, Stretch stretch, uint32_t* first, uint32_t* last) const;
  // The same for a key not below the sorted entry at from: a search that
  // gallops forward from there, for a merge that walks keys in order.
  void FindSortedFrom(uint32_t from, const uint8_t* key, uint32_t* first, uint32_t* last) const;
  // The used update entries, stably sorted by key.
  std::vector<const uint8_t*> SortedUpdates() const;
  // Writes bytes of the bound file at offset, where every process sees them.
  bool StoreBytes(uint32_t offset, const void* bytes, uint32_t size);
  CE _Write(FILE* stream) const;
  CE Protect();
  uint32_t* SuccessorWords() const;
  bool SetPendingSuccessor(uint32_t version);

  uint32_t bucket_;
  std::string path_;
  size_t digits_ = std::string::npos;  // where the eight version digits start
  qhl::ShmemFile mapping_;
  uint32_t version_ = 0;
  uint32_t size_ = 0;
  uint8_t* buffer_ = nullptr;
  const uint8_t* file_ = nullptr;
  const uint8_t* sortedHeader_ = nullptr;
  const uint8_t* header_ = nullptr;
  const uint8_t* sorted_ = nullptr;
  uint8_t* update_ = nullptr;
  uint32_t updateOffset_ = 0;
  uint32_t sortedCount_ = 0;
  uint32_t pages_ = 0;
  bool protected_ = false;
  bool staging_ = false;
  // The file WriteNewVersion wrote last, as it stood on the disk: a Bind of
  // that very file right after need not hash its sorted section again, which
  // the writer hashed as it wrote it. Any other call forgets it.
  struct WrittenFile {
    uint32_t version = 0;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified = 0;  // nanoseconds
  };
  static WrittenFile Describe(int fd, uint32_t version);
  WrittenFile written_;
  // Slots below it are known used: within one version a used slot stays used.
  mutable std::atomic<uint32_t> usedHint_{0};

  // The update slots of each key, in the order they were appended, so that a
  // look-up (and so every append) does not scan the whole update section.
  // Caught up with what other processes appended at each look-up. An open
  // addressing table of each key's first and last slot, and per slot the next
  // slot of its key: no allocation per key or per entry.
  using KeyBytes = std::array<uint8_t, ContainerKey::kSize>;
  struct SlotChain {
    KeyBytes key;
    uint32_t first = 0;  // the key's first slot + 1; 0 marks an empty place
    uint32_t last = 0;
  };
  void ForgetUpdateSlots();
  void CatchUpUpdateSlots() const;
  const SlotChain* FindChain(const uint8_t* key) const;
  void GrowChains() const;
  mutable std::mutex updateSlotsMutex_;
  mutable std::vector<SlotChain> chains_;  // a power of two long, at most half full
  mutable uint32_t chainCount_ = 0;
  mutable std::vector<uint32_t> nextSlot_;  // [slot] = the key's next slot + 1, or 0; one per indexed slot

  // Every kFenceStride-th sorted key as a number, so that a search touches a
  // small dense array first and then one short stretch of the sorted section.
  struct Fence {
    uint64_t high;  // the key's first eight bytes, big-endian
    uint8_t low;
  };
  static constexpr uint32_t kFenceStride = 64;
  void BuildFences();
  std::vector<Fence> fences_;
};

}  // namespace kavo
