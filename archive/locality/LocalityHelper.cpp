/*
 * Works out whether a file range in an archive is on the local disk, or how many of its bytes are.
 * A source, either PathSource or HSFileSource, supplies the block record, the stored position and
 * the mapping from logical to stored bytes. Run sorts a request into patch file, whole file,
 * beyond the end, unmapped or plain range and calls the matching hook, which a subclass fills in.
 * Run rewrites offset and amount in place while doing so, so a helper serves one request.
 */
#include "archive/locality/LocalityHelper.h"

#include <algorithm>

#include "archive/api/FileOpen.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "archive/io/StreamServices.h"
#include "archive/tables/Tables.h"
#include "base/streaming/core/StreamedFile.h"
#include "base/streaming/locality/StreamedFileQueries.h"

namespace Corvanta::Streaming {
namespace {

bool IsCompressed(const BlockEntry& entry) { return (entry.flags & BLOCK_COMPRESSION_MASK) != 0; }

// A span of at most 4 GiB - 1 is what the archive library maps at once.
bool MapThrough(ArchiveFileHandle* file, uint64_t* offset, uint64_t* amount, bool localOnly) {
  // Works on copies so that the caller's values change only on success, when they turn from
  // logical into stored ones. After a failure the fetching helper still needs the logical range
  // for a second try.
  uint64_t mappedOffset = *offset;
  uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(*amount, UINT32_MAX));
  if (!SFileGetPhysicalAddressSpan(file, &mappedOffset, &count, localOnly)) return false;
  *offset = mappedOffset;
  *amount = count;
  return true;
}

}  // namespace

int StreamRangeTest(const System_Ulvik::FileStream* stream, uint64_t offset, uint64_t length) {
  return IsArchiveRangeLocal(stream, offset, length) ? 1 : 0;
}

// Takes ownership of the source, which must be non-null and come from new, since the destructor
// deletes it. The record and stored position are read once here and kept for the hooks.
LocalityHelper::LocalityHelper(Source* helperSource, uint64_t rangeOffset, uint64_t rangeAmount)
    : source(helperSource),
      record(helperSource->GetFileRecord()),
      storedPosition(helperSource->GetLocation().storedPosition),
      offset(rangeOffset),
      amount(rangeAmount) {}

// A subclass that hands its source on sets the pointer to null first, which makes this delete a
// no-op.
LocalityHelper::~LocalityHelper() { delete source; }

// The order of the tests matters: a patch file also depends on its delta bases, so no range logic
// may run for it, and the whole-file test needs the logical amount, which mapping would replace.
bool LocalityHelper::Run() {
  if (record.patchFlag) return HandlePatchFile();
  if (offset == 0 && amount == record.fileSize) return HandleWholeFile();
  if (IsCompressed(record)) {
    // An unmapped range has no stored bytes to look at; its answer is the hook's.
    if (!source->MapRange(&offset, &amount)) return HandleUnmappedRange();
  } else {
    // With a fileSize of 100, offset 80 and amount 50 are cut to an amount of 20, while offset 100
    // already counts as beyond the end.
    if (static_cast<int64_t>(offset) >= static_cast<int64_t>(record.fileSize)) return HandleBeyondEnd();
    amount = std::min(amount, record.fileSize - offset);
  }
  return HandleRange();
}

// Only the pointer to the name is kept, so the string has to outlive this source.
LocalityHelper::PathSource::PathSource(ArchiveHandle handle, const char* name) : m_handle(handle), m_name(name) {
  FindFileLocation(handle, name, nullptr, 0, &m_location);
}

LocalityHelper::PathSource::~PathSource() {
  if (m_file) SFileCloseFile(m_file);
}

// Opens the file on the first mapping and keeps it open for later ones until the destructor closes
// it. A failed open resets the handle to null, so nothing is closed and the next call tries again.
bool LocalityHelper::PathSource::MapRange(uint64_t* offset, uint64_t* amount) {
  if (!m_file && SFileOpenFileEx(m_handle, m_name, nullptr, 0, &m_file, nullptr, kAnyStoredSize) == 0) {
    m_file = nullptr;
    return false;
  }
  return MapThrough(m_file, offset, amount, mapLocalOnly);
}

bool LocalityHelper::HSFileSource::MapRange(uint64_t* offset, uint64_t* amount) {
  return MapThrough(m_file, offset, amount, mapLocalOnly);
}

const char* LocalityHelper::HSFileSource::GetName() {
  return m_file && m_file->stream && m_file->stream->name ? m_file->stream->name : "";
}

ArchiveHandle LocalityHelper::HSFileSource::GetArchive() {
  if (!m_file || !m_file->stream) return 0;
  if (m_file->stream->ownerHandle) return m_file->stream->ownerHandle;
  return m_file->stream->archive ? m_file->stream->archive->handle : 0;
}

// Prefers the archive's block table and falls back to the stream's own entry when there is no
// archive or the block index is outside the table.
BlockEntry LocalityHelper::HSFileSource::GetFileRecord() {
  BlockEntry entry;
  if (!m_file || !m_file->stream) return entry;
  const System_Ulvik::FileStream* stream = m_file->stream;
  const Archive* archive = stream->archive;
  if (archive && stream->blockIndex >= 0 && static_cast<size_t>(stream->blockIndex) < archive->blocks.size())
    return archive->blocks[static_cast<size_t>(stream->blockIndex)];
  // Record positions count from the archive header, while dataPosition is absolute: with a
  // headerOffset of 512, a dataPosition of 2560 gives position 2048.
  entry.position = archive ? stream->entry.dataPosition - archive->headerOffset : stream->entry.dataPosition;
  entry.storedSize = stream->entry.storedSize;
  entry.fileSize = stream->entry.fileSize;
  entry.flags = stream->entry.flags;
  return entry;
}

