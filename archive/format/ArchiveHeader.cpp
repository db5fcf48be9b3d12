/*
 * Converts the archive header between its stored bytes and ArchiveHeaderFields. Parsing lets the
 * version decide how many bytes are read, and works out from the table positions the sizes that
 * versions 0 and 1 do not store. Writing goes the other way: it patches the record's fields into
 * the archive's headerImage, adds the digest from version 2 on, and sends the image to the disk
 * stream.
 */
#include "archive/format/ArchiveHeader.h"

#include <algorithm>
#include <cstring>

#include "archive/format/LittleEndian.h"
#include "archive/format/OpenArchive.h"
#include "base/hash/MD5.h"

namespace H = System_Ulvik::Header;
using System_Ulvik::LoadU16;
using System_Ulvik::LoadU32;
using System_Ulvik::LoadU64;
using System_Ulvik::StoreU16;
using System_Ulvik::StoreU32;
using System_Ulvik::StoreU64;

// When this returns false, *f may already be cleared or partly filled, so callers must not use it.
bool ParseArchiveHeader(const uint8_t* image, uint32_t available, ArchiveHeaderFields* f) {
  if (available < H::kSizeV0) return false;
  *f = ArchiveHeaderFields{};
  f->headerSize = LoadU32(image + H::HEADER_SIZE);
  f->version = LoadU16(image + H::VERSION);
  switch (f->version) {
    case 0:
      if (f->headerSize != H::kSizeV0) return false;
      break;
    case 1:
      if (f->headerSize != H::kSizeV1) return false;
      break;
    case 2:
      if (f->headerSize != H::kSizeV1 && f->headerSize != H::kSizeV2) return false;
      f->version = 1;  // read as version 1; its later bytes are ignored
      break;
    default:
      // Version 3 and up may state a larger header; only the first 208 bytes are read.
      if (f->headerSize < H::kSizeV3) return false;
      break;
  }
  // headerSize is only what the image claims; this checks the bytes really at hand.
  const uint32_t needed = f->version == 0 ? H::kSizeV0 : f->version == 1 ? H::kSizeV1 : H::kSizeV3;
  if (available < needed) return false;
  f->sectorShift = LoadU16(image + H::SECTOR_SHIFT);
  f->hashTablePosition = LoadU32(image + H::HASH_POS_LOW);
  f->blockTablePosition = LoadU32(image + H::BLOCK_POS_LOW);
  f->hashCount = LoadU32(image + H::HASH_COUNT);
  f->blockCount = LoadU32(image + H::BLOCK_COUNT);
  if (f->version >= 1) {
    f->hiBlockPosition = LoadU64(image + H::HI_BLOCK_POS);
    // Positions have 48 bits here: a low part of 0x10 with a high part of 1 gives 0x100000010.
    f->hashTablePosition |= uint64_t{LoadU16(image + H::HASH_POS_HIGH)} << 32;
    f->blockTablePosition |= uint64_t{LoadU16(image + H::BLOCK_POS_HIGH)} << 32;
  }
  const uint64_t size32 = LoadU32(image + H::ARCHIVE_SIZE32);
  if (f->version >= 3) {
    f->archiveSize = LoadU64(image + H::ARCHIVE_SIZE64);
    f->betPosition = LoadU64(image + H::BET_POS);
    f->hetPosition = LoadU64(image + H::HET_POS);
    f->hashTableStoredSize = LoadU64(image + H::HASH_STORED_SIZE);
    f->blockTableStoredSize = LoadU64(image + H::BLOCK_STORED_SIZE);
    f->hiBlockStoredSize = LoadU64(image + H::HI_BLOCK_STORED_SIZE);
    f->hetSize = LoadU64(image + H::HET_SIZE);
    f->betSize = LoadU64(image + H::BET_SIZE);
    f->rawChunkSize = static_cast<int32_t>(LoadU32(image + H::RAW_CHUNK_SIZE));
    return true;
  }
  // Versions 0 and 1 store no sizes: they follow from the positions.
  f->hashTableStoredSize =
      f->blockTablePosition >= f->hashTablePosition ? f->blockTablePosition - f->hashTablePosition : 0;
  // A non-zero position means a further table with two bytes per block entry. It follows the block
  // table, so its start marks that table's end.
  if (f->hiBlockPosition != 0) {
    f->blockTableStoredSize =
        f->hiBlockPosition >= f->blockTablePosition ? f->hiBlockPosition - f->blockTablePosition : 0;
    f->hiBlockStoredSize = 2ull * f->blockCount;
    f->archiveSize = f->hiBlockPosition + 2ull * f->blockCount;
  } else {
    // With the block table at 1000 and 10 entries, the full end is 1160. A size32 of 1100 gives a
    // stored size of 100, so the table is compressed; a size32 of 900 ends before the table, and
    // 160 is assumed.
    f->archiveSize = std::min<uint64_t>(f->blockTablePosition + 16ull * f->blockCount, size32);
    // The block table ends with the archive: stored in fewer bytes than
    // 16 per entry, it is compressed. An archive size that ends before
    // the table says nothing about it.
    f->blockTableStoredSize =
        f->archiveSize > f->blockTablePosition ? f->archiveSize - f->blockTablePosition : 16ull * f->blockCount;
  }
  return true;
}

