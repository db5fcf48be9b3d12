/*
 * Loads a patch manifest, validates it and answers which base and patch pairs exist for a target
 * key. Load reads and checks only the header with its block table; blocks are read later, by Find
 * for one key or by the Iterator for a walk through the records. Integrity has two levels: the
 * manifest key is the MD5 of the header, and the table in that header holds an MD5 for each block.
 * Load and Find invalidate stored data that fails a check, whereas the Iterator just ends. The
 * object is built after the last check in Load, so the other methods rely on its sizes and table
 * order.
 */
#include "kavo/patch/ClientPatchManifest.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/string/BigEndian.h"
#include "kavo/MD5Util.h"
#include "kavo/QueryHandler.h"
#include "kavo/game/patch/internal/Bytes.h"
#include "kavo/game/patch/internal/Log.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "ClientPatchManifest";
// Two magic bytes, version, three key sizes, block bits, a two-byte block count and flags.
constexpr uint32_t kFixedHeaderSize = 10;
constexpr uint32_t kTableEntryExtra = 20;  // MD5 and offset after the key
// Blocks run from 1 << 12 = 4096 to 1 << 24 = 16777216 bytes. The upper bound also limits the
// buffer that Find and the Iterator allocate for one block.
constexpr uint32_t kMinBlockBits = 12;
constexpr uint32_t kMaxBlockBits = 24;
constexpr uint8_t kFlagPlainData = 0x1;
constexpr uint8_t kFlagExtendedHeader = 0x2;
constexpr uint32_t kSizeBytes = 5;

void LogManifest(int level, const char* format, const Key& manifestKey,
                 crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(level, kChannel, format, where).AddString(patch::Hex(manifestKey).c_str()).Emit();
}

// The format must take the number first and the key second, in the order the arguments are added.
void LogSizeError(const char* format, uint32_t size, const Key& manifestKey,
                  crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, format, where)
      .AddUInt(size)
      .AddString(patch::Hex(manifestKey).c_str())
      .Emit();
}

bool Md5Matches(const uint8_t* data, size_t length, const uint8_t expected[16]) {
  uint8_t digest[16];
  ComputeMD5(digest, data, length);
  return std::memcmp(digest, expected, 16) == 0;
}

}  // namespace

