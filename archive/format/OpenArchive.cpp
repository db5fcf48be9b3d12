// Finding the archive header: the file is scanned in 4096-byte windows,
// stepping by 512 bytes inside a window without new reads.
#include "archive/format/OpenArchive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "archive/format/ArchiveHeader.h"
#include "archive/format/LittleEndian.h"
#include "archive/format/RepairRange.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/tables/Tables.h"
#include "base/hash/MD5.h"
#include "base/log/perfile/PerFileLog.h"

namespace H = System_Ulvik::Header;
using System_Ulvik::LoadU16;
using System_Ulvik::LoadU32;

namespace {

constexpr uint32_t kWindowSize = 4096;
constexpr uint64_t kScanStep = 512;
constexpr int32_t kRemoteFetchCategory = 21;
// 512 << 22 is the largest sector size a 32-bit size holds.
constexpr uint16_t kMaxSectorShift = 22;

// The bytes last read from the file, with offset as their absolute position. Setting valid to 0
// empties the window and forces the next Fill to read again. At and AvailableAt do not check their
// argument, so Holds must be true for it first.
struct Window {
  uint8_t bytes[kWindowSize];
  uint64_t offset = 0;
  uint32_t valid = 0;

  bool Holds(uint64_t position, uint64_t length) const {
    // The distance is checked against valid before it is subtracted from it, so neither
    // subtraction can wrap.
    return valid > 0 && position >= offset && position - offset <= valid && length <= valid - (position - offset);
  }
  const uint8_t* At(uint64_t position) const { return bytes + (position - offset); }
  uint32_t AvailableAt(uint64_t position) const { return valid - static_cast<uint32_t>(position - offset); }
};

// The caller must have all 208 header bytes: the digest sits in the last 16, right after the 192
// it covers.
bool HeaderMD5Matches(const uint8_t* header) {
  const Corvanta::Hash::MD5Digest digest = Corvanta::Hash::MD5(header, H::kHashedBytes);
  return std::memcmp(digest.data(), header + H::HEADER_MD5, 16) == 0;
}

// Positions are relative to the header and must lie in the bytes after it.
bool WithinFile(const ArchiveHeaderFields& f, uint64_t available) {
  if (f.hashTablePosition == 0 || f.hashTablePosition > available) return false;
  if (f.blockTablePosition < f.hashTablePosition || f.blockTablePosition > available) return false;
  // A hash entry takes 16 bytes and the table may be stored in fewer, but not in more: 16 entries
  // allow at most 256 bytes up to the block table.
  if (f.blockTablePosition - f.hashTablePosition > 16ull * f.hashCount) return false;
  if (f.hiBlockPosition > available) return false;
  if (f.hiBlockPosition != 0 && f.hiBlockPosition < f.blockTablePosition) return false;
  if (f.hiBlockPosition > f.blockTablePosition + 16ull * f.blockCount) return false;
  // Checked after the position itself is known to be within the file, so the sum cannot wrap.
  if (f.hiBlockPosition + 2ull * f.blockCount > available) return false;
  if (f.version >= 3 && f.archiveSize > available) return false;
  if (f.rawChunkSize > H::kMaxRawChunkSize) return false;
  return f.sectorShift <= kMaxSectorShift;
}

// Walks r_, the absolute position under test, through the file until a header is accepted. Each
// round Fill makes sure the window covers r_, then Examine judges the bytes there and may move r_
// itself. With ARCHIVE_OPEN_LAST, accepted headers are only remembered in last_ until the file
// ends; the scan then returns to the last one and sets chosen_ so that it is taken.
class HeaderScan {
 public:
  HeaderScan(Archive* archive, uint32_t flags) : archive_(archive), flags_(flags) {
    fileSize_ = SFileGetFileSize(archive->stream);
    // A size that cannot be read counts as 0, which makes the first Fill report End.
    if (fileSize_ == UINT64_MAX) fileSize_ = 0;
  }

  bool Run();

 private:
  // Next means carry on at r_, Invalid that no usable header is there, and End that too few bytes
  // are left. Failed means the error has already been reported, so Run adds none.
  enum class Step { Next, Invalid, End, Found, Failed };

  bool Streamed() const { return archive_->openFlags & ARCHIVE_OPEN_STREAMED; }
  bool MayRepair() const { return !Streamed() && !IsRepairDisabled(); }

  Step Fill();
  Step Examine();
  Step Candidate(const uint8_t* header, uint32_t available);

