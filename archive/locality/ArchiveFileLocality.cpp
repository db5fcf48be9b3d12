/*
 * Answers, for files inside archives, whether their stored bytes are on the local disk yet and how
 * many of them are. A name or handle is resolved to the holding archive and a block entry; header
 * offset, entry position and stored size plus checksum entries then give a range in the archive's
 * disk file, which is checked through its stream or its path. The whole-file queries by name also
 * follow a delta down through its bases, while the byte counts cover the named entry alone.
 * Archive pointers are reference counted, so a lookup here is paired with a release.
 */
#include "archive/locality/ArchiveFileLocality.h"

#include <cstring>

#include "archive/api/ArchiveOpen.h"
#include "archive/api/FileOpen.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/DeltaLayer.h"
#include "archive/io/FileStream.h"
#include "archive/tables/Tables.h"
#include "base/file/CurrentStack.h"
#include "base/streaming/core/StreamingState.h"
#include "base/streaming/layer/StreamedFileLayer.h"
#include "base/streaming/locality/StreamedFileQueries.h"
#include "base/streaming/storage/PartialFile.h"

namespace Corvanta::Streaming {
namespace {

// Open flag: the delta metadata (and with it the patch digests) loads at open.
constexpr uint32_t kOpenMetadataNow = 0x2000;

// An archive reference for a scope.
struct HeldArchive {
  Archive* archive;
  // Takes over a reference the caller already obtained and adds none; null is accepted, since a
  // root lookup can yield it.
  explicit HeldArchive(Archive* held) : archive(held) {}
  ~HeldArchive() { ReleaseArchiveIfAny(archive); }
  // A copy would release the same reference a second time.
  HeldArchive(const HeldArchive&) = delete;
  HeldArchive& operator=(const HeldArchive&) = delete;
};

// The root of a view chain, with a reference the caller releases.
Archive* RootArchive(ArchiveHandle handle) {
  Archive* archive = GetArchivePtr(handle, true);
  while (archive && archive->parent != 0) {
    // The parent is acquired before the child is released, because its handle is read from the
    // child. If the parent cannot be had, the walk ends and the child is returned with its
    // reference intact.
    Archive* parent = GetArchivePtr(archive->parent, true);
    if (!parent) break;
    ReleaseArchive(archive);
    archive = parent;
  }
  return archive;
}

// Calls `use` with the archive that holds the file (held meanwhile), the
// handle it was found under and its entry; nothing when there is no such file.
template <typename Use>
void WithFileEntry(ArchiveHandle handle, const char* name, Use use) {
  ArchiveHandle found = 0;
  Archive* archive = nullptr;
  BlockEntry entry;
  if (!SFileGetFileEntry(handle, name, nullptr, 0, &found, &archive, &entry) || !archive) {
    ReleaseArchiveIfAny(archive);
    return;
  }
  // From here the reference is dropped on leaving the scope, so `use` must not keep the archive or
  // the entry, which lives on this stack frame.
  HeldArchive held(archive);
  use(*archive, found, entry);
}

int RangeTest(const System_Ulvik::FileStream* stream, uint64_t offset, uint64_t length) {
  return IsArchiveRangeLocal(stream, offset, length) ? 1 : 0;
}

}  // namespace

int64_t ChecksumBytes(int64_t length, int32_t rawChunkSize) {
  // Rounds up to whole chunks: with chunks of 1024, lengths 1 to 1024 give 16 bytes and 1025 gives
  // 32. Length 0 must leave early, as the division would otherwise count one chunk for it.
  if (length < 1 || rawChunkSize == 0) return 0;
  return 16 * ((length - 1) / rawChunkSize + 1);
}

int32_t GetRootRawChunkSize(ArchiveHandle handle) {
  HeldArchive root(RootArchive(handle));
  // The size is copied out before `root` releases the archive.
  return root.archive ? root.archive->header.rawChunkSize : 0;
}

uint64_t GetStoredSizeWithChecksums(uint64_t storedSize, ArchiveHandle handle) {
  // For 5000 stored bytes and chunks of 1024 this is 5000 + 5 * 16 = 5080.
  return storedSize +
         static_cast<uint64_t>(ChecksumBytes(static_cast<int64_t>(storedSize), GetRootRawChunkSize(handle)));
}

bool FindFileLocation(ArchiveHandle handle, const char* name, const uint8_t* md5, uint32_t flags,
                      FileLocation* location) {
  ArchiveHandle found = 0;
  Archive* archive = nullptr;
  BlockEntry entry;
  if (!SFileGetFileEntry(handle, name, md5, flags, &found, &archive, &entry) || !archive) {
    ReleaseArchiveIfAny(archive);
    return false;
  }
  // A handle preset by the caller is kept; a fresh location takes the one the file was found
  // under.
  if (location->handle == 0) location->handle = found;
  location->stream = archive->DiskStream();
  location->entry = entry;
  location->storedPosition = archive->headerOffset + entry.position;
  // The location holds no reference of its own, so its stream is usable only while the archive
  // stays open.
  ReleaseArchive(archive);
  return true;
}

int FindNextDeltaBase(FileLocation* location, const char* name) {
  if (!location->entry.patchFlag) return 0;
  // The entry's own digest is passed along, so that the open picks this level of the chain and not
  // another file of the same name.
  ArchiveFileHandle* file = nullptr;
  if (SFileOpenFileEx(location->handle, name, location->entry.md5, kOpenMetadataNow, &file, nullptr, kAnyStoredSize) ==
      0)
    return 2;
  uint8_t base[16], result[16];
  const bool digests = System_Ulvik::GetDeltaDigests(file, base, result);
  SFileCloseFile(file);
  // A delta naming itself as its base would make the walk endless.
  if (!digests || std::memcmp(base, result, 16) == 0) return 2;
  // The location moves to the archive that holds the base, so that the next
  // level is opened (and searched after) there: a chain of three or more
  // levels spans as many archives.
  const ArchiveHandle from = location->handle;
  // Starts with handle 0, so the lookup fills in the base's archive; on failure the caller's
  // location is left untouched.
  FileLocation next;
  if (!FindFileLocation(from, name, base, kLookupAfterArchive, &next)) return 2;
  *location = next;
  return 1;
}

int AreArchiveFilesLocal(ArchiveHandle handle, const char* name) {
  FileLocation location;
  if (!FindFileLocation(handle, name, nullptr, 0, &location)) return -1;
  for (;;) {
    const int local = RangeTest(location.stream, location.storedPosition,
                                GetStoredSizeWithChecksums(location.entry.storedSize, location.handle));
    // Tested before the base is looked up, since that step opens the file and reads its metadata.
    // A delta whose own bytes are absent therefore gives 0 even if its base could not be found.
    if (local != 1) return local;
    if (!location.entry.patchFlag) return 1;
    if (FindNextDeltaBase(&location, name) != 1) return -1;
  }
}

// While streaming is off the name is not looked up at all, so even an unknown file gives 1.
int IsFileLocal(const char* name) { return IsStreamingEnabled() ? AreArchiveFilesLocal(0, name) : 1; }

int IsArchiveFileLocal(ArchiveHandle handle, const char* name) {
  return IsStreamingEnabled() ? AreArchiveFilesLocal(handle, name) : 1;
}

int IsFileLocalInArchive(const char* name, const char* archivePath) {
  if (!IsStreamingEnabled()) return 1;
  const ArchiveHandle handle = SFileFindOpenArchive(archivePath, nullptr);
  // An archive that is not open counts as local.
  return handle == 0 ? 1 : AreArchiveFilesLocal(handle, name);
}

int IsBlockLocal(ArchiveHandle handle, uint32_t blockIndex) {
  HeldArchive root(RootArchive(handle));
  if (!root.archive) return 1;
  // An index outside the root's block table counts as local, as an invalid handle does; nothing is
  // left to fetch for either.
  if (blockIndex >= root.archive->blocks.size()) return 1;
  const BlockEntry& entry = root.archive->blocks[blockIndex];
  const int64_t checksums = ChecksumBytes(static_cast<int64_t>(entry.storedSize), root.archive->header.rawChunkSize);
  return RangeTest(root.archive->DiskStream(), root.archive->headerOffset + entry.position,
                   entry.storedSize + static_cast<uint64_t>(checksums));
}

void AddRangeLocalAmount(uint64_t position, const char* archivePath, uint64_t length, uint64_t* local,
                         uint64_t* total) {
  *local += IsStreamedPath(archivePath) ? GetPathRangeLocalAmount(archivePath, position, length) : length;
  *total += length;
}

void GetFileRangeLocalAmount(ArchiveHandle handle, const char* name, uint64_t offset, uint64_t amount, uint64_t* local,
                             uint64_t* total) {
  WithFileEntry(handle, name, [&](const Archive& archive, ArchiveHandle found, const BlockEntry& entry) {
    const uint64_t stored = entry.storedSize;
    // A range starting at or past the end adds nothing to either sum; one that runs over the end
    // is cut there.
    if (offset >= stored) return;
    const uint64_t length = std::min(amount, stored - offset);
    const uint64_t end = offset + length;
    const int32_t raw = GetRootRawChunkSize(found);
    // Both ends are shifted by the checksum entries that cover the bytes before them. With chunks
    // of 1024, offset 100 and amount 1000: from = 100 + 16 = 116, to = 1100 + 32 = 1132, so 1016
    // bytes are counted.
    const uint64_t from = offset + static_cast<uint64_t>(ChecksumBytes(static_cast<int64_t>(offset), raw));
    const uint64_t to = end + static_cast<uint64_t>(ChecksumBytes(static_cast<int64_t>(end), raw));
    AddRangeLocalAmount(archive.headerOffset + entry.position + from, archive.name, to - from, local, total);
  });
}

bool IsFileRangeLocal(ArchiveHandle handle, const char* name, uint64_t offset, uint64_t amount) {
  uint64_t local = 0, total = 0;
  GetFileRangeLocalAmount(handle, name, offset, amount, &local, &total);
  // A name that is not found or an empty range leaves both sums at 0 and so gives true;
  // AreArchiveFilesLocal is the query that tells a lookup failure apart.
  return local >= total;
}

void AddFileLocalAmount(ArchiveHandle handle, const char* name, uint64_t* local, uint64_t* total) {
  WithFileEntry(handle, name, [&](const Archive& archive, ArchiveHandle found, const BlockEntry& entry) {
    AddRangeLocalAmount(archive.headerOffset + entry.position, archive.name,
                        GetStoredSizeWithChecksums(entry.storedSize, found), local, total);
  });
}

void AddOpenFileLocalAmount(ArchiveFileHandle* file, uint64_t* local, uint64_t* total) {
  if (!file || !file->stream || !file->stream->archive) return;
  const System_Ulvik::FileStream* stream = file->stream;
  const Archive* archive = stream->archive;
  // The block comes from the open stream, with no search by name; an index outside the table
  // leaves the sums as they were.
  if (stream->blockIndex < 0 || static_cast<size_t>(stream->blockIndex) >= archive->blocks.size()) return;
  const BlockEntry& entry = archive->blocks[static_cast<size_t>(stream->blockIndex)];
  const ArchiveHandle holder = stream->ownerHandle ? stream->ownerHandle : archive->handle;
  AddRangeLocalAmount(archive->headerOffset + entry.position, archive->name,
                      GetStoredSizeWithChecksums(entry.storedSize, holder), local, total);
}

bool IsArchiveComplete(ArchiveHandle handle) {
  HeldArchive held(GetArchivePtr(handle, true));
  Archive* archive = held.archive;
  if (!archive || !archive->stream || !archive->stream->stream) return false;
  uint64_t size = 0;
  if (!archive->stream->stream->GetSize(&size)) return false;
  const uint64_t tablesEnd = archive->archiveEnd;
  if (size == tablesEnd) return true;
  // Shorter than the end of the tables means that some of the archive has yet to arrive.
  if (size < tablesEnd) return false;
  // Longer than its tables: a partial-file tail follows them.
  File::Handle* disk = archive->stream->stream->osFile;
  File::Layer* stack = File::AcquireLocalStack();
  // Evaluated before the layer stack it works on is released; without a disk handle the archive
  // counts as incomplete.
  const bool complete = disk && Storage::IsPartialFileTailComplete(stack, disk, tablesEnd, size);
  File::Layer::Release(stack);
  return complete;
}

bool MarkArchiveFileRemote(ArchiveHandle handle, const char* name) {
  ArchiveHandle found = 0;
  Archive* archive = nullptr;
  BlockEntry entry;
  if (!SFileGetFileEntry(handle, name, nullptr, 0, &found, &archive, &entry) || !archive) {
    ReleaseArchiveIfAny(archive);
    return false;
  }
  HeldArchive held(archive);
  // Covers the same range that AreArchiveFilesLocal tests for this entry, checksums included.
  // Bases of a delta are not touched.
  return MarkPathRangeRemote(archive->name, archive->headerOffset + entry.position,
                             GetStoredSizeWithChecksums(entry.storedSize, found));
}

}  // namespace Corvanta::Streaming
