#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/lock/RefCounted.h"
#include "kavo/Key.h"

namespace kavo {

class IQueryHandler;

// One patch that produces a target: apply `patchKey` to the base `baseKey`.
struct PatchRecord {
  Key baseKey;
  uint64_t baseSize = 0;
  Key patchKey;
  uint64_t patchSize = 0;
  uint32_t localBaseOnly = 0;  // nonzero: use only when the base is already local
};

// The binary map from target content key to the patches that build it. Only
// the header and block table are held; blocks are read through the handler on
// demand and checked against their table hash each time.
class ClientPatchManifest : public Corvanta::Lock::RefCounted {
 public:
  static constexpr uint32_t kMaxPatchesPerRecord = 16;
  static constexpr uint32_t kMaxHeaderSize = 65536;

  struct BlockEntry {
    uint8_t lastKey[16];  // zero-padded
    uint8_t md5[16];
    uint32_t offset;
  };

  class Iterator;

  // A new manifest with reference count 0, or null (logged). Any failure after
  // the fetch also deletes the stored copy so that the next load fetches anew.
  // The handler is not counted: the owner keeps it alive as long as the manifest.
  static ClientPatchManifest* Load(IQueryHandler* handler, const Key& manifestKey);

  // The patch count (1..16) of the target's record, written to `records`
  // (room for 16); 0 for no record or bad data (logged, block invalidated).
  uint32_t Find(const Key& targetCKey, PatchRecord* records, uint64_t* targetCSize) const;

  static void InvalidateManifest(IQueryHandler* handler, const Key& manifestKey, uint64_t size);
  void InvalidateBlock(uint32_t blockOffset) const;

  const Key& ManifestKey() const { return manifestKey_; }
  const Key& EncodingCKey() const { return encodingCKey_; }
  const Key& EncodingEKey() const { return encodingEKey_; }
  uint32_t EncodingCSize() const { return encodingCSize_; }
  uint32_t EncodingESize() const { return encodingESize_; }
  const char* EncodingSpec() const { return encodingSpec_.get(); }
  uint32_t BlockCount() const { return blockCount_; }
  const BlockEntry* BlockTable() const { return blockTable_.get(); }
  uint32_t CKeySize() const { return cKeySize_; }
  uint32_t PatchKeySize() const { return patchKeySize_; }
  uint32_t BlockSize() const { return blockSize_; }
  bool PlainDataMode() const { return plainDataMode_; }

 private:
  ClientPatchManifest() = default;
  ~ClientPatchManifest() override = default;

  // One block read into `buffer` (block size bytes); the bytes read, or a
  // negative error code.
  int64_t ReadBlock(uint32_t index, uint8_t* buffer) const;
  uint32_t RecordSize(uint32_t patchCount) const { return cKeySize_ + 6 + patchCount * EntrySize(); }
  uint32_t EntrySize() const { return cKeySize_ + patchKeySize_ + 10; }
  PatchRecord DecodeEntry(const uint8_t* p) const;

  IQueryHandler* handler_ = nullptr;
  Key manifestKey_;
  Key encodingCKey_;
  Key encodingEKey_;
  uint32_t encodingCSize_ = 0;
  uint32_t encodingESize_ = 0;
  std::unique_ptr<char[]> encodingSpec_;
  std::unique_ptr<BlockEntry[]> blockTable_;
  uint32_t blockCount_ = 0;
  uint32_t cKeySize_ = 0;
  uint32_t patchKeySize_ = 0;
  uint32_t blockSize_ = 0;
  bool plainDataMode_ = false;

  friend class Iterator;
};

// Walks every record of every block in order. Each cursor holds its own copy
// of one block; a block whose hash does not match ends the walk.
class ClientPatchManifest::Iterator {
 public:
  // Walks the patch entries of the current record.
  class Entries {
   public:
    bool Next(PatchRecord& out);

   private:
    friend class Iterator;
    Entries(const ClientPatchManifest* m, const uint8_t* p, const uint8_t* end) : manifest_(m), pos_(p), end_(end) {}
    const ClientPatchManifest* manifest_;
    const uint8_t* pos_;
    const uint8_t* end_;
  };

  // Stands on the first record of block `blockIndex`; the block count is the end.
  Iterator(const ClientPatchManifest* manifest, uint32_t blockIndex);
  // Positions are offsets into the cursor's own buffer, so a copy walks its own block copy.
  Iterator(const Iterator& other) = default;
  Iterator& operator=(const Iterator& other) = default;

  void Advance();
  bool AtEnd() const { return !manifest_ || blockIndex_ >= manifest_->blockCount_; }
  const Key& TargetKey() const { return targetKey_; }
  uint64_t TargetSize() const { return targetSize_; }
  Entries PatchEntries() const { return Entries(manifest_, buffer_.data() + firstEntry_, buffer_.data() + recordEnd_); }

  friend bool operator==(const Iterator& a, const Iterator& b) {
    return a.blockIndex_ == b.blockIndex_ && a.recordPos_ == b.recordPos_;
  }

 private:
  void LoadBlock(uint32_t index);
  // Parses the record at recordPos_, or finishes the block when it ends there.
  void Settle();
  void End();

  uint32_t blockIndex_ = 0;
  std::vector<uint8_t> buffer_;
  uint32_t dataEnd_ = 0;
  uint32_t recordPos_ = 0;
  Key targetKey_;
  uint64_t targetSize_ = 0;
  const ClientPatchManifest* manifest_ = nullptr;
  uint32_t firstEntry_ = 0;
  uint32_t recordEnd_ = 0;
};

}  // namespace kavo
