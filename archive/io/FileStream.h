#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "archive/io/IOLayer.h"

class Archive;
struct WriteCacheBackupImage;

namespace Corvanta::Ulvik {
class UvkErrorHandler;
}

namespace Corvanta::File {
struct Handle;
}

namespace System_Ulvik {

class IOHandler;

// The file entry a stream carries (a copy of the file's block entry).
struct StreamEntry {
  uint64_t dataPosition = 0;  // absolute offset of the stored data in the archive's disk file
  uint64_t storedSize = 0;
  uint64_t fileSize = 0;
  uint32_t flags = 0;
  uint32_t crc32 = 0;
  uint8_t md5[16] = {};
  uint64_t fileTime = 0;
};

// A memory stream's file: a byte buffer.
struct MemoryBuffer {
  uint32_t size = 0;
  uint8_t* bytes = nullptr;
};

inline constexpr uint32_t kNoReplacedBlock = UINT32_MAX;

// The per-file stream through which archive bytes are read and written.
struct FileStream {
  StreamEntry entry;
  int32_t blockIndex = -2;  // -2: no block entry
  // The block of the file a new file takes the place of once it is complete.
  uint32_t replacedBlock = kNoReplacedBlock;
  uint64_t position = 0;
  Corvanta::File::Handle* osFile = nullptr;
  char* name = nullptr;
  pthread_mutex_t* lock = nullptr;  // lock layer
  const IOLayer* layers = nullptr;
  Archive* archive = nullptr;
  uint64_t ownerHandle = 0;
  std::atomic<int32_t> refCount{0};
  MemoryBuffer* memory = nullptr;                    // memory layer
  struct MD5BlockState* md5Blocks = nullptr;         // MD5 block layer
  struct AlignUnitState* alignUnit = nullptr;        // unit cache layer
  struct WriteVerifyState* writeVerify = nullptr;    // write-verify layer
  struct DeltaContext* delta = nullptr;              // delta layer
  struct AttributeState* attributes = nullptr;       // attributes layer
  ::WriteCacheBackupImage* backupOverlay = nullptr;  // backup overlay layer
  bool ownsMemory = false;
  uint64_t dataShift = 0;        // added to offsets by the offset layer
  IOHandler* handler = nullptr;  // archive-file layer
  Corvanta::Ulvik::UvkErrorHandler* errorHandler = nullptr;
  // What the archive-file layer calls to read: the handler's first-read
  // initialisation until its tables are ready, then its plain read.
  bool (*readEntry)(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count) = nullptr;
  uint8_t repaired = 0;
  uint8_t chainComplete = 1;

  // A stream of the fixed part only, on the stack of `flags`, with one
  // reference; not opened yet. Null when the stack cannot be composed.
  static FileStream* Allocate(uint32_t stackFlags);
  // Sends Open; on failure the stream is freed without Close and null is returned.
  static FileStream* Open(uint32_t stackFlags, const char* name, uint32_t openFlags, void* buffer = nullptr);

  void AddRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
  // The last release sends Close and frees the stream; true when it did.
  // `closed`, when given, is false only when that Close failed.
  bool Release(bool* closed = nullptr);

  bool Read(void* buffer, uint64_t offset, uint32_t* count);
  bool Write(const void* buffer, uint64_t offset, uint32_t* count);
  bool GetSize(uint64_t* size);
  bool Flush();
  bool Discard();
};

// Puts a stream with the MD5 block layer between the stream's handler and
// the archive's disk stream, so that every stored byte the handler reads is
// checked against the digest of its block of `blockSize` bytes.
bool WrapWithMD5Blocks(FileStream* stream, uint32_t blockSize, uint32_t openFlags);
// Where the stored data of a file being written begins in the disk stream,
// once it is placed; nothing for a stream without the MD5 block layer.
void SetMD5Base(FileStream* stream, uint64_t base);
// Writes the digests of what was written behind it, once; true for a stream
// without the MD5 block layer.
bool FinishMD5Blocks(FileStream* stream);

// A stream of the file at a block index of the archive, on the archive-file
// stack; it holds a reference on the archive, and on `owner` when that is
// another archive of the same chain. `extraStack` adds layers (the lock
// layer) to the archive-file stack. Null when the open fails.
FileStream* OpenArchiveFileStream(Archive* archive, const char* name, uint32_t blockIndex, uint32_t openFlags,
                                  uint64_t owner = 0, uint32_t extraStack = 0);

}  // namespace System_Ulvik

// A heap cell holding one counted reference to a stream.
struct ArchiveFileHandle {
  System_Ulvik::FileStream* stream = nullptr;
};