// Returns a new object that the caller has to own, or nullptr after logging the reason. A failed
// fetch leaves the stored manifest alone; content that fails a check is invalidated as well.
ClientPatchManifest* ClientPatchManifest::Load(IQueryHandler* handler, const Key& manifestKey) {
  std::vector<uint8_t> buf(kMaxHeaderSize);
  QueryParams q;
  q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
  q.key = manifestKey;
  // The real header length is known only after parsing, so the largest allowed one is requested.
  // Bytes beyond the header are ignored here.
  q.span = {0, kMaxHeaderSize};
  q.data = buf.data();
  QueryResult res = handler->Query(q);
  if (res.error != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error fetching patch manifest '%s': %s")
        .AddString(patch::Hex(manifestKey).c_str())
        .AddString(GetErrorName(res.error))
        .Emit();
    return nullptr;
  }
  const uint64_t r = std::min<uint64_t>(res.bytes, kMaxHeaderSize);
  const uint8_t* b = buf.data();
  auto reject = [&](int level, const char* format) -> ClientPatchManifest* {
    LogManifest(level, format, manifestKey);
    InvalidateManifest(handler, manifestKey, res.size);
    return nullptr;
  };
  auto rejectSize = [&](const char* format, uint32_t size) -> ClientPatchManifest* {
    LogSizeError(format, size, manifestKey);
    InvalidateManifest(handler, manifestKey, res.size);
    return nullptr;
  };

  // The last fixed field is b[9], so 10 bytes must be present before anything is parsed.
  if (r <= 9) return reject(crv::log::LEVEL_ERROR, "short read on patch manifest '%s'");
  if (b[0] != 'P' || b[1] != 'A') return reject(crv::log::LEVEL_ERROR, "not a patch manifest: '%s'");
  if (b[2] != 1 && b[2] != 2) {
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "unsupported patch manifest version %d for '%s'")
        .AddUInt(b[2])
        .AddString(patch::Hex(manifestKey).c_str())
        .Emit();
    InvalidateManifest(handler, manifestKey, res.size);
    return nullptr;
  }
  const uint32_t c = b[3], o = b[4], p = b[5], bits = b[6];
  if (c < 1 || c > 16) return rejectSize("invalid C-key size %d for patch manifest '%s'", c);
  if (o < 1 || o > 16) return rejectSize("invalid O-key size %d for patch manifest '%s'", o);
  if (p < 1 || p > 16) return rejectSize("invalid patch key size %d for patch manifest '%s'", p);
  if (bits < kMinBlockBits || bits > kMaxBlockBits)
    return reject(crv::log::LEVEL_ERROR, "invalid block size for patch manifest '%s'");
  const uint32_t count = static_cast<uint32_t>(Corvanta::BigEndian::Load(b + 7, 2));
  const uint8_t flags = b[9];
  const bool plain = (flags & kFlagPlainData) != 0;
  if (plain) LogManifest(crv::log::LEVEL_INFO, "plain-data mode patch manifest '%s'", manifestKey);
  if (count == 0) return reject(crv::log::LEVEL_ERROR, "invalid empty patch manifest '%s'");

  uint32_t extLength = 0;
  uint32_t specLength = 0;
  if (flags & kFlagExtendedHeader) {
    // The spec length byte sits at 10 + c + o + 8. With c = o = 16 that is index 50, so 51 bytes
    // are needed before it may be read; the second check then covers the spec itself.
    if (r < c + o + 19) return reject(crv::log::LEVEL_ERROR, "invalid extended header in patch manifest '%s'");
    specLength = b[kFixedHeaderSize + c + o + 8];
    if (r < c + o + specLength + 19)
      return reject(crv::log::LEVEL_ERROR, "invalid extended header in patch manifest '%s'");
    extLength = c + o + 9 + specLength;
  }
  // For c = o = 16, a 5-byte spec and 2 blocks: the extension is 16 + 16 + 9 + 5 = 46, each table
  // entry 16 + 20 = 36, and the header 10 + 46 + 72 = 128 bytes.
  const uint64_t headerLength = kFixedHeaderSize + extLength + uint64_t{count} * (c + kTableEntryExtra);
  if (headerLength > kMaxHeaderSize) return reject(crv::log::LEVEL_ERROR, "header too large in patch manifest '%s'");
  if (r < headerLength) return reject(crv::log::LEVEL_ERROR, "truncated patch manifest '%s'");

  uint8_t digest[16];
  ComputeMD5(digest, b, headerLength);
  // The hash covers the header and table but not the blocks, which are checked against the table
  // when they are read. A key that is not 16 bytes long cannot be an MD5 and is refused.
  if (manifestKey.size != 16 || std::memcmp(digest, manifestKey.bytes, 16) != 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "key mismatch for patch manifest '%s' (header hash '%s')")
        .AddString(patch::Hex(manifestKey).c_str())
        .AddString(patch::Hex(digest, 16).c_str())
        .Emit();
    InvalidateManifest(handler, manifestKey, res.size);
    return nullptr;
  }

  const uint8_t* table = b + kFixedHeaderSize + extLength;
  const uint32_t stride = c + kTableEntryExtra;
  // Find does a binary search over this table, which needs ascending last keys. Equal neighbours
  // are accepted.
  for (uint32_t i = 1; i < count; ++i) {
    if (std::memcmp(table + i * stride, table + (i - 1) * stride, c) < 0)
      return reject(crv::log::LEVEL_ERROR, "block table not sorted for patch manifest '%s'");
  }

  auto* m = new ClientPatchManifest();
  m->handler_ = handler;
  m->manifestKey_ = manifestKey;
  m->cKeySize_ = c;
  m->patchKeySize_ = p;
  m->blockSize_ = 1u << bits;
  m->blockCount_ = count;
  m->plainDataMode_ = plain;
  if (extLength) {
    const uint8_t* e = b + kFixedHeaderSize;
    m->encodingCKey_ = Key(e, c);
    m->encodingEKey_ = Key(e + c, o);
    m->encodingCSize_ = static_cast<uint32_t>(Corvanta::BigEndian::Load(e + c + o, 4));
    m->encodingESize_ = static_cast<uint32_t>(Corvanta::BigEndian::Load(e + c + o + 4, 4));
    // The stored spec has no terminator, so one extra byte is allocated for it.
    m->encodingSpec_ = std::make_unique<char[]>(specLength + 1);
    std::memcpy(m->encodingSpec_.get(), e + c + o + 9, specLength);
    m->encodingSpec_[specLength] = '\0';
  }
  m->blockTable_ = std::make_unique<BlockEntry[]>(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* t = table + i * stride;
    BlockEntry& entry = m->blockTable_[i];
    // Keys shorter than 16 bytes are padded with zeros because Find compares all 16 bytes, and it
    // pads the wanted key the same way.
    std::memset(entry.lastKey, 0, sizeof entry.lastKey);
    std::memcpy(entry.lastKey, t, c);
    std::memcpy(entry.md5, t + c, 16);
    entry.offset = static_cast<uint32_t>(Corvanta::BigEndian::Load(t + c + 16, 4));
  }
  return m;
}

