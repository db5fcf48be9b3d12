/*
 * Spreads one 64-bit location space over files named data.000, data.001 and so on: the bits above
 * segmentBits_ choose the file and the rest are the offset in it. Reads and writes pass through
 * Prepare, which checks the range and opens the file on first use, and then transfer under the
 * mutex that guards the shared descriptors. RecordHeader ties a 30-byte header to its location by
 * a checksum and a fold. ReconstructIndex uses both to sweep the files for headers and collects
 * them in a ReconstructionScan, without needing an index.
 */
#include "kavo/game/container/ContainerStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log/crv/Record.h"
#include "base/string/Compare.h"
#include "base/string/LittleEndian.h"
#include "kavo/Lookup3.h"
#include "kavo/SyncFolder.h"
#include "qhl_shmem/SharedFile.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "ContainerStorage";
constexpr size_t kMaxPath = 1024;

// Shared by every build that reads the same data files: never change them.
constexpr uint32_t kRecordSeed = 0x5be1c9d3;
constexpr uint32_t kRecordTable[16] = {
    0x8f3a61c5, 0x1d7e04b9, 0xc25b93e7, 0x6a0fd812, 0xf4c8273d, 0x39e6b05a, 0xa7159ec4, 0x0b82f671,
    0xd9604a2f, 0x54ad1be8, 0xe3f7c906, 0x7c2958b3, 0x96d3e41c, 0x2f4b7d90, 0xb81e0a6d, 0x4570c3f2,
};

using Corvanta::LittleEndian::Load32;
using Corvanta::LittleEndian::Store32;

}  // namespace

// --- record header --------------------------------------------------------

uint32_t RecordHeader::CheckValue(uint64_t location) {
  // Works on the low 32 bits and may wrap. For location 100 the end is 130, and 130 % 16 = 2
  // selects the third table entry.
  const uint32_t end = static_cast<uint32_t>(location) + kSize;
  return end ^ kRecordTable[end % 16];
}

// Covers the 16 key bytes, the size, the channel and the state. The result itself sits behind
// them, at bytes 22 to 25.
uint32_t RecordHeader::Checksum(const uint8_t* header) { return HashLittle(header, 22, kRecordSeed); }

void RecordHeader::Build(uint8_t* header, const uint8_t* key, size_t keySize, ContainerFileSpan span, uint8_t channel,
                         uint8_t state) {
  std::memset(header, 0, kSize);
  const size_t n = keySize < 16 ? keySize : 16;
  // The key is stored backwards and cut at 16 bytes. A 9-byte key fills header[15] down to
  // header[7] and leaves header[0] to header[6] zero.
  for (size_t i = 0; i < n; ++i) header[15 - i] = key[i];
  Store32(header + 16, span.size);
  header[20] = channel;
  header[21] = state;
  Store32(header + 22, Checksum(header));
  uint8_t c[4], f[4] = {};
  Store32(c, CheckValue(span.offset));
  const uint32_t l = static_cast<uint32_t>(span.offset);
  // Every byte is XORed into the lane of its location mod 4. The last four bytes touch each lane
  // once, so setting them to check value XOR fold makes the fold of the whole header equal the
  // check value. The checksum must be in place before this loop, since it is folded too.
  for (uint32_t i = 0; i < 26; ++i) f[(l + i) % 4] ^= header[i];
  for (uint32_t i = 26; i < kSize; ++i) header[i] = c[(l + i) % 4] ^ f[(l + i) % 4];
}

bool RecordHeader::Verify(const uint8_t* header) { return Checksum(header) == Load32(header + 22); }

// Besides the checksum this proves the place: a header copied to another location normally folds
// to a value that does not match there.
bool RecordHeader::VerifyAt(const uint8_t* header, uint64_t location) {
  uint8_t f[4] = {};
  const uint32_t l = static_cast<uint32_t>(location);
  for (uint32_t i = 0; i < kSize; ++i) f[(l + i) % 4] ^= header[i];
  return Load32(f) == CheckValue(location) && Verify(header);
}

