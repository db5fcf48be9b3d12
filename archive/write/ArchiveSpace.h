#pragma once

#include <cstdint>

#include "archive/frame/Archive.h"

// Where a writable archive's data goes. Positions are relative to the header.

// What the allocator gives when the end of the data is held by a file being
// written on the same thread: placing more there would overlap it.
inline constexpr uint64_t kNoArchiveSpace = UINT64_MAX;

// A stored size plus its chunk digests when the archive keeps them.
uint64_t RawSize(const Archive* archive, uint64_t size);
// Space for `size` stored bytes: a free span (with reuse) or the end of the data.
uint64_t AllocateArchiveSpace(Archive* archive, uint64_t size, bool reuse, bool raw);
// Moves the end of the data when the item that ends it changes its size.
void AdjustArchiveEnd(Archive* archive, uint64_t position, uint64_t oldSize, uint64_t newSize, bool raw);

// The end of the used data from the block entries (once), then the free-space map.
void ComputeUsedEnd(Archive* archive, uint32_t headerSize);
void BuildFreeSpaceMap(Archive* archive);
// Promises room for a file of `size` bytes; false when the archive cannot hold it.
bool ReserveFileSpace(Archive* archive, uint64_t size);
// Holds the end of the data for the caller's thread until CommitFileSpace
// (waiting while another thread holds it) and gives its position;
// kNoArchiveSpace when this thread holds it already.
uint64_t LockAllocation(Archive* archive);
void CommitFileSpace(Archive* archive, uint64_t storedSize, uint64_t announcedSize);
