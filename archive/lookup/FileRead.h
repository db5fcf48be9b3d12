/*
 * Reads from an open archive file's current position and marks retries per thread.
 */
#pragma once

#include <cstdint>

struct ArchiveFileHandle;

bool SFileReadFile(ArchiveFileHandle* file, void* buffer, uint32_t count, uint32_t* read);

bool RepairOpenFile(ArchiveFileHandle* file);
bool SFileIsRetryingRead();
void SFileSetRetryingRead(bool value);