// Checks nothing itself, so the header has to be verified first. The key bytes are turned back
// into their original order.
ScannedRecord RecordHeader::Parse(const uint8_t* header, uint64_t location) {
  ScannedRecord record;
  record.location = location;
  record.size = Load32(header + 16);
  for (uint32_t i = 0; i < ContainerKey::kSize; ++i) record.key[i] = header[15 - i];
  record.channel = header[20];
  record.reserved = header[21];
  return record;
}

// --- data files -------------------------------------------------------------

ContainerStorage::ContainerStorage(const char* directory, uint32_t segmentCount, uint32_t segmentBits, bool readOnly)
    : directory_(directory ? directory : ""),
      segmentCount_(segmentCount),
      segmentBits_(segmentBits),
      readOnly_(readOnly),
      descriptors_(segmentCount, -1) {}

ContainerStorage::~ContainerStorage() { CloseAll(); }

// False means that the path was cut off and must not be used. Segment 7 gives data.007.
bool ContainerStorage::SegmentPath(uint32_t segment, char* path, size_t size) const {
  const int n = std::snprintf(path, size, "%s/data.%03u", directory_.c_str(), segment);
  return n > 0 && static_cast<size_t>(n) < size;
}

// An empty file gives -1 just like a missing one, so callers see a segment either with bytes or
// not at all.
int64_t ContainerStorage::SegmentSize(uint32_t segment) const {
  char path[kMaxPath + 1];
  struct stat st;
  // A link at the name is no segment file: it is never opened either.
  if (!SegmentPath(segment, path, sizeof path) || ::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    return -1;
  return st.st_size;
}

Error ContainerStorage::OpenSegment(uint32_t segment, bool forWrite) {
  if (segment >= segmentCount_) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Couldn't open the segmented storage - %d>=%d")
        .AddUInt(segment)
        .AddUInt(segmentCount_)
        .Emit();
    return E_INVALID_ARGUMENT;
  }
  // Held until the descriptor is stored, so two threads that need the same segment cannot both
  // open it and leak one descriptor.
  std::lock_guard<std::mutex> lock(mutex_);
  if (descriptors_[segment] >= 0) return E_SUCCESS;
  char path[kMaxPath + 1];
  int flags = (readOnly_ ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  if (forWrite && !readOnly_) flags |= O_CREAT;  // a read-only storage never makes files
  int fd = -1;
  bool created = false;
  if (SegmentPath(segment, path, sizeof path)) {
    // The first try leaves out O_CREAT, so that a success on the second try shows that the file
    // was missing and its folder needs a flush.
    fd = qhl::OpenSharedFile(path, flags & ~(O_CREAT | O_CLOEXEC));
    if (fd < 0 && errno == ENOENT && (flags & O_CREAT)) {
      fd = qhl::OpenSharedFile(path, flags & ~O_CLOEXEC);
      created = fd >= 0;
    }
  } else {
    // Gives the shared error path below a reason to report, since no open call has set one.
    errno = ENAMETOOLONG;
  }
  if (fd < 0) {
    // Saved before logging, which may change errno.
    const int error = errno;
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Open fail @[%d] for %s (%x): %s ErrorCode: %d")
        .AddUInt(segment)
        .AddString(path)
        .AddUInt(static_cast<uint32_t>(flags))
        .AddString(std::strerror(error))
        .AddInt(error)
        .Emit();
    // A missing file has its own code because Prepare turns it into an empty read.
    return error == ENOENT ? E_NOT_FOUND : E_IO_ERROR;
  }
  // The name of a new segment file must outlast a power cut like its bytes.
  if (created && !SyncFolder(directory_.c_str())) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to flush the folder of %s: %s")
        .AddString(path)
        .AddString(std::strerror(errno))
        .Emit();
  }
  descriptors_[segment] = fd;
  return E_SUCCESS;
}

