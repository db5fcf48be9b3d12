/*
 * Manages the user-data area in front of an archive's header and the cached content of its patch
 * metadata file. Reserving an area fixes where the header goes and writes a 12-byte head. The data
 * is then written through a stream over the area, and the chunk digests are added behind it once
 * the data is in place. Opening an existing area works back from the recorded size field to the
 * real data length, and reads are then checked against the digests. Records without a stream, and
 * views, use an ordinary file named "(user data)" instead.
 */
#include "archive/api/UserData.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "archive/api/FileCreate.h"
#include "archive/api/FileOpen.h"
#include "archive/format/ArchiveHeader.h"
#include "archive/format/LittleEndian.h"
#include "archive/format/OpenArchive.h"
#include "archive/frame/ApiEdge.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/IOLayer.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/tables/Tables.h"
#include "base/hash/MD5.h"

using Corvanta::Ulvik::ReportError;

namespace {

// Given to the open request in place of a block number, since the area belongs to no block.
constexpr int32_t kNoBlockIndex = -2;
constexpr uint64_t kHeaderAlignment = 512;
// Chunks below this size cannot protect a user-data area.
constexpr uint64_t kMinimumUserDataChunk = 512;
constexpr uint32_t kOpenWrite = 0x4;

// Rounds up to the next multiple of 512; a multiple stays as it is, so 512 gives 512 and 513 gives
// 1024.
uint64_t AlignHeader(uint64_t offset) { return (offset + kHeaderAlignment - 1) / kHeaderAlignment * kHeaderAlignment; }

struct UserDataLayout {
  uint64_t headerOffset;
  uint64_t sizeField;  // the user data and the room of its chunk digests
};

// The 12 is the head in front of the data. When a chunk ends before the header, room for digests
// is added and the header moves back. For 1000 bytes in chunks of 512, the first offset is 1024,
// (1023 / 512) * 16 = 16 digest bytes are counted plus one more slot of 16, so the field is 1032
// and the header goes to 1536. For 100 bytes the offset is 512, no chunk is smaller, and the field
// stays 100.
UserDataLayout LayOutUserData(uint64_t size, uint64_t chunk) {
  UserDataLayout layout{AlignHeader(size + 12), size};
  if (chunk > 0 && chunk < layout.headerOffset) {
    const uint64_t digests = 16 * ((layout.headerOffset - 1) / chunk);
    layout.headerOffset = AlignHeader(size + digests + 28);
    layout.sizeField = size + digests + 16;
  }
  return layout;
}

// The length of the user data itself, from a size field that also counts
// the room of its digests; 0 when no length lays out to that field.
uint64_t UserDataLength(uint64_t sizeField, uint64_t chunk) {
  // A field that lays out to itself has no digest room, so it is already the data length.
  if (LayOutUserData(sizeField, chunk).sizeField == sizeField) return sizeField;
  // Such an area has no digests (and the band below would be wide).
  if (chunk < kMinimumUserDataChunk) return 0;
  // k digest slots lie behind the data, and k grows by one per chunk of
  // data, so only a narrow band of k can fit.
  const uint64_t low = (sizeField + 11 + chunk) / (chunk + 16);
  const uint64_t high = (sizeField + 522) / chunk + 2;
  // Tries each slot count by laying out the remaining length again. For field 1032 and chunks of
  // 512 the band is 1 to 5: k = 1 leaves 1016, which lays out to 1064, and k = 2 leaves 1000,
  // which lays out to 1032 and is returned. The test on 16 * k keeps the subtraction from
  // wrapping.
  for (uint64_t k = low > 1 ? low - 1 : 1; k <= high && 16 * k <= sizeField; ++k) {
    const uint64_t length = sizeField - 16 * k;
    if (LayOutUserData(length, chunk).sizeField == sizeField) return length;
  }
  return 0;
}

// Zero stands for no chunks, so a negative header value never reaches the unsigned arithmetic.
uint64_t ChunkSize(const Archive* archive) {
  return archive->header.rawChunkSize > 0 ? static_cast<uint64_t>(archive->header.rawChunkSize) : 0;
}

ArchiveFileHandle* OpenUserDataFile(Archive* archive) {
  if (archive->userDataPosition == 0 || archive->userDataSize == 0) {
    ReportError(SFILE_ERROR_FILE_IO_ERROR, "OpenUserDataFile - SFILE_ERROR_FILE_IO_ERROR");
    return nullptr;
  }
  // The area lies before the header; the stream's positions are absolute.
  System_Ulvik::StreamEntry entry;
  entry.dataPosition = archive->userDataPosition;
  entry.storedSize = entry.fileSize = archive->userDataSize;
  // An area read back holds the user data and then its chunk digests; an
  // archive made here gets them when its changes are written.
  const uint64_t chunk = ChunkSize(archive);
  bool checked = false;
  if (chunk > 0 && !archive->createdHere) {
    const uint64_t length = UserDataLength(archive->userDataSize, chunk);
    // Digests exist only if the data is shorter than the field. When no length fits, the area is
    // opened at its full recorded size without checking.
    checked = length != 0 && length != archive->userDataSize;
    if (checked) entry.storedSize = entry.fileSize = length;
  }
  System_Ulvik::FileStream* stream =
      System_Ulvik::FileStream::Allocate(System_Ulvik::IOSTACK_ARCHIVE_FILE | System_Ulvik::IOSTACK_NO_OFFSET);
  if (stream == nullptr) return nullptr;
  stream->archive = archive;
  System_Ulvik::IORequest request;
  request.code = System_Ulvik::IO_OPEN;
  request.name = "(user data)";
  request.entry = &entry;
  request.blockIndex = kNoBlockIndex;
  if (archive->openFlags & ARCHIVE_OPEN_WRITE_BACKUP) request.openFlags = kOpenWrite;
  // The stream failed to open, so it is deleted directly instead of through Release. Its name
  // comes from the C allocator and is freed separately.
  if (!System_Ulvik::SendRequest(stream, &request)) {
    std::free(stream->name);
    delete stream;
    return nullptr;
  }
  // Checked as read: a stream in write mode would take unwritten digests as blank.
  if (checked &&
      !System_Ulvik::WrapWithMD5Blocks(stream, static_cast<uint32_t>(chunk), request.openFlags & ~kOpenWrite)) {
    stream->Release();
    return nullptr;
  }
  return new ArchiveFileHandle{stream};
}

bool LoadPatchMetadata(Archive* archive) {
  // Held through the whole load, so concurrent callers wait for one read and then find the cached
  // content.
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive->patchMetadataMutex);
  if (archive->patchMetadataLoaded) return true;
  InitializeTables(archive);
  ArchiveFileHandle* file = nullptr;
  if (SFileOpenFileEx(archive->handle, "(patch_metadata)", nullptr, kLookupAnyArchiveState, &file, nullptr,
                      kAnyStoredSize) == 0)
    return false;
  const uint64_t size = SFileGetFileSize(file);
  // Leaves room for the extra byte below, so that size + 1 still fits in 32 bits.
  bool ok = size < 0xFFFFFFFFull;
  if (ok) {
    // One zero byte is kept behind the content and is counted in the length SFileGetPatchMetadata
    // hands out.
    archive->patchMetadata.assign(size + 1, 0);
    uint32_t read = 0;
    ok = SFileReadFile(file, archive->patchMetadata.data(), static_cast<uint32_t>(size), &read) && read == size;
  }
  // A partial read is dropped and the loaded flag stays false, so the next call tries again.
  if (!ok) archive->patchMetadata.clear();
  archive->patchMetadataLoaded = ok;
  SFileCloseFile(file);
  return ok;
}

}  // namespace

