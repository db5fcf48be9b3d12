// The archive's name list: the listfile's names matched with the tables.
#include "archive/lookup/NameList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "archive/cipher/NameHash.h"
#include "archive/frame/Archive.h"
#include "archive/frame/StableSort.h"
#include "archive/listfile/Listfile.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/lookup/ListfileRead.h"
#include "archive/tables/HetTable.h"
#include "archive/tables/Tables.h"
#include "base/string/Compare.h"

namespace {

// A hash entry in use; gathered in table order.
struct UsedEntry {
  uint32_t check1;
  uint32_t check2;
  uint32_t blockIndex;
};

// The run of used entries whose checks are those of `name`.
std::pair<std::vector<UsedEntry>::iterator, std::vector<UsedEntry>::iterator> Matching(std::vector<UsedEntry>* used,
                                                                                       const char* name) {
  const UsedEntry key{HashName(name, kHashNameCheck1), HashName(name, kHashNameCheck2), 0};
  return std::equal_range(used->begin(), used->end(), key, ChecksBefore<UsedEntry, UsedEntry>);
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
  } else if (const int order = Corvanta::String::CompareNoCase(a.name, b.name); order != 0) {
    return order < 0;
  }
  return a.blockIndex < b.blockIndex;
}

// Puts the listed names with their blocks (kSpecialBlock: not stored) and
// the special names into the list, in name order.
void FillNameList(ListfileObject* listfile, const std::vector<uint32_t>& blocks, std::vector<NameListEntry> specials,
                  std::vector<NameListEntry>* list) {
  const std::vector<const char*>& names = listfile->names;
  auto add = [&](uint32_t i) {
    if (blocks[i] == kSpecialBlock)
      std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", names[i]);
    else
      list->push_back({names[i], blocks[i]});
  };
  std::stable_sort(specials.begin(), specials.end(), NameListOrder);
  list->reserve(names.size() + specials.size());
  if (!ListfileIsSorted(listfile)) {
    for (uint32_t i = 0; i < names.size(); ++i) add(i);
    SortNameList(list);
    std::vector<NameListEntry> merged;
    merged.reserve(list->size() + specials.size());
    // Each special name goes behind the names equal to it.
    std::merge(list->begin(), list->end(), specials.begin(), specials.end(), std::back_inserter(merged), NameListOrder);
    list->swap(merged);
    return;
  }
  // Sorted names need no sort; each special name goes in before the first
  // name that comes after it.
  uint32_t i = 0;
  for (const NameListEntry& special : specials) {
    const auto at = std::partition_point(names.begin() + i, names.end(), [&](const char* name) {
      return Corvanta::String::CompareNoCase(name, special.name) <= 0;
    });
    for (const auto end = static_cast<uint32_t>(at - names.begin()); i < end; ++i) add(i);
    list->push_back(special);
  }
  for (; i < names.size(); ++i) add(i);
}

// Both sides sorted by their checks and matched in one merge: a search of
// the used entries for every name would miss the cache once per step.
bool FromClassic(Archive* archive) {
  std::vector<UsedEntry> used;
  used.reserve(archive->blocks.size() + 8);
  for (const HashEntry& entry : archive->hashes)
    if (entry.blockIndex <= 0xFFFFFFFD) used.push_back({entry.check1, entry.check2, entry.blockIndex});
  // Collected in table order, which the stable sort keeps within a run.
  SortByChecks(&used);
  // Entries some name claims; the list is complete when every one is.
  std::vector<bool> seen(used.size(), false);
  size_t claimed = 0;
  auto claim = [&](std::vector<UsedEntry>::iterator first, std::vector<UsedEntry>::iterator last) {
    for (auto it = first; it != last; ++it) {
      if (seen[it - used.begin()]) continue;
      seen[it - used.begin()] = true;
      ++claimed;
    }
  };
  std::vector<NameListEntry> specials;
  for (const char* special : {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"}) {
    auto run = Matching(&used, special);
    if (run.first == run.second) continue;
    specials.push_back({special, kSpecialBlock});
    claim(run.first, run.second);
  }
  const std::vector<CheckedName>& keys = NamesByChecks(archive->listfile);
  std::vector<uint32_t> blocks(archive->listfile->names.size(), kSpecialBlock);
  auto entry = used.begin();
  for (const CheckedName& key : keys) {
    while (entry != used.end() && ChecksBefore(*entry, key)) ++entry;
    if (entry == used.end() || !SameChecks(*entry, key)) continue;
    // The run's first entry in table order names the block.
    blocks[key.nameIndex] = entry->blockIndex;
    auto last = entry;
    while (last != used.end() && SameChecks(*last, key)) ++last;
    claim(entry, last);
  }
  FillNameList(archive->listfile, blocks, std::move(specials), archive->nameList);
  if (claimed != used.size()) {
    std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", archive->name);
    return false;
  }
  return true;
}

}  // namespace

void SortNameList(std::vector<NameListEntry>* list) {
  // A listfile this library wrote is sorted already, and a change adds or
  // moves only a few entries.
  SortRuns(list, NameListOrder);
}

const std::vector<CheckedName>& NamesByChecks(ListfileObject* object) {
  std::vector<CheckedName>& sorted = object->byChecks;
  const auto known = static_cast<uint32_t>(sorted.size());
  if (known == object->names.size()) return sorted;
  std::vector<CheckedName> added;
  added.reserve(object->names.size() - known);
  for (uint32_t i = known; i < object->names.size(); ++i) {
    const NameHashes hashes = HashNameForTable(object->names[i]);
    added.push_back({hashes.check1, hashes.check2, hashes.slot, i});
  }
  SortByChecks(&added);
  if (sorted.empty()) {
    sorted.swap(added);
  } else {
    // The names known before come first in a pair, as they come first in the listfile.
    std::vector<CheckedName> merged;
    merged.reserve(sorted.size() + added.size());
    std::merge(sorted.begin(), sorted.end(), added.begin(), added.end(), std::back_inserter(merged),
               ChecksBefore<CheckedName, CheckedName>);
    sorted.swap(merged);
  }
  return sorted;
}

bool AcquireNameList(Archive* archive) {
  if (archive->nameListUsers++ > 0) return archive->listfileComplete != 0;
  InitializeTables(archive);
  if (archive->listfile == nullptr) {
    archive->listfile = new ListfileObject;
    LoadListfile(archive->listfile, archive->handle);
  }
  if (archive->nameList == nullptr) archive->nameList = new std::vector<NameListEntry>;
  // Both counts only grow, so their sum moves whenever either does.
  const uint64_t sources = archive->nameSourceChanges + archive->listfile->changes;
  if (archive->nameListKept && archive->nameListMadeAt == sources) return archive->listfileComplete != 0;
  archive->nameList->clear();
  const bool complete = archive->hashes.empty() && archive->het != nullptr ? FromHet(archive) : FromClassic(archive);
  archive->listfileComplete = complete ? 1 : 0;
  // Tables that failed to load may load on a later try.
  archive->nameListKept = archive->tablesLoaded;
  archive->nameListMadeAt = sources;
  return complete;
}

void ReleaseNameList(Archive* archive) {
  if (--archive->nameListUsers > 0) return;
  archive->nameListUsers = 0;
}
