#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/frame/ArchiveHandle.h"
#include "archive/io/FileStream.h"

// Repair of damaged archive data: a damaged range is marked not present in
// the streaming storage that holds the archive's disk file, so the next read
// fetches it again; a damaged file of a cache archive is dropped and read
// from the archives behind it. Every step is logged to the repair log.
namespace Corvanta::Ulvik {

using RepairCorruptedCallback = void (*)(const char* event, uint64_t offset, uint32_t length);
using RepairFailedCallback = void (*)(const char* tag, uint64_t offset, uint32_t length, const char* reason);
using RepairDoneCallback = void (*)(const char* tag, uint64_t offset, uint32_t length);

void SFileSetRepairCallbacks(RepairCorruptedCallback corrupted, RepairFailedCallback failed,
                             RepairDoneCallback repaired);
void CallRepairCorrupted(const char* event, uint64_t offset, uint32_t length);
void CallRepairFailed(const char* tag, uint64_t offset, uint32_t length, const char* reason);
void CallRepairDone(const char* tag, uint64_t offset, uint32_t length);

void RepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "archive # file", the file name alone, or "<invalid handle>".
std::string DescribeFile(const System_Ulvik::FileStream* stream);
// An archive's disk stream: the archive's name (its path).
std::string DescribeStream(const System_Ulvik::FileStream* disk);

bool MarkOffsetRemote(uint64_t offset, System_Ulvik::FileStream* stream, uint32_t length);
bool RepairArchiveSection(uint64_t offset, System_Ulvik::FileStream* disk, uint32_t length);
bool RepairChunk(uint64_t offset, System_Ulvik::FileStream* disk, uint32_t length);
bool RepairCacheFile(void* buffer, System_Ulvik::FileStream* stream, uint64_t offset, uint32_t length);

}  // namespace Corvanta::Ulvik

// The sector numbers the file's error handler recorded (open flag 0x800).
bool SFileGetBadBlocks(ArchiveFileHandle* file, std::vector<uint32_t>* blocks);