bool WriteArchiveHeader(Archive* archive) {
  System_Ulvik::FileStream* disk = archive->DiskStream();
  if (disk == nullptr) return false;
  const ArchiveHeaderFields& f = archive->header;
  // A version above 3 is written with the full header, the size its reader accepts.
  const uint32_t size = f.version == 0   ? H::kSizeV0
                        : f.version == 1 ? H::kSizeV1
                        : f.version == 2 ? H::kSizeV2
                                         : H::kSizeV3;
  // The image keeps the bytes the header scan put there, so fields not stored below, such as the
  // table digests at 112 to 191, go out as they stand.
  uint8_t* image = archive->headerImage;
  StoreU32(image + H::MAGIC, H::kHeaderMagic);
  StoreU32(image + H::HEADER_SIZE, size);
  // Cut to 32 bits; from version 2 on, ARCHIVE_SIZE64 carries the full value.
  StoreU32(image + H::ARCHIVE_SIZE32, static_cast<uint32_t>(f.archiveSize));
  StoreU16(image + H::VERSION, f.version);
  uint16_t shift = 0;
  // Undoes 512 << shift: a sector size of 4096 is 8 units, halved three times, so shift is 3.
  for (uint32_t units = archive->creation.sectorSize / 512; units > 1; units /= 2) ++shift;
  StoreU16(image + H::SECTOR_SHIFT, shift);
  StoreU32(image + H::HASH_POS_LOW, static_cast<uint32_t>(f.hashTablePosition));
  StoreU32(image + H::BLOCK_POS_LOW, static_cast<uint32_t>(f.blockTablePosition));
  StoreU32(image + H::HASH_COUNT, f.hashCount);
  StoreU32(image + H::BLOCK_COUNT, f.blockCount);
  if (f.version >= 1) {
    StoreU64(image + H::HI_BLOCK_POS, f.hiBlockPosition);
    StoreU16(image + H::HASH_POS_HIGH, static_cast<uint16_t>(f.hashTablePosition >> 32));
    StoreU16(image + H::BLOCK_POS_HIGH, static_cast<uint16_t>(f.blockTablePosition >> 32));
  }
  if (f.version >= 2) {
    StoreU64(image + H::ARCHIVE_SIZE64, f.archiveSize);
    StoreU64(image + H::BET_POS, f.betPosition);
    StoreU64(image + H::HET_POS, f.hetPosition);
  }
  if (f.version >= 3) {
    StoreU64(image + H::HASH_STORED_SIZE, f.hashTableStoredSize);
    StoreU64(image + H::BLOCK_STORED_SIZE, f.blockTableStoredSize);
    StoreU64(image + H::HI_BLOCK_STORED_SIZE, f.hiBlockStoredSize);
    StoreU64(image + H::HET_SIZE, f.hetSize);
    StoreU64(image + H::BET_SIZE, f.betSize);
    StoreU32(image + H::RAW_CHUNK_SIZE, static_cast<uint32_t>(f.rawChunkSize));
  }
  // Must follow the stores above, since the digest covers bytes 0 to 191.
  if (f.version >= 2) Corvanta::Hash::MD5(image + H::HEADER_MD5, image, H::kHashedBytes);
  // Passed in as the size to write and compared afterwards, so a short write counts as a failure.
  uint32_t count = size;
  return disk->Write(image, 0, &count) && count == size;
}
