/*
 * Repairs damaged archive data by marking the bad byte range as remote in the storage layer and
 * then reading it again. A range can only be marked when the storage entry has a partial file;
 * some paths fall back on deleting the cached file and reopening it by name. Offsets are moved
 * from the file stream to its base stream, and from there to the storage file, before a range is
 * marked. Progress goes to the repair log, the error chain and three process-wide callbacks.
 * MakeErrorHandler decides, when a stream is opened, whether its errors lead to these repairs or
 * are just refused.
 */
#include "archive/repair/RepairOnDemand.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "archive/api/FileCreate.h"
#include "archive/api/FileOpen.h"
#include "archive/api/FileServices.h"
#include "archive/format/RepairRange.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveAccessors.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/IOHandler.h"
#include "archive/io/UvkErrorHandler.h"
#include "base/log/perfile/PerFileLog.h"
#include "base/streaming/locality/ArchiveLocality.h"
#include "base/string/Compare.h"

namespace Corvanta::Ulvik {
namespace {

// Process-wide and atomic, so they can be replaced while other threads report repairs. Null means
// that the report is dropped.
std::atomic<RepairCorruptedCallback> g_corrupted{nullptr};
std::atomic<RepairFailedCallback> g_failed{nullptr};
std::atomic<RepairDoneCallback> g_repaired{nullptr};

// The limit counts a terminating zero, so a tag keeps at most 1023 characters.
constexpr size_t kTagSize = 1024;
constexpr uint32_t kOpenStandalone = 0x800;

// The storage entry behind a disk stream's file, with a reference; null when none.
Corvanta::Storage::StorageEntry* EntryOf(const System_Ulvik::FileStream* disk) {
  // The caller must give the reference back with ReleaseEntry, as HasPartialFile and MarkRemote do
  // on their only way out.
  return Corvanta::Storage::StorageHandle::Find(disk != nullptr ? disk->osFile : nullptr);
}

// Callers use this as the test for whether a repair is possible and log the storage file as
// readonly when it fails. The answer is worked out before the entry is released, since the entry
// can't be used afterwards.
bool HasPartialFile(const System_Ulvik::FileStream* disk) {
  Corvanta::Storage::StorageEntry* entry = EntryOf(disk);
  const bool has = entry != nullptr && entry->GetPartialFile() != nullptr;
  Corvanta::Storage::StorageHandle::ReleaseEntry(entry);
  return has;
}

// The offset counts from the archive header. With a dataShift of 512, offset 4096 marks the range
// from byte 4608 of the storage file.
bool MarkRemote(const System_Ulvik::FileStream* disk, uint64_t offset, uint32_t length) {
  Corvanta::Storage::StorageEntry* entry = EntryOf(disk);
  // The disk stream counts from the archive header; the storage from the
  // file's start. The entry's lock keeps the storage thread's chunk writes
  // out while the range is marked.
  const bool ok = entry != nullptr && entry->InvalidateRange(offset + disk->dataShift, length);
  Corvanta::Storage::StorageHandle::ReleaseEntry(entry);
  return ok;
}

std::string Tag(const char* kind, const System_Ulvik::FileStream* stream) {
  const Archive* archive = stream != nullptr ? stream->archive : nullptr;
  // Kind "M", archive "a" and file "b" give "M-A-a;F-b;". An empty kind drops the leading dash as
  // well, giving "A-a;F-b;".
  std::string tag = kind[0] != '\0' ? std::string(kind) + "-" : std::string();
  tag += std::string("A-") + (archive != nullptr ? archive->name : "") + ";F-" +
         (stream != nullptr && stream->name != nullptr ? stream->name : "") + ";";
  if (tag.size() >= kTagSize) tag.resize(kTagSize - 1);
  return tag;
}

// A result other than null also proves that the stream and its handler exist, and callers rely on
// this when they use stream->handler without another check.
System_Ulvik::FileStream* BaseOf(const System_Ulvik::FileStream* stream) {
  return stream != nullptr && stream->handler != nullptr ? stream->handler->Base() : nullptr;
}

}  // namespace

// Passing null for a callback switches that report off.
void SFileSetRepairCallbacks(RepairCorruptedCallback corrupted, RepairFailedCallback failed,
                             RepairDoneCallback repaired) {
  g_corrupted.store(corrupted);
  g_failed.store(failed);
  g_repaired.store(repaired);
}

void CallRepairCorrupted(const char* event, uint64_t offset, uint32_t length) {
  // Loaded once into a local, so the pointer that is tested is the one that is called even if
  // another thread replaces it in between. The other two callers work the same way.
  if (auto callback = g_corrupted.load()) callback(event, offset, length);
}
void CallRepairFailed(const char* tag, uint64_t offset, uint32_t length, const char* reason) {
  if (auto callback = g_failed.load()) callback(tag, offset, length, reason);
}
void CallRepairDone(const char* tag, uint64_t offset, uint32_t length) {
  if (auto callback = g_repaired.load()) callback(tag, offset, length);
}

void RepairLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Corvanta::Log::VPrintf(0, kRepairLogName, format, arguments);
  va_end(arguments);
}

