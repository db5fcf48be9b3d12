// The archive's name list: the listfile's names matched with the tables.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "archive/cipher/NameHash.h"
#include "archive/frame/Archive.h"
#include "archive/listfile/Listfile.h"
#include "archive/tables/HetTable.h"
#include "archive/tables/Tables.h"

namespace {

// A hash entry in use; gathered in table order.
struct UsedEntry {
  uint32_t check1;
  uint32_t check2;
  uint32_t blockIndex;
  bool seen;
};

bool ByChecks(const UsedEntry& a, const UsedEntry& b) {
  return a.check1 != b.check1 ? a.check1 < b.check1 : a.check2 < b.check2;
}

uint64_t ChecksOf(uint32_t check1, uint32_t check2) { return (uint64_t{check1} << 32) | check2; }

// Sorts by the 64-bit key 11 bits at a time from the lowest; stable, so
// items of one key keep the order they came in. Linear in the count, where
// a comparison sort of hundreds of thousands of keys is not.
template <typename T, typename KeyOf>
void RadixSort(std::vector<T>* items, KeyOf keyOf) {
  constexpr int kDigitBits = 11;
  constexpr uint64_t kDigits = uint64_t{1} << kDigitBits;
  std::vector<T> other(items->size());
  std::vector<size_t> starts(kDigits + 1);
  for (int shift = 0; shift < 64; shift += kDigitBits) {
    std::fill(starts.begin(), starts.end(), 0);
    for (const T& item : *items) ++starts[((keyOf(item) >> shift) & (kDigits - 1)) + 1];
    for (uint64_t digit = 0; digit < kDigits; ++digit) starts[digit + 1] += starts[digit];
    for (const T& item : *items) other[starts[(keyOf(item) >> shift) & (kDigits - 1)]++] = item;
    items->swap(other);
  }
}

// The run of used entries whose checks are those of `name`.
std::pair<std::vector<UsedEntry>::iterator, std::vector<UsedEntry>::iterator> Matching(std::vector<UsedEntry>* used,
                                                                                       const char* name) {
  const UsedEntry key{HashName(name, kHashNameCheck1), HashName(name, kHashNameCheck2), 0, false};
  return std::equal_range(used->begin(), used->end(), key, ByChecks);
}

bool FromHet(Archive* archive) {
  NameWalk walk(archive->listfile);
  const char* name = nullptr;
  bool special = false;
  while (walk.Next(&name, &special)) {
    if (special) continue;
    uint32_t index = FindHetEntry(archive, name);
    archive->nameList->push_back({name, index});
  }
  return true;
}

// Case-insensitive by name (null first), then by block index.
bool NameListOrder(const NameListEntry& a, const NameListEntry& b) {
  if (a.name == nullptr || b.name == nullptr) {
    if (a.name != b.name) return a.name == nullptr;
  } else if (const int order = strcasecmp(a.name, b.name); order != 0) {
    return order < 0;
  }
  return a.blockIndex < b.blockIndex;
}

// A listfile name's checks, with its place in the listfile.
struct NameKey {
  uint32_t check1;
  uint32_t check2;
  uint32_t nameIndex;
};

// Both sides sorted by their checks and matched in one merge: a search of
// the used entries for every name would miss the cache once per step.
bool FromClassic(Archive* archive) {
  std::vector<UsedEntry> used;
  for (const HashEntry& entry : archive->hashes)
    if (entry.blockIndex <= 0xFFFFFFFD) used.push_back({entry.check1, entry.check2, entry.blockIndex, false});
  // Collected in table order, which the stable sort keeps within a run.
  RadixSort(&used, [](const UsedEntry& e) { return ChecksOf(e.check1, e.check2); });
  std::vector<const char*> specials;
  for (const char* special : {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"}) {
    auto run = Matching(&used, special);
    if (run.first == run.second) continue;
    specials.push_back(special);
    for (auto it = run.first; it != run.second; ++it) it->seen = true;
  }
  const std::vector<const char*>& names = archive->listfile->names;
  std::vector<NameKey> keys(names.size());
  for (uint32_t i = 0; i < names.size(); ++i)
    keys[i] = {HashName(names[i], kHashNameCheck1), HashName(names[i], kHashNameCheck2), i};
  RadixSort(&keys, [](const NameKey& k) { return ChecksOf(k.check1, k.check2); });
  std::vector<uint32_t> blocks(names.size(), kSpecialBlock);
  std::vector<bool> known(names.size(), false);
  auto entry = used.begin();
  for (const NameKey& key : keys) {
    const UsedEntry probe{key.check1, key.check2, 0, false};
    while (entry != used.end() && ByChecks(*entry, probe)) ++entry;
    if (entry == used.end() || ByChecks(probe, *entry)) continue;
    // The run's first entry in table order names the block.
    blocks[key.nameIndex] = entry->blockIndex;
    known[key.nameIndex] = true;
    for (auto it = entry; it != used.end() && !ByChecks(probe, *it); ++it) it->seen = true;
  }
  for (uint32_t i = 0; i < names.size(); ++i) {
    if (!known[i])
      std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", names[i]);
    else
      archive->nameList->push_back({names[i], blocks[i]});
  }
  // The few special names go in by search, so that a sorted listfile
  // needs no sort at all.
  SortNameList(archive->nameList);
  for (const char* special : specials) {
    const NameListEntry entry{special, kSpecialBlock};
    archive->nameList->insert(
        std::upper_bound(archive->nameList->begin(), archive->nameList->end(), entry, NameListOrder), entry);
  }
  for (const UsedEntry& e : used) {
    if (!e.seen) {
      std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", archive->name);
      return false;
    }
  }
  return true;
}

}  // namespace

void SortNameList(std::vector<NameListEntry>* list) {
  // A listfile this library wrote is sorted already: one pass tells.
  if (!std::is_sorted(list->begin(), list->end(), NameListOrder))
    std::stable_sort(list->begin(), list->end(), NameListOrder);
}

bool AcquireNameList(Archive* archive) {
  if (archive->nameListUsers++ > 0) return archive->listfileComplete != 0;
  InitializeTables(archive);
  if (archive->listfile == nullptr) {
    archive->listfile = new ListfileObject;
    LoadListfile(archive->listfile, archive->handle);
  }
  if (archive->nameList == nullptr) archive->nameList = new std::vector<NameListEntry>;
  archive->nameList->clear();
  const bool complete = archive->hashes.empty() && archive->het != nullptr ? FromHet(archive) : FromClassic(archive);
  archive->listfileComplete = complete ? 1 : 0;
  return complete;
}

void ReleaseNameList(Archive* archive) {
  if (--archive->nameListUsers > 0) return;
  archive->nameListUsers = 0;
  if (archive->nameList != nullptr) archive->nameList->clear();
  archive->listfileComplete = 0;
}