// Flushes the whole segment file that holds the location, not just one record. The mutex covers
// just the descriptor lookup, so a slow flush does not hold up reads and writes. A segment that
// was not opened is an error.
Error ContainerStorage::Sync(uint64_t location) {
  const uint64_t segment = location >> segmentBits_;
  if (segment >= segmentCount_) return E_INVALID_SEGMENT;
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = descriptors_[segment];
  }
  if (fd < 0) return E_IO_ERROR;
  if (::fdatasync(fd) == 0) return E_SUCCESS;
  const int error = errno;
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "fdatasync fail @[%d]: %s")
      .AddUInt64(segment)
      .AddString(std::strerror(error))
      .Emit();
  return error == ENOSPC || error == EDQUOT ? E_DISK_FULL : E_IO_ERROR;
}

// Asks the kernel to begin writing the range and returns without waiting for it. This promises
// nothing after a power cut; Sync is still needed for that.
void ContainerStorage::StartSync(uint64_t location, uint32_t size) {
  const uint64_t segment = location >> segmentBits_;
  if (segment >= segmentCount_) return;
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = descriptors_[segment];
  }
  const uint64_t offset = location & ((uint64_t{1} << segmentBits_) - 1);
  if (fd >= 0) ::sync_file_range(fd, static_cast<off_t>(offset), size, SYNC_FILE_RANGE_WRITE);
}

// Descriptors go back to -1, so a later read or write opens its segment again.
void ContainerStorage::CloseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int& fd : descriptors_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Success with *fd still -1 means that there is nothing to transfer: either size is 0 or a read
// met a segment file that does not exist. Callers have to test the descriptor as well as the
// error.
Error ContainerStorage::Prepare(const void* buffer, uint64_t location, uint32_t size, bool forWrite, int* fd) {
  *fd = -1;
  if (buffer == nullptr) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "NULL data pointers are never allowed").Emit();
    return E_INVALID_ARGUMENT;
  }
  // With segmentBits_ = 20, location 0x200010 is offset 0x10 in segment 2.
  const uint64_t segment = location >> segmentBits_;
  if (segment >= segmentCount_) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Invalid segment number - %d>=%d")
        .AddUInt64(segment)
        .AddUInt(segmentCount_)
        .Emit();
    return E_INVALID_SEGMENT;
  }
  // A transfer must stay within one segment. With 20 bits, location 0xfffff takes size 1 but not
  // 2, whose last byte is 0x100000. The test for zero keeps size - 1 from wrapping.
  if (size != 0 && ((location + size - 1) >> segmentBits_) != segment) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Invalid segment number - %d!=%d")
        .AddUInt64(segment)
        .AddUInt64((location + size - 1) >> segmentBits_)
        .Emit();
    return E_INVALID_SEGMENT;
  }
  if (size == 0) return E_SUCCESS;
  const uint32_t s = static_cast<uint32_t>(segment);
  {
    // Released before OpenSegment, which locks the same non-recursive mutex and would otherwise
    // deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    *fd = descriptors_[s];
  }
  if (*fd < 0) {
    const Error opened = OpenSegment(s, forWrite);
    if (opened == E_NOT_FOUND && !forWrite) return E_SUCCESS;
    if (opened != E_SUCCESS) return E_IO_ERROR;
    std::lock_guard<std::mutex> lock(mutex_);
    *fd = descriptors_[s];
  }
  return E_SUCCESS;
}

