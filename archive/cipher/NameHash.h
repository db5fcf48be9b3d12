#pragma once

#include <cstddef>
#include <cstdint>

// Hash types of HashName.
enum : uint32_t {
  kHashTableIndex = 0,  // start slot in the classic hash table (masked by count - 1)
  kHashNameCheck1 = 1,
  kHashNameCheck2 = 2,
  kHashFileKey = 3,  // cipher key of a stored file, from its last path component
};

// Table-driven hash of a NUL-terminated name; case and slash direction do not matter.
uint32_t HashName(const char* name, uint32_t type);
// Check 1 in the low word, check 2 in the high word.
uint64_t HashNameKey(const char* name);
// The three hashes that place and identify a name in the classic hash table.
struct NameHashes {
  uint32_t slot;  // kHashTableIndex
  uint32_t check1;
  uint32_t check2;
};
// HashName of all three types in one pass: the three chains interleave,
// so this costs little more than one of them.
NameHashes HashNameForTable(const char* name);
// The HET name hash: lookup3 of the folded name (first 259 bytes), initial values 2 and 1.
uint64_t HashNameJenkins(const char* name);
inline constexpr size_t kJenkinsNameLimit = 259;
// Whether two names are one name to HashNameJenkins, over their whole length.
bool SameFoldedName(const char* a, const char* b);
// Key of the file-signature map; never 0.
uint64_t MakeSignatureKey(const char* name);
