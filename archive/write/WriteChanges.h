#pragma once

#include <cstdint>

#include "archive/frame/Archive.h"

// The close callback of a writable archive: writes "(listfile)",
// "(attributes)", the tables and the header, then cuts the file to the new end.
bool WriteArchiveChanges(Archive* archive);

bool WriteListfile(Archive* archive);
bool WriteAttributeFile(Archive* archive);
bool WriteHashTable(Archive* archive);
bool WriteBlockTable(Archive* archive, bool* needsHiBlock, bool append);
bool WriteHiBlockTable(Archive* archive, bool append);
// Rewrites the block table (and the hi-block table when positions need it)
// over its current place, then flushes; refused when it no longer fits there.
bool WriteArchiveBlockTable(Archive* archive);
// Points the hash and block tables and the archive size at the archive end,
// with no hi-block table.
void ResetTablePositions(Archive* archive);
bool WriteHetSection(Archive* archive);
bool WriteBetSection(Archive* archive);
// The size of the hash table written for `blocks` entries.
uint32_t HashTableSizeFor(uint32_t blocks);
