/*
 * Opens archives from a path, an open file or a sub-folder of an open archive, and answers
 * questions about them by handle. SFileOpenArchive finds the file and settles its sharing and
 * locking, then SFileOpenArchiveFromFile makes the record and has OpenArchive read it. Three kinds
 * of record result: one with a stream of its own tables, a folder without a stream, and a view
 * whose parent holds the tables. Resolve turns a handle into a record with a reference, which has
 * to be given back before the call returns.
 */
#include "archive/api/ArchiveOpen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "archive/format/OpenArchive.h"
#include "archive/frame/ApiEdge.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/listfile/Listfile.h"
#include "archive/lookup/DiskPath.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/lookup/NameList.h"
#include "archive/tables/BetTable.h"
#include "archive/tables/Tables.h"
#include "archive/write/ArchiveSpace.h"
#include "archive/write/WriteCacheBackup.h"
#include "base/file/ErrorChain.h"
#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/file/OpenMode.h"
#include "base/string/Compare.h"
#include "base/string/Path.h"

using Corvanta::Ulvik::ReportError;
using Corvanta::Ulvik::ReportThreadError;

namespace {

constexpr uint32_t kMaxArchivePath = 1023;
constexpr uint32_t kDiskOpenPassThrough = 0x8000;
constexpr int32_t kFileApiCategory = 1;
constexpr int32_t kFileApiOpenRefused = 4;

// Walks the chain of errors after a failed disk open; category and code must match in the same
// node. SFileOpenArchive uses the answer to report a refused open apart from a missing file.
bool ChainHasFileApiRefusal() {
  for (const Corvanta::ErrorChain* node = Corvanta::GetErrorState().chain; node != nullptr; node = node->next)
    if (node->category == kFileApiCategory && node->code == kFileApiOpenRefused) return true;
  return false;
}

// A new record with its priority, sequence number and slot; null (with the
// out-of-handles error naming the opener and the archive, "first / second" for a view) when no slot is free.
Archive* NewRecord(uint32_t priority, const char* opener, const char* first, const char* second = nullptr) {
  auto* archive = new Archive;
  archive->priority = priority;
  archive->sequence = NextArchiveSequence();
  if (!AllocateArchiveSlot(GetLibraryState(), archive, nullptr)) {
    delete archive;
    ReportThreadError(SFILE_ERROR_OUT_OF_HANDLES, "%s - Out of Archive Handles - %s%s%s", opener, first,
                      second != nullptr ? " / " : "", second != nullptr ? second : "");
    return nullptr;
  }
  return archive;
}

// '\\' separators, cut at 1023 bytes, one trailing '\\' when not empty.
std::string PrefixText(const char* path) {
  // The text is cut in the fixed buffer, but the separator is added to the string, so a 1023-byte
  // path can end up 1024 long. "dir/sub" becomes "dir\sub\", and an empty path stays empty, which
  // for a view means the whole archive.
  char buffer[kMaxArchivePath + 1];
  ToArchivePath(path, buffer, sizeof buffer);
  std::string prefix = buffer;
  if (!prefix.empty() && prefix.back() != '\\') prefix += '\\';
  return prefix;
}

// Makes a record with neither stream nor parent, which is how SFileOpenArchiveView recognises a
// folder archive later. The path in subName is made absolute, so a later change of the working
// directory does not move the archive.
bool OpenDirectoryArchive(const char* path, uint32_t priority, uint32_t flags, ArchiveHandle* handle) {
  char absolute[kMaxArchivePath + 1];
  if (!Corvanta::File::GetAbsolutePath(path, absolute, sizeof absolute, false)) {
    ReportError(SFILE_ERROR_FILE_NOT_FOUND, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", path);
    return false;
  }
  Archive* archive = NewRecord(priority, "SFileOpenArchive", path);
  if (archive == nullptr) return false;
  archive->openFlags = flags;
  archive->subName = PrefixText(absolute);
  archive->openCount.fetch_add(1);
  *handle = archive->handle;
  return true;
}

Archive* Resolve(ArchiveHandle handle) { return GetArchivePtr(handle, true); }

// The record that holds the tables (a view's parent) with a reference, or null.
Archive* TablesOf(Archive* archive) {
  // One step up is enough, because SFileOpenArchiveView gives no view another view as its parent.
  // A reference is taken in both cases, so callers release the result the same way whether it is
  // the record itself or its parent.
  if (archive->parent == 0) {
    AddArchiveSlotReference(archive);
    return archive;
  }
  return GetArchivePtr(archive->parent, true);
}

}  // namespace

bool SFileOpenArchive(const char* path, uint32_t priority, uint32_t flags, ArchiveHandle* handle) try {
  *handle = 0;
  if (path == nullptr) path = "";
  char resolved[kMaxArchivePath + 1];
  std::snprintf(resolved, sizeof resolved, "%s", path);
  int32_t type = Corvanta::File::GetPathType(resolved);
  if (type == Corvanta::File::PATH_MISSING) {
    if (Corvanta::File::IsAbsolutePath(path)) {
      ReportError(SFILE_ERROR_FILE_NOT_FOUND, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", path);
      return false;
    }
    char base[260];
    {
      // The base path is copied under the settings' lock, and the lock is dropped before the file
      // system is asked about the joined path.
      std::lock_guard<Corvanta::Lock::Mutex> hold(*SFileGetSettingsMutex());
      std::snprintf(base, sizeof base, "%s", SFileGetSettings()->basePath);
    }
    char joined[kMaxArchivePath + 1];
    Corvanta::Path::Combine(joined, sizeof joined, base, path);
    ToDiskPath(joined, joined, sizeof joined);
    if (!Corvanta::File::GetAbsolutePath(joined, resolved, sizeof resolved, false)) resolved[0] = '\0';
    type = Corvanta::File::GetPathType(resolved);
  }
  // A folder is opened under its resolved path, while a file's record below is named with the
  // caller's spelling, which is what SFileFindOpenArchive compares.
  if (type == Corvanta::File::PATH_DIRECTORY) return OpenDirectoryArchive(resolved, priority, flags, handle);
  if (type != Corvanta::File::PATH_FILE) {
    ReportError(SFILE_ERROR_FILE_NOT_FOUND, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", path);
    return false;
  }
  // A writable archive has one writer: its lock also tells whether a backup
  // beside the file belongs to a writer still at work.
  const int32_t mode = (flags & ARCHIVE_OPEN_WRITE_BACKUP)
                           ? Corvanta::File::MODE_UPDATE_EXISTING_SHARED | Corvanta::File::MODE_LOCK_EXCLUSIVE
                           : Corvanta::File::MODE_READ_EXISTING_SHARED;
  // A reader never writes: it finds a change at work, or one cut short,
  // through the backup the writer keeps.
  const uint32_t stack = (flags & ARCHIVE_OPEN_WRITE_BACKUP)
                             ? uint32_t{System_Ulvik::IOSTACK_OS_FILE}
                             : uint32_t{System_Ulvik::IOSTACK_OS_FILE | System_Ulvik::IOSTACK_BACKUP_OVERLAY};
  System_Ulvik::FileStream* disk =
      System_Ulvik::FileStream::Open(stack, resolved, static_cast<uint32_t>(mode) | (flags & kDiskOpenPassThrough));
  if (disk == nullptr) {
    if (ChainHasFileApiRefusal())
      ReportError(SFILE_ERROR_OPEN_FAILED, "SFileOpenArchive - Open Failed - %s", path);
    else
      ReportError(SFILE_ERROR_FILE_NOT_FOUND, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", path);
    return false;
  }
  ArchiveFileHandle cell{disk};
  // A change cut short is undone first, now that its writer is gone.
  if (flags & ARCHIVE_OPEN_WRITE_BACKUP) ReplayWriteCacheBackup(&cell);
  const bool ok = SFileOpenArchiveFromFile(&cell, path, priority, flags, handle);
  disk->Release();
  return ok;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileOpenArchive");
  return false;
}

bool SFileOpenArchiveFromFile(ArchiveFileHandle* file, const char* name, uint32_t priority, uint32_t flags,
                              ArchiveHandle* handle) try {
  *handle = 0;
  if (name == nullptr) name = "";
  if (file == nullptr || file->stream == nullptr) {
    ReportError(SFILE_ERROR_FILE_NOT_FOUND, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", name);
    return false;
  }
  Archive* archive = NewRecord(priority, "SFileOpenArchive", name);
  if (archive == nullptr) return false;
  archive->openFlags = flags;
  std::snprintf(archive->name, sizeof archive->name, "%s", name);
  file->stream->AddRef();
  archive->stream = new ArchiveFileHandle{file->stream};
  archive->disableCount = 0;
  archive->openCount.store(1);
  // The record goes with a failed open, whatever made it fail.
  bool opened = false;
  // The inner try stops an exception while the record is still within reach, so it can be released
  // below; the outer handler has no access to it.
  try {
    opened = OpenArchive(archive, flags, handle);
  } catch (...) {
    Corvanta::Ulvik::ReportEscapedException("SFileOpenArchive");
  }
  if (!opened) {
    // The count set above is taken back first, so that the record is released as one nobody has
    // open. The handle is cleared again afterwards because OpenArchive was given the pointer.
    archive->openCount.store(0);
    ReleaseArchive(archive);
    *handle = 0;
    return false;
  }
  return true;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileOpenArchiveFromFile");
  return false;
}

bool SFileOpenArchiveView(ArchiveHandle handle, const char* subPath, uint32_t priority, ArchiveHandle* view) try {
  *view = 0;
  if (subPath == nullptr) subPath = "";
  Archive* from = Resolve(handle);
  if (from == nullptr) return false;
  char joined[kMaxArchivePath + 2];
  bool ok = false;
  // The kind of record decides the way: a folder opens its sub-folder as an independent archive, a
  // view passes the request to its parent, and an archive with tables gets a new record that
  // shares its stream.
  if (from->stream == nullptr && from->parent == 0) {
    // A view of a folder archive is the archive of the sub-folder.
    char disk[kMaxArchivePath + 2];
    Corvanta::Path::Combine(joined, sizeof joined, from->subName.c_str(), subPath);
    ToDiskPath(joined, disk, sizeof disk);
    ok = SFileOpenArchive(disk, priority, from->openFlags, view);
  } else if (from->parent != 0) {
    // Joining both sub-paths on the parent keeps views one level deep: "human" asked of a view on
    // "units\" becomes "units\human" on the parent.
    Corvanta::Path::Combine(joined, sizeof joined, from->subName.c_str(), subPath);
    ok = SFileOpenArchiveView(from->parent, joined, priority, view);
  } else if (Archive* archive = NewRecord(priority, "SFileOpenArchiveView", from->name, subPath)) {
    archive->openFlags = from->openFlags;
    std::snprintf(archive->name, sizeof archive->name, "%s", from->name);
    AddArchiveSlotReference(from);  // dropped when the view is deleted
    from->stream->stream->AddRef();
    archive->stream = new ArchiveFileHandle{from->stream->stream};
    archive->parent = from->handle;
    // The header and creation values are copied, so size and version queries answer for a view
    // from its own record. The tables are not copied; TablesOf reaches them through the parent
    // handle.
    archive->headerOffset = from->headerOffset;
    archive->header = from->header;
    archive->creation = from->creation;
    archive->disableCount = 0;
    archive->subName = PrefixText(subPath);
    archive->openCount.fetch_add(1);
    *view = archive->handle;
    ok = true;
  }
  ReleaseArchive(from);
  return ok;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileOpenArchiveView");
  return false;
}

ArchiveHandle SFileFindOpenArchive(const char* path, const char* subName) {
  if (path == nullptr) path = "";
  if (subName == nullptr) subName = "";
  // Nothing but case is ignored, so subName must come in the stored form, with backslashes and one
  // at the end, such as "dir\". An empty subName matches records without a prefix, which leaves
  // folder archives out.
  return ForEachOpenArchive([&](ArchiveHandle, Archive* archive) {
    return Corvanta::String::CompareNoCase(archive->name, path) == 0 &&
           Corvanta::String::CompareNoCase(archive->subName.c_str(), subName) == 0;
  });
}

ArchiveHandle SFileFindOpenArchiveByPath(const char* path) { return SFileFindOpenArchive(path, nullptr); }

ArchiveHandle SFileGetNextArchive(ArchiveHandle handle) {
  // Called with 0 and then with each answer, this walks the open archives from the highest handle
  // down: with 3, 7 and 9 open it gives 9, 7, 3 and then 0. No reference is taken, so a handle may
  // be closed before the caller uses it, and the one passed in need not be open any more.
  ArchiveHandle best = 0;
  ArchiveLibraryState* library = GetLibraryState();
  for (uint32_t i = 0; i < kArchiveSlotCount; ++i) {
    const uint64_t candidate = library->slots[i].handle.load();
    if (candidate != 0 && (handle == 0 || candidate < handle) && candidate > best) best = candidate;
  }
  return best;
}

bool SFileGetArchiveFile(ArchiveHandle handle, ArchiveFileHandle** file) {
  *file = nullptr;
  Archive* archive = Resolve(handle);
  if (archive == nullptr) return false;
  // A folder archive has no stream and answers false. Otherwise the caller owns a new cell and the
  // reference in it, apart from the archive's own.
  const bool ok = archive->DiskStream() != nullptr;
  if (ok) {
    archive->DiskStream()->AddRef();
    *file = new ArchiveFileHandle{archive->DiskStream()};
  }
  ReleaseArchive(archive);
  return ok;
}

namespace {

// Runs the answer while a reference holds the record and returns a copy, so the value must not
// point into the record. Its type comes from the invalid value, which is why the version query
// casts its 0.
template <typename T, typename F>
T Query(ArchiveHandle handle, T invalid, F answer) {
  Archive* archive = Resolve(handle);
  if (archive == nullptr) return invalid;
  const T value = answer(archive);
  ReleaseArchive(archive);
  return value;
}

}  // namespace

bool SFileGetArchiveOffset(ArchiveHandle handle, uint64_t* offset) {
  return Query(handle, false, [&](Archive* a) {
    *offset = a->headerOffset;
    return true;
  });
}
uint32_t SFileGetSectorSize(ArchiveHandle handle) {
  return Query(handle, 4096u, [](Archive* a) { return a->creation.sectorSize; });
}
uint32_t SFileGetHeaderSize(ArchiveHandle handle) {
  return Query(handle, 0u, [](Archive* a) { return a->header.headerSize; });
}
int32_t SFileGetRawChunkSize(ArchiveHandle handle) {
  // Only the 208-byte header has room for a chunk size, so a shorter one gives 0 whatever the
  // field holds.
  return Query(handle, 0, [](Archive* a) { return a->header.headerSize == 208 ? a->header.rawChunkSize : 0; });
}
int32_t SFileGetCreateChunkSize(ArchiveHandle handle) {
  return Query(handle, 0, [](Archive* a) { return a->creation.rawChunkSize; });
}
uint16_t SFileGetFormatVersion(ArchiveHandle handle) {
  return Query(handle, static_cast<uint16_t>(0), [](Archive* a) { return a->header.version; });
}
bool SFileHasPatchBits(ArchiveHandle handle) {
  return Query(handle, false, [](Archive* a) {
    Archive* tables = TablesOf(a);
    const bool bits = tables != nullptr && (tables->attributesPresent & 0x8) != 0;
    ReleaseArchiveIfAny(tables);
    return bits;
  });
}
bool SFileArchiveHasTables(ArchiveHandle handle) {
  return Query(handle, false, [](Archive* a) {
    // A view answers true without a look at its parent. Other records need both halves: a table to
    // find names in, and a block table or BET with at least one entry.
    if (a->parent != 0) return true;
    const bool hashes = !a->hashes.empty() || a->het != nullptr;
    const bool blocks = !a->blocks.empty() || (a->bet != nullptr && a->bet->entryCount > 0);
    return hashes && blocks;
  });
}
uint32_t SFileGetBlockCount(ArchiveHandle handle) {
  return Query(handle, 0u, [](Archive* a) {
    Archive* tables = TablesOf(a);
    uint32_t count = 0;
    if (tables != nullptr)
      count = tables->bet != nullptr ? tables->bet->entryCount : static_cast<uint32_t>(tables->blocks.size());
    ReleaseArchiveIfAny(tables);
    return count;
  });
}
uint64_t SFileGetArchiveSize(ArchiveHandle handle) {
  return Query(handle, uint64_t{0}, [](Archive* a) { return a->header.archiveSize; });
}

// Asks for the same modes as SFileOpenArchive, so a writer requests the exclusive lock again. The
// request goes to the existing stream, so the records that share it keep their pointers.
bool ReopenFileStream(System_Ulvik::FileStream* stream, bool writable) {
  if (stream == nullptr || stream->name == nullptr) return false;
  System_Ulvik::IORequest request;
  request.code = System_Ulvik::IO_REOPEN;
  request.name = stream->name;
  request.openFlags =
      static_cast<uint32_t>(writable ? Corvanta::File::MODE_UPDATE_EXISTING_SHARED | Corvanta::File::MODE_LOCK_EXCLUSIVE
                                     : Corvanta::File::MODE_READ_EXISTING_SHARED);
  return System_Ulvik::SendRequest(stream, &request);
}

bool SFileReopenArchiveFile(ArchiveHandle handle) try {
  return Query(handle, false, [](Archive* a) {
    return ReopenFileStream(a->DiskStream(), (a->openFlags & ARCHIVE_OPEN_WRITE_BACKUP) != 0);
  });
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileReopenArchiveFile");
  return false;
}

namespace {

// Whether the stored bytes of every entry lie inside the archive and apart
// from those of the others, chunk digests included.
bool PlacesLieApart(Archive* archive, uint32_t blockCount, uint64_t archiveSize) {
  using Place = std::pair<uint64_t, uint64_t>;
  // Delete markers and empty files hold no bytes (an empty file sits at 0).
  auto placeOf = [&](uint32_t i, Place* place) {
    const BlockEntry entry = GetBlockEntry(archive, i);
    if ((entry.flags & BLOCK_DELETE_MARKER) || entry.storedSize == 0) return false;
    *place = {entry.position, entry.position + RawSize(archive, entry.storedSize)};
    return true;
  };
  // The second test catches an end that wrapped past 64 bits and would otherwise pass as a small
  // one.
  auto inside = [&](const Place& place) { return place.second <= archiveSize && place.second >= place.first; };
  // Files added at the end come in the order of their places: they are
  // checked as they come. A file written into freed space has a later
  // entry than the files behind it: then all are gathered and sorted.
  Place last{0, 0}, place;
  // Places 208-300, 300-450 and 450-500 run through without being stored, as touching is no
  // overlap. If 300-450 comes before 208-300, the second sorts below the first and the loop stops
  // for the full pass. Two entries at the same place do not sort below each other and fail the
  // overlap test.
  uint32_t i = 0;
  for (; i < blockCount; ++i) {
    if (!placeOf(i, &place)) continue;
    if (!inside(place)) return false;
    if (place < last) break;
    if (place.first < last.second) return false;
    last = place;
  }
  if (i == blockCount) return true;
  std::vector<Place> places;
  // Starts again at the first entry, since the first pass remembered only the last place, and
  // repeats the range test because entries behind the stop have not had it.
  for (i = 0; i < blockCount; ++i) {
    if (!placeOf(i, &place)) continue;
    if (!inside(place)) return false;
    places.push_back(place);
  }
  std::sort(places.begin(), places.end());
  // Once sorted by start, comparing neighbours is enough: if no neighbours overlap, no two places
  // further apart can.
  for (size_t k = 1; k < places.size(); ++k)
    if (places[k].first < places[k - 1].second) return false;
  return true;
}

}  // namespace

bool SFileVerifyArchive(ArchiveHandle handle) try {
  Archive* view = Resolve(handle);
  if (view == nullptr) return false;
  Archive* archive = TablesOf(view);
  ReleaseArchive(view);
  if (archive == nullptr) return false;
  // Comes before the counting, which reads the tables. A failure only clears ok, so control still
  // reaches the common release at the end.
  bool ok = InitializeTables(archive);
  const uint32_t blockCount =
      archive->bet != nullptr ? archive->bet->entryCount : static_cast<uint32_t>(archive->blocks.size());
  const bool hasHashes = !archive->hashes.empty() || archive->het != nullptr;
  ok = ok && hasHashes && blockCount > 0;
  if (ok && archive->het == nullptr) {
    // Values from kHashEntryDeleted up are markers; a lower one must name an existing entry. With
    // 10 entries, 9 passes and 10 fails.
    for (const HashEntry& entry : archive->hashes)
      if (entry.blockIndex < kHashEntryDeleted && entry.blockIndex >= blockCount) ok = false;
  }
  // Positions are relative to the header; the data must lie inside the archive.
  const uint64_t archiveSize = archive->archiveEnd > archive->headerOffset ? archive->archiveEnd - archive->headerOffset
                                                                           : archive->header.archiveSize;
  // With the header at 512 and the end at 10512, places may reach 10000. The header's own size is
  // used when the end does not lie past the header, which also keeps the subtraction from
  // wrapping.
  ok = ok && PlacesLieApart(archive, blockCount, archiveSize);
  if (ok) {
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
    // The archive's mutex covers both taking the name list and giving it back.
    ok = AcquireNameList(archive);
    ReleaseNameList(archive);
  }
  ReleaseArchive(archive);
  return ok;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileVerifyArchive");
  return false;
}
