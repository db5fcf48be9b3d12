#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavo/Error.h"
#include "kavo/container/ContainerTypes.h"

namespace kavo {

// The container's segmented data files "<dir>/data.NNN". A location is
// segment << segmentBits | offset; no transfer crosses a segment boundary.
// Segment files open on first use and stay open until CloseAll.
class ContainerStorage {
 public:
  ContainerStorage(const char* directory, uint32_t segmentCount, uint32_t segmentBits, bool readOnly);
  ~ContainerStorage();
  ContainerStorage(const ContainerStorage&) = delete;
  ContainerStorage& operator=(const ContainerStorage&) = delete;

  // Reads up to `size` bytes; a missing segment file reads as empty.
  Error Read(void* buffer, uint64_t location, uint32_t size, uint32_t* numRead);
  // Writes all bytes, creating the segment file when needed.
  Error Write(const void* buffer, uint64_t location, uint32_t size);
  // Read, with the rest of the buffer zeroed after a short read; reports `size`.
  Error ReadPadded(void* buffer, uint64_t location, uint32_t size, uint32_t* numRead);
  // Writes what was written to the location's segment file through to the disk.
  Error Sync(uint64_t location);
  // Starts writing the range to the disk without waiting for it: a later
  // Sync then waits for less. Only a hint.
  void StartSync(uint64_t location, uint32_t size);

  Error OpenSegment(uint32_t segment, bool forWrite);
  void CloseAll();

  // Just past the data of the highest segment file holding any; 0 when none.
  uint64_t GetEndLocation() const;
  // segment << bits + the size of the location's segment file, 0 when empty or missing.
  uint64_t GetSegmentEnd(uint64_t location) const;
  uint64_t GetTotalSize() const;
  // Sets the length of the location's segment file to the location's offset.
  Error Truncate(uint64_t location);
  Error RemoveAll();

  // Whether the folder holds an entry "data.NNN" (the "data" in either case).
  static bool HasDataFiles(const char* directory);

  uint32_t GetSegmentCount() const { return segmentCount_; }
  uint32_t GetSegmentBits() const { return segmentBits_; }

 private:
  bool SegmentPath(uint32_t segment, char* path, size_t size) const;
  // -1 when the segment file does not exist or is empty.
  int64_t SegmentSize(uint32_t segment) const;
  // Checks the range and makes sure its segment is open; *fd is -1 for a
  // read of a missing segment.
  Error Prepare(const void* buffer, uint64_t location, uint32_t size, bool forWrite, int* fd);

  std::string directory_;
  uint32_t segmentCount_;
  uint32_t segmentBits_;
  bool readOnly_;
  std::mutex mutex_;
  std::vector<int> descriptors_;
};

// What the reconstruction scan found at one location.
struct ScannedRecord {
  uint64_t location = 0;
  uint32_t size = 0;
  uint8_t key[ContainerKey::kSize] = {};
  uint8_t channel = 0;
  uint8_t reserved = 0;
};

// The 30-byte header in front of every record of the data files: the key
// (reversed, up to 16 bytes), the record size, the channel, a checksum of
// those, and a check word that ties the header to its location, so that a
// scan can recognise headers without an index.
struct RecordHeader {
  static constexpr uint32_t kSize = 30;
  static constexpr uint8_t kContentChannel = 0, kSegmentChannel = 1;
  // Byte 21 of a content record's header: set only in a header written after
  // every data byte of the record, so that a rebuild from the data files can
  // tell a record whose bytes are there from one that was only begun.
  static constexpr uint8_t kDataComplete = 1;

  static void Build(uint8_t* header, const uint8_t* key, size_t keySize, ContainerFileSpan span, uint8_t channel,
                    uint8_t state = 0);
  // The checksum only.
  static bool Verify(const uint8_t* header);
  // Checksum and check word for a header read at `location`.
  static bool VerifyAt(const uint8_t* header, uint64_t location);
  static ScannedRecord Parse(const uint8_t* header, uint64_t location);
  static constexpr uint32_t Size() { return kSize; }

  // The four bytes (little-endian) that the location-classed fold of a header
  // at `location` must equal.
  static uint32_t CheckValue(uint64_t location);
  static uint32_t Checksum(const uint8_t* header);
};

// Finds every record header in the data files again, for rebuilding the index.
class ReconstructionScan {
 public:
  static constexpr uint32_t kChunkCount = 2048;
  static constexpr uint64_t kMaxRecords = 4096ull + 8192 + 16384 + 32768 + (kChunkCount - 4) * 65536ull;

  explicit ReconstructionScan(ContainerStorage* storage) : storage_(storage) {}

  size_t GetRecordCount() const { return result_.size(); }
  ScannedRecord* const* GetRecords() const { return result_.data(); }

 private:
  friend bool ReconstructIndex(ReconstructionScan*, bool (*)(void*, int, uint64_t), void*);
  void Append(const ScannedRecord& record);

  ContainerStorage* storage_;
  uint64_t count_ = 0;
  std::unique_ptr<ScannedRecord[]> chunks_[kChunkCount];
  std::vector<ScannedRecord*> result_;
  bool done_ = false;
};

// Progress gets (user data, percent 0..100, records found so far) and answers
// false to stop. True when the records are available, false when stopped.
bool ReconstructIndex(ReconstructionScan* scan, bool (*progress)(void*, int, uint64_t), void* userData);

}  // namespace kavo