// Issues a write without data over the whole stored size, flagged to delete the key. Static,
// because Load needs it before an object exists. A failure is only logged, so the caller's own
// result stands.
void ClientPatchManifest::InvalidateManifest(IQueryHandler* handler, const Key& manifestKey, uint64_t size) {
  QueryParams q;
  q.kind = QA_WRITE_DATA;
  q.key = manifestKey;
  q.span = {0, size};
  q.flags = QF_NOT_RESIDENT | QF_DELETE_KEY;
  QueryResult res = handler->Query(q);
  if (res.error != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error invalidating patch manifest '%s': %s")
        .AddString(patch::Hex(manifestKey).c_str())
        .AddString(GetErrorName(res.error))
        .Emit();
  }
}

// Covers one block's span and, unlike InvalidateManifest, does not ask for the key to be deleted,
// so the header and the other blocks remain usable.
void ClientPatchManifest::InvalidateBlock(uint32_t blockOffset) const {
  QueryParams q;
  q.kind = QA_WRITE_DATA;
  q.key = manifestKey_;
  q.span = {blockOffset, blockSize_};
  q.flags = QF_NOT_RESIDENT;
  QueryResult res = handler_->Query(q);
  if (res.error != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error invalidating block at offset %d of patch manifest '%s': %s")
        .AddUInt(blockOffset)
        .AddString(patch::Hex(manifestKey_).c_str())
        .AddString(GetErrorName(res.error))
        .Emit();
  }
}

// Returns the number of bytes read, which may be less than a block, or a negative value on error.
// The buffer must hold blockSize_ bytes and index must be below blockCount_. The MD5 is left to
// the caller.
int64_t ClientPatchManifest::ReadBlock(uint32_t index, uint8_t* buffer) const {
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = manifestKey_;
  q.span = {blockTable_[index].offset, blockSize_};
  q.data = buffer;
  QueryResult res = handler_->Query(q);
  if (res.error != E_SUCCESS) return -static_cast<int64_t>(res.error == 0 ? E_FAILURE : res.error);
  return static_cast<int64_t>(std::min<uint64_t>(res.bytes, blockSize_));
}

