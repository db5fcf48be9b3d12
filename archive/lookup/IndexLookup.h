#pragma once

#include <cstdint>

class Archive;

// Lookups in one archive's index; each loads the index first where it has
// not been loaded.

// The hash index of a name, or -1. With fallback, an entry of the neutral
// locale (or any platform) stands in when no exact entry exists.
int32_t FindHashEntry(Archive* archive, const char* name, bool allowFallback);
// The block index the bit-packed hash table gives a name, or kHetNotFound.
// The hash covers a name's first 259 bytes: a longer name is checked
// against the listfile, where a twin may be named whose file the match is.
uint32_t FindHetEntry(Archive* archive, const char* name);
bool FindHashIndex(Archive* archive, const char* name, uint32_t* index);

inline constexpr uint64_t kFilePositionNotFound = 0x7FFFFFFFFFFFFFFF;
uint64_t GetFilePosition(Archive* archive, const char* name);

void BuildContentIndex(Archive* archive);
