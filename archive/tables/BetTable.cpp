/*
 * Packs block entries into a bit array whose field widths fit the largest values present, and
 * stores the table as a header, a flag list, the entries and a second hash array. For a new table
 * the order is CreateBet, ComputeBetLayout over the blocks, then WriteBetEntry for each index,
 * since the layout fixes the widths that the writes use. Flags are kept once in flagValues and
 * entries hold only an index into it. SaveBlockTableToBuffer and LoadBet share one header word
 * order and must be changed together.
 */
#include "archive/tables/BetTable.h"

#include <algorithm>
#include <cstring>

#include "archive/format/LittleEndian.h"
#include "archive/frame/Archive.h"
#include "archive/tables/BitFields.h"

using System_Ulvik::LoadU32;
using System_Ulvik::StoreU32;

namespace {

// Entries are packed without gaps and only the total is rounded up to bytes: 3 entries of 21 bits
// are 63 bits, so 8 bytes. The product is taken in 64 bits, since count times size can exceed 32.
uint64_t EntryBytes(const BetTable* bet) { return (uint64_t{bet->entryCount} * bet->entrySize + 7) / 8; }

uint64_t Hash2Bytes(const BetTable* bet) { return (uint64_t{bet->entryCount} * bet->hash2EntrySize + 7) / 8; }

// Without ARCHIVE_OPEN_DIGEST_MARKS there is nothing to create and that counts as success;
// otherwise each entry gets one bit, initially 0.
bool MakeMarkers(BetTable* bet) {
  return !(bet->openFlags & ARCHIVE_OPEN_DIGEST_MARKS) || CreateBitArray(&bet->markers, bet->entryCount, 0);
}

}  // namespace

// The open flags decide which per-entry arrays exist, so check the flag before indexing one.
// patchBits has one bit per entry, 9 entries taking 2 bytes. The caller owns the table and
// releases it with FreeBet.
BetTable* CreateBet(uint32_t entryCount, uint32_t openFlags) {
  auto* bet = new BetTable;
  bet->entryCount = entryCount;
  bet->openFlags = openFlags;
  if (openFlags & ARCHIVE_OPEN_KEEP_TIME) bet->fileTimes.assign(entryCount, 0);
  if (openFlags & ARCHIVE_OPEN_KEEP_CRC) bet->crcs.assign(entryCount, 0);
  if (openFlags & ARCHIVE_OPEN_KEEP_MD5) bet->md5s.assign(entryCount, {});
  if (openFlags & ARCHIVE_OPEN_KEEP_PATCH) bet->patchBits.assign((uint64_t{entryCount} + 7) / 8, 0);
  return bet;
}

// The three bit arrays are released by hand before the delete; null is accepted.
void FreeBet(BetTable* bet) {
  if (bet == nullptr) return;
  FreeBitArray(&bet->markers);
  FreeBitArray(&bet->hash2);
  FreeBitArray(&bet->entries);
  delete bet;
}

// Pass every block that will be written later: a larger value would not fit its field, and flags
// not seen here make WriteBetEntry fail.
void ComputeBetLayout(BetTable* bet, const std::vector<BlockEntry>& blocks) {
  uint64_t maxPosition = 0, maxStored = 0, maxFile = 0;
  bet->flagValues.clear();
  for (const BlockEntry& entry : blocks) {
    maxPosition = std::max(maxPosition, entry.position);
    maxStored = std::max(maxStored, entry.storedSize);
    maxFile = std::max(maxFile, entry.fileSize);
    if (std::find(bet->flagValues.begin(), bet->flagValues.end(), entry.flags) == bet->flagValues.end())
      bet->flagValues.push_back(entry.flags);
  }
  bet->bitCount[BetTable::POSITION] = SignificantBits(maxPosition);
  bet->bitCount[BetTable::FILE_SIZE] = SignificantBits(maxFile);
  bet->bitCount[BetTable::STORED_SIZE] = SignificantBits(maxStored);
  // A single flag value needs no index bits, as ReadBetEntry then takes flagValues[0]. From two
  // on, the width comes from the count, which is one above the highest index and so always wide
  // enough.
  bet->bitCount[BetTable::FLAG_INDEX] = bet->flagValues.size() >= 2 ? SignificantBits(bet->flagValues.size()) : 0;
  bet->bitCount[BetTable::RESERVED] = 0;
  uint32_t offset = 0;
  // Fields are laid end to end: widths 20, 12, 12, 2 and 0 give offsets 0, 20, 32, 44 and 46, and
  // an entrySize of 46.
  for (int f = 0; f < BetTable::FIELD_COUNT; ++f) {
    bet->bitOffset[f] = offset;
    offset += bet->bitCount[f];
  }
  bet->entrySize = offset;
  // Entries packed with the old widths cannot be read with the new ones, so they are dropped and
  // the next WriteBetEntry starts a fresh array.
  FreeBitArray(&bet->entries);
  FreeBitArray(&bet->markers);
  MakeMarkers(bet);
}