// Field order is base key, 5-byte base size, patch key, 4-byte patch size and one flag byte: 42
// bytes when both keys have 16. Nothing is bounds-checked, so callers must first make sure that a
// whole entry is present.
PatchRecord ClientPatchManifest::DecodeEntry(const uint8_t* p) const {
  PatchRecord r;
  r.baseKey = Key(p, cKeySize_);
  p += cKeySize_;
  r.baseSize = Corvanta::BigEndian::Load(p, kSizeBytes);
  p += kSizeBytes;
  r.patchKey = Key(p, patchKeySize_);
  p += patchKeySize_;
  r.patchSize = Corvanta::BigEndian::Load(p, 4);
  r.localBaseOnly = p[4];
  return r;
}

// Returns the number of patches for the key, or 0 when there is none or the block is bad. The
// caller's array needs room for kMaxPatchesPerRecord entries. It is filled before the block hash
// is checked, so its contents count only if the result is not 0; targetCSize is written only after
// that check.
uint32_t ClientPatchManifest::Find(const Key& targetCKey, PatchRecord* records, uint64_t* targetCSize) const {
  if (targetCKey.size > cKeySize_) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid key '%s' in find query")
        .AddString(patch::Hex(targetCKey).c_str())
        .Emit();
    return 0;
  }
  uint8_t padded[16] = {};
  std::memcpy(padded, targetCKey.bytes, targetCKey.size);
  const BlockEntry* begin = blockTable_.get();
  const BlockEntry* end = begin + blockCount_;
  // Picks the first block whose last key is not below the wanted one. With last keys 10, 20 and
  // 30, key 20 falls in the second block, 21 in the third, and 31 in none, which ends the search
  // without a read.
  const BlockEntry* entry = std::lower_bound(
      begin, end, padded, [](const BlockEntry& e, const uint8_t* key) { return std::memcmp(e.lastKey, key, 16) < 0; });
  if (entry == end) return 0;

  std::vector<uint8_t> block(blockSize_);
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = manifestKey_;
  q.span = {entry->offset, blockSize_};
  q.data = block.data();
  QueryResult res = handler_->Query(q);
  if (res.error != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error reading patch manifest page at offset %d from manifest '%s': %s")
        .AddUInt(entry->offset)
        .AddString(patch::Hex(manifestKey_).c_str())
        .AddString(GetErrorName(res.error))
        .Emit();
    return 0;
  }
  const uint64_t read = std::min<uint64_t>(res.bytes, blockSize_);
  const uint8_t* b = block.data();
  uint64_t pos = 0;
  uint64_t hashed = read;
  uint32_t found = 0;
  uint64_t foundSize = 0;
  auto bad = [&](const char* format) -> uint32_t {
    LogManifest(crv::log::LEVEL_ERROR, format, manifestKey_);
    InvalidateBlock(entry->offset);
    return 0;
  };
  // A record is a count byte, the target key, a 5-byte size and then the entries. The loop goes on
  // after a match, both to catch duplicates and to find where the hashed data ends.
  while (pos < read) {
    const uint32_t n = b[pos];
    if (n == 0) {
      // A zero count ends the data. The hash includes that byte but not the padding after it;
      // without one, it covers everything read.
      hashed = pos + 1;
      break;
    }
    if (n > kMaxPatchesPerRecord) return bad("bad data in patch manifest '%s': too many records");
    const uint64_t size = RecordSize(n);
    // Must come before any field of the record is touched, as the comparison and DecodeEntry read
    // without checks.
    if (pos + size > read) return bad("truncated entry in patch manifest '%s'");
    const uint8_t* rec = b + pos + 1;
    if (targetCKey.size == cKeySize_ && std::memcmp(rec, targetCKey.bytes, cKeySize_) == 0) {
      if (found) return bad("bad data in patch manifest '%s': multiple matches");
      found = n;
      foundSize = Corvanta::BigEndian::Load(rec + cKeySize_, kSizeBytes);
      const uint8_t* e = rec + cKeySize_ + kSizeBytes;
      for (uint32_t i = 0; i < n; ++i) records[i] = DecodeEntry(e + i * EntrySize());
    }
    pos += size;
  }
  if (!Md5Matches(b, hashed, entry->md5)) return bad("block hash mismatch in patch manifest '%s'");
  if (found && targetCSize) *targetCSize = foundSize;
  return found;
}

