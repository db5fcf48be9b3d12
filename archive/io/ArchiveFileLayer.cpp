// The bottom layer of a file inside an archive: it owns the file's handler
// and error handler and keeps the file's read/write position.
#include <cstdlib>
#include <cstring>

#include "archive/api/FileCreate.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "archive/io/IOHandler.h"
#include "archive/io/IOLayer.h"
#include "archive/io/SectorReadHandler.h"
#include "archive/io/UvkErrorHandler.h"
#include "archive/io/WriteHandlers.h"
#include "archive/tables/BlockEntry.h"
#include "archive/tables/Tables.h"

namespace System_Ulvik {
namespace {

using Corvanta::Ulvik::PushErrorText;

constexpr uint32_t kOpenReopen = 0x10000;
constexpr uint32_t kOpenInPlace = 0x200;
constexpr uint32_t kOpenWrite = 0x4;
constexpr uint32_t kOpenRawDelta = 0x400;
constexpr int32_t kUserDataBlock = -2;

// A first open copies the entry into the stream and takes the archive references that Close gives
// back. A re-open takes neither: it works from the entry already in the stream, which the caller
// may have changed beforehand, and swaps the handler.
bool Open(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  Archive* archive = stream->archive;
  if (archive == nullptr || archive->DiskStream() == nullptr) return false;
  // Writing needs an archive opened for writing; never fall back to reading.
  const bool writing = (request->openFlags & (kOpenInPlace | kOpenWrite)) != 0;
  if (writing && !(archive->openFlags & ARCHIVE_OPEN_WRITE_BACKUP)) return false;
  // Bytes written over a file's existing place cannot be given back by the
  // write-cache backup unless they lie in the region it holds: only files
  // placed since the archive became writable may be written in place.
  if (writing && !(request->openFlags & kOpenReopen) && request->entry != nullptr) {
    const auto* entry = static_cast<const StreamEntry*>(request->entry);
    // The user data of an archive made here has no old content to lose.
    const bool newUserData = request->blockIndex == kUserDataBlock && archive->createdHere;
    // With the header at 512 and a backup tail of 4096, an entry at 4000 lies at 3488 from the
    // header and is refused, while one at 4608 lies at 4096 and may be written. The test against
    // the header offset comes first because the unsigned difference would wrap.
    if (entry->dataPosition != kUnplaced && !newUserData &&
        (archive->closeCallback == nullptr || entry->dataPosition < archive->headerOffset ||
         entry->dataPosition - archive->headerOffset < archive->backupTail))
      return false;
  }
  if (!(request->openFlags & kOpenReopen)) {
    if (request->entry != nullptr) stream->entry = *static_cast<const StreamEntry*>(request->entry);
    stream->blockIndex = request->blockIndex;
    stream->position = 0;
    std::free(stream->name);
    // The stream owns this copy, so the caller's name need not outlive the request.
    stream->name = strdup(request->name ? request->name : "");
    // A file owned by another archive of the same chain holds that archive too.
    if (stream->ownerHandle != 0 && stream->ownerHandle != archive->handle &&
        GetArchivePtr(stream->ownerHandle, true) == nullptr)
      return false;
    // Taken after the last step that can return false, so that a refused open leaves no reference
    // on the archive.
    AddArchiveSlotReference(archive);
  }
  // Positions of the disk stream are relative to the archive header.
  // A re-open (the delta layer's) gives the stream a handler for its new
  // entry; the old one goes, its base stream (maybe MD5 blocks) stays.
  IOHandler* previous = stream->handler;
  stream->handler = nullptr;
  // An unplaced file keeps its marker; subtracting the header offset from it would give a number
  // that looks like a real position.
  const uint64_t baseOffset =
      stream->entry.dataPosition == kUnplaced ? kUnplaced : stream->entry.dataPosition - archive->headerOffset;
  const bool plain = (stream->entry.flags & BLOCK_COMPRESSION_MASK) == 0 || (request->openFlags & kOpenRawDelta);
  // In-place also counts as writing above, so the two reading branches below are reached only when
  // neither write flag is set. The sector handlers get the sector size and header offset as well.
  const bool inPlace = (request->openFlags & kOpenInPlace) != 0;
  const uint32_t sectorSize = archive->creation.sectorSize;
  if (writing && plain && inPlace)
    stream->handler = new UlvikInPlaceReadWriteHandler(stream, archive->DiskStream(), baseOffset);
  else if (writing && plain)
    stream->handler = new UlvikReadWriteHandler(stream, archive->DiskStream(), baseOffset);
  else if (writing && inPlace)
    stream->handler =
        new SectorInPlaceReadWriteHandler(stream, archive->DiskStream(), baseOffset, sectorSize, archive->headerOffset);
  else if (writing)
    stream->handler =
        new SectorReadWriteHandler(stream, archive->DiskStream(), baseOffset, sectorSize, archive->headerOffset);
  else if (plain)
    stream->handler = new UlvikReadHandler(stream, archive->DiskStream(), baseOffset);
  else
    stream->handler = new SectorReadHandler(stream, archive->DiskStream(), baseOffset, archive->creation.sectorSize,
                                            archive->headerOffset);
  if (previous != nullptr) {
    // The new handler was built on the disk stream. A different base is handed over before the old
    // handler is deleted, since it is the old handler that knows it.
    if (previous->Base() != archive->DiskStream()) stream->handler->ReplaceBase(previous->Base());
    delete previous;
  }
  // Made once: a re-open keeps the error handler of the first open.
  if (stream->errorHandler == nullptr)
    stream->errorHandler = Corvanta::Ulvik::MakeErrorHandler(request->openFlags, stream);
  return true;
}

// Goes through every step even after a failure, so that the handler, the error handler and the
// archive references are given back whatever the result.
bool Close(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  bool result = true;
  if (IOHandler* handler = stream->handler) {
    // Both answers are read now because they are needed after the handler is deleted.
    const bool writes = handler->Writes();
    const bool givenUp = handler->Discarded();
    // A writer that failed is not finished off as if it had closed early;
    // a file whose tables or digests are not on disk would fail every read.
    if (writes && (handler->WriteFailed() || givenUp))
      result = false;
    else
      result = handler->Finalize() && FinishMD5Blocks(handler->Base());
    delete handler;
    stream->handler = nullptr;
    // The last argument tells a real failure from a write given up on request. Both settle as not
    // finished, but giving up is what the caller asked for, so Close then reports success.
    if (writes) SettleWrittenFile(stream, result, !result && !givenUp);
    if (givenUp) result = true;
  }
  delete stream->errorHandler;
  stream->errorHandler = nullptr;
  // The same test as in Open, so the owner's reference is released exactly when one was taken;
  // looking it up with false takes no further one. It must come before the file's own archive is
  // released, because it reads that archive's handle.
  if (stream->ownerHandle != 0 && stream->archive != nullptr && stream->ownerHandle != stream->archive->handle) {
    if (Archive* owner = GetArchivePtr(stream->ownerHandle, false)) ReleaseArchive(owner);
  }
  if (stream->archive != nullptr) ReleaseArchive(stream->archive);
  return result;
}

bool Read(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  const uint64_t size = stream->entry.fileSize;
  if (stream->handler == nullptr) return false;
  // An offset equal to the size is no error here; the clamp below decides how much can be read
  // from it.
  if (request->offset > size) {
    PushErrorText(SFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld out of range (0, %llu)", "ulvik_read",
                  static_cast<long long>(request->offset), static_cast<unsigned long long>(size));
    return false;
  }
  stream->position = request->offset;
  uint32_t count = stream->handler->ClampReadAmount(request->count, stream, stream->position);
  request->count = count;
  if (count == 0) return true;
  // The position moves on by what was read, and the request's count tells the caller how much that
  // was.
  if (stream->readEntry(stream->handler, request->buffer, stream->position, &count)) {
    stream->position += count;
    request->count = count;
    return true;
  }
  // The error handler's answer decides whether a message is logged. The read fails either way,
  // with a count of 0.
  if (stream->errorHandler == nullptr ||
      !stream->errorHandler->HandleReadUVKFileError(stream, request->buffer, stream->position, &count))
    PushErrorText(SFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d", "ulvik_read",
                  static_cast<long long>(stream->position), static_cast<int>(count));
  request->count = 0;
  return false;
}

// The bytes go to the stream's current position, not to the request's offset, and the position
// moves only after the handler took them.
bool Write(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  if (stream->handler == nullptr) return false;
  if (stream->handler->WriteData(request->buffer, stream->position, request->count)) {
    stream->position += request->count;
    return true;
  }
  if (stream->errorHandler != nullptr)
    stream->errorHandler->HandleWriteFileError(stream, request->buffer, stream->position);
  return false;
}

// The two finishing steps of Close, with the handler left in place.
bool Flush(const IOLayer*, IORequest* request) {
  IOHandler* handler = request->stream->handler;
  return handler != nullptr && handler->Finalize() && FinishMD5Blocks(handler->Base());
}

// Marks the handler and no more: Close later sees the mark, skips the finishing steps and settles
// the file as given up.
bool Discard(const IOLayer*, IORequest* request) {
  if (request->stream->handler == nullptr) return false;
  request->stream->handler->Discard();
  return true;
}

bool GetSize(const IOLayer*, IORequest* request) {
  request->offset = request->stream->entry.fileSize;
  return true;
}

// The entry takes the new size before the handler is told, and a file that shrinks or stays the
// same needs no handler at all.
bool SetSize(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  const bool grew = request->offset > stream->entry.fileSize;
  stream->entry.fileSize = request->offset;
  return !grew || (stream->handler != nullptr && stream->handler->OnSizeGrown());
}

// Offset and count are passed by address, so the handler answers in the request itself; the low
// byte of the open flags serves as a yes or no.
bool Span(const IOLayer*, IORequest* request) {
  FileStream* stream = request->stream;
  if (stream->handler == nullptr) return false;
  return stream->handler->GetPhysicalAddressSpan(&request->offset, &request->count, (request->openFlags & 0xFF) != 0);
}

}  // namespace

const LayerDefinition kArchiveFileLayer = {
    IOSTACK_ARCHIVE_FILE, {Open, Close, Read, Write, Flush, GetSize, SetSize, nullptr, nullptr, Discard, Span}};

FileStream* OpenArchiveFileStream(Archive* archive, const char* name, uint32_t blockIndex, uint32_t openFlags,
                                  uint64_t owner, uint32_t extraStack) {
  const BlockEntry block = GetBlockEntry(archive, blockIndex);
  if (!EntrySizesAllowed(archive, block.storedSize, block.fileSize, block.flags)) return nullptr;
  StreamEntry entry;
  // Block positions count from the archive header, entry positions from the start of the disk
  // file: a block at 4096 behind a header at 512 becomes 4608. Open subtracts the offset again for
  // the disk stream.
  entry.dataPosition = archive->headerOffset + block.position;
  entry.storedSize = block.storedSize;
  entry.fileSize = block.fileSize;
  entry.flags = block.flags;
  entry.crc32 = block.crc32;
  entry.fileTime = block.fileTime;
  std::memcpy(entry.md5, block.md5, sizeof entry.md5);
  FileStream* stream = FileStream::Allocate(IOSTACK_ARCHIVE_FILE | extraStack);
  if (stream == nullptr) return nullptr;
  stream->archive = archive;
  stream->ownerHandle = owner;
  IORequest request;
  request.code = IO_OPEN;
  request.name = name;
  request.openFlags = openFlags;
  // Points into this function's frame, which is enough because Open copies the entry into the
  // stream.
  request.entry = &entry;
  request.blockIndex = static_cast<int32_t>(blockIndex);
  // The stream was never fully opened, so its name and memory are freed by hand.
  if (!SendRequest(stream, &request)) {
    std::free(stream->name);
    delete stream;
    return nullptr;
  }
  // Read as signed: zero or a negative size means no chunk digests, and the stream stays
  // unwrapped.
  const int32_t md5BlockSize = archive->header.rawChunkSize;
  if (md5BlockSize > 0 && !WrapWithMD5Blocks(stream, static_cast<uint32_t>(md5BlockSize), openFlags)) {
    // By now the stream holds a handler and archive references, so it must be released and not
    // just deleted.
    stream->Release();
    return nullptr;
  }
  return stream;
}

}  // namespace System_Ulvik
