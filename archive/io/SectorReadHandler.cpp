/*
 * Turns reads at file offsets into reads of stored sectors. The first read goes to
 * InitializeAndRead, which loads the offset table and the checksums through InitializeTables; that
 * step switches the owner's readEntry, and later reads go straight to ReadData. ReadData sends
 * sector-aligned ranges to ReadAndDecompressData and the rest to ReadUnaligned, which keeps one
 * expanded sector in the scratch buffer. Both end in ProcessSectors, where each sector is
 * deciphered, checked and expanded. The tables describe the owner's entry as it was when they were
 * loaded, so a changed entry needs ResetReadState before the next read.
 */
#include "archive/io/SectorReadHandler.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "archive/cipher/NameHash.h"
#include "archive/cipher/TableCipher.h"
#include "archive/compression/SComp.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/io/FileStream.h"
#include "archive/io/UvkErrorHandler.h"
#include "archive/tables/BlockEntry.h"
#include "archive/tables/Tables.h"
#include "base/hash/Checksum.h"
#include "base/streaming/locality/ArchiveLocality.h"

namespace System_Ulvik {
namespace {

using Corvanta::Ulvik::PushErrorText;

// The file key: the name hash of the name's last component, adjusted by the
// file's position and size when the entry asks for it.
uint32_t FileKey(const FileStream* stream, uint64_t headerOffset) {
  const char* name = stream->name ? stream->name : "";
  const char* last = name;
  for (const char* p = name; *p; ++p)
    if (*p == '/' || *p == '\\') last = p + 1;
  // Both kinds of slash separate, so "dir/file.bin" is hashed as "file.bin" and the folder has no
  // part in the key.
  uint32_t key = HashName(last, kHashFileKey);
  // The position counts from the archive header, so an archive may sit anywhere in its disk file
  // and keep its keys, but a file moved inside the archive gets a different one. Sum and XOR work
  // modulo 2^32.
  if (stream->entry.flags & BLOCK_KEY_ADJUSTED)
    key = (static_cast<uint32_t>(stream->entry.dataPosition - headerOffset) + key) ^
          static_cast<uint32_t>(stream->entry.fileSize);
  return key;
}

// A computed Adler-32 of 0 is kept as 0xFFFFFFFF: 0 marks an unchecked sector.
uint32_t SectorChecksum(const uint8_t* data, uint32_t length) {
  const uint32_t value = Corvanta::Hash::Adler32(data, length, 0);
  return value == 0 ? 0xFFFFFFFFu : value;
}

bool Streamed(const FileStream* base) { return base != nullptr && Corvanta::Streaming::IsStreamedFile(base->osFile); }

// Equal lengths mean the sector was stored uncompressed. Input and output may overlap, because the
// input lies in the tail of the destination; hence memmove here and a separate buffer for the
// decoder. A decoder that yields any length but outLength counts as failed.
bool ExplodeOrCopy(uint8_t* out, uint32_t outLength, const uint8_t* in, uint32_t inLength) {
  if (inLength == outLength) {
    std::memmove(out, in, inLength);
    return true;
  }
  // The decoder's output runs ahead of its input: never let it overwrite
  // bytes it has still to read.
  std::vector<uint8_t> decoded(outLength);
  uint32_t length = outLength;
  if (!System_SComp::Explode(decoded.data(), &length, in, inLength) || length != outLength) return false;
  std::memcpy(out, decoded.data(), length);
  return true;
}

}  // namespace

SectorReadHandler::SectorReadHandler(FileStream* owner, FileStream* base, uint64_t baseOffset, uint32_t sectorSize,
                                     uint64_t headerOffset)
    : UlvikReadHandler(owner, base, baseOffset), sectorSize_(sectorSize) {
  const StreamEntry& entry = owner->entry;
  // The method, the cipher flag and the key are settled here once; ResetReadState does not look at
  // them again.
  multiMethod_ = (entry.flags & BLOCK_COMPRESSION_MASK) == BLOCK_MULTI_COMPRESSED;
  encrypted_ = (entry.flags & BLOCK_ENCRYPTION_MASK) != 0;
  if (encrypted_) key_ = FileKey(owner, headerOffset);
  ResetReadState();
}

// Must run whenever the entry's sizes or flags change. It drops the checksums and the scratch
// sector, which belong to the old data, and decides whether the next read has to load tables
// first.
void SectorReadHandler::ResetReadState() {
  const StreamEntry& entry = owner_->entry;
  singleUnit_ = (entry.flags & BLOCK_SINGLE_UNIT) != 0;
  checksums_.clear();
  scratchSector_ = -1;
  if (singleUnit_) {
    // One piece; its offsets are 32-bit like every sector's.
    sectorCount_ = 1;
    sectorSize_ = static_cast<uint32_t>(std::min<uint64_t>(entry.fileSize, UINT32_MAX));
    // A made-up table lets the sector code handle a single unit unchanged: sector 0 runs from 0 to
    // the stored size, and the 0 behind it stands for the spare entry. With 3000 bytes of content
    // the sector size is 3000 too, so SectorLength(0) gives 3000.
    table_ = {0, static_cast<uint32_t>(std::min<uint64_t>(entry.storedSize, UINT32_MAX)), 0};
    owner_->readEntry = CallReadData;
  } else {
    owner_->readEntry = CallInitializeAndRead;
  }
}

// readEntry doubles as the ready flag: it becomes CallReadData only for a single unit or after
// InitializeTables has succeeded.
bool SectorReadHandler::TablesReady() const { return owner_->readEntry == CallReadData; }

uint32_t SectorReadHandler::ClampReadAmount(uint32_t count, const FileStream* stream, uint64_t offset) {
  return IOHandler::ClampReadAmount(count, stream, offset);
}

// A file of 2637 bytes in sectors of 512 has six sectors, the last 2637 % 512 = 77 bytes long. If
// the size divides evenly, the last sector is full. Needs a sectorSize_ other than 0.
uint32_t SectorReadHandler::SectorLength(uint32_t sector) const {
  const uint64_t fileSize = owner_->entry.fileSize;
  if (sector + 1 == sectorCount_ && fileSize % sectorSize_ != 0) return static_cast<uint32_t>(fileSize % sectorSize_);
  return sectorSize_;
}

void SectorReadHandler::PushEntryError(uint32_t code, const char* function, const char* what, uint32_t a, uint32_t b,
                                       uint32_t c) {
  const StreamEntry& e = owner_->entry;
  PushErrorText(code, "%s - %s %u %u %u entry: %lld %llu %llu %u %d", function, what, a, b, c,
                static_cast<long long>(e.dataPosition), static_cast<unsigned long long>(e.storedSize),
                static_cast<unsigned long long>(e.fileSize), e.flags, static_cast<int>(e.md5[15]));
}

// Whether [offset, offset + length) of the stored data, and the digests of
// its MD5 blocks when the archive has them, are present locally.
bool SectorReadHandler::StoredRangeLocal(uint64_t offset, uint64_t length) const {
  const Archive* archive = owner_->archive;
  FileStream* disk = archive != nullptr ? archive->DiskStream() : nullptr;
  const uint64_t start = owner_->entry.dataPosition;
  if (!IsArchiveRangeLocal(disk, start + offset, length)) return false;
  const int32_t block = archive != nullptr ? archive->header.rawChunkSize : 0;
  if (block <= 0 || length == 0) return true;
  const uint64_t b = static_cast<uint64_t>(block);
  // Digests lie behind the stored bytes, 16 bytes for each block. With blocks of 1024, a range of
  // 1000 bytes at 1500 starts in block 1, so its digests begin 16 bytes in, and (476 + 1000 +
  // 1023) / 1024 = 2 of them are needed.
  const uint64_t digests = start + owner_->entry.storedSize + 16 * (offset / b);
  return IsArchiveRangeLocal(disk, digests, 16 * ((offset % b + length + b - 1) / b));
}

bool SectorReadHandler::InitializeTables(bool localOnly) {
  const uint64_t fileSize = owner_->entry.fileSize;
  // Room for one offset per sector plus two: 2637 bytes in sectors of 512 give (5 + 3) * 4 = 32
  // bytes for six sectors. The stored size caps it.
  const uint64_t tableBytes = std::min<uint64_t>(
      sectorSize_ == 0 || fileSize == 0 ? 8 : ((fileSize - 1) / sectorSize_ + 3) * 4, owner_->entry.storedSize);
  if (localOnly && !StoredRangeLocal(0, tableBytes)) return false;
  if (!InitializeSectorTable()) return false;
  // Where the checksums lie is known only once the offset table has been read, so their presence
  // is tested between the two loads.
  if (localOnly && sectorCount_ > 0 && table_[sectorCount_ + 1] > table_[sectorCount_] &&
      !StoredRangeLocal(table_[sectorCount_], table_[sectorCount_ + 1] - table_[sectorCount_]))
    return false;
  if (!InitializeChecksumTable()) return false;
  // Set last: after a failure in either table the next read starts over with the initialization.
  owner_->readEntry = CallReadData;
  return true;
}

bool SectorReadHandler::InitializeSectorTable() {
  std::lock_guard<Corvanta::Lock::Mutex> hold(lock_);
  if (TablesReady()) return true;
  const uint64_t fileSize = owner_->entry.fileSize;
  // Offsets inside a sectored file are 32-bit.
  if (sectorSize_ == 0 || fileSize >= (1ull << 32)) return false;
  // Rounds up without overflow: 512 bytes in sectors of 512 give 1, and 513 give 2.
  sectorCount_ = fileSize == 0 ? 0 : static_cast<uint32_t>((fileSize - 1) / sectorSize_ + 1);
  // The spare entry is read only when the stored data holds it: a table
  // without it may end the stored bytes (a file of one small sector), and
  // a table the stored bytes cannot hold is not worth its allocation.
  const uint64_t storedSize = owner_->entry.storedSize;
  const uint32_t needed = sectorCount_ == 0 ? 0 : (sectorCount_ + 1) * 4;
  uint32_t bytes = (sectorCount_ + 2) * 4;
  // Cut to whole entries. One sector stored in 9 bytes wants 12 for the table, gets 9 & ~3 = 8,
  // and 8 is just what its two offsets need.
  if (storedSize < bytes) bytes = static_cast<uint32_t>(storedSize) & ~3u;
  if (bytes < needed) {
    PushEntryError(SFILE_ERROR_FILE_IO_ERROR, "InitializeSectorTable", "table beyond the stored size", needed, bytes,
                   sectorCount_);
    return false;
  }
  // Zeros stand in for a spare entry that is not read, and InitializeChecksumTable takes a 0 there
  // as no checksums.
  table_.assign(sectorCount_ + 2, 0);
  if (!PerformRead(table_.data(), 0, bytes)) {
    PushErrorText(SFILE_ERROR_FILE_IO_ERROR, "%s - fail to read sector table of size:%u, streaming:%d",
                  "InitializeSectorTable", bytes, Streamed(base_) ? 1 : 0);
    // Only a streamed base gets the second chance. The handler receives the same buffer and range,
    // and what it leaves there is deciphered and validated like bytes that were read normally.
    if (!Streamed(base_) || owner_->errorHandler == nullptr ||
        !owner_->errorHandler->HandleInitSectorTableError(owner_, table_.data(), 0, bytes))
      return false;
  }
  // The table uses the key just before that of sector 0, since sector i is deciphered with key_ +
  // i. It has to be plain before the offsets can be validated.
  if (encrypted_) DecryptBlock(table_.data(), bytes, key_ - 1);
  return ValidateSectorTable();
}

// Offsets must increase, stay inside the stored bytes, and no stored sector
// may be longer than its content: expansion in place relies on all three.
bool SectorReadHandler::ValidateSectorTable() {
  const uint64_t storedSize = owner_->entry.storedSize;
  for (uint32_t i = 1; i <= sectorCount_; ++i) {
    const uint32_t entry = table_[i], previous = table_[i - 1];
    // The order of the tests matters: entry > previous comes first, so the subtraction cannot
    // wrap. With 4 GiB or more stored, any 32-bit offset lies inside and the bound is skipped.
    const bool ok = entry > previous && (storedSize >= (1ull << 32) || entry <= storedSize) &&
                    entry - previous <= SectorLength(i - 1);
    if (!ok) {
      PushEntryError(SFILE_ERROR_FILE_IO_ERROR, "ValidateSectorTable", "fail to validate", i, entry, previous);
      return false;
    }
  }
  return true;
}

bool SectorReadHandler::InitializeChecksumTable() {
  const uint32_t n = sectorCount_;
  checksums_.clear();
  // The first sector starts where the offset table ends, so table_[0] tells whether there is a
  // spare entry. Six sectors need 28 bytes: 28 leaves 0 and means no checksums, 32 leaves 4 and
  // goes on. A value of 20 would wrap to a huge difference, which the second test catches.
  if (table_[0] - 4 * n - 4 < 4 || table_[0] < 4 * n + 4) return true;
  const uint32_t start = table_[n], end = table_[n + 1];
  // A spare entry that does not lie beyond the last sector's end describes no checksum table.
  if (end <= start) return true;
  const uint32_t length = end - start;
  const uint64_t storedSize = owner_->entry.storedSize;
  auto fail = [&] { return owner_->errorHandler != nullptr && owner_->errorHandler->HandleReadChecksumError(owner_); };
  // The compressed table may not be longer than the plain one, which also keeps the read below
  // inside the n words of values.
  if (length > 4 * n || (storedSize < (1ull << 32) && end > storedSize)) {
    PushErrorText(SFILE_ERROR_FILE_IO_ERROR, "%s - fail to validate checksum %u %u", "InitializeChecksumTable", length,
                  4 * n);
    fail();
    return false;  // no usable checksums either way
  }
  std::vector<uint32_t> values(n);
  if (!PerformRead(values.data(), start, length)) {
    PushErrorText(SFILE_ERROR_FILE_IO_ERROR, "%s - fail to read checksum %u %u", "InitializeChecksumTable", start,
                  length);
    fail();
    return false;
  }
  uint32_t produced = 4 * n;
  if (!System_SComp::Decompress(values.data(), &produced, values.data(), length) || produced != 4 * n) {
    PushErrorText(SFILE_ERROR_FILE_INVALID, "%s - fail to decompress checksum %u", "InitializeChecksumTable", length);
    fail();
    return false;
  }
  // Stored only when complete, so checksums_ is either empty or has one value for each sector;
  // TransformSector indexes it on that promise.
  checksums_ = std::move(values);
  return true;
}

// The order is fixed: the checksum covers the deciphered but still compressed bytes. The cipher
// works on whole 32-bit words, so of a 301-byte sector the first 300 bytes are deciphered and the
// last is taken as it is.
bool SectorReadHandler::TransformSector(uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength,
                                        uint32_t index) {
  if (encrypted_) DecryptBlock(in, inLength & ~3u, key_ + index);
  if (!checksums_.empty() && checksums_[index] != 0 && SectorChecksum(in, inLength) != checksums_[index]) return false;
  if (!multiMethod_) return ExplodeOrCopy(out, outLength, in, inLength);
  uint32_t length = outLength;
  return System_SComp::Decompress(out, &length, in, inLength) && length == outLength;
}

// Works in place because no stored sector is longer than its content. Two sectors of 512 stored as
// 300 and 200 bytes start at 524 of 1024; the first expands into 0 to 511, and the second still
// waits untouched at 824. If the error handler accepts a bad sector, the loop goes on with the
// next one.
bool SectorReadHandler::ProcessSectors(uint8_t* in, uint8_t* out, uint32_t first, uint32_t last) {
  for (uint32_t i = first; i <= last; ++i) {
    const uint32_t inLength = table_[i + 1] - table_[i];
    const uint32_t outLength = SectorLength(i);
    if (!TransformSector(in, inLength, out, outLength, i)) {
      PushEntryError(SFILE_ERROR_FILE_INVALID, "ProcessSectors", "transform error", i, inLength, outLength);
      if (owner_->errorHandler == nullptr || !owner_->errorHandler->RecordBadBlock(i)) return false;
    }
    in += inLength;
    out += outLength;
  }
  return true;
}

// Writes whole sectors, so offset must start a sector, the range must end at a sector's or the
// file's end, and count must be at least 1. Otherwise the output would run past what the caller
// asked for.
bool SectorReadHandler::ReadAndDecompressData(uint8_t* out, uint32_t offset, uint32_t count) {
  const uint32_t first = offset / sectorSize_;
  const uint32_t last = (offset + count - 1) / sectorSize_;
  if (last >= sectorCount_) return false;
  const uint32_t stored = table_[last + 1] - table_[first];
  // For the last two sectors of a 2637-byte file this is 512 + 77 = 589; if they are stored in 400
  // bytes, these are read to out + 189.
  const uint32_t size = sectorSize_ * (last - first) + SectorLength(last);
  // Stored bytes longer than their content would be read past the buffer's start.
  if (stored > size) return false;
  if (!PerformRead(out + size - stored, table_[first], stored)) {
    const StreamEntry& e = owner_->entry;
    PushErrorText(SFILE_ERROR_FILE_IO_ERROR, "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d",
                  "ReadAndDecompressData", offset, table_[first], stored, size, static_cast<long long>(e.dataPosition),
                  static_cast<unsigned long long>(e.storedSize), static_cast<unsigned long long>(e.fileSize), e.flags,
                  static_cast<int>(e.md5[15]));
    return false;
  }
  return ProcessSectors(out + size - stored, out, first, last);
}

bool SectorReadHandler::LoadScratchSector(uint32_t sector) {
  // scratchSector_ is 64 bits wide and signed, so its -1 for "nothing loaded" equals no 32-bit
  // sector number.
  if (scratchSector_ == sector) return true;
  // As long as the sector really is: the last sector of a small file in an
  // archive of large sectors is small.
  const uint32_t length = SectorLength(sector);
  if (scratch_.size() < length) scratch_.resize(length);
  // Forgotten before the load, because a failed one may already have overwritten the buffer.
  scratchSector_ = -1;
  if (!ReadAndDecompressData(scratch_.data(), sector * sectorSize_, length)) return false;
  scratchSector_ = sector;
  return true;
}

// Splits the range into a head from the scratch sector, whole sectors expanded straight into out,
// and a tail from the scratch sector. With sectors of 512, 600 bytes at 700 take 324 bytes from
// sector 1, leave no whole sector, and take the other 276 from sector 2.
bool SectorReadHandler::ReadUnaligned(uint8_t* out, uint32_t offset, uint32_t count) {
  const uint64_t fileSize = owner_->entry.fileSize;
  const bool endsAligned = offset + uint64_t{count} == fileSize || (offset + count) % sectorSize_ == 0;
  if (offset % sectorSize_ != 0) {
    const uint32_t sector = offset / sectorSize_;
    if (!LoadScratchSector(sector)) return false;
    const uint32_t within = offset % sectorSize_;
    const uint32_t take = std::min(count, SectorLength(sector) - within);
    std::memcpy(out, scratch_.data() + within, take);
    out += take;
    offset += take;
    count -= take;
  }
  if (count == 0) return true;
  // A range that ends with the file may take its short last sector directly, without the detour
  // through scratch.
  const uint32_t whole = endsAligned ? count : count / sectorSize_ * sectorSize_;
  if (whole > 0) {
    if (!ReadAndDecompressData(out, offset, whole)) return false;
    out += whole;
    offset += whole;
    count -= whole;
  }
  if (count == 0) return true;
  const uint32_t sector = offset / sectorSize_;
  if (!LoadScratchSector(sector)) return false;
  std::memcpy(out, scratch_.data(), count);
  return true;
}

bool SectorReadHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
  const uint64_t fileSize = owner_->entry.fileSize;
  // Tested in this order so that fileSize - offset cannot wrap.
  bool ok = sectorSize_ != 0 && offset < fileSize && *count <= fileSize - offset;
  if (ok) {
    const auto start = static_cast<uint32_t>(offset);
    const bool aligned =
        start % sectorSize_ == 0 && (offset + *count == fileSize || (start + *count) % sectorSize_ == 0);
    auto* out = static_cast<uint8_t*>(buffer);
    ok = aligned ? ReadAndDecompressData(out, start, *count) : ReadUnaligned(out, start, *count);
  }
  if (ok) return true;
  // A streamed base fails at once. For any other, the error handler may still supply the bytes,
  // and its success counts as the read's.
  if (Streamed(base_)) return false;
  if (owner_->errorHandler != nullptr &&
      owner_->errorHandler->HandleNonStreamableFileError(owner_, buffer, offset, *count))
    return true;
  PushErrorText(SFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair non-streamed file offset %lld amount %d",
                "ReadData", static_cast<long long>(offset), static_cast<int>(*count));
  return false;
}

