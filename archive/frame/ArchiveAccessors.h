#pragma once

#include <cstdint>

#include "archive/frame/ArchiveHandle.h"

// Accessors of an open archive. Each resolves the handle with a reference
// and answers false, 0 or an empty text when it is not valid.
bool SFileGetArchivePriority(ArchiveHandle handle, uint32_t* priority);
uint16_t SFileGetLocale(ArchiveHandle handle);
bool SFileSetLocale(ArchiveHandle handle, uint16_t locale);
bool SFileSetPlatform(ArchiveHandle handle, uint8_t platform);
bool SFileGetArchiveName(ArchiveHandle handle, char* buffer, uint32_t size);
// "name#sub-name" when both are set, else whichever is set.
bool SFileGetArchiveFullName(ArchiveHandle handle, char* buffer, uint32_t size);
uint32_t SFileGetArchiveUserValue(ArchiveHandle handle);
bool SFileSetArchiveUserValue(ArchiveHandle handle, uint32_t value);
bool SFileGetChecksumFlags(ArchiveHandle handle, uint32_t* flags);
bool SFileSetChecksumFlags(ArchiveHandle handle, uint32_t flags);
bool SFileSetCompressionMethods(ArchiveHandle handle, uint32_t count, const uint16_t* methods);
// Whether the archive has a disk stream; true even for a bad handle.
bool SFileHasArchiveFile(ArchiveHandle handle, bool* hasFile);
bool SFileIsArchiveView(ArchiveHandle handle, bool* isView);
// Searches across archives consider one only while its disable count is 0 or less.
bool SFileEnableArchive(ArchiveHandle handle, bool enable);