ClientPatchManifest::Iterator::Iterator(const ClientPatchManifest* manifest, uint32_t blockIndex)
    : manifest_(manifest) {
  LoadBlock(blockIndex);
}

// The end state is blockIndex_ equal to the block count, or 0 without a manifest. Running out of
// blocks, a failed read and a bad block all lead here, so a caller cannot tell them apart.
void ClientPatchManifest::Iterator::End() {
  blockIndex_ = manifest_ ? manifest_->blockCount_ : 0;
  recordPos_ = 0;
  dataEnd_ = 0;
  firstEntry_ = recordEnd_ = 0;
  buffer_.clear();
  targetKey_ = Key();
  targetSize_ = 0;
}

// Sizes the buffer once; Settle reuses it for the blocks that follow.
void ClientPatchManifest::Iterator::LoadBlock(uint32_t index) {
  if (!manifest_ || index >= manifest_->blockCount_) return End();
  buffer_.resize(manifest_->blockSize_);
  int64_t read = manifest_->ReadBlock(index, buffer_.data());
  if (read < 0) return End();
  blockIndex_ = index;
  dataEnd_ = static_cast<uint32_t>(read);
  recordPos_ = 0;
  Settle();
}

void ClientPatchManifest::Iterator::Advance() {
  if (AtEnd()) return;
  recordPos_ = recordEnd_;
  Settle();
}

// Puts the iterator on the record at recordPos_, moving on to later blocks when the current one is
// used up. It expects a loaded block in buffer_.
void ClientPatchManifest::Iterator::Settle() {
  // Finished blocks are left in a loop so that a run of empty blocks cannot
  // grow the stack.
  for (;;) {
    const uint32_t blockSize = manifest_->blockSize_;
    const uint8_t* b = buffer_.data();
    const bool atEndByte = recordPos_ < dataEnd_ && b[recordPos_] == 0;
    if (recordPos_ >= blockSize || recordPos_ >= dataEnd_ || atEndByte) {
      const uint32_t hashed = atEndByte ? recordPos_ + 1 : std::min(recordPos_, dataEnd_);
      // The hash must be checked before the next block overwrites the buffer. It happens on
      // leaving a block, so the records of that block have already been handed out by then.
      if (!Md5Matches(b, hashed, manifest_->blockTable_[blockIndex_].md5)) return End();
      const uint32_t next = blockIndex_ + 1;
      if (next >= manifest_->blockCount_) return End();
      int64_t read = manifest_->ReadBlock(next, buffer_.data());
      if (read < 0) return End();
      blockIndex_ = next;
      dataEnd_ = static_cast<uint32_t>(read);
      recordPos_ = 0;
      continue;
    }
    const uint32_t n = b[recordPos_];
    if (n > kMaxPatchesPerRecord) return End();
    const uint32_t size = manifest_->RecordSize(n);
    // The sum is formed in 64 bits so that it cannot wrap before the comparison.
    if (uint64_t{recordPos_} + size > dataEnd_) return End();
    const uint32_t c = manifest_->cKeySize_;
    targetKey_ = Key(b + recordPos_ + 1, c);
    targetSize_ = Corvanta::BigEndian::Load(b + recordPos_ + 1 + c, kSizeBytes);
    // firstEntry_ and recordEnd_ bracket the patch entries of this record, and Advance continues
    // from recordEnd_.
    firstEntry_ = recordPos_ + 1 + c + kSizeBytes;
    recordEnd_ = recordPos_ + size;
    return;
  }
}

bool ClientPatchManifest::Iterator::Entries::Next(PatchRecord& out) {
  // A remainder shorter than one entry ends the sequence instead of being decoded.
  if (!manifest_ || pos_ + manifest_->EntrySize() > end_) return false;
  out = manifest_->DecodeEntry(pos_);
  pos_ += manifest_->EntrySize();
  return true;
}

}  // namespace kavo