bool SectorReadHandler::InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) {
  if (InitializeTables(false) && ReadData(buffer, offset, count)) return true;
  PushErrorText(SFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d", "InitializeAndRead",
                static_cast<long long>(offset), static_cast<int>(*count));
  return false;
}

// Translates a range of the file into the range of stored bytes that holds it, in place. A start
// at or past the end gives an empty span at the stored end, and a request for the whole file is
// answered from the entry without loading tables.
bool SectorReadHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool localOnly) {
  const StreamEntry& e = owner_->entry;
  if (*offset >= e.fileSize) {
    *offset = e.storedSize;
    *count = 0;
    return true;
  }
  if (*offset == 0 && *count >= e.fileSize) {
    *count = static_cast<uint32_t>(std::min<uint64_t>(e.storedSize, UINT32_MAX));
    return true;
  }
  if (!TablesReady() && !InitializeTables(localOnly)) {
    PushErrorText(SFILE_ERROR_INVALID_PARAMETER, "%s - fail to initialize sector table for read offset %lld amount %d",
                  "GetPhysicalAddressSpan", static_cast<long long>(*offset), static_cast<int>(*count));
    return false;
  }
  if (singleUnit_) {
    *offset = 0;
    *count = table_[1];
    return true;
  }
  const uint32_t first = static_cast<uint32_t>(*offset / sectorSize_);
  // Capped at the last sector, since the range may run past the end: 5000 bytes at 2048 of a
  // five-sector file give 13 and become 4.
  const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>((*offset + *count) / sectorSize_, sectorCount_ - 1));
  *offset = table_[first];
  *count = table_[last + 1] - table_[first];
  if (base_ == nullptr) return true;
  IORequest request;
  request.code = IO_GET_PHYSICAL_ADDRESS_SPAN;
  request.offset = *offset;
  request.count = *count;
  request.openFlags = localOnly ? 1 : 0;
  // The layer below may move or widen the span, so its answer replaces the one computed here.
  if (!SendRequest(base_, &request)) return false;
  *offset = request.offset;
  *count = request.count;
  return true;
}

}  // namespace System_Ulvik