// The entry array is created by the first write, once entrySize is known. Flags missing from
// flagValues give false after the three number fields have already been written.
bool WriteBetEntry(BetTable* bet, uint32_t index, const BlockEntry& entry) {
  if (bet->entries.bytes == nullptr && !CreateBitArray(&bet->entries, uint64_t{bet->entryCount} * bet->entrySize, 0))
    return false;
  const uint64_t base = uint64_t{index} * bet->entrySize;
  // The order follows field numbers 0 to 2 and has to match the targets in ReadBetEntry. With an
  // entrySize of 46, index 2 starts at bit 92.
  const uint64_t values[] = {entry.position, entry.fileSize, entry.storedSize};
  for (int f = 0; f < 3; ++f)
    if (!WriteBits(&bet->entries, base + bet->bitOffset[f], bet->bitCount[f], values[f])) return false;
  if (bet->flagValues.size() >= 2) {
    auto it = std::find(bet->flagValues.begin(), bet->flagValues.end(), entry.flags);
    if (it == bet->flagValues.end()) return false;
    return WriteBits(&bet->entries, base + bet->bitOffset[BetTable::FLAG_INDEX], bet->bitCount[BetTable::FLAG_INDEX],
                     static_cast<uint64_t>(it - bet->flagValues.begin()));
  }
  return true;
}

// The result is reset first, so old contents never survive a failure, though fields read before
// the failure stay set. A table without flag values cannot yield an entry.
bool ReadBetEntry(const BetTable* bet, uint32_t index, BlockEntry* entry) {
  *entry = BlockEntry{};
  if (bet->entries.bytes == nullptr || index >= bet->entryCount) return false;
  const uint64_t base = uint64_t{index} * bet->entrySize;
  uint64_t* targets[] = {&entry->position, &entry->fileSize, &entry->storedSize};
  for (int f = 0; f < 3; ++f)
    if (!ReadBits(&bet->entries, base + bet->bitOffset[f], bet->bitCount[f], targets[f])) return false;
  if (bet->flagValues.size() >= 2) {
    uint64_t flagIndex = 0;
    // The stored index may be larger than the list: with 3 flag values a 2-bit field can still
    // hold 3, which is refused here instead of read past the end.
    if (!ReadBits(&bet->entries, base + bet->bitOffset[BetTable::FLAG_INDEX], bet->bitCount[BetTable::FLAG_INDEX],
                  &flagIndex) ||
        flagIndex >= bet->flagValues.size())
      return false;
    entry->flags = bet->flagValues[flagIndex];
  } else if (bet->flagValues.size() == 1) {
    entry->flags = bet->flagValues[0];
  } else {
    return false;
  }
  if (bet->openFlags & ARCHIVE_OPEN_DIGEST_MARKS) entry->expectedDigestMark = GetBetMarker(bet, index);
  return true;
}

// The table keeps 8 bits less than the given width, so 48 gives 40-bit values. Widths up to 8 and
// an unchanged width do nothing; a new width discards the values stored so far, so set it before
// SetBetHash2.
void SetBetHashWidth(BetTable* bet, uint32_t width) {
  if (width <= 8 || width - 8 == bet->hash2BitCount) return;
  bet->hash2BitCount = bet->hash2EntrySize = width - 8;
  bet->hash2ExtraBits = 0;
  FreeBitArray(&bet->hash2);
  CreateBitArray(&bet->hash2, uint64_t{bet->entryCount} * bet->hash2EntrySize, 0);
}

bool SetBetMarker(BetTable* bet, uint32_t index, bool value) {
  uint64_t bit = value ? 1 : 0;
  return WriteBits(&bet->markers, index, 1, bit);
}

// A failed read counts as not marked.
bool GetBetMarker(const BetTable* bet, uint32_t index) {
  uint64_t bit = 0;
  return ReadBits(&bet->markers, index, 1, &bit) && bit != 0;
}

// hash2EntrySize is the step between entries and hash2BitCount the width written; a loaded table
// may have a step larger than the width.
bool SetBetHash2(BetTable* bet, uint32_t index, uint64_t value) {
  return WriteBits(&bet->hash2, uint64_t{index} * bet->hash2EntrySize, bet->hash2BitCount, value);
}

bool GetBetHash2(const BetTable* bet, uint32_t index, uint64_t* value) {
  return ReadBits(&bet->hash2, uint64_t{index} * bet->hash2EntrySize, bet->hash2BitCount, value);
}

