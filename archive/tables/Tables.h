#pragma once

#include <cstdint>

#include "archive/frame/Archive.h"

// Reads the archive's tables from its file, bit-packed ones where asked
// (falling back to the classic ones); on failure the tables are left empty.
// InitializeTables (archive/lookup) calls it once per archive.
bool LoadAllTables(Archive* archive);
// Whether the archive is to use bit-packed tables.
bool WantsHetBet(const Archive* archive);
// Reads `length` bytes at `position` (relative to the header) through the
// archive stream and, when the archive has chunk checksums, checks the MD5.
bool ReadSectionChecked(Archive* archive, void* buffer, uint64_t position, uint32_t length, const uint8_t* md5);
// Repair of a section whose MD5 failed.
bool HandleLoadAndVerify(Archive* archive, void* buffer, uint64_t position, uint32_t length, const uint8_t* md5);
bool ReadStreamBytes(ArchiveFileHandle* file, void* buffer, uint64_t position, uint32_t length, uint32_t* count);
// Drops every table and leaves an empty hash table of `hashCount` entries, marked loaded.
void MarkTablesEmpty(Archive* archive, uint32_t hashCount);
// Whether an entry's sizes fit what the archive file can hold: its stored
// bytes lie in the file, and its content is no larger than they expand to
// (the bound the tables are held to). A delta's content is made from its
// base elsewhere too: what all open archives expand to bounds it.
bool EntrySizesAllowed(Archive* archive, uint64_t storedSize, uint64_t fileSize, uint32_t flags);

// The hash index of a name in the classic hash table as loaded, or -1. With
// fallback, an entry of the neutral locale (or any platform) stands in when
// no exact entry exists. FindHashEntry (archive/lookup) loads the tables first.
int32_t FindLoadedHashEntry(Archive* archive, const char* name, bool allowFallback);

// The entry of a block index; an index beyond the table gives an empty entry.
BlockEntry GetBlockEntry(Archive* archive, uint32_t blockIndex);
void SetBlockEntry(Archive* archive, uint32_t blockIndex, const BlockEntry& entry);
// Counts an entry with these flags put in the classic block table: every
// store there goes through SetBlockEntry, InsertFileEntry or the load.
void NoteBlockStored(Archive* archive, uint32_t flags);
// Whether any stored entry is a delete marker: only then can a lookup by
// name find one.
bool HasDeleteMarkers(Archive* archive);

void SetBlockFileTime(Archive* archive, uint32_t index, uint64_t time);
void SetBlockMD5(Archive* archive, uint32_t index, const uint8_t md5[16]);
void SetBlockCRC(Archive* archive, uint32_t index, uint32_t crc);
void SetBlockPatchFlag(Archive* archive, uint32_t index, bool patch);
void SetExpectedDigestMark(Archive* archive, uint32_t index, bool mark);
bool GetExpectedDigestMark(Archive* archive, uint32_t index);

void FreeClassicBlocks(Archive* archive);
void FreeClassicHashes(Archive* archive);

// Bit-packed tables built from the classic ones.
bool BuildBetFromBlocks(Archive* archive, bool freeClassic);
// Names come from the given listfile text (names each ended by CR, LF or CR LF).
bool BuildHetFromListfile(Archive* archive, const char* text, uint32_t length, bool freeClassic);
bool WidenHetHash(Archive* archive, uint32_t* width);

// Whether a byte range of an archive's disk file is present locally.
bool IsArchiveRangeLocal(const System_Ulvik::FileStream* source, uint64_t offset, uint64_t length);
