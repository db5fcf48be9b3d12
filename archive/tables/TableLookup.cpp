/*
 * Finds a name's slot in the classic hash table, and reads or changes block entries in whichever
 * table form holds them. A non-null archive->bet decides: the getters and single-field setters
 * then use the BET, otherwise archive->blocks with an index check. SetBlockEntry is the exception
 * and writes the classic table alone. It also feeds a counter of stored delete markers, which can
 * spare HasDeleteMarkers a scan.
 */
#include <algorithm>
#include <cstring>

#include "archive/cipher/NameHash.h"
#include "archive/tables/BetTable.h"
#include "archive/tables/HetTable.h"
#include "archive/tables/Tables.h"

int32_t FindLoadedHashEntry(Archive* archive, const char* name, bool allowFallback) {
  const uint32_t count = archive->header.hashCount;
  if (archive->hashes.empty() || count == 0 || archive->hashes.size() < count) return -1;
  // The mask needs a power-of-two count: with 16 slots, hash 0x35 & 15 starts at slot 5.
  const uint32_t start = HashName(name, kHashTableIndex) & (count - 1);
  if (archive->hashes[start].blockIndex == kHashEntryEmpty) return -1;
  const uint32_t c1 = HashName(name, kHashNameCheck1);
  const uint32_t c2 = HashName(name, kHashNameCheck2);
  int32_t candidate = -1;
  uint32_t i = start;
  do {
    const HashEntry& entry = archive->hashes[i];
    // An empty slot ends the probe chain, while a deleted one is passed over, since the name may
    // lie behind it.
    if (entry.blockIndex == kHashEntryEmpty) break;
    if (entry.check1 == c1 && entry.check2 == c2 && entry.blockIndex != kHashEntryDeleted) {
      if (entry.locale == archive->searchLocale && entry.platform == archive->searchPlatform)
        return static_cast<int32_t>(i);
      // The search goes on after a fallback match, because an exact one may follow; of several
      // fallback matches the last in probe order is returned.
      if (allowFallback && (entry.locale == archive->searchLocale || entry.locale == 0) &&
          !(entry.platform != 0 && entry.platform != archive->searchPlatform))
        candidate = static_cast<int32_t>(i);
    }
    i = i + 1 == count ? 0 : i + 1;
  } while (i != start);
  return candidate;
}

BlockEntry GetBlockEntry(Archive* archive, uint32_t blockIndex) {
  BlockEntry entry;
  if (const BetTable* bet = archive->bet) {
    if (!ReadBetEntry(bet, blockIndex, &entry)) return BlockEntry{};
    if (!bet->crcs.empty()) entry.crc32 = bet->crcs[blockIndex];
    if (!bet->md5s.empty()) std::memcpy(entry.md5, bet->md5s[blockIndex].data(), 16);
    if (!bet->fileTimes.empty()) entry.fileTime = bet->fileTimes[blockIndex];
    // Bits run from the highest down: index 10 is byte 1, shift 5, the same 0x20 that
    // SetBlockPatchFlag sets.
    if (!bet->patchBits.empty()) entry.patchFlag = (bet->patchBits[blockIndex / 8] >> (7 - blockIndex % 8)) & 1;
    return entry;
  }
  if (blockIndex < archive->blocks.size()) return archive->blocks[blockIndex];
  return entry;
}

void SetBlockEntry(Archive* archive, uint32_t blockIndex, const BlockEntry& entry) {
  if (blockIndex >= archive->blocks.size()) return;
  archive->blocks[blockIndex] = entry;
  NoteBlockStored(archive, entry.flags);
}

namespace {

// Both bits must be set, so users compare with the whole mask; a test for nonzero would count
// every existing file.
constexpr uint32_t kStoredMarker = BLOCK_EXISTS | BLOCK_DELETE_MARKER;

}  // namespace

void NoteBlockStored(Archive* archive, uint32_t flags) {
  if ((flags & kStoredMarker) == kStoredMarker) ++archive->deleteMarkerStores;
}

bool HasDeleteMarkers(Archive* archive) {
  if (const BetTable* bet = archive->bet) {
    // Every entry's flags are one of the table's few values.
    if (std::none_of(bet->flagValues.begin(), bet->flagValues.end(),
                     [](uint32_t flags) { return (flags & kStoredMarker) == kStoredMarker; }))
      return false;
    BlockEntry entry;
    // A flag value can be listed without an entry using it, so the entries themselves decide.
    for (uint32_t i = 0; i < bet->entryCount; ++i)
      if (ReadBetEntry(bet, i, &entry) && (entry.flags & kStoredMarker) == kStoredMarker) return true;
    return false;
  }
  // Overwriting a marker does not lower the counter, so zero rules markers out, but any other
  // count still needs the scan.
  if (archive->deleteMarkerStores == 0) return false;
  return std::any_of(archive->blocks.begin(), archive->blocks.end(),
                     [](const BlockEntry& e) { return (e.flags & kStoredMarker) == kStoredMarker; });
}

namespace {

// Runs at most one of the two callbacks. The classic index is checked here; the BET callback has
// to check its own.
template <typename Classic, typename Side>
void SetField(Archive* archive, uint32_t index, Classic classic, Side side) {
  if (BetTable* bet = archive->bet)
    side(bet);
  else if (index < archive->blocks.size())
    classic(archive->blocks[index]);
}

}  // namespace

void SetBlockFileTime(Archive* archive, uint32_t index, uint64_t time) {
  SetField(
      archive, index, [&](BlockEntry& e) { e.fileTime = time; },
      [&](BetTable* bet) {
        // An absent file-time array has size 0, so this check drops the write then as well as for
        // an index past the end.
        if (index < bet->fileTimes.size()) bet->fileTimes[index] = time;
      });
}

void SetBlockMD5(Archive* archive, uint32_t index, const uint8_t md5[16]) {
  SetField(
      archive, index, [&](BlockEntry& e) { std::memcpy(e.md5, md5, 16); },
      [&](BetTable* bet) {
        if (index < bet->md5s.size()) std::memcpy(bet->md5s[index].data(), md5, 16);
      });
}

void SetBlockCRC(Archive* archive, uint32_t index, uint32_t crc) {
  SetField(
      archive, index, [&](BlockEntry& e) { e.crc32 = crc; },
      [&](BetTable* bet) {
        if (index < bet->crcs.size()) bet->crcs[index] = crc;
      });
}

void SetBlockPatchFlag(Archive* archive, uint32_t index, bool patch) {
  SetField(
      archive, index, [&](BlockEntry& e) { e.patchFlag = patch ? 1 : 0; },
      [&](BetTable* bet) {
        if (patch && index / 8 < bet->patchBits.size())
          bet->patchBits[index / 8] |= static_cast<uint8_t>(0x80 >> (index % 8));
      });
}

void SetExpectedDigestMark(Archive* archive, uint32_t index, bool mark) {
  SetField(
      archive, index, [&](BlockEntry& e) { e.expectedDigestMark = mark ? 1 : 0; },
      [&](BetTable* bet) { SetBetMarker(bet, index, mark); });
}

bool GetExpectedDigestMark(Archive* archive, uint32_t index) {
  if (const BetTable* bet = archive->bet) return GetBetMarker(bet, index);
  return index < archive->blocks.size() && archive->blocks[index].expectedDigestMark != 0;
}

// Swapping with a temporary gives the memory back, which clear() would keep as capacity.
void FreeClassicBlocks(Archive* archive) { std::vector<BlockEntry>().swap(archive->blocks); }

void FreeClassicHashes(Archive* archive) { std::vector<HashEntry>().swap(archive->hashes); }