// Reading past the end or from a missing file is no error: the call succeeds and *numRead tells
// how many bytes came. After a failure *numRead is 0, even if part of the buffer was filled.
Error ContainerStorage::Read(void* buffer, uint64_t location, uint32_t size, uint32_t* numRead) {
  if (numRead == nullptr) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Read operations require 'numRead' parameter").Emit();
    return E_INVALID_ARGUMENT;
  }
  *numRead = 0;
  int fd = -1;
  const Error prepared = Prepare(buffer, location, size, false, &fd);
  if (prepared != E_SUCCESS || fd < 0) return prepared;
  const uint64_t offset = location & ((uint64_t{1} << segmentBits_) - 1);
  // Positioned transfers: threads sharing a descriptor never race on its offset.
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked up again under the lock, because CloseAll may have run since Prepare and the old number
  // could by now belong to another file. Holding the lock through the loop keeps the descriptor
  // open until the transfer ends.
  fd = descriptors_[location >> segmentBits_];
  if (fd < 0) return E_SUCCESS;  // closed meanwhile: reads as empty
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, static_cast<uint8_t*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "read fail #%d @[%d|%d]: %s")
          .AddUInt(size)
          .AddUInt64(location >> segmentBits_)
          .AddUInt64(offset)
          .AddString(std::strerror(errno))
          .Emit();
      return E_IO_ERROR;
    }
    if (n == 0) break;  // end of file: a short read
    done += static_cast<uint32_t>(n);
  }
  *numRead = done;
  return E_SUCCESS;
}

// Fills the missing tail with zeros and reports the full size, so the caller cannot tell where the
// file ended. With 10 of 30 bytes read, bytes 10 to 29 become zero.
Error ContainerStorage::ReadPadded(void* buffer, uint64_t location, uint32_t size, uint32_t* numRead) {
  uint32_t got = 0;
  const Error error = Read(buffer, location, size, &got);
  if (error != E_SUCCESS) return error;
  if (got < size) std::memset(static_cast<uint8_t*>(buffer) + got, 0, size - got);
  if (numRead) *numRead = size;
  return E_SUCCESS;
}

// The bytes are handed to the kernel and not flushed; Sync does that. A failure midway leaves the
// part already written in the file.
Error ContainerStorage::Write(const void* buffer, uint64_t location, uint32_t size) {
  int fd = -1;
  const Error prepared = Prepare(buffer, location, size, true, &fd);
  if (prepared != E_SUCCESS || size == 0) return prepared;
  if (fd < 0) return E_IO_ERROR;
  const uint64_t offset = location & ((uint64_t{1} << segmentBits_) - 1);
  std::lock_guard<std::mutex> lock(mutex_);
  fd = descriptors_[location >> segmentBits_];
  if (fd < 0) return E_IO_ERROR;
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pwrite(fd, static_cast<const uint8_t*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // A write that makes no progress sets no errno, so it is treated as a full disk instead of
      // being tried forever.
      const int error = n < 0 ? errno : ENOSPC;
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "write fail #(%d/%d) @[%d|%d]: %s")
          .AddUInt(done)
          .AddUInt(size)
          .AddUInt64(location >> segmentBits_)
          .AddUInt64(offset)
          .AddString(std::strerror(error))
          .Emit();
      return error == ENOSPC || error == EDQUOT ? E_DISK_FULL : E_IO_ERROR;
    }
    done += static_cast<uint32_t>(n);
  }
  return E_SUCCESS;
}

// Searches from the last segment down, so gaps below do not matter. With 20 bits and segment 2
// holding 100 bytes, the end is 2 * 1048576 + 100 = 2097252.
uint64_t ContainerStorage::GetEndLocation() const {
  for (uint32_t n = segmentCount_; n-- > 0;) {
    const int64_t size = SegmentSize(n);
    if (size > 0) return (uint64_t{n} << segmentBits_) + static_cast<uint64_t>(size);
  }
  return 0;
}

uint64_t ContainerStorage::GetSegmentEnd(uint64_t location) const {
  const uint64_t segment = location >> segmentBits_;
  if (segment >= segmentCount_) return 0;
  const int64_t size = SegmentSize(static_cast<uint32_t>(segment));
  return size > 0 ? (segment << segmentBits_) + static_cast<uint64_t>(size) : 0;
}

