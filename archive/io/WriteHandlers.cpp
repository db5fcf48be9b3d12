/*
 * Stores a file's content in an archive, plain or cut into compressed sectors, and keeps the
 * stream's entry and the block table in step with it. Content arrives in order from offset 0, with
 * written_ as the cursor, and an unplaced file gets its position on the way to its first raw
 * write. Sectored content leaves room for its offset table at the front, appends the sectors and
 * then the checksums, and fills in the offset table last, when all positions are known. Finalize
 * settles files that received less than announced. The in-place variants take the whole content in
 * one call.
 */
#include "archive/io/WriteHandlers.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "archive/format/LittleEndian.h"
#include "archive/frame/Archive.h"
#include "archive/io/FileStream.h"
#include "archive/tables/BlockEntry.h"
#include "archive/tables/Tables.h"
#include "archive/write/ArchiveSpace.h"
#include "base/hash/Checksum.h"

namespace System_Ulvik {
namespace {

uint32_t SectorChecksum(const uint8_t* data, uint32_t length) {
  // Zero is what a sector without a checksum has in sums_, so a real sum of zero is stored as all
  // ones to stay distinct.
  const uint32_t value = Corvanta::Hash::Adler32(data, length, 0);
  return value == 0 ? 0xFFFFFFFFu : value;
}

// The stream's entry as the block table keeps it.
void WriteEntryBack(FileStream* stream) {
  Archive* archive = stream->archive;
  // A negative index means the stream has no row in the block table to update.
  if (stream->blockIndex < 0 || archive == nullptr) return;
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
  const auto index = static_cast<uint32_t>(stream->blockIndex);
  // The row is read, changed and stored under one hold of the mutex, so fields not set here keep
  // their values and no other holder can change the row in between.
  BlockEntry block = GetBlockEntry(archive, index);
  const StreamEntry& e = stream->entry;
  // The entry counts from the start of the underlying file, the block table from the archive
  // header: with a header at 0x200, data at 0x220 becomes position 0x20. The unplaced mark passes
  // through unchanged, since subtracting would turn it into an ordinary position.
  if (e.dataPosition == kUnplaced)
    block.position = kUnplaced;
  else
    block.position = e.dataPosition >= archive->headerOffset ? e.dataPosition - archive->headerOffset : 0;
  block.storedSize = e.storedSize;
  block.fileSize = e.fileSize;
  block.flags = e.flags;
  block.crc32 = e.crc32;
  block.fileTime = e.fileTime;
  std::memcpy(block.md5, e.md5, sizeof block.md5);
  SetBlockEntry(archive, index, block);
}

}  // namespace

void CompleteEntry(FileStream* stream, uint64_t storedSize) {
  stream->entry.storedSize = storedSize;
  stream->entry.flags |= BLOCK_EXISTS;
  WriteEntryBack(stream);
}

// ---- plain content ----

UlvikReadWriteHandler::UlvikReadWriteHandler(FileStream* owner, FileStream* base, uint64_t baseOffset)
    : UlvikReadHandler(owner, base, baseOffset) {}

bool UlvikReadWriteHandler::Placed() const { return owner_->entry.dataPosition != kUnplaced; }

bool UlvikReadWriteHandler::Place(bool reuse) {
  Archive* archive = owner_->archive;
  if (archive == nullptr) return false;
  // The block table has the last word on both sizes. WriteData holds a reference to the same
  // entry, so its later test for completion sees the refreshed values.
  if (owner_->blockIndex >= 0) {
    const BlockEntry block = GetBlockEntry(archive, static_cast<uint32_t>(owner_->blockIndex));
    owner_->entry.storedSize = block.storedSize;
    owner_->entry.fileSize = block.fileSize;
  }
  // With no stored size known yet, the file size is reserved: stored 0 and file 5000 asks for 5000
  // bytes.
  const uint64_t size = owner_->entry.storedSize != 0 ? owner_->entry.storedSize : owner_->entry.fileSize;
  const uint64_t position = AllocateArchiveSpace(archive, size, reuse, false);
  if (position == kNoArchiveSpace) return false;
  // baseOffset_ stays relative to the archive while the entry gets the absolute position. The row
  // is written back at once, so the table shows the place before the content is complete.
  baseOffset_ = position;
  SetMD5Base(base_, position);
  owner_->entry.dataPosition = archive->headerOffset + position;
  WriteEntryBack(owner_);
  return true;
}

bool UlvikReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  StreamEntry& e = owner_->entry;
  // Only the next byte in order is accepted, and nothing beyond the larger of the two sizes. A
  // stream with block index -2 skips placing and writes at the base offset it already has.
  if (offset != written_ || offset + count > std::max(e.storedSize, e.fileSize)) return false;
  if (!Placed() && owner_->blockIndex != -2 && !Place(true)) return false;
  uint32_t done = count;
  const bool ok =
      count == 0 || (base_ != nullptr && base_->Write(buffer, baseOffset_ + offset, &done) && done == count);
  // Only bytes really written count: the same piece may be written again,
  // and a file closed after a failure is not taken for one closed early.
  writeFailed_ = !ok;
  if (!ok) return false;
  written_ += count;
  // Plain content is stored as it is, so the stored size equals the file size.
  if (written_ == e.fileSize) CompleteEntry(owner_, e.fileSize);
  return true;
}