// Gives "archive # file", or just the file name when the stream has no archive. It accepts null,
// so handlers can build their messages before they check the stream.
std::string DescribeFile(const System_Ulvik::FileStream* stream) {
  if (stream == nullptr) return "<invalid handle>";
  const char* name = stream->name != nullptr ? stream->name : "";
  if (stream->archive == nullptr) return name;
  return std::string(stream->archive->name) + " # " + name;
}

std::string DescribeStream(const System_Ulvik::FileStream* disk) {
  if (disk == nullptr) return "<invalid handle>";
  return disk->name != nullptr ? disk->name : "";
}

// The offset is relative to the stream's own data, unlike in RepairChunk, where it already counts
// from the archive header.
bool MarkOffsetRemote(uint64_t offset, System_Ulvik::FileStream* stream, uint32_t length) {
  System_Ulvik::FileStream* base = BaseOf(stream);
  if (base == nullptr || base->osFile == nullptr) return false;
  // With a BaseOffset of 1000, offset 8192 becomes 9192, and MarkRemote then adds the disk's
  // dataShift. The parameter itself is changed, so the messages below show the offset in the base
  // stream.
  offset += stream->handler->BaseOffset();
  const std::string file = DescribeFile(stream);
  if (MarkRemote(base, offset, length)) {
    RepairLog("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", file.c_str(),
              static_cast<long long>(offset), static_cast<int>(length));
    return true;
  }
  RepairLog("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", file.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  PushErrorText(SFILE_ERROR_FILE_INVALID, "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                "MarkOffsetRemote", file.c_str(), static_cast<long long>(offset), static_cast<int>(length));
  return false;
}

// Only marks the range and reads nothing back: "repaired" here means that the range is now remote.
// The caller has to read the section again to get its bytes.
bool RepairChunk(uint64_t offset, System_Ulvik::FileStream* disk, uint32_t length) {
  const std::string file = DescribeStream(disk);
  RepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", file.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  CallRepairCorrupted("Section_corrupted", offset, length);
  const bool marked = MarkRemote(disk, offset, length);
  // There is no single file to name, so the disk stream's name takes the archive's place and the
  // file part stays empty.
  std::string tag = "S-A-" + file + ";F-;";
  if (tag.size() >= kTagSize) tag.resize(kTagSize - 1);
  if (marked) {
    RepairLog("Repaired bad section: file = %s, offset = %lld, length = %d\n", file.c_str(),
              static_cast<long long>(offset), static_cast<int>(length));
    CallRepairDone(tag.c_str(), offset, length);
  } else {
    RepairLog("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", file.c_str(),
              static_cast<long long>(offset), static_cast<int>(length));
    CallRepairFailed(tag.c_str(), offset, length, "make_remote_error");
    PushErrorText(SFILE_ERROR_FILE_INVALID, "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d",
                  "RepairChunk", file.c_str(), static_cast<long long>(offset), static_cast<int>(length));
  }
  return marked;
}

bool RepairArchiveSection(uint64_t offset, System_Ulvik::FileStream* disk, uint32_t length) {
  // Checked first, so a readonly storage file produces a log line but no corruption or failure
  // callback.
  if (HasPartialFile(disk)) return RepairChunk(offset, disk, length);
  RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", DescribeStream(disk).c_str());
  return false;
}

// Replaces the whole file instead of a range: deletes it, opens it again by name and reads the
// wanted bytes into the buffer. True means that all of length was read; on false the buffer must
// not be used.
bool RepairCacheFile(void* buffer, System_Ulvik::FileStream* stream, uint64_t offset, uint32_t length) {
  if (stream == nullptr || stream->archive == nullptr || stream->name == nullptr) return false;
  // Copied because the name is needed after the file has been removed, when the stream's own
  // string may no longer be relied on.
  const std::string name = stream->name;
  // The handle recorded as owner comes first; the archive's own handle is used only when that is
  // 0.
  const ArchiveHandle owner = stream->ownerHandle != 0 ? stream->ownerHandle : stream->archive->handle;
  const bool removed = SFileRemoveFile(owner, name.c_str(), 0) != 0;
  // The size test keeps size() - 4 from wrapping on short names; ".wav" itself, with four
  // characters, still matches. WAV files are deleted but not read again, so this branch returns
  // false even when the deletion worked, and it makes no callback.
  if (name.size() > 3 && String::CompareNoCase(name.c_str() + name.size() - 4, ".wav") == 0) {
    if (removed)
      RepairLog("Deleted and skipped reloading cached WAV file %s\n", name.c_str());
    else
      PushErrorText(SFILE_ERROR_FILE_INVALID, "%s -  Failed to delete %s", "RepairCacheFile", name.c_str());
    return false;
  }
  const std::string tag = Tag("", stream);
  if (!removed) {
    RepairLog("Failed to delete %s\n", name.c_str());
    CallRepairFailed(tag.c_str(), offset, length, "delete_file_error");
    PushErrorText(SFILE_ERROR_FILE_INVALID, "%s -  Error in deleting %s", "RepairCacheFile", name.c_str());
    return false;
  }
  RepairLog("Successfully deleted %s\n", name.c_str());
  ArchiveFileHandle* file = nullptr;
  // Opened with archive handle 0, not with owner, so the lookup isn't tied to the archive the file
  // was just removed from.
  if (SFileOpenFileEx(0, name.c_str(), nullptr, 0, &file, nullptr, kAnyStoredSize) == 0) {
    RepairLog("Failed to reopen %s\n", name.c_str());
    CallRepairFailed(tag.c_str(), offset, length, "open_file_error");
    return false;
  }
  // An offset with its top bit set is negative as a signed number and is replaced by 0, the start
  // of the file.
  SFileSetFilePosition(file, static_cast<int64_t>(offset) < 0 ? 0 : offset);
  uint32_t read = 0;
  // A short read counts as a failure, though the buffer may then be partly overwritten. The file
  // is closed in both cases.
  const bool ok = SFileReadFile(file, buffer, length, &read) && read == length;
  SFileCloseFile(file);
  if (ok) {
    RepairLog("Successfully reloaded %s\n", name.c_str());
    CallRepairDone(tag.c_str(), offset, length);
  } else {
    RepairLog("Failed to reload %s\n", name.c_str());
    CallRepairFailed(tag.c_str(), offset, length, "read_file_error");
  }
  return ok;
}

// ---- handlers ----

bool UvkErrorHandler::Disabled(const char* slot, System_Ulvik::FileStream* stream) {
  // Names the refused slot and the file in the error chain. The constant false lets each default
  // handler below be a single return.
  PushErrorText(SFILE_ERROR_FILE_IO_ERROR, "'%s' error handler disabled for '%s'.", slot, DescribeFile(stream).c_str());
  return false;
}

// The default handlers repair nothing. A derived handler overrides the slots it can deal with, and
// the others keep refusing through Disabled.
bool UvkErrorHandler::HandleInitSectorTableError(System_Ulvik::FileStream* stream, void*, uint64_t, uint32_t) {
  return Disabled("HandleInitSectorTableError", stream);
}
bool UvkErrorHandler::HandleReadChecksumError(System_Ulvik::FileStream* stream) {
  return Disabled("HandleReadChecksumError", stream);
}
bool UvkErrorHandler::HandleReadUVKFileError(System_Ulvik::FileStream* stream, void*, uint64_t, uint32_t*) {
  return Disabled("HandleReadUVKFileError", stream);
}
bool UvkErrorHandler::HandleWriteFileError(System_Ulvik::FileStream* stream, const void*, uint64_t) {
  return Disabled("HandleWriteFileError", stream);
}
bool UvkErrorHandler::HandleMD5BlockError(System_Ulvik::FileStream* stream, uint8_t*, uint64_t, uint32_t, uint32_t,
                                          uint32_t, uint8_t*) {
  return Disabled("HandleMD5BlockError", stream);
}
bool UvkErrorHandler::HandleNonStreamableFileError(System_Ulvik::FileStream* stream, void*, uint64_t, uint32_t) {
  return Disabled("HandleNonStreamableFileError", stream);
}

// Marks both the damaged part of the sector table and the file's block digests as remote, then
// reads the table part again into the caller's buffer. If either range can't be marked, the whole
// file is replaced through RepairCacheFile.
bool UvkRepairOnDemandErrorHandler::HandleInitSectorTableError(System_Ulvik::FileStream* stream, void* table,
                                                               uint64_t offset, uint32_t length) {
  const std::string file = DescribeFile(stream);
  RepairLog("Detected UVK sector table error: file = %s, offset = %lld, length = %d\n", file.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  Archive* archive = stream != nullptr ? stream->archive : nullptr;
  System_Ulvik::FileStream* disk = archive != nullptr ? archive->DiskStream() : nullptr;
  // A disk stream that isn't null also proves that the stream and archive exist. The chunk size
  // must be positive because it is the divisor below.
  if (disk == nullptr || archive->header.rawChunkSize <= 0) return false;
  if (!HasPartialFile(disk)) {
    RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", DescribeStream(disk).c_str());
    return false;
  }
  RepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n", file.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  CallRepairCorrupted("Section_corrupted", offset, length);
  const System_Ulvik::StreamEntry& e = stream->entry;
  // dataPosition counts from the file's start, while MarkRemote expects an offset from the archive
  // header, so the header's own offset is taken off.
  const uint64_t start = e.dataPosition - archive->headerOffset;
  // A stored size of 0 stands for data that takes up fileSize bytes.
  const uint64_t stored = e.storedSize != 0 ? e.storedSize : e.fileSize;
  const auto chunk = static_cast<uint64_t>(archive->header.rawChunkSize);
  // One 16-byte digest for each chunk, rounded up: 40000 stored bytes in chunks of 16384 make 3
  // chunks and 48 bytes of digests. They lie directly behind the stored data, hence start + stored
  // below.
  const uint64_t digests = 16 * ((stored + chunk - 1) / chunk);
  // MarkRemote takes a 32-bit length, so a larger digest area counts as a failure instead of being
  // cut short.
  if (MarkRemote(disk, start + offset, length) &&
      (digests > UINT32_MAX ? false : MarkRemote(disk, start + stored, static_cast<uint32_t>(digests)))) {
    RepairLog("Successfully made remote the section: file = %s, offset = %lld, length = %d\n", file.c_str(),
              static_cast<long long>(offset), static_cast<int>(length));
    const std::string tag = Tag("S", stream);
    System_Ulvik::FileStream* base = BaseOf(stream);
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Reset on each attempt because Read puts the number of bytes it got into it.
      uint32_t count = length;
      if (base != nullptr && base->Read(table, offset + stream->handler->BaseOffset(), &count) && count == length) {
        RepairLog("Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n", file.c_str(),
                  static_cast<long long>(offset), static_cast<int>(length));
        CallRepairDone(tag.c_str(), offset, length);
        return true;
      }
      PushErrorText(SFILE_ERROR_FILE_INVALID,
                    "%s - Failed to re-read the bad section: file = %s, offset = %lld, length = %d", "RepairFile",
                    file.c_str(), static_cast<long long>(offset), static_cast<int>(length));
      RepairLog("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n", file.c_str(),
                static_cast<long long>(offset), static_cast<int>(length));
    }
    // The ranges were marked but can't be read, so this path gives up without trying
    // RepairCacheFile.
    CallRepairFailed(tag.c_str(), offset, length, "read_error");
    return false;
  }
  RepairLog("Failed to make remote the section: file = %s, offset = %lld, length = %d\n", file.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  PushErrorText(SFILE_ERROR_FILE_INVALID,
                "%s - Failed to make remote the section: file = %s, offset = %lld, length = %d", "RepairFile",
                file.c_str(), static_cast<long long>(offset), static_cast<int>(length));
  // Reached only when marking failed. The file is deleted and reopened, and the table's bytes are
  // read from the new copy at the same offset.
  return RepairCacheFile(table, stream, offset, length);
}

// Repairs one block in two rounds, first its data and then its 16-byte digest; each is marked
// remote and read again. True means that both were read in full. Nothing here hashes the data, so
// comparing it with the new digest is left to the caller.
bool UvkRepairOnDemandErrorHandler::HandleMD5BlockError(System_Ulvik::FileStream* stream, uint8_t* data,
                                                        uint64_t digestTable, uint32_t block, uint32_t blockSize,
                                                        uint32_t amount, uint8_t* digest) {
  const std::string file = DescribeFile(stream);
  RepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", file.c_str(), static_cast<int>(block),
            static_cast<int>(amount));
  // Reported before checking that a repair is possible, so this callback may not be followed by a
  // done or failed one. The block number takes the place of the offset.
  CallRepairCorrupted("MD5block_corrupted", block, amount);
  System_Ulvik::FileStream* base = BaseOf(stream);
  if (base == nullptr || base->osFile == nullptr || !HasPartialFile(base)) return false;
  const std::string tag = Tag("M", stream);
  // Widened before multiplying: block 70000 of 65536 bytes starts at 4587520000, which doesn't fit
  // in 32 bits.
  const uint64_t dataOffset = uint64_t{block} * blockSize;
  // Must come before the read, which would otherwise get the same damaged bytes. The offset is
  // passed without BaseOffset, because MarkOffsetRemote adds it.
  if (!MarkOffsetRemote(dataOffset, stream, amount)) {
    RepairLog("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n", file.c_str(),
              static_cast<int>(block), static_cast<int>(amount));
    CallRepairFailed(tag.c_str(), block, amount, "make_remote_error");
    PushErrorText(SFILE_ERROR_FILE_INVALID, "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)",
                  "HandleMD5BlockError", file.c_str(), static_cast<int>(block), static_cast<int>(amount));
    return false;
  }
  uint32_t count = amount;
  // The null test also covers the digest read further down, which uses the same function pointer.
  if (stream->readEntry == nullptr || !stream->readEntry(stream->handler, data, dataOffset, &count) ||
      count != amount) {
    RepairLog("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", file.c_str(),
              static_cast<long long>(dataOffset), amount);
    // Read failures report a byte offset, while the marking failures in this method report the
    // block number.
    CallRepairFailed(tag.c_str(), dataOffset, amount, "read_data_error");
    PushErrorText(SFILE_ERROR_FILE_INVALID, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                  "HandleMD5BlockError", file.c_str(), static_cast<long long>(dataOffset), amount);
    return false;
  }
  RepairLog("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", file.c_str(),
            static_cast<long long>(dataOffset), amount);
  // Reports the data alone. A failure with the digest can still follow, so this callback doesn't
  // mean that the handler will return true.
  CallRepairDone(tag.c_str(), block, amount);
  // Digests are packed in block order: block 5 has its digest 80 bytes into the table. digestTable
  // is relative to the stream, just as dataOffset is.
  const uint64_t digestOffset = digestTable + 16ull * block;
  if (!MarkOffsetRemote(digestOffset, stream, 16)) {
    RepairLog("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n", file.c_str(),
              static_cast<int>(block), static_cast<int>(amount));
    CallRepairFailed(tag.c_str(), block, amount, "make_remote_error");
    PushErrorText(SFILE_ERROR_FILE_INVALID, "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)",
                  "HandleMD5BlockError", file.c_str(), static_cast<int>(block), static_cast<int>(amount));
    return false;
  }
  // Still holds the data's length from the first read, so it has to be set to the digest's size.
  count = 16;
  if (stream->readEntry(stream->handler, digest, digestOffset, &count) && count == 16) {
    RepairLog("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", file.c_str(),
              static_cast<long long>(digestOffset), 16u);
    // The second done report for a fully repaired block, this time with an event name where the
    // first one had the file's tag.
    CallRepairDone("MD5block_repaired", block, amount);
    return true;
  }
  RepairLog("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", file.c_str(),
            static_cast<long long>(digestOffset), 16u);
  CallRepairFailed(tag.c_str(), digestOffset, 16, "read_md5_error");
  PushErrorText(SFILE_ERROR_FILE_INVALID, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                "HandleMD5BlockError", file.c_str(), static_cast<long long>(digestOffset), 16u);
  return false;
}

bool UvkRepairOnDemandErrorHandler::HandleNonStreamableFileError(System_Ulvik::FileStream* stream, void* buffer,
                                                                 uint64_t offset, uint32_t amount) {
  // No range is marked here; the file is deleted and loaded again as a whole, with the wanted part
  // read into the buffer.
  return RepairCacheFile(buffer, stream, offset, amount);
}

// The standalone flag wins over everything else, even without an archive. Otherwise, on-demand
// repair needs an archive with a positive raw chunk size and repair not disabled; the rest get the
// refusing base handler. The caller owns the new object.
UvkErrorHandler* MakeErrorHandler(uint32_t openFlags, const System_Ulvik::FileStream* stream) {
  if (openFlags & kOpenStandalone) return new UvkStandaloneRepairErrorHandler;
  const Archive* archive = stream != nullptr ? stream->archive : nullptr;
  if (archive != nullptr && archive->header.rawChunkSize > 0 && !IsRepairDisabled())
    return new UvkRepairOnDemandErrorHandler;
  return new UvkErrorHandler;
}

}  // namespace Corvanta::Ulvik

bool SFileGetBadBlocks(ArchiveFileHandle* file, std::vector<uint32_t>* blocks) {
  // When there is no file, stream or handler, the list is left as it was, so the caller must test
  // the result before using it.
  if (file == nullptr || file->stream == nullptr || file->stream->errorHandler == nullptr) return false;
  return file->stream->errorHandler->GetBadBlocks(blocks);
}
