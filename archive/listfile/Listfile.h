#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Archive;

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
// The whole text of the archive's "(listfile)".
bool ReadListfileText(uint64_t archiveHandle, std::string* text);
// Reads "(listfile)" of the archive whole and parses it.
bool LoadListfile(ListfileObject* object, uint64_t archiveHandle);
void FreeListfile(ListfileObject* object);
// Stores a copy of a new file's name and lists it; returns the copy.
const char* AddListfileName(ListfileObject* object, const char* name);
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

// The archive's names (built on the first use, emptied after the last);
// returns whether the listfile names every stored file.
bool AcquireNameList(Archive* archive);
void ReleaseNameList(Archive* archive);
// Case-insensitive by name (null first), then by block index.
void SortNameList(std::vector<NameListEntry>* list);
