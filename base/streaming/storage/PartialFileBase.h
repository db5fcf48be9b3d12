#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/file/Handle.h"
#include "base/file/Layer.h"
#include "base/file/Preallocate.h"
#include "base/streaming/storage/Bitfield.h"
#include "base/streaming/storage/ChunkTally.h"
#include "base/streaming/storage/LockFile.h"
#include "base/streaming/storage/StorageSource.h"

namespace Corvanta::Storage {

// What an opener may ask of a partial file: how to preallocate, or not to.
struct PartialFileOptions {
  File::PreallocateRequest preallocate;
  int32_t sparse = 0;
};

// The local, sparse copy of a remote file, filled chunk by chunk; one bit
// per chunk says which are present. Takes no lock: one thread at a time.
class PartialFileBase : public BackingStore {
 public:
  static constexpr uint32_t kDefaultChunkSize = 16384;
  // Category of the errors a failed bitfield write pushes.
  static constexpr int32_t kWriteErrorCategory = 22;

  ~PartialFileBase() override;

  bool SkipPresentChunks(StorageRange& range) override;
  bool MeasureMissingRun(StorageRange& range) override;
  void AlignToChunks(StorageRange& range) override;

  uint32_t GetChunkSize() const { return m_chunkSize; }
  uint64_t GetSize() const { return m_size; }
  int32_t GetTag() const { return m_tag; }
  virtual uint64_t GetLocalByteCount();
  // Whole chunks at a chunk boundary; a count that is not whole chunks must end at the size.
  bool WriteChunks(const void* buffer, uint64_t offset, uint64_t count);
  // WriteChunks in its two steps. The bytes touch nothing of the object but
  // its data file, so they may go to disk while another thread uses it (for
  // other chunks); the marks then make the chunks present.
  bool WriteChunkBytes(const void* buffer, uint64_t offset, uint64_t count);
  virtual void MarkChunksWritten(uint64_t offset, uint64_t count) = 0;
  virtual bool Flush() = 0;
  virtual bool Close() = 0;
  // Any range inside the file; chunks count as present once all their bytes arrived.
  virtual bool Write(const void* buffer, uint64_t offset, uint64_t count) = 0;
  virtual void MarkWritten(uint64_t offset, uint64_t count);
  virtual bool IsRangeLocal(uint64_t offset, uint64_t count);
  virtual uint64_t GetLocalBytesInRange(uint64_t offset, uint64_t count);
  virtual bool InvalidateRange(uint64_t offset, uint64_t count);
  bool IsComplete() const { return m_complete; }
  bool IsReadOnly() const { return !m_lock.IsHeld(); }
  virtual bool FindMissingRun(uint64_t offset, uint64_t count, StorageRange* run);
  virtual bool Matches(const char* path, uint64_t size, int32_t tag);
  virtual bool HasTag(int32_t tag) { return tag == m_tag; }
  virtual void MarkDirty(int64_t, int64_t) {}

  // The archive library's name for InvalidateRange.
  bool RepairRange(uint64_t offset, uint32_t length, uint32_t) { return InvalidateRange(offset, length); }

  const Bitfield* GetBitfield() const { return m_bitfield; }
  const LockFile& GetLock() const { return m_lock; }

 protected:
  PartialFileBase(File::Layer* stack, File::Handle* data, uint64_t size, int32_t tag);

  uint32_t ChunkCount() const;
  bool ChunkPresent(uint64_t chunk) const;
  void SetChunk(uint64_t chunk);
  // Makes a bitfield of the file's chunk count through the factory, every
  // bit `present`, shared under `key`; null without a factory.
  Bitfield* NewBitfield(const std::string& key, bool present);
  void ReleaseBitfield();
  // Records bytes [from, from + n) of one chunk; marks it present when complete.
  bool TallyChunk(uint32_t chunk, uint32_t from, uint32_t n);

  File::Layer* m_stack = nullptr;  // one reference
  uint64_t m_size;
  uint32_t m_chunkSize = kDefaultChunkSize;
  int32_t m_tag;
  Bitfield* m_bitfield = nullptr;
  bool m_complete = false;
  LockFile m_lock;
  std::unique_ptr<ChunkTally> m_tally;
  File::Handle* m_data;
  std::string m_dataPath;
};

}  // namespace Corvanta::Storage