// Counts bytes in files, so it falls below GetEndLocation when an earlier segment is missing or
// not full.
uint64_t ContainerStorage::GetTotalSize() const {
  uint64_t total = 0;
  for (uint32_t n = 0; n < segmentCount_; ++n) {
    const int64_t size = SegmentSize(n);
    if (size > 0) total += static_cast<uint64_t>(size);
  }
  return total;
}

// Sets the size of the one segment that holds the location; later segments keep their files. An
// offset beyond the end grows the file with zeros, and a missing file is created first unless the
// storage is read-only.
Error ContainerStorage::Truncate(uint64_t location) {
  const uint64_t segment = location >> segmentBits_;
  const uint64_t offset = location & ((uint64_t{1} << segmentBits_) - 1);
  if (segment >= segmentCount_) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Invalid segment number - %d>=%d")
        .AddUInt64(segment)
        .AddUInt(segmentCount_)
        .Emit();
    return E_INVALID_ARGUMENT;
  }
  const uint32_t s = static_cast<uint32_t>(segment);
  if (OpenSegment(s, true) != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Truncate: Invalid file id - Seg:%d, off:%d")
        .AddUInt(s)
        .AddUInt64(offset)
        .Emit();
    return E_IO_ERROR;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const int fd = descriptors_[s];
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Truncate: Seek failed - Seg %d").AddUInt(s).Emit();
    return E_IO_ERROR;
  }
  // An equal size skips the call, so a read-only storage succeeds when there is nothing to change.
  if (static_cast<uint64_t>(st.st_size) != offset && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Truncate Error in (seg %d offset %d)")
        .AddUInt(s)
        .AddUInt64(offset)
        .Emit();
    return E_IO_ERROR;
  }
  return E_SUCCESS;
}

// Descriptors are closed first, because an unlinked file keeps its disk space while it is open.
// One failure does not stop the loop, and a file already absent is no failure.
Error ContainerStorage::RemoveAll() {
  CloseAll();
  Error result = E_SUCCESS;
  for (uint32_t n = 0; n < segmentCount_; ++n) {
    char path[kMaxPath + 1];
    if (!SegmentPath(n, path, sizeof path)) continue;
    if (::unlink(path) != 0 && errno != ENOENT) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Open fail @[%d] for %s (%x): %s ErrorCode: %d")
          .AddUInt(n)
          .AddString(path)
          .AddUInt(0)
          .AddString(std::strerror(errno))
          .AddInt(errno)
          .Emit();
      result = E_IO_ERROR;
    }
  }
  return result;
}

