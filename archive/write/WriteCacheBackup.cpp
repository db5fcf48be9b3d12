/*
 * Saves what a change may overwrite in an archive, its header and the stretch from the first
 * special file or table to the end of the file, and puts it back later if the side file is still
 * there. WriteWriteCacheBackup builds one image: 24 bytes of records, the header copy, the tail
 * copy and an MD5 digest of everything before it. LoadWriteCacheBackup checks such an image
 * against the archive's size, and ReplayWriteCacheBackup writes it back and then deletes the side
 * file. The backup must be taken before the first change, since it copies what is on disk at that
 * moment.
 */
#include "archive/write/WriteCacheBackup.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/format/ArchiveHeader.h"
#include "archive/format/LittleEndian.h"
#include "archive/io/IOLayer.h"
#include "archive/io/WriteStep.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/tables/Tables.h"
#include "archive/write/WriteBytes.h"
#include "base/file/File.h"
#include "base/file/OpenMode.h"
#include "base/hash/MD5.h"

namespace File = Corvanta::File;
namespace H = System_Ulvik::Header;
using System_Ulvik::LoadU32;
using System_Ulvik::LoadU64;
using System_Ulvik::StoreU32;
using System_Ulvik::StoreU64;

namespace {

constexpr uint32_t kBackupHeaderSize = 24;
constexpr uint32_t kDigestSize = 16;

// Versions above 3 get the longest header too.
uint32_t HeaderLength(uint16_t version) {
  return version == 0 ? H::kSizeV0 : version == 1 ? H::kSizeV1 : version == 2 ? H::kSizeV2 : H::kSizeV3;
}

bool IsValidHeaderLength(uint32_t length) {
  return length == H::kSizeV0 || length == H::kSizeV1 || length == H::kSizeV2 || length == H::kSizeV3;
}

bool ReadAll(File::Handle* file, void* data, uint64_t offset, uint32_t length) {
  return length == 0 || File::ReadExact(file, data, static_cast<int64_t>(offset), static_cast<int32_t>(length), 0);
}

// A short read counts as a failure, so callers don't see a half-filled buffer reported as good.
bool StreamRead(System_Ulvik::FileStream* stream, void* data, uint64_t offset, uint32_t length) {
  uint32_t count = length;
  return length == 0 || (stream->Read(data, offset, &count) && count == length);
}

}  // namespace

std::string WriteCacheBackupName(const char* path) { return std::string(path ? path : "") + ".writeCacheBackup"; }

// Gives "" instead of null at every missing link, so callers can test the first character
// directly.
const char* GetStreamName(const ArchiveFileHandle* file) {
  return file != nullptr && file->stream != nullptr && file->stream->name != nullptr ? file->stream->name : "";
}

// The side file's name is built from the stream's name, so a stream without one cannot have a
// backup.
bool IsWriteCacheEnabled(const Archive* archive) {
  return (archive->openFlags & ARCHIVE_OPEN_WRITE_BACKUP) && archive->stream != nullptr &&
         GetStreamName(archive->stream)[0] != '\0' && archive->closeCallback == nullptr;
}

// Takes the lowest start among the special files and tables. With the archive end at 5000,
// "(listfile)" at 4200 and the hash table at 4600, the tail starts at 4200.
uint64_t ComputeBackupTail(Archive* archive) {
  const uint64_t end = archive->archiveEnd - archive->headerOffset;
  uint64_t tail = end;
  for (const char* name : {"(attributes)", "(listfile)", "(signature)"}) {
    const uint64_t position = GetFilePosition(archive, name);
    if (position != kFilePositionNotFound) tail = std::min(tail, position);
  }
  // Tables that lie before the end would be overwritten by new data too.
  const ArchiveHeaderFields& h = archive->header;
  const uint32_t headerSize = HeaderLength(h.version);
  // A table position below the header's length, such as the 0 of an absent table, is no real place
  // and is skipped.
  for (uint64_t position : {h.hashTablePosition, h.blockTablePosition, h.hiBlockPosition, h.hetPosition, h.betPosition})
    if (position >= headerSize && position < tail) tail = position;
  return tail;
}

