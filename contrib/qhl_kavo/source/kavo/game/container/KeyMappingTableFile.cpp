// Making, mapping and verifying a key-mapping index file, and reading one
// into memory.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log/crv/FileIo.h"
#include "kavo/SyncFolder.h"
#include "kavo/game/container/KeyMappingTable.h"
#include "kavo/game/container/internal/KeyMappingEntry.h"
#include "qhl_shmem/SharedFile.h"

namespace kavo {
using namespace key_mapping;

// Creates, opens and checks index images made of a hashed header, a sorted section and 512-byte
// update pages. CreateEmpty writes a fresh file and leaves the table unbound. Bind maps a version
// and Load reads one into private memory; both then go through BindImage, which points the table's
// fields into the image once its checks pass. Both call Reset first, and again if the image is
// refused. The record WriteNewVersion leaves in written_ lets the next Bind skip hashing the
// sorted section, so every way in here clears or consumes it.
CE KeyMappingTable::_Bind(const uint8_t* data, uint32_t size) { return BindImage(data, size, true); }

// Checks run from front to back, because each section's offset comes from a size stored in the one
// before it. The fields are assigned after the last check, so a refused image leaves the pointers
// as they were, though the slot index is already forgotten.
CE KeyMappingTable::BindImage(const uint8_t* data, uint32_t size, bool verifySorted) {
  ForgetUpdateSlots();
  if (data == nullptr || size <= 7) {
    CRV_LOG(crv::log::LEVEL_ERROR, kVerifyChannel, "Invalid parameters to _Bind: fileData: %d fileSize: %d")
        .AddInt(data != nullptr)
        .AddUInt(size)
        .Emit();
    return CE_FAILURE;
  }
  // Every section is laid out in 64-bit arithmetic and checked against the
  // image before anything points into it.
  const uint64_t h = ReadU32(data);
  // The size test above keeps size - 8 from wrapping. An 8-byte image allows no header at all and
  // fails here.
  if (h < kHeaderSize || h > uint64_t{size} - 8) {
    CRV_LOG(crv::log::LEVEL_ERROR, kVerifyChannel, "Invalid header size: %d").AddUInt(static_cast<uint32_t>(h)).Emit();
    return CE_FAILURE;
  }
  uint32_t pc = 0, pb = 0;
  HashLittle2(data + 8, static_cast<size_t>(h), &pc, &pb);
  if (pc != ReadU32(data + 4)) {
    LogError(kVerifyChannel, "Invalid header", nullptr);
    return CE_FAILURE;
  }
  const uint8_t* header = data + 8;
  const uint16_t revision = static_cast<uint16_t>(header[0] | (header[1] << 8));
  if (revision != kRevision || header[2] != bucket_ || header[3] != 0 || header[4] != 4 || header[5] != 5 ||
      header[6] != 9) {
    CRV_LOG(crv::log::LEVEL_ERROR, kVerifyChannel,
            "Invalid header: revision: %d bucket: %d flags: %d size: %d offset: %d keysize: %d")
        .AddInt(revision)
        .AddInt(header[2])
        .AddInt(header[3])
        .AddInt(header[4])
        .AddInt(header[5])
        .AddInt(header[6])
        .Emit();
    return CE_FAILURE;
  }
  // The 8-byte prefix plus the header, rounded up to 16: for h = 16, 39 / 16 * 16 gives 32. The
  // padding can reach past the image even when the header fits, hence the next check.
  const uint64_t s = (h + 23) / 16 * 16;
  auto fail = [](const char* message) {
    LogError(kVerifyChannel, message, nullptr);
    return CE_FAILURE;
  };
  if (size < s) return fail("_Bind data error 1");
  if (size < s + 8) return fail("_Bind data error 2");
  const uint64_t b = ReadU32(data + s);
  if (size < s + 8 + b) return fail("_Bind data error 3");
  const uint64_t count = b / kSortedEntrySize;
  if (verifySorted) {
    pc = pb = 0;
    // pc and pb carry over from entry to entry, so the hash depends on their order as well. An
    // empty section leaves pc at 0, which is the hash CreateEmpty stores.
    for (uint64_t i = 0; i < count; ++i) HashLittle2(data + s + 8 + i * kSortedEntrySize, kSortedEntrySize, &pc, &pb);
    if (pc != ReadU32(data + s + 4)) return fail("_Bind data error 4");
  }
  const uint64_t u = (s + 8 + b + 4095) / 4096 * 4096;
  if (size < u) return fail("_Bind data error 5");
  if (size - u < kMinUpdateSection) return fail("_Bind data error 6");
  const uint64_t pages = (size - u) / kPageSize;
  const uint64_t slots = pages * kEntriesPerPage;
  auto word = [&](uint64_t slot) {
    // 21 entries of 24 bytes fill 504 of a page's 512, so slots are not evenly spaced: slot 21
    // starts at byte 512, not 504, and slot 22 at 536.
    return ReadU32(data + u + slot / kEntriesPerPage * kPageSize + slot % kEntriesPerPage * kUpdateEntrySize);
  };
  // A zero hash word marks the first free slot and ends the scan; entries are expected without
  // gaps.
  for (uint64_t i = 0; i < slots && word(i) != 0; ++i) {
    const uint8_t* entry = data + u + i / kEntriesPerPage * kPageSize + i % kEntriesPerPage * kUpdateEntrySize;
    const uint32_t stored = word(i), hash = EntryHash(entry);
    if (stored == hash) continue;
    // The last entry, its hash word caught while being written (or by a
    // power cut then): its other bytes were all written before the word's
    // first byte, so it stands as written.
    const bool last = i + 1 == slots || word(i + 1) == 0;
    // A mismatch is tolerated in the final used slot alone, and there only if the stored word is a
    // partly written form of the right hash. Anywhere else it means damage and the image is
    // refused.
    if (!last || !PartOfWord(stored, hash)) return fail("_Bind data error 7");
    break;
  }
  file_ = data;
  size_ = size;
  sortedHeader_ = data + s;
  header_ = header;
  sorted_ = data + s + 8;
  sortedCount_ = static_cast<uint32_t>(count);
  update_ = const_cast<uint8_t*>(data + u);
  updateOffset_ = static_cast<uint32_t>(u);
  pages_ = static_cast<uint32_t>(pages);
  // The fences are taken from the sorted section, so sorted_ and sortedCount_ have to be set by
  // now.
  BuildFences();
  return CE_SUCCESS;
}

CE KeyMappingTable::Protect() {
  // Nothing is ever stored through the mapping (see StoreBytes): a stray
  // write faults instead of damaging an index other processes share.
  if (mapping_.address() == nullptr || ::sysconf(_SC_PAGESIZE) != 4096) return CE_FAILURE;
  return ::mprotect(mapping_.address(), mapping_.length(), PROT_READ) == 0 ? CE_SUCCESS : CE_FAILURE;
}

// A failed fstat yields version 0, which Bind never takes as a match, so the sorted section is
// then hashed as usual.
KeyMappingTable::WrittenFile KeyMappingTable::Describe(int fd, uint32_t version) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return {version, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

CE KeyMappingTable::Bind(uint32_t version) {
  // Taken and cleared in one step, so the record serves one Bind at most, even if that Bind fails.
  const WrittenFile written = std::exchange(written_, {});
  Reset();
  if (path_.empty()) return CE_FAILURE;
  version_ = version;
  SetVersionDigits(version);
  if (mapping_.Bind(path_.c_str()) != qhl::SHMEM_SUCCESS) {
    version_ = 0;
    return CE_FAILURE;
  }
  const WrittenFile bound = Describe(mapping_.descriptor(), version);
  // Any difference in version, device, inode, size or modification time brings back the full hash.
  // The header and update entries are checked either way.
  const bool ours = written.version != 0 && bound.version == written.version && bound.device == written.device &&
                    bound.inode == written.inode && bound.size == written.size && bound.modified == written.modified;
  CE result = BindImage(static_cast<const uint8_t*>(mapping_.address()), mapping_.length(), !ours);
  if (result != CE_SUCCESS) {
    Reset();
    return result;
  }
  version_ = version;
  // Protection is optional: where the page size is not 4096 or mprotect fails, the table stays
  // bound and protected_ records it.
  protected_ = Protect() == CE_SUCCESS;
  return CE_SUCCESS;
}

// Works on a heap copy, so entries appended to the file later do not show up in this table.
CE KeyMappingTable::Load(uint32_t version) {
  written_ = {};
  Reset();
  if (path_.empty()) return CE_FAILURE;
  SetVersionDigits(version);
  int fd = qhl::OpenSharedFile(path_.c_str(), O_RDONLY);
  if (fd < 0) {
    LogError(kChannel, "failed to open file '%s', mode=O_RDONLY|O_BINARY: %s", path_.c_str(), std::strerror(errno));
    return CE_FAILURE;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "fstat() failed on file '%s', fd=%d: %s")
        .AddString(path_.c_str())
        .AddInt(fd)
        .AddString(std::strerror(errno))
        .Emit();
    ::close(fd);
    return CE_FAILURE;
  }
  // Sizes and offsets are held in 32 bits, so a larger file cannot be represented; an empty one
  // has nothing to bind.
  if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    ::close(fd);
    return CE_FAILURE;
  }
  uint32_t size = static_cast<uint32_t>(st.st_size);
  uint8_t* buffer = new uint8_t[size];
  uint32_t got = 0;
  while (got < size) {
    ssize_t n = crv::ReadRetry(fd, buffer + got, size - got);
    if (n < 0) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "read() failed on file '%s', fd=%d: %s")
          .AddString(path_.c_str())
          .AddInt(fd)
          .AddString(std::strerror(errno))
          .Emit();
      delete[] buffer;
      ::close(fd);
      return CE_FAILURE;
    }
    // The file may have become shorter since fstat. The bytes actually read are what gets
    // verified, so a cut-off section fails BindImage's bounds checks.
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  if (::close(fd) != 0) LogFdError("error closing file fd=%d: %s", fd, errno);
  // Ownership passes to buffer_ before verification, so the failure path below needs no delete of
  // its own.
  buffer_ = buffer;
  CE result = _Bind(buffer_, got);
  if (result != CE_SUCCESS) {
    Reset();
    return result;
  }
  version_ = version;
  return CE_SUCCESS;
}

