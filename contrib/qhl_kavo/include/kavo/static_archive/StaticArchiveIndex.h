#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/lock/RefCounted.h"
#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/FileSpan.h"
#include "kavo/IFile.h"
#include "kavo/Key.h"

namespace kavo {

// The numbers of an archive index's footer and the layout they imply.
struct ArchiveIndexLayout {
  static constexpr uint32_t kFooterSize = 20;
  static constexpr uint8_t kVersion = 1;
  // Widths beyond these cannot be held: offsets and sizes are read into 64
  // bits, keys into a Key, block hashes are cut from one MD5.
  static constexpr uint32_t kMaxFieldBytes = 8;
  static constexpr uint32_t kMaxKeySize = Key::kMaxSize;
  static constexpr uint32_t kMaxHashSize = 16;
  // What the writer and the group merge always write.
  static constexpr uint32_t kWrittenBlockKiB = 4;
  static constexpr uint32_t kWrittenHashSize = 8;

  uint32_t offsetBytes = 0;
  uint32_t sizeBytes = 0;
  uint32_t keySize = 0;
  uint32_t hashSize = 0;
  uint32_t blockKiB = 0;
  uint32_t entryCount = 0;
  // Derived.
  uint32_t blockBytes = 0;
  uint32_t entryWidth = 0;
  uint32_t entriesPerBlock = 0;
  uint32_t blockCount = 0;

  struct AreaSizes {
    uint64_t data = 0;
    uint64_t tocKeys = 0;
    uint64_t tocHashes = 0;
    uint64_t toc = 0;
    uint64_t file = 0;
  };

  // Fills the derived half from the first six; false when a width is out of
  // bounds or a block cannot hold one entry (the derived half is then zero).
  bool Derive();
  AreaSizes Sizes() const;
};

// Input of StaticArchiveIndex::Write.
struct ArchiveIndexWriteParams {
  uint32_t offsetBytes = 4;
  uint32_t sizeBytes = 4;
  uint32_t keySize = 16;
  uint32_t entryCount = 0;
  const Key* keys = nullptr;
  const FileSpan* spans = nullptr;
  uint8_t pangolinKey[32] = {};
  uint32_t pangolinKeyLength = 0;  // 0 (no encryption), 16 or 32
  Key nonceKey;                    // its last 8 bytes are the stream nonce
};

// A CDN archive index: only the table of contents is held; blocks of entries
// are read and verified on demand. Lookups may run on several threads at once.
class StaticArchiveIndex : public Corvanta::Lock::RefCounted {
 public:
  static constexpr uint32_t kIndexKeySize = 16;

  StaticArchiveIndex();

  Error OpenFile(const char* dir, const Key& key);
  Error OpenPath(const char* path);
  // Takes the buffer over (the caller's pointer is null afterwards, also on
  // failure).
  Error LoadFromBuffer(std::unique_ptr<uint8_t[]>& buffer, uint64_t size, const Key& key);
  Error LoadFromCopy(const void* data, uint64_t size, const Key& key);
  static bool GetIndexPath(char* out, const char* dir, const Key& key);

  Error Find(FileSpan& span, const Key& key, Key* foundKey) const;
  // The caller zeroes spans; keys that are absent keep their zero span.
  Error FindMany(FileSpan* spans, const Key* keys, size_t count) const;
  // Entries of one block; 0 when the block cannot be loaded.
  uint32_t ReadBlockEntries(uint32_t block, FileSpan* spans, Key* keys) const;
  // The block into a buffer of block-size bytes, verified by its hash.
  Error LoadBlock(uint32_t block, uint8_t* buffer) const;
  Error VerifyAllBlocks() const;

  uint32_t GetOffsetBytes() const { return layout_.offsetBytes; }
  uint32_t GetSizeBytes() const { return layout_.sizeBytes; }
  uint32_t GetKeySize() const { return layout_.keySize; }
  uint32_t GetEntryCount() const { return layout_.entryCount; }
  uint32_t GetEntriesPerBlock() const { return layout_.entriesPerBlock; }
  uint32_t GetBlockCount() const { return layout_.blockCount; }
  uint32_t GetBlockBytes() const { return layout_.blockBytes; }
  bool IsOpen() const { return file_ && toc_; }

  static Error VerifyFile(const char* path);
  static Error VerifyBuffer(const void* data, uint64_t size, const Key& key);

  // Writes an index of the entries to `path` (nothing is written without
  // one) and gives its index key.
  static Error Write(const ArchiveIndexWriteParams& params, const char* path, Key* indexKey);

  void Reset();

 protected:
  ~StaticArchiveIndex() override;

 private:
  Error Open(const char* path, const Key& key);
  Error ReadFooter(const Key& expected);
  uint32_t FindBlock(const Key& key) const;
  // The entries held by a block (the last one may hold fewer).
  uint32_t EntriesIn(uint32_t block) const;
  const uint8_t* TocKey(uint32_t block) const { return tocKeys_ + size_t{block} * layout_.keySize; }

  std::unique_ptr<uint8_t[]> ownedBuffer_;
  Corvanta::Lock::RefPtr<IFile> file_;
  ArchiveIndexLayout layout_;
  std::unique_ptr<std::mutex> mutex_;
  std::unique_ptr<uint8_t[]> toc_;
  const uint8_t* tocHashes_ = nullptr;
  const uint8_t* tocKeys_ = nullptr;
};

// Big-endian fields of 0 to 8 bytes.

}  // namespace kavo