bool UlvikReadWriteHandler::Finalize() {
  StreamEntry& e = owner_->entry;
  // Taken before the empty case below, which gives the entry a position and would make a file that
  // never had a place look placed.
  const bool placed = Placed();
  const uint64_t place = placed ? baseOffset_ : 0;
  if (written_ == 0) {
    e.dataPosition = owner_->archive != nullptr ? owner_->archive->headerOffset : 0;
    CompleteEntry(owner_, 0);
  }
  if ((expectedSize_ != 0 && expectedSize_ == written_) || written_ == e.fileSize) return true;
  // The file ended early: the rest of its place goes back.
  if (placed && owner_->archive != nullptr) AdjustArchiveEnd(owner_->archive, place, e.fileSize, written_, false);
  if (written_ != e.fileSize || written_ != e.storedSize) {
    // AdjustArchiveEnd needed the old size, so the entry changes only now. With 1000 bytes
    // announced and 600 written, it was told 1000 and 600, and then both sizes in the entry become
    // 600.
    e.fileSize = written_;
    CompleteEntry(owner_, written_);
  }
  return true;
}

bool UlvikInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  StreamEntry& e = owner_->entry;
  if (offset != 0 || count > e.fileSize) return false;
  // Both sizes shrink to this call's length first, so a file without a place reserves exactly that
  // much and the first successful write already completes the entry. That is why Finalize has
  // nothing left to do for this class.
  e.storedSize = e.fileSize = count;
  if (!Placed()) {
    Archive* archive = owner_->archive;
    if (archive == nullptr) return false;
    const uint64_t position = AllocateArchiveSpace(archive, count, false, false);
    if (position == kNoArchiveSpace) return false;
    baseOffset_ = position;
    SetMD5Base(base_, position);
    e.dataPosition = archive->headerOffset + position;
    WriteEntryBack(owner_);
  }
  uint32_t done = count;
  const bool ok = count == 0 || (base_ != nullptr && base_->Write(buffer, baseOffset_, &done) && done == count);
  writeFailed_ = !ok;
  if (!ok) return false;
  written_ += count;
  if (written_ == e.fileSize) CompleteEntry(owner_, e.fileSize);
  return true;
}

// ---- sectored content ----

SectorReadWriteHandler::SectorReadWriteHandler(FileStream* owner, FileStream* base, uint64_t baseOffset,
                                               uint32_t sectorSize, uint64_t headerOffset)
    : SectorReadHandler(owner, base, baseOffset, sectorSize, headerOffset), writeSectorSize_(sectorSize) {
  placed_ = owner->entry.dataPosition != kUnplaced;
  const Archive* archive = owner->archive;
  // Each item packs two bytes, the low one first: 0x0210 becomes {0x10, 0x02}. An archive that
  // names no methods, or a stream without an archive, falls back to zlib.
  if (archive != nullptr)
    for (uint16_t item : archive->compressionMethods)
      methods_.push_back({static_cast<uint8_t>(item & 0xFF), static_cast<uint8_t>(item >> 8)});
  if (methods_.empty()) methods_.push_back({System_SComp::METHOD_ZLIB, 0});
}

