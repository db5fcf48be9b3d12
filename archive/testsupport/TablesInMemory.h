#pragma once

// Classic tables made in memory, for the code that matches names with them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/cipher/NameHash.h"
#include "archive/frame/Archive.h"
#include "archive/listfile/Listfile.h"
#include "archive/tables/HashEntry.h"

namespace archive_testing {

// A classic hash table filled as a writer fills it: each entry at the first
// free slot from its start.
class HashTable {
 public:
  explicit HashTable(uint32_t count) {
    HashEntry empty;
    std::memset(&empty, 0xFF, sizeof empty);
    slots_.assign(count, empty);
  }
  void Put(const std::string& name, uint32_t block, uint16_t locale = 0) {
    PutAt(HashName(name.c_str(), kHashTableIndex), HashName(name.c_str(), kHashNameCheck1),
          HashName(name.c_str(), kHashNameCheck2), block, locale);
  }
  // An entry with checks that no name need have.
  void PutAt(uint32_t start, uint32_t check1, uint32_t check2, uint32_t block, uint16_t locale = 0) {
    const auto count = static_cast<uint32_t>(slots_.size());
    uint32_t i = start & (count - 1);
    while (slots_[i].blockIndex != kHashEntryEmpty) i = (i + 1) & (count - 1);
    slots_[i] = {check1, check2, locale, 0, 0, block};
  }
  const std::vector<HashEntry>& slots() const { return slots_; }

 private:
  std::vector<HashEntry> slots_;
};

inline bool HasChecksOf(const HashEntry& entry, const std::string& name) {
  return entry.check1 == HashName(name.c_str(), kHashNameCheck1) &&
         entry.check2 == HashName(name.c_str(), kHashNameCheck2);
}

// An archive held in memory only: its hash table and its listfile's names.
struct TablesInMemory : Archive {
  TablesInMemory(const HashTable& table, const std::vector<std::string>& names) {
    tablesLoaded = true;
    hashes = table.slots();
    header.hashCount = static_cast<uint32_t>(hashes.size());
    std::snprintf(name, sizeof name, "memory");
    listfile = new ListfileObject;
    std::string text;
    for (const std::string& listed : names) text += listed + "\r\n";
    SetListfileText(listfile, text.data(), text.size());
  }
};

}  // namespace archive_testing