bool ReserveUserData(Archive* archive, uint32_t size) {
  const uint64_t chunk = ChunkSize(archive);
  // An empty area passes with a small chunk size, because there is nothing to protect.
  if (size > 0 && chunk > 0 && chunk < kMinimumUserDataChunk) return false;
  const UserDataLayout layout = LayOutUserData(size, chunk);
  const uint64_t offset = layout.headerOffset;
  const uint64_t sizeField = layout.sizeField;
  archive->userDataPosition = 12;
  // The record keeps the plain data length while the head on disk gets the field that includes
  // digest room: 1000 here against 1032 there, in chunks of 512. WriteUserDataDigests relies on
  // the plain length.
  archive->userDataSize = size;
  archive->headerOffset = offset;
  // The archive ends right behind its header until something is added.
  archive->archiveEnd = offset + archive->header.headerSize;
  System_Ulvik::FileStream* disk = archive->DiskStream();
  if (disk == nullptr) return false;
  uint8_t head[12];
  System_Ulvik::StoreU32(head, System_Ulvik::Header::kUserDataMagic);
  System_Ulvik::StoreU32(head + 4, static_cast<uint32_t>(sizeField));
  System_Ulvik::StoreU32(head + 8, static_cast<uint32_t>(offset));
  uint32_t count = sizeof head;
  return disk->Write(head, 0, &count) && count == sizeof head;
}