uint32_t GetBetSize(const BetTable* bet) {
  const uint64_t size = kBetHeaderSize + 4ull * bet->flagValues.size() + EntryBytes(bet) + Hash2Bytes(bet);
  // UINT32_MAX stands for a table too large for the 32-bit size word, and SaveBlockTableToBuffer
  // refuses it.
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

bool SaveBlockTableToBuffer(const BetTable* bet, void* buffer, uint32_t size) {
  const uint32_t needed = GetBetSize(bet);
  if (buffer == nullptr || size < needed || needed == UINT32_MAX) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  // Clears the whole table, so an entry or hash array that does not exist is saved as zeros.
  std::memset(out, 0, needed);
  // LoadBet reads the words back by position: offsets from word 4, widths from word 9, the hash
  // sizes from 14 and the flag count at 18. Word 2 holds the open flags, but LoadBet takes those
  // from its caller.
  const uint32_t header[] = {needed,
                             bet->entryCount,
                             bet->openFlags,
                             bet->entrySize,
                             bet->bitOffset[0],
                             bet->bitOffset[1],
                             bet->bitOffset[2],
                             bet->bitOffset[3],
                             bet->bitOffset[4],
                             bet->bitCount[0],
                             bet->bitCount[1],
                             bet->bitCount[2],
                             bet->bitCount[3],
                             bet->bitCount[4],
                             bet->hash2EntrySize,
                             bet->hash2ExtraBits,
                             bet->hash2BitCount,
                             static_cast<uint32_t>(Hash2Bytes(bet)),
                             static_cast<uint32_t>(bet->flagValues.size())};
  for (size_t i = 0; i < std::size(header); ++i) StoreU32(out + 4 * i, header[i]);
  uint8_t* p = out + kBetHeaderSize;
  for (uint32_t flags : bet->flagValues) {
    StoreU32(p, flags);
    p += 4;
  }
  const uint64_t entryBytes = EntryBytes(bet);
  if (entryBytes > 0 && bet->entries.bytes) std::memcpy(p, bet->entries.bytes, entryBytes);
  // Moves on even if nothing was copied, because the hash array's place follows from the computed
  // sizes.
  p += entryBytes;
  const uint64_t hashBytes = Hash2Bytes(bet);
  if (hashBytes > 0 && bet->hash2.bytes) std::memcpy(p, bet->hash2.bytes, hashBytes);
  return true;
}

// Every count, width and size is bounded by the data before anything is
// allocated: the table comes from the archive file.
BetTable* LoadBet(const void* data, uint32_t length, uint32_t openFlags) {
  const auto* in = static_cast<const uint8_t*>(data);
  if (in == nullptr || length < kBetHeaderSize) return nullptr;
  uint32_t h[19];
  for (int i = 0; i < 19; ++i) h[i] = LoadU32(in + 4 * i);
  const uint32_t tableSize = h[0], entryCount = h[1], entrySize = h[3];
  const uint32_t hash2EntrySize = h[14], hash2Extra = h[15], hash2Bits = h[16], hash2Stored = h[17];
  const uint32_t flagCount = h[18];
  if (tableSize > length) return nullptr;
  // Each entry takes at least one bit of the entry or name-hash array.
  if (uint64_t{entryCount} > uint64_t{length} * 8) return nullptr;
  if (entrySize > 64 * BetTable::FIELD_COUNT || hash2EntrySize > 64 || hash2Bits > hash2EntrySize) return nullptr;
  for (int f = 0; f < BetTable::FIELD_COUNT; ++f) {
    const uint32_t offset = h[4 + f], count = h[9 + f];
    // offset is compared first, so the subtraction cannot wrap. In a 46-bit entry a field at
    // offset 44 may have 2 bits but not 3.
    if (count > 64 || offset > entrySize || count > entrySize - offset) return nullptr;
  }
  const uint64_t flagBytes = 4ull * flagCount;
  const uint64_t entryBytes = (uint64_t{entryCount} * entrySize + 7) / 8;
  const uint64_t hash2Computed = (uint64_t{entryCount} * hash2EntrySize + 7) / 8;
  // Fewer hash bytes than computed are accepted, and the rest of the array stays zero; more would
  // overrun it in the copy at the end.
  if (hash2Stored > hash2Computed) return nullptr;
  // The terms are 64-bit, so a huge flag count cannot wrap the sum and pass. From here on the
  // reads through p stay inside the data.
  if (kBetHeaderSize + flagBytes + entryBytes + hash2Stored > length) return nullptr;

  BetTable* bet = CreateBet(entryCount, openFlags);
  bet->entrySize = entrySize;
  for (int f = 0; f < BetTable::FIELD_COUNT; ++f) {
    bet->bitOffset[f] = h[4 + f];
    bet->bitCount[f] = h[9 + f];
  }
  const uint8_t* p = in + kBetHeaderSize;
  bet->flagValues.resize(flagCount);
  for (uint32_t i = 0; i < flagCount; ++i) bet->flagValues[i] = LoadU32(p + 4 * i);
  p += flagBytes;
  bet->hash2EntrySize = hash2EntrySize;
  bet->hash2ExtraBits = hash2Extra;
  bet->hash2BitCount = hash2Bits;
  // If one of the arrays cannot be made, FreeBet releases the whole table and the caller gets
  // null, not a partly filled one.
  if (!Corvanta::BitArray::CreateCopy(&bet->entries, p, uint64_t{entryCount} * entrySize) ||
      !CreateBitArray(&bet->hash2, uint64_t{entryCount} * hash2EntrySize, 0) || !MakeMarkers(bet)) {
    FreeBet(bet);
    return nullptr;
  }
  p += entryBytes;
  if (hash2Stored > 0) std::memcpy(bet->hash2.bytes, p, hash2Stored);
  return bet;
}