// For a file outside an archive the location is its own stream at stored position 0, so adding an
// offset to storedPosition works in both cases.
FileLocation LocalityHelper::HSFileSource::GetLocation() {
  FileLocation location;
  if (!m_file || !m_file->stream) return location;
  location.handle = GetArchive();
  location.stream = GetArchiveStream() ? GetArchiveStream() : m_file->stream;
  location.entry = GetFileRecord();
  location.storedPosition = m_file->stream->archive ? m_file->stream->entry.dataPosition : 0;
  return location;
}

// At most one of GetArchiveStream and GetFileStream returns a stream, as they test the same
// archive pointer in opposite ways.
System_Ulvik::FileStream* LocalityHelper::HSFileSource::GetArchiveStream() {
  return m_file && m_file->stream && m_file->stream->archive ? m_file->stream->archive->DiskStream() : nullptr;
}

System_Ulvik::FileStream* LocalityHelper::HSFileSource::GetFileStream() {
  return m_file && m_file->stream && !m_file->stream->archive ? m_file->stream : nullptr;
}

bool IsLogicalLocalHelper::HandlePatchFile() {
  return AreArchiveFilesLocal(source->GetArchive(), source->GetName()) == 1;
}

bool IsLogicalLocalHelper::HandleWholeFile() {
  return AreArchiveFilesLocal(source->GetArchive(), source->GetName()) == 1;
}

// Tests the data and its checksums together. A file outside an archive is tested at the plain
// offset without checksums, and a source with no stream at all counts as local.
bool IsLogicalLocalHelper::HandleRange() {
  System_Ulvik::FileStream* stream = source->GetArchiveStream();
  if (!stream) {
    System_Ulvik::FileStream* own = source->GetFileStream();
    return !own || StreamRangeTest(own, offset, amount) == 1;
  }
  const int32_t raw = GetRootRawChunkSize(source->GetArchive());
  const uint64_t stored = record.storedSize;
  uint64_t length = amount;
  if (offset + length != stored) {
    // Checksum entries take 16 bytes per raw chunk and follow the stored data. With raw 16384 and
    // offset 40000 the first one needed is entry 2, 32 bytes into that area; a raw size of 0 must
    // not reach the division.
    const uint64_t checksumsAt = storedPosition + stored + (raw ? 16 * (offset / static_cast<uint64_t>(raw)) : 0);
    const uint64_t checksums = static_cast<uint64_t>(ChecksumBytes(static_cast<int64_t>(length), raw));
    if (StreamRangeTest(stream, checksumsAt, checksums) != 1) return false;
  } else {
    length += static_cast<uint64_t>(ChecksumBytes(static_cast<int64_t>(offset + length), raw));
  }
  return StreamRangeTest(stream, storedPosition + offset, length) == 1;
}

// Adds to both counters without clearing them, so callers set the start values and can sum several
// files. Both pointers must be valid.
bool GetIsLogicalLocalAmountHelper::Accumulate() {
  System_Ulvik::FileStream* archiveStream = source->GetArchiveStream();
  System_Ulvik::FileStream* fileStream = source->GetFileStream();
  const File::Handle* archiveFile = archiveStream ? archiveStream->osFile : nullptr;
  const File::Handle* ownFile = fileStream ? fileStream->osFile : nullptr;
  // Bytes in a file that is not streamed count as fully local. For streamed ones a negative answer
  // is raised to 0, since the cast to unsigned would turn it into a huge count.
  if (archiveFile && IsStreamedFile(archiveFile)) {
    *m_local += static_cast<uint64_t>(
        std::max<int64_t>(0, GetStreamRangeLocalAmount(archiveFile, storedPosition + offset, amount)));
  } else if (ownFile && IsStreamedFile(ownFile)) {
    *m_local += static_cast<uint64_t>(std::max<int64_t>(0, GetStreamRangeLocalAmount(ownFile, offset, amount)));
  } else {
    *m_local += amount;
  }
  *m_total += amount;
  return true;
}

bool IsLogicalLocal(ArchiveHandle handle, const char* name, uint64_t offset, uint64_t amount) {
  IsLogicalLocalHelper helper(new LocalityHelper::PathSource(handle, name), offset, amount);
  return helper.Run();
}

void GetLogicalLocalAmount(ArchiveHandle handle, const char* name, uint64_t offset, uint64_t amount, uint64_t* local,
                           uint64_t* total) {
  GetIsLogicalLocalAmountHelper helper(new LocalityHelper::PathSource(handle, name), offset, amount, local, total);
  helper.Run();
}

void GetOpenFileLogicalLocalAmount(ArchiveFileHandle* file, uint64_t offset, uint64_t amount, uint64_t* local,
                                   uint64_t* total) {
  if (!file) return;
  GetIsLogicalLocalAmountHelper helper(new LocalityHelper::HSFileSource(file), offset, amount, local, total);
  helper.Run();
}

bool IsPatchFile(ArchiveFileHandle* file) {
  if (!file || !file->stream) return false;
  return LocalityHelper::HSFileSource(file).GetFileRecord().patchFlag != 0;
}

}  // namespace Corvanta::Streaming