bool WriteWriteCacheBackup(Archive* archive) {
  if (!IsWriteCacheEnabled(archive)) return false;
  System_Ulvik::FileStream* disk = archive->DiskStream();
  const std::string name = WriteCacheBackupName(GetStreamName(archive->stream));
  const uint32_t headerLength = HeaderLength(archive->header.version);
  const uint64_t tail = ComputeBackupTail(archive);
  // The tail runs to the end of the file: bytes behind the archive (a
  // signature block) are part of what a replay must give back.
  uint64_t fileEnd = 0;
  if (!disk->GetSize(&fileEnd)) return false;
  // If the file ends before the tail starts, this makes the tail length 0 instead of letting the
  // subtraction wrap.
  fileEnd = std::max(fileEnd, tail);
  const uint64_t tailLength = fileEnd - tail;
  // Keeps the whole image within 32 bits, which the casts and counts below rely on.
  if (tailLength > UINT32_MAX - headerLength - kBackupHeaderSize - kDigestSize) return false;

  // With a 208-byte header and a tail of 1000 bytes the image takes 24 + 208 + 1000 + 16 = 1248
  // bytes, and the digest covers the first 1232. The records sit at 0, 8, 12 and 20, the same
  // places LoadWriteCacheBackup reads.
  std::vector<uint8_t> image(kBackupHeaderSize + headerLength + tailLength + kDigestSize);
  StoreU64(image.data(), archive->headerOffset);
  StoreU32(image.data() + 8, headerLength);
  StoreU64(image.data() + 12, archive->headerOffset + tail);
  StoreU32(image.data() + 20, static_cast<uint32_t>(tailLength));
  if (!StreamRead(disk, image.data() + kBackupHeaderSize, 0, headerLength) ||
      !StreamRead(disk, image.data() + kBackupHeaderSize + headerLength, tail, static_cast<uint32_t>(tailLength)))
    return false;
  const uint32_t hashed = static_cast<uint32_t>(image.size()) - kDigestSize;

  System_Ulvik::NoteWriteStep("create backup");
  File::Handle* file = nullptr;
  if (!File::Open(name.c_str(), File::MODE_UPDATE_EXCLUSIVE, &file)) return false;
  // Header and tail copies go first, then the records in front of them, and the digest last. A
  // backup cut short before the digest has the wrong size and is refused when loaded.
  bool ok = WriteFileBytes(file, image.data() + kBackupHeaderSize, kBackupHeaderSize, hashed - kBackupHeaderSize) &&
            WriteFileBytes(file, image.data(), 0, kBackupHeaderSize);
  // The digest covers what the file really holds.
  if (ok) ok = ReadAll(file, image.data(), 0, hashed);
  if (ok) {
    Corvanta::Hash::MD5(image.data() + hashed, image.data(), hashed);
    ok = WriteFileBytes(file, image.data() + hashed, hashed, kDigestSize) && File::Flush(file);
  }
  File::Close(file);
  if (!ok) {
    System_Ulvik::NoteWriteStep("delete backup");
    File::Delete(name.c_str());
  }
  archive->writeCacheBackupWritten = ok;
  archive->backupTail = tail;
  return ok;
}

