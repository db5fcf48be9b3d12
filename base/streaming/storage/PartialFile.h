#pragma once

#include <cstdint>

#include "base/hash/MD5.h"
#include "base/streaming/storage/PartialFileBase.h"

namespace Corvanta::Storage {

// One file: the data (logical size S), then the bitfield (B bytes), then a
// 24-byte trailer {"ptv3", format 3, tag, S, chunk size}, little-endian.
//
// The bitfield reaches the disk only after the data it marks: every bitfield
// write first flushes the data file, so a crash can lose chunks but never
// mark bytes present that are not on disk.
class PartialFile : public PartialFileBase {
 public:
  static constexpr uint32_t kTrailerSize = 24;
  static constexpr uint32_t kFormatVersion = 3;
  static constexpr uint32_t kFlushIntervalMs = 28000;

  // Over an open handle the object does not own. Start empty: the file's
  // current length is the size and nothing is present; otherwise the
  // trailer is adopted.
  static PartialFile* Attach(File::Layer* stack, File::Handle* handle, bool startEmpty, bool takeLock);

  ~PartialFile() override;

  bool Read(void* buffer, uint64_t offset, uint64_t count) override;
  void MarkChunksWritten(uint64_t offset, uint64_t count) override;
  bool Flush() override;
  bool Close() override;
  bool Write(const void* buffer, uint64_t offset, uint64_t count) override;
  void MarkDirty(int64_t first, int64_t last) override;

  // Sets the file to S + B + 24 and writes the whole bitfield and the trailer.
  bool RebuildHeader();
  // Every chunk present, the whole bitfield dirty.
  void MarkAllPresent();
  void SetTag(int32_t tag) { m_tag = tag; }
  bool IsOpen() const { return m_open; }

 private:
  friend PartialFile* OpenPartialFile(File::Layer*, const char*, uint64_t, int32_t, PartialFileOptions*);
  PartialFile(File::Layer* stack, File::Handle* data, uint64_t size, int32_t tag, bool ownsHandle);

  bool Load(int32_t openMode);
  bool WriteBitfieldBytes(uint32_t firstChunk, uint32_t lastChunk);
  void ApplyOptions(const PartialFileOptions* options);

  File::PreallocateRequest m_preallocate;
  bool m_sparse = false;
  int64_t m_dirtyFirst = -1;
  int64_t m_dirtyLast = -1;
  uint32_t m_lastFlushMs;
  Hash::MD5Digest m_loadedDigest{};
  bool m_open = false;
  bool m_ownsHandle;
};

// Opens (creating, with its folder) the partial file at path through `stack`.
// Without the ".lock" file the object is read-only. Up to 11 attempts.
PartialFile* OpenPartialFile(File::Layer* stack, const char* path, uint64_t size, int32_t tag,
                             PartialFileOptions* options);
// OpenPartialFile on the stack beneath the streamed-file layer.
PartialFile* OpenLocalPartialFile(const char* path, uint64_t size, int32_t tag, PartialFileOptions* options);

// The trailer at the end of an open file; with `bitfield`, also the bitfield
// before it (shared under the file's path), which needs the file's length to
// be exactly S + B + 24.
bool ReadPartialFileTrailer(File::Layer* stack, File::Handle* handle, Bitfield** bitfield, uint32_t* chunkSize,
                            uint64_t* size, int32_t* tag);
// Whether the tail after `logicalSize` (of `physicalLength` bytes in all)
// is a trailer whose bitfield has every chunk.
bool IsPartialFileTailComplete(File::Layer* stack, File::Handle* handle, uint64_t logicalSize, uint64_t physicalLength);

// Pauses between open attempts; tests replace the sleep.
void SetPartialFileSleep(void (*sleep)(uint32_t milliseconds));
void SleepBetweenOpenAttempts(int attempt);

}  // namespace Corvanta::Storage