// Writes straight to the path of the given version, truncating a file already there. The caller
// has to Bind or Load it afterwards.
CE KeyMappingTable::CreateEmpty(uint64_t maxSize, uint8_t segmentBits, uint32_t version) {
  written_ = {};
  Reset();
  if (path_.empty()) return CE_FAILURE;
  SetVersionDigits(version);
  int fd = qhl::OpenSharedFile(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) {
    LogError(kChannel, "failed to open file '%s', mode=O_BINARY|O_CREAT|O_TRUNC|O_RDWR: %s", path_.c_str(),
             std::strerror(errno));
    return CE_FAILURE;
  }
  uint8_t head[8 + kHeaderSize] = {};
  WriteU32(head, kHeaderSize);
  uint8_t* header = head + 8;
  header[0] = kRevision & 0xff;
  header[1] = kRevision >> 8;
  // One byte holds the bucket, while BindImage compares it with the whole bucket_, so a bucket
  // above 255 would never bind.
  header[2] = static_cast<uint8_t>(bucket_);
  header[3] = 0;
  // Size, location and key widths in bytes; 4 + 5 + 9 make up the 18-byte sorted entry. BindImage
  // accepts no other values.
  header[4] = 4;
  header[5] = 5;
  header[6] = 9;
  header[7] = segmentBits;
  std::memcpy(header + 8, &maxSize, 8);
  uint32_t pc = 0, pb = 0;
  HashLittle2(header, kHeaderSize, &pc, &pb);
  WriteU32(head + 4, pc);
  auto failed = [&](const char* format) {
    // Saved first, since logging and close may change errno before it is turned into the result.
    int error = errno;
    LogFdError(format, fd, error);
    ::close(fd);
    return WriteErrorCode(error);
  };
  if (crv::WriteRetry(fd, head, 8) != 8) return failed("write() failed (DiskSectionHeader) fd=%d: %s");
  if (crv::WriteRetry(fd, header, kHeaderSize) != kHeaderSize)
    return failed("write() failed (DiskFileHeader) fd=%d: %s");
  // 24 at this point. From here pad advances position itself, while the direct write below has to
  // be added by hand.
  off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return failed("lseek() failed, fd=%d: %s");
  static const uint8_t kZeros[1024] = {};
  auto pad = [&](uint64_t target) {
    while (static_cast<uint64_t>(position) < target) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, target - position));
      if (crv::WriteRetry(fd, kZeros, piece) != static_cast<ssize_t>(piece)) return false;
      position += static_cast<off_t>(piece);
    }
    return true;
  };
  if (!pad((position + 15) / 16 * 16)) return failed("write() failed, fd=%d: %s");
  // Eight zeros are a complete section header: size 0, and the hash of no entries, 0.
  if (crv::WriteRetry(fd, kZeros, 8) != 8) return failed("write() failed (DiskSectionHeader) fd=%d: %s");
  position += 8;
  if (!pad((position + 4095) / 4096 * 4096)) return failed("write() failed, fd=%d: %s");
  // Rounds position + 30720 up to a multiple of 65536, which guarantees kMinUpdateSection. From
  // 4096 the file ends at 65536, leaving 61440 bytes: 120 pages, or 2520 free slots, free because
  // their hash words are zero.
  if (!pad((position + 96255) / 65536 * 65536)) return failed("write() failed, fd=%d: %s");
  // Entries are appended to it in place: its blocks and its name must be on
  // the disk first, or a power cut takes acknowledged entries with them.
  if (crv::FullFsync(fd) != 0) return failed("qhl_fsync() failed, fd=%d: %s");
  if (::close(fd) != 0) LogFdError("error closing file fd=%d: %s", fd, errno, crv::log::LEVEL_WARNING);
  if (!SyncFolderOf(path_))
    LogError(kChannel, "failed to flush the folder of '%s': %s", path_.c_str(), std::strerror(errno));
  return CE_SUCCESS;
}

}  // namespace kavo