SectorReadWriteHandler::~SectorReadWriteHandler() {
  // A file abandoned before its entry was complete still holds the end of the archive's data. It
  // is given back here, or other writers would go on waiting for it.
  if (holdsAllocationLock_ && owner_->archive != nullptr)
    CommitFileSpace(owner_->archive, owner_->entry.storedSize, owner_->entry.fileSize);
}

void SectorReadWriteHandler::Rebase(FileStream* base, uint64_t baseOffset) {
  IOHandler::Rebase(base, baseOffset);
  // The new base offset is a place, so the next raw write must not reserve another one.
  placed_ = true;
}

void SectorReadWriteHandler::InitializeWriteTable() {
  StreamEntry& e = owner_->entry;
  // Readers take a single unit as one piece of the file's size, however
  // large: written in sectors it would not read back.
  if ((e.flags & BLOCK_SINGLE_UNIT) && e.fileSize > 0)
    writeSectorSize_ = static_cast<uint32_t>(std::min<uint64_t>(e.fileSize, UINT32_MAX));
  // Rounds up: with 4096-byte sectors, 10000 bytes give 3 sectors and so do 12288.
  sectors_ = e.fileSize == 0 ? 0 : static_cast<uint32_t>((e.fileSize - 1) / writeSectorSize_ + 1);
  // One start for each sector, then the end of the last sector, where the checksums begin, then
  // the end of the checksums.
  writeTable_.assign(sectors_ + 2, 0);
  sums_.clear();
  // A file of one sector or none has no offset table: its data starts at 0 and the single-unit
  // flag tells readers so.
  if (sectors_ <= 1) {
    writeTable_[0] = 0;
    e.flags = (e.flags | BLOCK_SINGLE_UNIT) & ~BLOCK_WRITER_CLEARED;
  } else {
    // The table's own size, four bytes for each of its sectors_ + 2 entries. Three sectors make 20
    // bytes, so the first sector starts at 20.
    writeTable_[0] = 4 * sectors_ + 8;
  }
}

uint32_t SectorReadWriteHandler::WriteSectorLength(uint32_t sector) const {
  const uint64_t size = owner_->entry.fileSize;
  // Of 10000 bytes in 4096-byte sectors, sector 2 has 1808; a size that divides evenly leaves the
  // last sector full.
  if (sector + 1 == sectors_ && size % writeSectorSize_ != 0) return static_cast<uint32_t>(size % writeSectorSize_);
  return writeSectorSize_;
}

bool SectorReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  const uint64_t fileSize = owner_->entry.fileSize;
  // Sectored offsets are 32-bit.
  if (offset != written_ || offset + count > fileSize || fileSize >= (1ull << 32)) return false;
  // Layout is decided from the announced file size, before any sector is compressed.
  if (offset == 0) InitializeWriteTable();
  const auto* in = static_cast<const uint8_t*>(buffer);
  const bool completes = offset + count == fileSize;
  const uint32_t s0 = static_cast<uint32_t>(offset / writeSectorSize_);
  const uint32_t pos = static_cast<uint32_t>(offset % writeSectorSize_);
  uint32_t sector = s0;
  uint32_t left = count;
  bool ok = true;
  // Between successful calls, until the content is complete, pending_ holds exactly the bytes
  // since the last sector boundary. With 4096-byte sectors and a file of 10000, a first write of
  // 5000 stores sector 0 and keeps 904 bytes. A second write of 5000 adds 3192 to finish sector 1,
  // and its remaining 1808 go out as sector 2 because they complete the file.
  if (pos > 0) {
    if (pos + left < writeSectorSize_ && !completes) {
      pending_.insert(pending_.end(), in, in + left);
      written_ += count;
      return true;
    }
    const uint32_t take = std::min(writeSectorSize_ - pos, left);
    pending_.insert(pending_.end(), in, in + take);
    in += take;
    left -= take;
    ok = WriteSectors(pending_.data(), sector, 1);
    pending_.clear();
    ++sector;
  }
  if (ok && left > 0) {
    const uint32_t whole = left / writeSectorSize_;
    const uint32_t partial = left % writeSectorSize_;
    // A short sector may be written only as the last one; before that, the remainder waits for
    // more content.
    const uint32_t n = whole + (completes && partial != 0 ? 1 : 0);
    if (n > 0) ok = WriteSectors(in, sector, n);
    if (ok && !completes && partial != 0) pending_.assign(in + uint64_t{whole} * writeSectorSize_, in + left);
  }
  // Moves on even after a failure, unlike the plain handler: the table has already counted the
  // sectors, so the same piece is not taken a second time.
  written_ += count;
  if (ok && completes) ok = WriteTables();
  return ok;
}

