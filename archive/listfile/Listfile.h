#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/cipher/NameHash.h"
#include "archive/frame/StableSort.h"

// A listfile name's table hashes, with its place in the listfile.
struct CheckedName {
  uint32_t check1;
  uint32_t check2;
  uint32_t slot;
  uint32_t nameIndex;
};

// The names of "(listfile)": the text, split in place, and pointers to each name.
struct ListfileObject {
  struct Block {
    std::unique_ptr<char[]> bytes;
    uint64_t capacity = 0;
    uint64_t used = 0;
  };
  std::vector<Block> blocks;
  std::vector<const char*> names;
  // Names longer than the bit-packed hash covers, by that hash, and the
  // hashes that two different names share; made on first need, dropped
  // whenever the names change.
  std::unordered_map<uint64_t, const char*> longNames;
  std::unordered_set<uint64_t> twinHashes;
  bool longNamesIndexed = false;
  // The first names by their check pairs (NamesByChecks): names are only
  // ever added or all dropped, so the order stays valid as far as it goes.
  std::vector<CheckedName> byChecks;
  // How many of the first names each come after the one before them
  // without regard to case (ListfileIsSorted).
  uint32_t sortedCount = 0;
  // Bumped whenever names are added or dropped.
  uint64_t changes = 0;
};

// The longest name a listfile line may hold (the lookups' 1024-byte name buffer).
inline constexpr uint32_t kMaxListfileName = 1023;
// Size of a block made for names added one at a time.
inline constexpr uint32_t kListfileNameBlock = 260000;

// Splits `length` bytes of text in place at CR, LF or CR LF and appends each
// name; text after the last break is the last name. text[length] must be a
// NUL. A line longer than kMaxListfileName is left out whole (returned as
// the count of such lines).
uint32_t ParseListfile(char* text, ListfileObject* object, uint64_t length);
// Drops the old names and text, then copies and parses the text.
void SetListfileText(ListfileObject* object, const char* text, uint64_t length);
void FreeListfile(ListfileObject* object);
// Stores a copy of a new file's name and lists it; returns the copy.
const char* AddListfileName(ListfileObject* object, const char* name);

// Whether every name comes after the one before it without regard to case,
// as in a listfile this library wrote.
bool ListfileIsSorted(ListfileObject* object);

// Whether `a`'s check pair comes before `b`'s.
template <typename A, typename B>
bool ChecksBefore(const A& a, const B& b) {
  return a.check1 != b.check1 ? a.check1 < b.check1 : a.check2 < b.check2;
}
template <typename A, typename B>
bool SameChecks(const A& a, const B& b) {
  return a.check1 == b.check1 && a.check2 == b.check2;
}

// Stable by check pair: radix passes over check 1 only, then the runs of
// one check 1 (rare, and short unless made so on purpose) by check 2.
template <typename T>
void SortByChecks(std::vector<T>* items) {
  RadixSort(items, [](const T& item) { return uint64_t{item.check1}; });
  for (size_t i = 0; i < items->size();) {
    size_t end = i + 1;
    while (end < items->size() && (*items)[end].check1 == (*items)[i].check1) ++end;
    if (end - i > 1)
      std::stable_sort(items->begin() + i, items->begin() + end,
                       [](const T& a, const T& b) { return a.check2 < b.check2; });
    i = end;
  }
}

// Whether the listfile names a name other than `name` that the bit-packed
// hash cannot tell from it (the two share their first 259 bytes).
bool HasHashTwin(ListfileObject* object, const char* name);

// Every listfile name in order, then as special names those of "(signature)",
// "(listfile)" and "(attributes)" the listfile did not hold.
class NameWalk {
 public:
  explicit NameWalk(const ListfileObject* object) : object_(object) {}
  // False at the end; otherwise the current name and whether it is special.
  bool Next(const char** name, bool* special);
  void Restart();

 private:
  const ListfileObject* object_;
  size_t position_ = 0;
  int special_ = 0;
  bool met_[3] = {false, false, false};
};

// One entry of the archive's name list; kSpecialBlock marks a special file
// or a name the bit-packed hash table does not know.
struct NameListEntry {
  const char* name;
  uint32_t blockIndex;
};
inline constexpr uint32_t kSpecialBlock = 0xFFFFFFFF;
