// The delta layer: a file stored as a patch against another version of itself
// (found by digest in the archives searched later, maybe a delta in turn) is
// read by applying the chain of patches from its plain base upwards.
#include "archive/io/DeltaLayer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "archive/api/FileOpen.h"
#include "archive/format/LittleEndian.h"
#include "archive/format/OpenArchive.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/IOHandler.h"
#include "archive/io/WriteHandlers.h"
#include "archive/patch/Patch.h"
#include "archive/tables/Tables.h"
#include "archive/write/ArchiveSpace.h"
#include "base/hash/MD5.h"

namespace System_Ulvik {
namespace {

using Corvanta::Ulvik::PushErrorText;

constexpr uint32_t kMetadataPeek = 256;
constexpr uint32_t kOpenReopen = 0x10000;
constexpr uint32_t kOpenMetadataNow = 0x2000;
// An 8-byte head, then the source size and the target size.
constexpr uint32_t kPtchChunkBytes = 16;
// An 8-byte head, then the source digest and the target digest of 16 bytes each.
constexpr uint32_t kMd5ChunkBytes = 40;
constexpr uint32_t kAfterArchive = 0x1000;

// Atomic, because it can be replaced while another thread is finishing a patched read.
std::atomic<PatchedFileCallback> g_patched{nullptr};

// All zeros stand for a source digest that has not been loaded yet.
bool IsZero(const uint8_t digest[16]) {
  return std::all_of(digest, digest + 16, [](uint8_t b) { return b == 0; });
}

bool DigestIs(const uint8_t* data, uint64_t length, const uint8_t expected[16]) {
  return std::memcmp(Corvanta::Hash::MD5(data, length).data(), expected, 16) == 0;
}

// Enters the stack below the delta layer and so gets patch bytes; a request sent to the whole
// stream would come back to DeltaRead. A short read counts as a failure.
bool ReadBelow(DeltaContext* c, void* buffer, uint64_t offset, uint32_t count) {
  IORequest request;
  request.code = IO_READ;
  request.stream = c->stream;
  request.buffer = buffer;
  request.offset = offset;
  request.count = count;
  return PassDown(c->layer, &request) && request.count == count;
}

// The patch bytes of a level in a buffer of their own. The length comes from
// the header: the buffer is not cleared, so a length the stored data cannot
// fill costs address space only until the read below refuses it.
struct PatchBytes {
  std::unique_ptr<uint8_t[]> data;
  uint32_t size = 0;
};

bool ReadPatchBytes(DeltaContext* c, PatchBytes* patch) {
  // No exception on failure: a length that memory cannot hold leaves a null pointer, and the level
  // is refused like an unreadable one.
  patch->data.reset(new (std::nothrow) uint8_t[c->deltaSize]);
  patch->size = c->deltaSize;
  return patch->data != nullptr && ReadBelow(c, patch->data.get(), 0, c->deltaSize);
}

// A buffer of `size` bytes; false when the memory cannot be had.
bool Allocate(std::vector<uint8_t>* buffer, uint64_t size) {
  try {
    buffer->resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// The chunk with the tag among the patch bytes below, one head read at a time.
bool FindChunkBelow(DeltaContext* c, uint32_t wanted, uint32_t* found) {
  uint64_t offset = 0;
  for (;;) {
    uint8_t head[8];
    // The offset is 64 bits wide, so adding to it cannot wrap past the 32-bit patch length.
    if (offset + sizeof head > c->deltaSize || !ReadBelow(c, head, offset, sizeof head)) return false;
    const uint32_t magic = LoadU32(head);
    if (magic == wanted) {
      *found = static_cast<uint32_t>(offset);
      return true;
    }
    // PTCH is stepped over by its fixed 16 bytes, the others by their size field, which counts
    // from the chunk's start. A PTCH at 0 is thus followed by the next head at 16.
    const uint32_t size = magic == Corvanta::Patch::FourCC("PTCH") ? kPtchChunkBytes : LoadU32(head + 4);
    // A size of zero would read the same head forever.
    if (size == 0) return false;
    offset += size;
  }
}

// Runs once per context, as a loaded source digest ends it at once. With the chunk at 16 the patch
// must hold at least 56 bytes, and the digests are read from 24.
bool LoadPatchDigests(DeltaContext* c) {
  if (!IsZero(c->sourceMD5)) return true;
  uint32_t at = 0;
  uint8_t digests[32];
  if (!FindChunkBelow(c, Corvanta::Patch::FourCC("MD5_"), &at) || uint64_t{at} + kMd5ChunkBytes > c->deltaSize ||
      !ReadBelow(c, digests, at + 8, sizeof digests))
    return false;
  // A patch that claims to turn a file into itself would make the chain endless.
  if (std::memcmp(digests, digests + 16, 16) == 0) return false;
  std::memcpy(c->sourceMD5, digests, 16);
  std::memcpy(c->targetMD5, digests + 16, 16);
  return true;
}

// The owner comes first, so the search for the source starts from the archive the file was opened
// through.
ArchiveHandle OwnerOf(const FileStream* stream) {
  if (stream->ownerHandle != 0) return stream->ownerHandle;
  return stream->archive != nullptr ? stream->archive->handle : 0;
}

// Opens the same name again, with the digest picking the version this patch was made against. The
// handle is kept for later reads until the context goes or the chain is dropped.
bool OpenSrcFile(DeltaContext* c) {
  if (c->sourceCell != nullptr) return true;
  FileStream* s = c->stream;
  if (SFileOpenFileEx(OwnerOf(s), s->name, c->sourceMD5, kAfterArchive, &c->sourceCell, nullptr, kAnyStoredSize) == 0) {
    c->sourceCell = nullptr;
    PushErrorText(SFILE_ERROR_FILE_INVALID, "%s - fail to open ", "OpenSrcFile");
    // Lasting: later reads find the chain incomplete and fail without searching again.
    s->chainComplete = 0;
    return false;
  }
  return true;
}

void DropSource(DeltaContext* c) {
  if (c->sourceCell != nullptr) SFileCloseFile(c->sourceCell);
  c->sourceCell = nullptr;
  c->stream->chainComplete = 0;
}

// Walks from the source down to the plain base. Loading a source's metadata gives it its delta
// layer, whose open in turn finds the next source, so each step can rely on the one before. Only
// reaching a file without a delta counts as success.
bool LoadChainMetadata(DeltaContext* c) {
  for (ArchiveFileHandle* cell = c->sourceCell; cell != nullptr;) {
    FileStream* source = cell->stream;
    if (source == nullptr || !ReadAndInitializeMetadata(source)) return false;
    if (source->delta == nullptr) return true;  // the plain base
    if (!source->chainComplete || source->delta->sourceCell == nullptr) return false;
    cell = source->delta->sourceCell;
  }
  return false;
}

// An open asks for this level's digests and source alone; a read asks for the whole chain. A chain
// that cannot be loaded is closed here and marked, so no later read tries it.
bool PrepareSource(DeltaContext* c, bool withChain) {
  FileStream* s = c->stream;
  if (!s->chainComplete) return false;
  if (!LoadPatchDigests(c)) {
    s->chainComplete = 0;
    return false;
  }
  if (!OpenSrcFile(c)) return false;
  if (withChain && !LoadChainMetadata(c)) DropSource(c);
  return s->chainComplete != 0;
}

uint64_t SourceSize(DeltaContext* c) { return SFileGetFileSize(c->sourceCell); }

// Reads the whole source in one transfer and compares it with the digest the patch names, since a
// patch applied to other bytes gives a useless result.
bool ReadSourceOnce(DeltaContext* c, uint8_t* buffer, uint32_t size) {
  uint32_t count = size;
  return c->sourceCell->stream->Read(buffer, 0, &count) && count == size && DigestIs(buffer, size, c->sourceMD5);
}

bool ReadSource(DeltaContext* c, uint8_t* buffer, uint32_t size) {
  if (ReadSourceOnce(c, buffer, size)) return true;
  PushErrorText(SFILE_ERROR_FILE_IO_ERROR, "%s - Read source error %u", "ReadSource", size);
  // No repair can succeed (RepairOpenFile logs why), so the read has failed.
  RepairOpenFile(c->sourceCell);
  return false;
}

// Turns one version into the next: the patch bytes are checked against the header's digest before
// they are applied, and the result against the target digest after. The 32-bit length is enough
// because DeltaOpen refuses larger targets.
bool PatchLevel(DeltaContext* c, uint8_t* out, const uint8_t* source, uint32_t sourceSize) {
  PatchBytes patch;
  bool ok = ReadPatchBytes(c, &patch) && DigestIs(patch.data.get(), patch.size, c->deltaMD5);
  if (!ok) {
    PushErrorText(SFILE_ERROR_FILE_IO_ERROR, "%s - Read delta error %lld %u", "PatchLevel",
                  static_cast<long long>(c->position), c->deltaSize);
    // No repair can succeed (RepairOpenFile logs why), so the level has failed.
    c->stream->AddRef();
    // A handle on the stack for the call that needs one; the extra reference keeps the stream
    // alive while it is in use.
    ArchiveFileHandle cell{c->stream};
    RepairOpenFile(&cell);
    c->stream->Release();
    return false;
  }
  return PatchApplyFunction(patch.data.get(), patch.size, out, static_cast<uint32_t>(c->targetSize), source,
                            sourceSize) &&
         DigestIs(out, c->targetSize, c->targetMD5);
}

// Gathers the levels from the wanted file down, reads the plain base and applies the patches back
// up. If A is a patch on B and B one on plain C, the levels are A and B: C is read through B's
// source, then turned into B and that into A.
bool PatchIntoBuffer(DeltaContext* c, uint8_t* out) {
  std::vector<DeltaContext*> levels{c};
  while (FileStream* source = levels.back()->sourceCell != nullptr ? levels.back()->sourceCell->stream : nullptr) {
    if (source->delta == nullptr) break;
    source->entry.crc32 = 0;
    levels.push_back(source->delta);
  }
  DeltaContext* deepest = levels.back();
  if (deepest->sourceCell == nullptr) return false;
  const uint64_t baseSize = SourceSize(deepest);
  std::vector<uint8_t> source;
  // The size is checked before memory is asked for and before the cast, because patches work with
  // 32-bit lengths.
  if (baseSize > UINT32_MAX || !Allocate(&source, baseSize) ||
      !ReadSource(deepest, source.data(), static_cast<uint32_t>(baseSize)))
    return false;
  // A single patch goes straight into the caller's buffer. A longer chain needs a buffer for each
  // version in between.
  if (levels.size() == 1) {
    if (!PatchLevel(c, out, source.data(), static_cast<uint32_t>(source.size()))) return false;
  } else {
    // Counts down from the deepest level, as each patch needs the version below it complete.
    for (size_t i = levels.size(); i-- > 0;) {
      std::vector<uint8_t> result;
      if (!Allocate(&result, levels[i]->targetSize) ||
          !PatchLevel(levels[i], result.data(), source.data(), static_cast<uint32_t>(source.size()))) {
        PushErrorText(SFILE_ERROR_DELTA_FAILED, "%s - PatchLevel error", "PatchIntoBuffer");
        return false;
      }
      // This level's result is the source of the one above; the old source is freed at the end of
      // the round.
      source.swap(result);
    }
    // The last level applied was this file's own, so the source now holds exactly the target size.
    std::memcpy(out, source.data(), c->targetSize);
    if (!DigestIs(out, c->targetSize, c->targetMD5)) return false;
  }
  // Loaded once, so a callback cleared meanwhile cannot be null between the test and the call.
  if (PatchedFileCallback callback = g_patched.load()) {
    c->stream->AddRef();
    ArchiveFileHandle cell{c->stream};
    callback(out, static_cast<uint32_t>(c->targetSize), static_cast<uint32_t>(c->targetSize >> 32), &cell,
             c->targetMD5);
    c->stream->Release();
  }
  return true;
}

// An archive opened this way hands out the patch bytes themselves and never applies them.
bool RawDelta(const FileStream* s) { return s->archive != nullptr && (s->archive->openFlags & kArchiveRawDelta); }

// Safe to call again, as the pointer is cleared. Closing the source may in turn end that file's
// own context, and so on down the chain.
void DestroyContext(FileStream* s) {
  DeltaContext* c = s->delta;
  if (c == nullptr) return;
  if (c->sourceCell != nullptr) SFileCloseFile(c->sourceCell);
  delete c;
  s->delta = nullptr;
}

// The patch length from the header must fit the bytes stored behind it:
// stored plain, those bytes themselves; sectored, at least the offset table
// of that many sectors. Patches and their targets are 32-bit lengths.
bool PatchLengthFits(const FileStream* s, uint32_t deltaSize) {
  // The caller must have checked that the stored size covers the header, or this would wrap.
  const uint64_t stored = s->entry.storedSize - kDeltaHeaderSize;
  const uint32_t flags = s->entry.flags;
  if ((flags & BLOCK_COMPRESSION_MASK) == 0) return deltaSize <= stored;
  // A single unit has no offset table to measure against.
  if ((flags & BLOCK_SINGLE_UNIT) || s->archive == nullptr || s->archive->creation.sectorSize == 0) return true;
  // A patch of 10000 bytes in sectors of 4096 takes 3 sectors, so its table has 4 offsets and at
  // least 16 bytes must be stored. The length is not zero here, so subtracting 1 is fine.
  const uint64_t sectors = (uint64_t{deltaSize} - 1) / s->archive->creation.sectorSize + 1;
  return (sectors + 1) * 4 <= stored;
}

// The close goes through the stack first, so that the handler and archive references are given
// back; a context it left behind is then destroyed. The answer is false in each case, which lets
// callers return it directly.
bool FailOpen(IORequest* request) {
  FileStream* s = request->stream;
  PushErrorText(SFILE_ERROR_DELTA_FAILED, "%s - error and close", "delta_open");
  IORequest close;
  close.code = IO_CLOSE;
  SendRequest(s, &close);
  DestroyContext(s);
  s->layers = GetIOStack(0);
  return false;
}

// A header in the request's buffer means an existing patch, sent here by ReadAndInitializeMetadata
// after it swapped the stack. No header means a patch about to be written, which gets its place
// and digests from DeltaWrite.
bool DeltaOpen(const IOLayer* layer, IORequest* request) {
  FileStream* s = request->stream;
  const auto* header = static_cast<const uint8_t*>(request->buffer);
  if (header == nullptr) {
    // A new delta being written.
    if (!PassDown(layer, request)) {
      PushErrorText(SFILE_ERROR_DELTA_FAILED, "%s - stack open error", "delta_open");
      return FailOpen(request);
    }
    auto* c = new DeltaContext;
    c->stream = s;
    c->layer = layer;
    c->targetSize = s->entry.fileSize;
    c->position = s->entry.dataPosition;
    s->delta = c;
    return true;
  }
  auto* c = new DeltaContext;
  c->stream = s;
  c->layer = layer;
  c->deltaSize = LoadU32(header + 8);
  // Must be taken before the entry's size is replaced by the patch length below.
  c->targetSize = s->entry.fileSize;
  c->position = s->entry.dataPosition;
  std::memcpy(c->deltaMD5, header + 12, 16);
  s->delta = c;
  // From here the layers below see the patch bytes as the file.
  if (c->deltaSize == 0) {
    PushErrorText(SFILE_ERROR_INVALID_PARAMETER, "%s - m_deltaSize is 0", "AdjustHandleBlockEntry");
    PushErrorText(SFILE_ERROR_DELTA_FAILED, "%s - InitializeDeltaData error", "delta_open");
    return FailOpen(request);
  }
  if (s->entry.storedSize < kDeltaHeaderSize || !PatchLengthFits(s, c->deltaSize) || c->targetSize > UINT32_MAX) {
    PushErrorText(SFILE_ERROR_DELTA_FAILED, "%s - InitializeDeltaData error", "delta_open");
    return FailOpen(request);
  }
  s->entry.dataPosition += kDeltaHeaderSize;
  s->entry.storedSize -= kDeltaHeaderSize;
  // The size the layers below now work with; DeltaGetSize answers with the target size instead.
  s->entry.fileSize = c->deltaSize;
  // The re-open flag makes the file layer keep the entry just changed and take no second set of
  // references.
  IORequest reopen = *request;
  reopen.openFlags |= kOpenReopen;
  reopen.buffer = nullptr;
  if (!PassDown(layer, &reopen)) return FailOpen(request);
  // The result is not needed: a file whose source cannot be found still opens, and its reads fail
  // on the chain mark.
  if (!RawDelta(s)) PrepareSource(c, false);
  return true;
}

bool DeltaClose(const IOLayer* layer, IORequest* request) {
  FileStream* s = request->stream;
  DeltaContext* c = s->delta;
  Archive* archive = s->archive != nullptr ? GetArchivePtr(s->archive->handle, true) : nullptr;
  bool finished = true;
  // Despite its name, the flag says that the first piece of the patch went down; the header is
  // written here.
  if (c != nullptr && c->headerWritten && archive != nullptr && archive->DiskStream() != nullptr &&
      s->handler != nullptr) {
    // The header goes in front of the patch bytes now that their length and digest are known.
    uint8_t header[kDeltaHeaderSize] = {};
    StoreU16(header, kDeltaHeaderSize);
    StoreU32(header + 4, kDeltaHeaderMark);
    // What was written, which may be less than the file was created with.
    const uint64_t patchLength = c->written;
    StoreU32(header + 8, static_cast<uint32_t>(patchLength));
    Corvanta::Hash::MD5Final(&c->runningMD5, header + 12);
    uint32_t count = kDeltaHeaderSize;
    // Written through the handler's base, so the header is stored raw and its position counts from
    // the archive header.
    FileStream* base = s->handler->Base();
    finished = base != nullptr && base->Write(header, c->position - archive->headerOffset, &count) &&
               count == kDeltaHeaderSize;
    if (finished) {
      // Done before the request goes down, because the file layer's Close finishes the handler.
      s->handler->SetExpectedSize(patchLength);
      // The entry described the patch bytes while they were written. It now describes the file
      // again: it starts at the header, has the target's size and digest, and its stored size
      // includes the header.
      s->entry.dataPosition = c->position;
      s->entry.fileSize = c->ptchTargetSize;
      std::memcpy(s->entry.md5, c->targetMD5, 16);
      s->entry.storedSize = patchLength + kDeltaHeaderSize;
      s->entry.flags |= BLOCK_EXISTS;
      if (s->blockIndex >= 0) {
        std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
        // Read, changed and stored under one lock, so the fields not set here keep their values.
        BlockEntry block = GetBlockEntry(archive, static_cast<uint32_t>(s->blockIndex));
        block.position = c->position - archive->headerOffset;
        block.storedSize = s->entry.storedSize;
        block.fileSize = s->entry.fileSize;
        block.flags = s->entry.flags;
        std::memcpy(block.md5, c->targetMD5, 16);
        block.patchFlag = 1;
        SetBlockEntry(archive, static_cast<uint32_t>(s->blockIndex), block);
      }
      // What was reserved may exceed what was written, so both lengths are passed on. A patch
      // whose place was given from outside counts as having taken just what it used.
      const uint64_t taken = c->allocated != 0 ? c->allocated : patchLength + kDeltaHeaderSize;
      AdjustArchiveEnd(archive, c->position - archive->headerOffset, taken, s->entry.storedSize, false);
    }
  }
  if (finished) DestroyContext(s);
  ReleaseArchiveIfAny(archive);
  return finished && PassDown(layer, request);
}

bool CopyApplied(DeltaContext* c, IORequest* request) {
  // Compared in two steps, so that offset plus count is never formed and cannot overflow.
  if (request->offset > c->applied.size() || request->count > c->applied.size() - request->offset) return false;
  std::memcpy(request->buffer, c->applied.data() + request->offset, request->count);
  return true;
}

// Reads are answered from the finished file, which is kept after the first partial read. A full
// read is patched straight into the caller's buffer and not kept.
bool DeltaRead(const IOLayer* layer, IORequest* request) {
  FileStream* s = request->stream;
  DeltaContext* c = s->delta;
  if (c == nullptr) return PassDown(layer, request);
  if (RawDelta(s)) return PassDown(layer, request);
  if (!PrepareSource(c, true)) return false;
  if (request->offset > c->targetSize) return false;
  // A read over the end is shortened, and one starting exactly at the end succeeds with a count of
  // 0.
  if (request->count > c->targetSize - request->offset)
    request->count = static_cast<uint32_t>(c->targetSize - request->offset);
  if (request->count == 0) return true;
  if (c->hasApplied) return CopyApplied(c, request);
  if (request->offset == 0 && request->count == c->targetSize)
    return PatchIntoBuffer(c, static_cast<uint8_t*>(request->buffer));
  // Patches cannot be applied to a part, so the whole file is built even for a small read.
  std::vector<uint8_t> whole;
  if (!Allocate(&whole, c->targetSize) || !PatchIntoBuffer(c, whole.data())) {
    PushErrorText(SFILE_ERROR_DELTA_FAILED, "%s - PatchIntoAppliedBuffer error %lld %d %llu", "Read",
                  static_cast<long long>(request->offset), static_cast<int>(request->count),
                  static_cast<unsigned long long>(c->targetSize));
    return false;
  }
  // Kept only after all digests matched, so a failed attempt leaves nothing for later reads.
  c->applied.swap(whole);
  c->hasApplied = true;
  return CopyApplied(c, request);
}

// The PTCH and MD5_ chunks of a new patch name its sizes and digests.
bool ParseDeltaHeader(DeltaContext* c, const uint8_t* bytes, uint32_t count) {
  using Corvanta::Patch::FourCC;
  Corvanta::Patch::PatchBuffer head;
  head.data = const_cast<uint8_t*>(bytes);
  // All bytes count as loaded and the stream behind them is a null one, so the search stays within
  // this piece: the first write must hold both chunks.
  head.size = head.loaded = count;
  head.stream = Corvanta::Patch::NullStream::Shared();
  uint32_t ptch = 0, md5 = 0;
  if (!Corvanta::Patch::FindChunk(&head, FourCC("PTCH"), 0, &ptch) ||
      head.EnsureLoaded(ptch, kPtchChunkBytes) == nullptr ||
      !Corvanta::Patch::FindChunk(&head, FourCC("MD5_"), 0, &md5) || head.EnsureLoaded(md5, kMd5ChunkBytes) == nullptr)
    return false;
  c->ptchSourceSize = LoadU32(bytes + ptch + 8);
  c->ptchTargetSize = LoadU32(bytes + ptch + 12);
  std::memcpy(c->sourceMD5, bytes + md5 + 8, 16);
  std::memcpy(c->targetMD5, bytes + md5 + 24, 16);
  return true;
}

bool DeltaWrite(const IOLayer* layer, IORequest* request) {
  FileStream* s = request->stream;
  DeltaContext* c = s->delta;
  if (c == nullptr) return PassDown(layer, request);
  const auto* bytes = static_cast<const uint8_t*>(request->buffer);
  // The first piece decides the place, so it must name the sizes and digests before anything is
  // stored.
  if (!c->headerWritten) {
    if (!ParseDeltaHeader(c, bytes, request->count)) return false;
    Archive* archive = s->archive;
    if (archive == nullptr || s->handler == nullptr) return false;
    if (c->position == kUnplaced) {
      // Room for the whole patch as created, not just this first piece of it: later
      // writes would run into whatever is placed behind.
      const uint64_t length = std::max<uint64_t>(request->count, s->entry.fileSize);
      // The larger of the two lengths, plus the header that DeltaClose fills in later.
      const uint64_t place = AllocateArchiveSpace(archive, length + kDeltaHeaderSize, false, false);
      if (place == kNoArchiveSpace) return false;
      c->position = archive->headerOffset + place;
      c->allocated = length + kDeltaHeaderSize;
    }
    // Patch bytes start behind the header's room. The entry is set first, as the handler is then
    // told to take its base anew.
    s->entry.dataPosition = c->position + kDeltaHeaderSize;
    s->handler->ResetBaseOffset();
    // A first write that failed and is tried again starts the digest afresh, in the place already
    // reserved.
    Corvanta::Hash::MD5Init(&c->runningMD5);
  }
  const bool ok = PassDown(layer, request);
  if (ok) {
    // Only bytes the layers below accepted count, since DeltaClose writes this digest and length
    // into the header.
    Corvanta::Hash::MD5Update(&c->runningMD5, bytes, request->count);
    c->written += request->count;
  }
  if (!c->headerWritten) c->headerWritten = ok;
  return ok;
}

// Answered here, as the layers below know the patch length and not the size of the finished file.
bool DeltaGetSize(const IOLayer* layer, IORequest* request) {
  const FileStream* s = request->stream;
  const DeltaContext* c = s->delta;
  if (c == nullptr) return PassDown(layer, request);
  request->offset = RawDelta(s) ? c->deltaSize : c->targetSize;
  return true;
}

// ---- metadata layer ----

bool MetadataOpen(const IOLayer* layer, IORequest* request) {
  if (!PassDown(layer, request)) return false;
  FileStream* s = request->stream;
  // Otherwise the header waits for the first read, so that opening a file does not have to read
  // from it.
  const bool now = (request->openFlags & kOpenMetadataNow) || RawDelta(s);
  return !now || ReadAndInitializeMetadata(s);
}

// The first read swaps this layer for the delta layer and sends the same request through the new
// stack. The mask is tested in between, because a stack that still had this layer would come back
// here without end.
bool MetadataRead(const IOLayer*, IORequest* request) {
  FileStream* s = request->stream;
  return ReadAndInitializeMetadata(s) && !(s->layers->mask & IOSTACK_METADATA) && SendRequest(s, request);
}

bool MetadataGetSize(const IOLayer*, IORequest* request) {
  // Before the swap the entry still holds the finished file's size.
  request->offset = request->stream->entry.fileSize;
  return true;
}

}  // namespace

const LayerDefinition kDeltaLayer = {
    IOSTACK_DELTA,
    {DeltaOpen, DeltaClose, DeltaRead, DeltaWrite, nullptr, DeltaGetSize, nullptr, nullptr, nullptr, nullptr, nullptr}};
const LayerDefinition kMetadataLayer = {IOSTACK_METADATA,
                                        {MetadataOpen, nullptr, MetadataRead, nullptr, nullptr, MetadataGetSize,
                                         nullptr, nullptr, nullptr, nullptr, nullptr}};

bool ReadAndInitializeMetadata(FileStream* stream) {
  if (stream == nullptr || stream->layers == nullptr) return false;
  // Without the metadata layer there is nothing to load, so calling this again costs nothing.
  if (!(stream->layers->mask & IOSTACK_METADATA)) return true;
  Archive* archive = stream->archive;
  uint8_t header[kMetadataPeek] = {};
  // The header is stored raw in front of the (maybe sectored) patch bytes:
  // it is read below the handler, through the stream its stored bytes come
  // from, so that an archive's chunk digests check it too.
  uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kMetadataPeek, stream->entry.storedSize));
  if (IOHandler* handler = stream->handler) {
    FileStream* stored = handler->Base();
    if (stored == nullptr || !stored->Read(header, handler->BaseOffset(), &count)) {
      PushErrorText(SFILE_ERROR_FILE_IO_ERROR, "%s - fail in readFunc ", "ReadAndInitializeMetadata");
      return false;
    }
  } else {
    FileStream* disk = archive != nullptr ? archive->DiskStream() : nullptr;
    if (disk == nullptr || !disk->Read(header, stream->entry.dataPosition - archive->headerOffset, &count)) {
      PushErrorText(SFILE_ERROR_FILE_IO_ERROR, "%s - fail in Read", "ReadAndInitializeMetadata");
      return false;
    }
  }
  // The mark ends at byte 8, so a shorter read could not be checked at all.
  if (count < 8) {
    PushErrorText(SFILE_ERROR_FILE_IO_ERROR, "%s - read incomplete %d", "ReadAndInitializeMetadata",
                  static_cast<int>(count));
    return false;
  }
  if (header[2] != 0 || LoadU32(header + 4) != kDeltaHeaderMark || count < kDeltaHeaderSize) {
    PushErrorText(SFILE_ERROR_DELTA_FAILED, "%s - meta corrupted %u %d", "ReadAndInitializeMetadata", header[2],
                  static_cast<int>(LoadU32(header + 4)));
    return false;
  }
  // The stack without the metadata layer, with the delta layer.
  const uint32_t below = stream->layers->mask & ~(IOSTACK_METADATA | IOSTACK_NO_OFFSET);
  // The offset layer's mask bit is set when it is present, its flag when it is absent.
  uint32_t flags = below | IOSTACK_DELTA;
  if (!(stream->layers->mask & IOSTACK_NO_OFFSET)) flags |= IOSTACK_NO_OFFSET;
  const IOLayer* delta = GetIOStack(flags);
  if (delta == nullptr) return false;
  // The new stack must be in place before the open is sent, so that the request reaches the delta
  // layer.
  stream->layers = delta;
  IORequest request;
  request.code = IO_OPEN;
  request.name = stream->name;
  // The header lives in this frame; DeltaOpen copies what it needs during the call.
  request.buffer = header;
  request.openFlags = kOpenReopen;
  request.blockIndex = stream->blockIndex;
  return SendRequest(stream, &request);
}

void SetPatchedFileCallback(PatchedFileCallback callback) { g_patched.store(callback); }

// False for a file with no delta context, with both buffers untouched. Otherwise the digests are
// copied as they stand, and this does not load them.
bool GetDeltaDigests(ArchiveFileHandle* file, uint8_t sourceMD5[16], uint8_t targetMD5[16]) {
  if (file == nullptr || file->stream == nullptr || file->stream->delta == nullptr) return false;
  std::memcpy(sourceMD5, file->stream->delta->sourceMD5, 16);
  std::memcpy(targetMD5, file->stream->delta->targetMD5, 16);
  return true;
}

}  // namespace System_Ulvik