bool ContainerStorage::HasDataFiles(const char* directory) {
  DIR* dir = directory ? ::opendir(directory) : nullptr;
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strlen(name) == 8 && Corvanta::String::CompareNoCase(name, "data.", 5) == 0 && name[5] >= '0' &&
        name[5] <= '9' && name[6] >= '0' && name[6] <= '9' && name[7] >= '0' && name[7] <= '9') {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// --- reconstruction scan ----------------------------------------------------

void ReconstructionScan::Append(const ScannedRecord& record) {
  // A full scan ignores further records, and count_ stays at the limit.
  if (count_ >= kMaxRecords) return;
  // Chunk i holds 2^min(i + 12, 16) records: small scans stay small, and
  // records never move once stored.
  uint64_t index = count_;
  uint32_t chunk = 0;
  for (; chunk < 4; ++chunk) {
    const uint64_t capacity = uint64_t{1} << (chunk + 12);
    if (index < capacity) break;
    index -= capacity;
  }
  if (chunk == 4) {
    // The first four chunks hold 4096 + 8192 + 16384 + 32768 = 61440 records. Record number 5000
    // goes to chunk 1 at 904, and number 126976 to chunk 5 at 0.
    chunk = static_cast<uint32_t>(4 + index / 65536);
    index %= 65536;
  }
  if (!chunks_[chunk]) chunks_[chunk].reset(new ScannedRecord[chunk < 4 ? size_t{1} << (chunk + 12) : 65536]);
  chunks_[chunk][index] = record;
  ++count_;
}

// A finished scan returns at once with its earlier result. If progress returns false the scan
// stops, with done_ unset and result_ not filled.
bool ReconstructIndex(ReconstructionScan* scan, bool (*progress)(void*, int, uint64_t), void* userData) {
  if (scan->done_) return true;
  ContainerStorage* storage = scan->storage_;
  const uint64_t end = storage->GetEndLocation();
  if (end != 0) {
    // The carry is one byte shorter than a header. A header cut by a piece boundary is thus seen
    // whole in the next piece, and one that ended in the previous piece is not found twice.
    constexpr uint32_t kCarry = RecordHeader::kSize - 1, kPiece = 1u << 20;
    std::vector<uint8_t> buffer(kCarry + kPiece, 0);
    int lastPercent = 0;
    for (uint64_t p = 0; p < end; p += kPiece) {
      const int percent = static_cast<int>(p * 100 / end);
      if (percent != lastPercent) {
        lastPercent = percent;
        if (progress && !progress(userData, percent, scan->count_)) return false;
      }
      // Brings the last 29 bytes of the previous piece to the front; this has to happen before the
      // read overwrites them.
      std::memmove(buffer.data(), buffer.data() + kPiece, kCarry);
      uint32_t got = 0;
      // A piece that cannot be read counts as empty, so the scan goes on with the rest of the
      // files.
      if (storage->ReadPadded(buffer.data() + kCarry, p, kPiece, &got) != E_SUCCESS) got = 0;
      const uint32_t valid = kCarry + got;
      if (valid < RecordHeader::kSize) {
        // The next round takes its carry from here, and old bytes left in place could form a
        // header at a wrong location.
        std::memset(buffer.data() + kCarry, 0, kPiece);  // nothing read: the chunk is zeros
        continue;
      }
      // The window at buffer position j lies at location p - 29 + j; its fold
      // keeps each byte in the lane of its location mod 4, so moving the
      // window is one byte out and one byte in.
      const uint8_t* b = buffer.data();
      const uint64_t base = p - kCarry;  // wraps for the first piece; only mod 4 and mod 2^32 are used
      uint32_t fold = 0;
      for (uint32_t i = 0; i < RecordHeader::kSize; ++i) fold ^= uint32_t{b[i]} << (8 * ((base + i) % 4));
      for (uint32_t j = 0;; ++j) {
        const uint64_t location = base + j;
        const bool inRange = p != 0 || j >= kCarry;  // the first piece's carry lies before location 0
        // The fold is a cheap comparison made at each byte position; the checksum is computed just
        // for windows that pass it.
        if (inRange && fold == RecordHeader::CheckValue(location) && RecordHeader::Verify(b + j)) {
          scan->Append(RecordHeader::Parse(b + j, location));
        }
        if (j + RecordHeader::kSize >= valid) break;
        // XOR undoes itself, so adding the leaving byte again in its own lane removes it, and the
        // byte 30 places on then joins.
        fold ^= uint32_t{b[j]} << (8 * (location % 4));
        fold ^= uint32_t{b[j + RecordHeader::kSize]} << (8 * ((location + RecordHeader::kSize) % 4));
      }
    }
    if (progress && !progress(userData, 100, scan->count_)) return false;
  }
  scan->result_.reserve(scan->count_);
  // Walks the chunks with the same capacities as Append, and the two must stay in step. For 5000
  // records it takes 4096 from chunk 0 and 904 from chunk 1. The result holds pointers into the
  // chunks, in rising order of location.
  for (uint64_t i = 0, left = scan->count_; left > 0; ++i) {
    const uint64_t capacity = i < 4 ? uint64_t{1} << (i + 12) : 65536;
    const uint64_t n = left < capacity ? left : capacity;
    for (uint64_t k = 0; k < n; ++k) scan->result_.push_back(&scan->chunks_[i][k]);
    left -= n;
  }
  scan->done_ = true;
  return true;
}

}  // namespace kavo