  Archive* archive_;
  uint32_t flags_;
  uint64_t fileSize_ = 0;
  uint64_t r_ = 0;
  Window window_;
  bool haveLast_ = false;
  bool chosen_ = false;
  bool repairTried_ = false;
  uint64_t last_ = 0;
};

HeaderScan::Step HeaderScan::Fill() {
  // Asks for a full version 3 header, or for what the file still has. With a window read at 0,
  // positions up to 3584 are served from memory and 4096 needs a new read.
  const uint64_t wanted = std::min<uint64_t>(H::kSizeV3, fileSize_ > r_ ? fileSize_ - r_ : 0);
  if (window_.Holds(r_, std::max<uint64_t>(wanted, H::kSizeV1))) return Step::Next;
  // A streamed archive must have the whole window on disk already, or the open fails here without
  // reading.
  if (Streamed() && !IsArchiveRangeLocal(archive_->DiskStream(), r_, kWindowSize)) {
    Corvanta::Ulvik::ReportError(SFILE_ERROR_NOT_LOCAL, "OpenArchive - not local");
    return Step::Failed;
  }
  window_.offset = r_;
  window_.valid = 0;
  uint32_t count = kWindowSize;
  if (!archive_->DiskStream()->Read(window_.bytes, r_, &count)) {
    // Only a failed remote fetch is reported as such; after other read errors the count of 0 leads
    // to End below.
    if (Corvanta::Ulvik::ThreadChainHasCategory(kRemoteFetchCategory)) {
      Corvanta::Ulvik::ReportError(SFILE_ERROR_NOT_LOCAL, "OpenArchive - HTTP error - %s", archive_->name);
      return Step::Failed;
    }
    count = 0;
  }
  window_.valid = count;
  // 44 bytes are required even though a version 0 header has 32, so Examine can read the fields it
  // needs without checks.
  if (count < H::kSizeV1 || fileSize_ < r_ + H::kSizeV1) return Step::End;
  return Step::Next;
}

HeaderScan::Step HeaderScan::Candidate(const uint8_t* header, uint32_t available) {
  const uint32_t size = LoadU32(header + H::HEADER_SIZE);
  const uint16_t version = LoadU16(header + H::VERSION);
  uint8_t repaired[H::kSizeV3];
  // A version 3 header with fewer than 208 bytes stated or at hand skips the digest check, but
  // ParseArchiveHeader then turns it down.
  if (version >= 3 && size >= H::kSizeV3 && available >= H::kSizeV3 && !HeaderMD5Matches(header)) {
    Corvanta::Ulvik::PushErrorText(SFILE_ERROR_NOT_ARCHIVE, "%s - Failed to validate archive header hash - %s",
                                   "s_OpenArchive", archive_->name);
    // The repair reads into its buffer even when it fails, so it gets a copy and the window stays
    // whole. From here on available may exceed this 208-byte buffer, so nothing below may read
    // past kSizeV3.
    std::memcpy(repaired, header, H::kSizeV3);
    if (!MayRepair() || !HandleUVKHeaderV3Error(archive_, repaired, r_, H::kSizeV3)) return Step::Invalid;
    header = repaired;
    window_.valid = 0;  // the repaired bytes replace what was read
  }
  ArchiveHeaderFields fields;
  if (!ParseArchiveHeader(header, available, &fields)) return Step::Invalid;
  if (!WithinFile(fields, fileSize_ - r_)) return Step::Invalid;
  // Cleared first, so that a short header leaves no bytes of an earlier candidate behind it.
  std::memset(archive_->headerImage, 0, sizeof archive_->headerImage);
  std::memcpy(archive_->headerImage, header, std::min<uint32_t>(available, H::kSizeV3));
  archive_->header = fields;
  archive_->archiveEnd = r_ + fields.archiveSize;
  if ((flags_ & ARCHIVE_OPEN_LAST) && !chosen_) {
    haveLast_ = true;
    last_ = r_;
    // Always move forward, even past an archive of size 0.
    const uint64_t next = (archive_->archiveEnd + kScanStep - 1) / kScanStep * kScanStep;
    // A header at 512 with size 1000 ends at 1512, so the scan goes on at 1536; with size 0 it
    // goes on at 1024.
    r_ = std::max(next, r_ + kScanStep);
    return Step::Next;
  }
  return Step::Found;
}

HeaderScan::Step HeaderScan::Examine() {
  const uint8_t* at = window_.At(r_);
  const uint32_t available = window_.AvailableAt(r_);
  const uint32_t magic = LoadU32(at);
  if (magic == H::kUserDataMagic) {
    const uint32_t distance = LoadU32(at + H::MARKER_HEADER_DISTANCE);
    // A marker that points at itself would never let the scan advance.
    if (distance == 0) return Step::Invalid;
    archive_->userDataPosition = r_ + H::kUserDataMarkerSize;
    archive_->userDataSize = LoadU32(at + H::MARKER_DATA_SIZE);
    // The distance counts from the marker and need not be a multiple of 512; later steps continue
    // from wherever it leads.
    r_ += distance;
    return Step::Next;
  }
  if (magic == H::kHeaderMagic) return Candidate(at, available);
  return Step::Invalid;
}

bool HeaderScan::Run() {
  for (;;) {
    // In the switch, continue starts another round, while break leads to the error report at the
    // bottom.
    Step step = Fill();
    if (step == Step::Next) step = Examine();
    switch (step) {
      case Step::Next:
        continue;
      case Step::Found:
        archive_->headerOffset = r_;
        return true;
      case Step::Failed:
        return false;
      case Step::Invalid:
        if (!(flags_ & ARCHIVE_OPEN_NO_SCAN)) {
          r_ += kScanStep;
          continue;
        }
        // Without scanning, the header has to be at r_. One repair is tried and the window emptied
        // to read the bytes again; repairTried_ keeps a lasting fault from looping forever.
        if (!repairTried_ && MayRepair()) {
          repairTried_ = true;
          if (HandleUVKHeaderError(archive_, r_, window_.valid)) {
            window_.valid = 0;
            continue;
          }
        }
        break;
      case Step::End:
        // The file is exhausted, so go back to the last accepted header; with chosen_ set,
        // Candidate answers Found for it.
        if (haveLast_ && !chosen_) {
          r_ = last_;
          chosen_ = true;
          continue;
        }
        break;
    }
    Corvanta::Ulvik::ReportError(SFILE_ERROR_NOT_ARCHIVE, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s", archive_->name);
    return false;
  }
}

}  // namespace

uint64_t SFileGetFileSize(ArchiveFileHandle* file) {
  uint64_t size = 0;
  if (file == nullptr || file->stream == nullptr || !file->stream->GetSize(&size)) return UINT64_MAX;
  return size;
}

bool OpenArchive(Archive* archive, uint32_t flags, ArchiveHandle* handle) {
  archive->headerOffset = 0;
  if (archive->DiskStream() == nullptr) {
    Corvanta::Ulvik::ReportError(SFILE_ERROR_NOT_ARCHIVE, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s", archive->name);
    return false;
  }
  HeaderScan scan(archive, flags);
  if (!scan.Run()) return false;
  // A shift of 3 gives 4096. WithinFile has limited the shift to 22, so this cannot overflow.
  archive->creation.sectorSize = 512u << archive->header.sectorShift;
  if (flags & ARCHIVE_OPEN_NO_TRUNCATE) archive->creation.truncate = 0;
  archive->checksumFlags = 5;
  archive->compressionMethods.push_back(2);
  // Set only after the scan, which works with absolute positions, and before the tables load,
  // whose positions count from the header.
  archive->DiskStream()->dataShift = archive->headerOffset;
  if ((flags & ARCHIVE_OPEN_LOAD_TABLES) && !InitializeTables(archive)) {
    Corvanta::Ulvik::ReportError(SFILE_ERROR_INIT_TABLES, "OpenArchive - INIT TABLE ERROR - %s", archive->name);
    return false;
  }
  if (handle != nullptr) *handle = archive->handle;
  // Cleared only on success; until then the flag limits the scan to local data and rules out
  // repairs.
  archive->openFlags &= ~ARCHIVE_OPEN_STREAMED;
  return true;
}

// Only logs and marks the range; true does not mean the bytes are good now. The caller has to read
// and check them again.
bool HandleUVKHeaderError(Archive* archive, uint64_t offset, uint32_t length) {
  Corvanta::Log::Printf(0, kRepairLogName, "Detected Ulvik header error: file = %s, offset = %lld, length = %d\n",
                        RepairDisplayName(archive), static_cast<long long>(offset), static_cast<int>(length));
  if (length < H::kSizeV0) return false;
  return MarkArchiveRangeForRepair(archive, offset, length);
}

// Marks the range, then reads it again up to three times until the digest matches. The header
// buffer must hold length bytes, and after a false return it may contain a bad read.
bool HandleUVKHeaderV3Error(Archive* archive, uint8_t* header, uint64_t offset, uint32_t length) {
  const char* file = RepairDisplayName(archive);
  Corvanta::Log::Printf(0, kRepairLogName, "Detected Ulvik v3 header error: file = %s, offset = %lld, length = %d\n",
                        file, static_cast<long long>(offset), static_cast<int>(length));
  if (length < H::kSizeV3 || !MarkArchiveRangeForRepair(archive, offset, length)) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t count = length;
    const bool read = archive->DiskStream()->Read(header, offset, &count) && count == length;
    // Bytes that no longer look like a full version 3 header use up an attempt without a log
    // entry.
    if (read && (LoadU16(header + H::VERSION) < 2 || LoadU32(header + H::HEADER_SIZE) < H::kSizeV3)) continue;
    if (read && HeaderMD5Matches(header)) {
      Corvanta::Log::Printf(0, kRepairLogName,
                            "Successfully re-read and verify the bad uvk header: file = %s, offset = %lld, "
                            "length = %d\n",
                            file, static_cast<long long>(offset), static_cast<int>(length));
      return true;
    }
    Corvanta::Ulvik::PushErrorText(SFILE_ERROR_FILE_INVALID,
                                   "%s - Failed to re-read and verify the bad uvk header: file = %s, offset = "
                                   "%lld, length = %d",
                                   "HandleUVKHeaderV3Error", file, static_cast<long long>(offset),
                                   static_cast<int>(length));
    Corvanta::Log::Printf(0, kRepairLogName,
                          "Failed to re-read and verify the bad uvk header: file = %s, offset = %lld, length = %d\n",
                          file, static_cast<long long>(offset), static_cast<int>(length));
  }
  return false;
}