bool SectorReadWriteHandler::CompressSectors(const uint8_t* content, uint32_t first, uint32_t count,
                                             std::vector<uint8_t>* out) {
  out->resize(uint64_t{count} * writeSectorSize_);
  uint32_t used = 0;
  for (uint32_t i = first; i < first + count; ++i) {
    const uint32_t length = WriteSectorLength(i);
    // Goes in as the space left in the buffer and comes back as the compressed length.
    uint32_t room = static_cast<uint32_t>(out->size()) - used;
    uint8_t needsChecksum = 0;
    if (!System_SComp::Compress(out->data() + used, &room, &needsChecksum,
                                content + uint64_t{i - first} * writeSectorSize_, length,
                                static_cast<uint32_t>(methods_.size()), methods_.data()))
      return false;
    // The table of sums is created by the first sector that needs one; sectors that do not ask
    // keep zero. The sum covers the compressed bytes, as they are stored.
    if (needsChecksum && sectors_ > 1) {
      if (sums_.empty()) sums_.assign(sectors_, 0);
      sums_[i] = SectorChecksum(out->data() + used, room);
    }
    // Each end is the next start, so sectors must be compressed in order. From a start of 20,
    // lengths of 1000 and 900 give the entries 20, 1020 and 1920.
    writeTable_[i + 1] = writeTable_[i] + room;
    used += room;
  }
  out->resize(used);
  return true;
}

bool SectorReadWriteHandler::WriteSectors(const uint8_t* content, uint32_t first, uint32_t count) {
  std::vector<uint8_t> out;
  return CompressSectors(content, first, count, &out) &&
         PerformWrite(out.data(), writeTable_[first], static_cast<uint32_t>(out.size()));
}

bool SectorReadWriteHandler::PerformWrite(const void* data, uint64_t offset, uint32_t count) {
  Archive* archive = owner_->archive;
  // The compressed size is unknown until the last sector, so no fixed space can be reserved. The
  // file takes the end of the data and keeps it until CompleteSectoredEntry or the destructor
  // gives it back.
  if (!placed_) {
    if (archive == nullptr) return false;
    const uint64_t position = LockAllocation(archive);
    if (position == kNoArchiveSpace) return false;
    baseOffset_ = position;
    SetMD5Base(base_, position);
    holdsAllocationLock_ = true;
    owner_->entry.dataPosition = archive->headerOffset + baseOffset_;
    placed_ = true;
  }
  // A write that succeeds but stores fewer bytes counts as failed.
  uint32_t done = count;
  const bool ok = count == 0 || (base_ != nullptr && base_->Write(data, baseOffset_ + offset, &done) && done == count);
  // The sector table already counts what failed to reach the disk: the
  // file cannot be made good any more.
  if (!ok) writeFailed_ = true;
  return ok;
}

bool SectorReadWriteHandler::CompressChecksums(std::vector<uint8_t>* out) {
  // One 32-bit little-endian sum per sector, packed with the sparse method whatever the archive
  // uses for content. Building the bytes apart from writing them lets the in-place handler measure
  // them first.
  std::vector<uint8_t> plain(4 * sums_.size());
  for (size_t i = 0; i < sums_.size(); ++i) StoreU32(plain.data() + 4 * i, sums_[i]);
  out->resize(plain.size());
  uint32_t length = static_cast<uint32_t>(out->size());
  uint8_t needsChecksum = 0;
  const System_SComp::CompressionItem sparse{System_SComp::METHOD_SPARSE, 0};
  if (!System_SComp::Compress(out->data(), &length, &needsChecksum, plain.data(), static_cast<uint32_t>(plain.size()),
                              1, &sparse))
    return false;
  out->resize(length);
  return true;
}

