/*
 * Answers questions about an open file and passes size changes and flushes on to its stream. The
 * last two functions judge from the file's entry and its archive whether the stored bytes can be
 * copied unchanged, and whether they are present locally together with their digests.
 */
#include "archive/frame/FileAccessors.h"

#include <cstdio>

#include "archive/frame/ApiEdge.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/tables/Tables.h"

uint32_t SFileGetFileFlags(ArchiveFileHandle* file) {
  return file != nullptr && file->stream != nullptr ? file->stream->entry.flags : 0;
}

ArchiveHandle SFileGetFileArchive(ArchiveFileHandle* file) {
  if (file == nullptr || file->stream == nullptr) return 0;
  // A handle set on the stream itself wins over the handle of the archive it points to.
  if (file->stream->ownerHandle != 0) return file->stream->ownerHandle;
  return file->stream->archive != nullptr ? file->stream->archive->handle : 0;
}

bool SFileGetFileName(ArchiveFileHandle* file, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return true;
  const char* name = file != nullptr && file->stream != nullptr && file->stream->name ? file->stream->name : "";
  // snprintf cuts a long name to size - 1 characters and still terminates it.
  std::snprintf(buffer, size, "%s", name);
  return true;
}

void SFileReleaseFileStream(ArchiveFileHandle* file) {
  if (file == nullptr || file->stream == nullptr) return;
  if (file->stream->Release()) file->stream = nullptr;
}

bool SFileSetStreamSize(ArchiveFileHandle* file, uint64_t size) try {
  if (file == nullptr || file->stream == nullptr) return true;
  System_Ulvik::IORequest request;
  request.code = System_Ulvik::IO_SET_SIZE;
  // The new size travels in the request's offset field.
  request.offset = size;
  return System_Ulvik::SendRequest(file->stream, &request);
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileSetStreamSize");
  return false;
}

bool SFileFlushStream(ArchiveFileHandle* file) try {
  return file == nullptr || file->stream == nullptr || file->stream->Flush();
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileFlushStream");
  return false;
}

bool CanCopyFileFast(ArchiveFileHandle* source, ArchiveHandle destination, uint32_t flags, uint64_t range) {
  constexpr uint32_t kNoFastCopy = 0x100000;
  constexpr uint32_t kFlagBits16To19 = 0x000F0000;
  if ((flags & kNoFastCopy) || range != 0 || source == nullptr || source->stream == nullptr) return false;
  if (source->stream->entry.flags & kFlagBits16To19) return false;
  Archive* from = source->stream->archive;
  const ArchiveRef to = ArchiveRef::Of(destination);
  // Stored sectors can be taken over as they are only when both archives cut files into sectors of
  // the same size.
  return from != nullptr && to && from->stream != nullptr && to->stream != nullptr &&
         from->creation.sectorSize == to->creation.sectorSize;
}

bool IsFileDataLocal(ArchiveFileHandle* file, bool) {
  if (file == nullptr || file->stream == nullptr) return true;
  const System_Ulvik::FileStream* stream = file->stream;
  const Archive* archive = stream->archive;
  if (archive == nullptr || archive->DiskStream() == nullptr) return true;
  uint64_t stored = stream->entry.storedSize;
  // With MD5 blocks the digests behind the stored bytes must be local too.
  if (archive->header.rawChunkSize > 0) {
    const uint64_t block = static_cast<uint64_t>(archive->header.rawChunkSize);
    // One 16-byte digest for each block, counting a partly filled last one: 40000 stored bytes in
    // blocks of 16384 make 3 blocks, so 48 bytes are added and 40048 are checked.
    stored += 16 * ((stored + block - 1) / block);
  }
  return IsArchiveRangeLocal(archive->DiskStream(), stream->entry.dataPosition, stored);
}
