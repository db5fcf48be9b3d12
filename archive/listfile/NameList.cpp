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

struct UsedEntry {
  uint32_t check1;
  uint32_t check2;
  uint32_t blockIndex;
  bool seen;
};

bool ByChecks(const UsedEntry& a, const UsedEntry& b) {
  return a.check1 != b.check1 ? a.check1 < b.check1 : a.check2 < b.check2;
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
    uint32_t index = HetLookup(archive->het, name, archive->bet);
    archive->nameList->push_back({name, index});
  }
  return true;
}

bool FromClassic(Archive* archive) {
  std::vector<UsedEntry> used;
  for (const HashEntry& entry : archive->hashes)
    if (entry.blockIndex <= 0xFFFFFFFD) used.push_back({entry.check1, entry.check2, entry.blockIndex, false});
  std::sort(used.begin(), used.end(), ByChecks);
  for (const char* special : {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"}) {
    auto run = Matching(&used, special);
    if (run.first == run.second) continue;
    archive->nameList->push_back({special, kSpecialBlock});
    for (auto it = run.first; it != run.second; ++it) it->seen = true;
  }
  for (const char* name : archive->listfile->names) {
    auto run = Matching(&used, name);
    if (run.first == run.second) {
      std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", name);
      continue;
    }
    // The first matching hash entry in table order names the block.
    uint32_t block = kSpecialBlock;
    for (const HashEntry& entry : archive->hashes) {
      if (entry.blockIndex <= 0xFFFFFFFD && entry.check1 == run.first->check1 && entry.check2 == run.first->check2) {
        block = entry.blockIndex;
        break;
      }
    }
    archive->nameList->push_back({name, block});
    for (auto it = run.first; it != run.second; ++it) it->seen = true;
  }
  SortNameList(archive->nameList);
  for (const UsedEntry& entry : used) {
    if (!entry.seen) {
      std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", archive->name);
      return false;
    }
  }
  return true;
}

}  // namespace

void SortNameList(std::vector<NameListEntry>* list) {
  std::stable_sort(list->begin(), list->end(), [](const NameListEntry& a, const NameListEntry& b) {
    if (a.name == nullptr || b.name == nullptr) {
      if (a.name != b.name) return a.name == nullptr;
    } else if (const int order = strcasecmp(a.name, b.name); order != 0) {
      return order < 0;
    }
    return a.blockIndex < b.blockIndex;
  });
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