bool SectorReadWriteHandler::WriteChecksumTable() {
  const uint32_t n = sectors_;
  if (sums_.empty() || n <= 1) {
    // Two equal last entries mark a checksum table of length zero.
    writeTable_[n + 1] = writeTable_[n];
    return true;
  }
  std::vector<uint8_t> out;
  if (!CompressChecksums(&out) || !PerformWrite(out.data(), writeTable_[n], static_cast<uint32_t>(out.size())))
    return false;
  writeTable_[n + 1] = writeTable_[n] + static_cast<uint32_t>(out.size());
  return true;
}

void SectorReadWriteHandler::CompleteSectoredEntry() {
  // The last table entry is the end of everything stored. It goes into the entry first because the
  // commit below reads it from there.
  owner_->entry.storedSize = writeTable_[sectors_ + 1];
  // The end of the data goes back before the entry is written back under
  // the archive mutex: a thread holding that mutex may be waiting for the
  // end (to create or remove a file).
  if (holdsAllocationLock_ && owner_->archive != nullptr) {
    // Cleared before the commit so the destructor does not give the space back a second time.
    holdsAllocationLock_ = false;
    CommitFileSpace(owner_->archive, owner_->entry.storedSize, owner_->entry.fileSize);
  }
  CompleteEntry(owner_, writeTable_[sectors_ + 1]);
  completed_ = true;
  // The stream may be read once it is complete; it was opened before it had a layout.
  ResetReadState();
}

bool SectorReadWriteHandler::WriteTables() {
  // Checksums come first: their end is the last entry of the offset table, which therefore cannot
  // be written earlier.
  const bool sums = WriteChecksumTable();
  bool table = true;
  if (sectors_ >= 2) {
    std::vector<uint8_t> bytes(4 * writeTable_.size());
    for (size_t i = 0; i < writeTable_.size(); ++i) StoreU32(bytes.data() + 4 * i, writeTable_[i]);
    table = PerformWrite(bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
  }
  // Runs even when a table could not be written, so the end of the archive's data is let go; the
  // result still reports the failure.
  CompleteSectoredEntry();
  return sums && table;
}

bool SectorReadWriteHandler::Finalize() {
  StreamEntry& e = owner_->entry;
  if (completed_) return true;
  if (written_ == 0) {
    // Nothing came: an empty file (an announced size would describe bytes never stored).
    e.fileSize = 0;
    // With a size of zero this sets up no sectors, so WriteTables writes no bytes and only
    // completes the entry with stored size 0.
    InitializeWriteTable();
    if (!placed_) e.dataPosition = owner_->archive != nullptr ? owner_->archive->headerOffset : 0;
    return WriteTables();
  }
  if ((expectedSize_ == 0 && written_ == e.fileSize) || expectedSize_ == written_) return true;
  // Lowered before the last sector is compressed, because WriteSectorLength derives that sector's
  // length from the file size.
  e.fileSize = written_;
  if (written_ % writeSectorSize_ != 0) {
    // Earlier sectors already lie behind the room left for the announced table. With 20000 bytes
    // announced in 4096-byte sectors and 5000 received, the data starts at 28 and must stay there,
    // though a table for two sectors needs only 16.
    const uint32_t kept = writeTable_.empty() ? 0 : writeTable_[0];
    sectors_ = static_cast<uint32_t>((written_ - 1) / writeSectorSize_ + 1);
    writeTable_.resize(sectors_ + 2);
    // All content is still in pending_ and nothing has reached the archive, so the data can start
    // at 0 without a table.
    if (sectors_ == 1) {
      writeTable_[0] = 0;
      e.flags = (e.flags | BLOCK_SINGLE_UNIT) & ~BLOCK_WRITER_CLEARED;
      sums_.clear();
    } else {
      writeTable_[0] = kept;
      if (!sums_.empty()) sums_.resize(sectors_);
    }
    const std::vector<uint8_t> last = pending_;
    pending_.clear();
    if (!WriteSectors(last.data(), static_cast<uint32_t>(written_ / writeSectorSize_), 1)) return false;
  } else {
    sectors_ = static_cast<uint32_t>(written_ / writeSectorSize_);
    writeTable_.resize(sectors_ + 2);
    if (!sums_.empty()) sums_.resize(sectors_);
  }
  return WriteTables();
}

bool SectorReadWriteHandler::OnSizeGrown() {
  // The number of sectors fixes where the first one starts, so it cannot change once content has
  // been taken.
  if (written_ > 0) return false;
  const uint64_t size = owner_->entry.fileSize;
  const uint32_t n = size == 0 ? 0 : static_cast<uint32_t>((size - 1) / writeSectorSize_ + 1);
  if (n > sectors_) {
    sectors_ = n;
    writeTable_.assign(n + 2, 0);
  }
  return true;
}

// ---- sectored content in place ----

bool SectorInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  StreamEntry& e = owner_->entry;
  if (offset != 0 || count > e.fileSize) return false;
  // Sizing the layout changes the file size and perhaps the flags in the live entry; this copy
  // brings them back if the content is refused. The stored size stays the old one until the entry
  // is completed, and the later checks depend on that.
  const StreamEntry before = e;
  e.fileSize = count;
  InitializeWriteTable();
  const uint32_t n = count == 0 ? 0 : (count - 1) / writeSectorSize_ + 1;
  // Sectors and checksum table are measured before a byte goes over the
  // old place: a rewrite that does not fit leaves the old file whole.
  std::vector<uint8_t> sectors, sums;
  // Table entries are 32-bit, so they cannot exceed an old size of 4 GiB or more and the
  // comparison is skipped.
  bool fits = CompressSectors(static_cast<const uint8_t*>(buffer), 0, n, &sectors) &&
              (before.storedSize >= (1ull << 32) || writeTable_[n] <= before.storedSize);
  // With checksums the end must stay strictly below the old size. For an old size of 3000, sectors
  // ending at 2990 plus 10 bytes of checksums are refused, while sectors alone may end at exactly
  // 3000.
  if (fits && !sums_.empty() && n > 1)
    fits = CompressChecksums(&sums) && uint64_t{writeTable_[n]} + sums.size() < before.storedSize;
  if (!fits) {
    e = before;
    return false;
  }
  // Leaves the front free for the offset table, which WriteTables fills in last.
  if (!PerformWrite(sectors.data(), writeTable_[0], static_cast<uint32_t>(sectors.size()))) return false;
  written_ += count;
  return WriteTables();
}