// The fields of `image` are filled before they are checked, so they mean something only when the
// result is true; on failure just the bytes are cleared.
bool LoadWriteCacheBackup(const char* path, uint64_t fileSize, WriteCacheBackupImage* image) {
  const std::string name = WriteCacheBackupName(path);
  // Most archives have none: a failed open would leave its words on the error chain.
  if (!File::IsFile(name.c_str())) return false;
  File::Handle* file = nullptr;
  if (!File::Open(name.c_str(), File::MODE_READ_EXISTING_SHARED, &file)) return false;
  bool valid = false;
  File::FileInfo info;
  uint8_t head[kBackupHeaderSize];
  if (File::GetFileInfo(file, &info) && info.size >= kBackupHeaderSize + kDigestSize &&
      ReadAll(file, head, 0, kBackupHeaderSize)) {
    image->headerPosition = LoadU64(head);
    image->headerLength = LoadU32(head + 8);
    image->tailPosition = LoadU64(head + 12);
    image->tailLength = LoadU32(head + 20);
    // Summed in 64 bits, so two large 32-bit lengths cannot wrap round to a small total.
    const uint64_t total = uint64_t{kBackupHeaderSize} + image->headerLength + image->tailLength + kDigestSize;
    // A record is only trusted when it describes a header and a tail
    // that fit the archive file as it is.
    const bool inside = IsValidHeaderLength(image->headerLength) && image->headerPosition <= fileSize &&
                        image->headerLength <= fileSize - image->headerPosition && image->tailPosition <= fileSize &&
                        image->headerPosition + image->headerLength <= image->tailPosition;
    // Memory is taken only once the recorded lengths add up to the real size of the backup file.
    if (inside && static_cast<uint64_t>(info.size) == total && total <= UINT32_MAX) {
      image->bytes.resize(total);
      const uint32_t hashed = static_cast<uint32_t>(total) - kDigestSize;
      if (ReadAll(file, image->bytes.data(), 0, static_cast<uint32_t>(total))) {
        const Corvanta::Hash::MD5Digest digest = Corvanta::Hash::MD5(image->bytes.data(), hashed);
        // The saved header must be as long as its own format's header.
        valid = std::memcmp(digest.data(), image->bytes.data() + hashed, kDigestSize) == 0 &&
                HeaderLength(System_Ulvik::LoadU16(image->Header() + H::VERSION)) == image->headerLength;
      }
    }
  }
  File::Close(file);
  if (!valid) image->bytes.clear();
  return valid;
}

bool ReplayWriteCacheBackup(ArchiveFileHandle* archiveFile) {
  const char* path = GetStreamName(archiveFile);
  if (path[0] == '\0' || !File::IsFile(WriteCacheBackupName(path).c_str())) return false;
  System_Ulvik::FileStream* disk = archiveFile->stream;
  bool ok = false;
  uint64_t diskSize = 0;
  WriteCacheBackupImage image;
  const bool valid = disk->GetSize(&diskSize) && LoadWriteCacheBackup(path, diskSize, &image);
  if (valid) {
    // Tail first, header last. If the tail cannot be written, the header is left alone and the
    // backup stays for another try.
    ok = WriteStreamBytes(disk, image.Tail(), image.tailPosition, image.tailLength) &&
         WriteStreamBytes(disk, image.Header(), image.headerPosition, image.headerLength);
    if (ok) {
      System_Ulvik::IORequest request;
      request.code = System_Ulvik::IO_SET_SIZE;
      // Drops what the change had added behind the saved end: a tail at 4200 of 1000 bytes gives a
      // file of 5200. The flush follows, so the backup is deleted only after the restored bytes
      // were flushed.
      request.offset = image.tailPosition + image.tailLength;
      ok = System_Ulvik::SendRequest(disk, &request) && disk->Flush();
    }
  }
  // A valid backup whose replay failed is kept for the next try.
  if (ok || !valid) RemoveWriteCacheBackup(path);
  return ok;
}

bool ReplayWriteCacheBackupAt(const char* path) {
  // Checked before opening, so an archive without a backup is not opened for writing or locked.
  if (!File::IsFile(WriteCacheBackupName(path).c_str())) return false;
  System_Ulvik::FileStream* disk = System_Ulvik::FileStream::Open(
      System_Ulvik::IOSTACK_OS_FILE, path,
      static_cast<uint32_t>(File::MODE_UPDATE_EXISTING_SHARED | File::MODE_LOCK_EXCLUSIVE));
  if (disk == nullptr) return false;
  // A handle on the stack is enough, as the replay uses only its stream; the stream itself is
  // released here.
  ArchiveFileHandle cell{disk};
  const bool replayed = ReplayWriteCacheBackup(&cell);
  disk->Release();
  return replayed;
}

void RemoveWriteCacheBackup(const char* path) {
  const std::string name = WriteCacheBackupName(path);
  if (!File::IsFile(name.c_str())) return;
  System_Ulvik::NoteWriteStep("delete backup");
  File::Delete(name.c_str());
}