bool WriteUserDataDigests(Archive* archive) {
  const uint64_t chunk = ChunkSize(archive);
  const uint64_t size = archive->userDataSize;
  // Having nothing to write counts as success. Areas of archives not created here already hold
  // their digests, if they have them.
  if (!archive->createdHere || chunk == 0 || size == 0 || archive->userDataPosition == 0) return true;
  if (LayOutUserData(size, chunk).sizeField == size) return true;  // no room for digests
  System_Ulvik::FileStream* disk = archive->DiskStream();
  if (disk == nullptr) return false;
  // Disk positions count from the header; the area lies before it.
  const uint64_t start = archive->userDataPosition - archive->headerOffset;
  std::vector<uint8_t> piece(chunk), digests;
  for (uint64_t at = 0; at < size; at += chunk) {
    // The last piece may be short and is hashed at its real length: 1000 bytes in chunks of 512
    // give pieces of 512 and 488.
    uint32_t count = static_cast<uint32_t>(std::min(chunk, size - at));
    const uint32_t wanted = count;
    if (!disk->Read(piece.data(), start + at, &count) || count != wanted) return false;
    const Corvanta::Hash::MD5Digest digest = Corvanta::Hash::MD5(piece.data(), count);
    digests.insert(digests.end(), digest.begin(), digest.end());
  }
  uint32_t count = static_cast<uint32_t>(digests.size());
  // The digests follow the data directly, so for that example 32 bytes land at absolute 1012 and
  // end at 1044.
  return disk->Write(digests.data(), start + size, &count) && count == digests.size();
}

bool SFileCreateArchiveUserData(ArchiveHandle handle, uint32_t size, ArchiveFileHandle** file) try {
  *file = nullptr;
  Archive* archive = GetArchivePtr(handle, true);
  if (archive == nullptr) return false;
  const bool writable = (archive->openFlags & ARCHIVE_OPEN_WRITE_BACKUP) != 0;
  // Such a record has no area of its own in front of a header.
  if (archive->stream == nullptr || archive->parent != 0) {
    SFileCreateFile(handle, "(user data)", size, writable ? kOpenWrite : 0u, file);
  } else if (archive->userDataSize < size) {
    // The area cannot grow here; its size was fixed when it was reserved, and asking for less
    // opens it whole.
    ReportError(SFILE_ERROR_INVALID_PARAMETER, "SFileCreateArchiveUserData - SFILE_ERROR_INVALID_PARAMETER");
  } else {
    *file = OpenUserDataFile(archive);
  }
  ReleaseArchive(archive);
  return *file != nullptr;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCreateArchiveUserData");
  return false;
}

void PatchMetadataBuffer::Resize(uint32_t length) {
  const uint32_t keep = std::min(length, length_);
  if (length > kInline) {
    // The new bytes start as zero. The old content is copied before heap_ is replaced, because it
    // may live in the old heap block.
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[length]());
    std::memcpy(bigger.get(), data(), keep);
    heap_ = std::move(bigger);
  } else if (heap_) {
    // Shrinking back to the inline store needs the copy before the heap block is freed; keep is at
    // most kInline here.
    std::memcpy(inline_, heap_.get(), keep);
    heap_.reset();
  }
  // Set last because the number of bytes to keep is taken from the old length.
  length_ = length;
}

bool SFileOpenArchiveUserData(ArchiveHandle handle, ArchiveFileHandle** file) try {
  *file = nullptr;
  Archive* archive = GetArchivePtr(handle, true);
  if (archive == nullptr) return false;
  if (archive->stream == nullptr || archive->parent != 0) {
    SFileOpenFileEx(handle, "(user data)", nullptr,
                    (archive->openFlags & ARCHIVE_OPEN_WRITE_BACKUP) ? kLookupDiskWritable : 0u, file, nullptr,
                    kAnyStoredSize);
  } else if (archive->userDataPosition != 0 && archive->userDataSize != 0) {
    *file = OpenUserDataFile(archive);
  } else {
    // Both the position and the size must be nonzero for an area to exist, so an area reserved
    // with size 0 is reported as not found.
    ReportError(SFILE_ERROR_FILE_NOT_FOUND, "SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND");
  }
  ReleaseArchive(archive);
  return *file != nullptr;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileOpenArchiveUserData");
  return false;
}

bool SFileGetPatchMetadata(ArchiveHandle handle, PatchMetadataBuffer* metadata) try {
  Archive* archive = GetArchivePtr(handle, true);
  if (archive == nullptr) return false;
  const bool loaded = LoadPatchMetadata(archive);
  if (loaded) {
    // The cast loses nothing because LoadPatchMetadata bounds the size. On failure the caller's
    // buffer is left untouched.
    metadata->Resize(static_cast<uint32_t>(archive->patchMetadata.size()));
    std::memcpy(metadata->data(), archive->patchMetadata.data(), archive->patchMetadata.size());
  }
  ReleaseArchive(archive);
  return loaded;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileGetPatchMetadata");
  return false;
}