bool SectorInPlaceReadWriteHandler::Finalize() {
  // Nothing was accepted: the file keeps its old content and entry.
  if (written_ == 0) return true;
  return SectorReadWriteHandler::Finalize();
}

bool SectorInPlaceReadWriteHandler::WriteSectors(const uint8_t* content, uint32_t first, uint32_t count) {
  std::vector<uint8_t> out;
  if (!CompressSectors(content, first, count, &out)) return false;
  // Still the size of the old content, since only CompleteSectoredEntry replaces it; it bounds how
  // far the new sectors may reach.
  const uint64_t oldStored = owner_->entry.storedSize;
  if (oldStored < (1ull << 32) && writeTable_[first + count] > oldStored) return false;
  return PerformWrite(out.data(), writeTable_[first], static_cast<uint32_t>(out.size()));
}

bool SectorInPlaceReadWriteHandler::WriteChecksumTable() {
  const uint32_t n = sectors_;
  if (sums_.empty() || n <= 1) {
    writeTable_[n + 1] = writeTable_[n];
    return true;
  }
  std::vector<uint8_t> out;
  if (!CompressChecksums(&out)) return false;
  // The same strict limit as in WriteData, checked before the bytes go out.
  if (uint64_t{writeTable_[n]} + out.size() >= owner_->entry.storedSize) return false;
  if (!PerformWrite(out.data(), writeTable_[n], static_cast<uint32_t>(out.size()))) return false;
  writeTable_[n + 1] = writeTable_[n] + static_cast<uint32_t>(out.size());
  return true;
}

bool SectorInPlaceReadWriteHandler::WriteTables() {
  // Stops at the first failure, unlike the base class, so the entry is not completed with tables
  // that were not written.
  if (!WriteChecksumTable()) return false;
  if (sectors_ >= 2) {
    std::vector<uint8_t> bytes(4 * writeTable_.size());
    for (size_t i = 0; i < writeTable_.size(); ++i) StoreU32(bytes.data() + 4 * i, writeTable_[i]);
    if (!PerformWrite(bytes.data(), 0, static_cast<uint32_t>(bytes.size()))) return false;
  }
  CompleteSectoredEntry();
  return true;
}

}  // namespace System_Ulvik
