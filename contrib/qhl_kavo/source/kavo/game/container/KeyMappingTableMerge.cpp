// Merging the update section into a new version of a key-mapping index
// file, and the mark a writer leaves on the old file while it does.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/crv/FileIo.h"
#include "kavo/SyncFolder.h"
#include "kavo/game/container/KeyMappingTable.h"
#include "kavo/game/container/internal/KeyMappingEntry.h"
#include "qhl_shmem/SharedFile.h"

namespace kavo {
using namespace key_mapping;

struct KeyMappingTable::WriteState {
  FILE* stream;
  CE error = CE_SUCCESS;
  // The merged sorted section, whole: it is hashed on another thread while
  // this one writes it, and its hash is put before it last.
  std::vector<uint8_t> section = {};

  bool Put(const void* data, size_t length) {
    if (std::fwrite(data, 1, length, stream) == length) return true;
    int e = errno;
    LogError(kChannel, "fwrite() failed: %s", std::strerror(e));
    error = WriteErrorCode(e);
    return false;
  }
  bool Flush() {
    if (std::fflush(stream) == 0) return true;
    const int e = errno;
    LogError(kChannel, "fflush() failed: %s", std::strerror(e));
    error = WriteErrorCode(e);
    return false;
  }
  // The whole pages up to where the stream stands go to the disk now, while
  // the section's hash is worked out: the sync at the end then waits for
  // little more than the tail. Only a hint: a failure shows again in that
  // sync.
  uint64_t started = 4096;  // the first page takes the section's size and hash last
  void StartWriteBack() {
    const long position = std::ftell(stream);
    const uint64_t end = position < 0 ? 0 : static_cast<uint64_t>(position) / 4096 * 4096;
    if (end <= started) return;
    ::sync_file_range(::fileno(stream), static_cast<off_t>(started), static_cast<off_t>(end - started),
                      SYNC_FILE_RANGE_WRITE);
    started = end;
  }
  void PutEntry(const uint8_t* key, uint64_t location, uint32_t size) {
    uint8_t entry[kSortedEntrySize];
    std::memcpy(entry, key, ContainerKey::kSize);
    WriteLocation(entry + 9, location);
    WriteU32(entry + 14, size);
    PutEntries(entry, 1);
  }
  // Entries copied as they are.
  void PutEntries(const uint8_t* entries, uint32_t count) {
    section.insert(section.end(), entries, entries + uint64_t{count} * kSortedEntrySize);
  }
  // Zeros up to a multiple of alignment, or up to target when given.
  bool PadTo(uint64_t target, const char* what) {
    long position = std::ftell(stream);
    if (position < 0) {
      LogError(kChannel, "ftell() failed: %s", std::strerror(errno));
      error = CE_FAILURE;
      return false;
    }
    static const uint8_t kZeros[1024] = {};
    for (uint64_t at = static_cast<uint64_t>(position); at < target;) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, target - at));
      if (!Put(kZeros, piece)) {
        LogError(kChannel, what, GetContainerErrorName(error));
        return false;
      }
      at += piece;
    }
    return true;
  }
  bool Align(uint64_t alignment, const char* what) {
    long position = std::ftell(stream);
    if (position < 0) {
      LogError(kChannel, "ftell() failed: %s", std::strerror(errno));
      error = CE_FAILURE;
      return false;
    }
    uint64_t target = (static_cast<uint64_t>(position) + alignment - 1) / alignment * alignment;
    return PadTo(target, what);
  }
};

CE KeyMappingTable::_Write(FILE* stream) const {
  WriteState out{stream};
  if (std::fseek(stream, 0, SEEK_SET) != 0) {
    const int error = errno;
    LogError(kChannel, "fseek() failed: %s", std::strerror(error));
    return SeekErrorCode(error);
  }
  uint8_t head[8 + kHeaderSize];
  std::memcpy(head + 8, header_, kHeaderSize);
  head[8] = kRevision & 0xff;
  head[9] = kRevision >> 8;
  uint32_t hc = 0, hb = 0;
  HashLittle2(head + 8, kHeaderSize, &hc, &hb);
  WriteU32(head, kHeaderSize);
  WriteU32(head + 4, hc);
  if (!out.Put(head, sizeof head)) return out.error;
  if (!out.Align(16, "_Write() failed sorted section alignment : %s")) return out.error;
  long p = std::ftell(stream);
  static const uint8_t kZeros[8] = {};
  if (p < 0 || !out.Put(kZeros, 8)) return p < 0 ? CE_FAILURE : out.error;

  std::vector<const uint8_t*> updates = SortedUpdates();
  // A power of two: the merges of a growing file then ask for the same size
  // again and again, which the allocator hands back from its heap rather than
  // mapping fresh pages that fault in one by one (some 5,000 a round of the
  // append bench).
  out.section.reserve(std::bit_ceil((uint64_t{sortedCount_} + updates.size()) * kSortedEntrySize));
  // Only keys with updates are decoded; the sorted entries between them are
  // copied as they stand.
  uint32_t s = 0;
  size_t u = 0;
  KeyMappingState state;
  while (u < updates.size()) {
    uint8_t current[ContainerKey::kSize];
    std::memcpy(current, updates[u] + 4, sizeof current);
    uint32_t first, last;
    FindSortedFrom(s, current, &first, &last);
    out.PutEntries(sorted_ + uint64_t{s} * kSortedEntrySize, first - s);
    s = last;
    DecodeSorted(&state, sorted_ + uint64_t{first} * kSortedEntrySize, last - first);
    for (; u < updates.size() && CompareContainerKeys(updates[u] + 4, current) == 0; ++u)
      ApplyUpdate(&state, updates[u]);
    if (!state.exists) continue;
    out.PutEntry(current, state.location, state.size);
    if (state.size == 0) continue;
    const uint64_t end = state.location + state.size;
    if (state.resident.Uncovered(state.location, end)) {
      out.PutEntry(current, 0, 0);
    } else if (!state.resident.Covered(state.location, end)) {
      for (size_t r = 0; r < state.resident.Count(); ++r) {
        uint64_t a, b;
        state.resident.Range(r, &a, &b);
        out.PutEntry(current, a, static_cast<uint32_t>(b - a));
      }
    }
  }
  out.PutEntries(sorted_ + uint64_t{s} * kSortedEntrySize, sortedCount_ - s);
  // The hash chains entry to entry and cannot be split; the writing can run
  // beside it. Joined before anything returns.
  uint32_t pc = 0, pb = 0;
  auto hash = [&entries = std::as_const(out.section), &pc, &pb] {
    for (size_t at = 0; at < entries.size(); at += kSortedEntrySize)
      HashLittle2(entries.data() + at, kSortedEntrySize, &pc, &pb);
  };
  std::jthread hashing;
  try {
    hashing = std::jthread(hash);
  } catch (const std::system_error&) {
    hash();  // no thread to be had: in turn
  }
  // Sent to the disk at once (in one request: more cost more than they gain).
  if (!out.Put(out.section.data(), out.section.size()) || !out.Flush()) return out.error;
  out.StartWriteBack();
  long e = std::ftell(stream);
  if (e < 0) {
    LogError(kChannel, "ftell() failed: %s", std::strerror(errno));
    return CE_FAILURE;
  }
  if (!out.Align(4096, "_Write() failed update section alignment : %s")) return out.error;
  if (!out.Put(kZeros, 8)) return out.error;
  long position = std::ftell(stream);
  if (position < 0) {
    LogError(kChannel, "ftell() failed: %s", std::strerror(errno));
    return CE_FAILURE;
  }
  if (!out.PadTo((static_cast<uint64_t>(position) + 96255) / 65536 * 65536,
                 "_Write() failed minimum growth room alignment : %s"))
    return out.error;
  if (!out.Flush()) return out.error;
  out.StartWriteBack();
  if (hashing.joinable()) hashing.join();
  uint8_t sizeAndHash[8];
  WriteU32(sizeAndHash, static_cast<uint32_t>(e - p - 8));
  WriteU32(sizeAndHash + 4, pc);
  if (std::fseek(stream, p, SEEK_SET) != 0 || !out.Put(sizeAndHash, 8)) {
    if (out.error != CE_SUCCESS) return out.error;
    const int error = errno;
    LogError(kChannel, "fseek() failed: %s", std::strerror(error));
    return SeekErrorCode(error);
  }
  return CE_SUCCESS;
}

namespace {
constexpr uint32_t kSuccessorMagic = 0x53554343;  // "CCUS"
constexpr uint32_t kSuccessorAt = KeyMappingTable::kEntriesPerPage * KeyMappingTable::kUpdateEntrySize;
}  // namespace

uint32_t* KeyMappingTable::SuccessorWords() const {
  if (mapping_.address() == nullptr || update_ == nullptr || pages_ == 0) return nullptr;
  return reinterpret_cast<uint32_t*>(update_ + kSuccessorAt);
}

uint32_t KeyMappingTable::PendingSuccessor() const {
  const uint32_t* words = SuccessorWords();
  if (words == nullptr || __atomic_load_n(&words[0], __ATOMIC_ACQUIRE) != kSuccessorMagic) return 0;
  return __atomic_load_n(&words[1], __ATOMIC_ACQUIRE);
}

bool KeyMappingTable::SetPendingSuccessor(uint32_t version) {
  const uint32_t* words = SuccessorWords();
  if (words == nullptr) return false;
  // The version before the magic that makes it count.
  const uint32_t at = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(words) - file_);
  uint8_t bytes[8];
  WriteU32(bytes, version != 0 ? kSuccessorMagic : 0u);
  WriteU32(bytes + 4, version);
  return StoreBytes(at + 4, bytes + 4, 4) && StoreBytes(at, bytes, 4);
}

void KeyMappingTable::ClearPendingSuccessor() {
  if (PendingSuccessor() != 0) SetPendingSuccessor(0);
}

CE KeyMappingTable::WriteNewVersion(uint32_t* version) {
  written_ = {};
  if (!file_ || pages_ == 0 || LoadHash(0) == 0) {
    *version = version_;
    return CE_SUCCESS;
  }
  SetDigits("tempfile");
  const std::string temp = path_;
  SetVersionDigits(version_);
  int fd = qhl::OpenSharedFile(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) {
    int error = errno;
    LogError(kChannel, "failed to open file '%s', mode=O_BINARY|O_CREAT|O_TRUNC|O_RDWR: %s", temp.c_str(),
             std::strerror(error));
    return error == ENOSPC || error == EDQUOT ? CE_DISK_FULL : CE_FAILURE;
  }
  FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "fdopen() failed for fd=%d: %s")
        .AddInt(fd)
        .AddString(std::strerror(errno))
        .Emit();
    ::close(fd);
    return CE_FAILURE;
  }
  CE result = _Write(stream);
  if (result != CE_SUCCESS) {
    std::fclose(stream);
    return result;
  }
  if (std::fflush(stream) != 0) {
    int error = errno;
    LogError(kChannel, "fflush() failed on temp file: %s", std::strerror(error));
    std::fclose(stream);
    return error == ENOSPC || error == EDQUOT ? CE_DISK_FULL : CE_FAILURE;
  }
  if (crv::FullFsync(fd) != 0) {
    int error = errno;
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "qhl_fsync() failed: %s ErrorCode: %d")
        .AddString(std::strerror(error))
        .AddInt(error)
        .Emit();
    std::fclose(stream);
    return CE_FAILURE;
  }
  const WrittenFile written = Describe(fd, version_ + 1);
  const std::string target = PathOf(version_ + 1);
  // Set before the rename: from then on until the caller announces it, the
  // new file exists while others would still append here.
  SetPendingSuccessor(version_ + 1);
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to rename '%s' => '%s': %s")
        .AddString(temp.c_str())
        .AddString(target.c_str())
        .AddString(std::strerror(errno))
        .Emit();
    ClearPendingSuccessor();
    if (std::fclose(stream) != 0) LogError(kChannel, "fclose() failed on temp file: %s", std::strerror(errno));
    return CE_FAILURE;
  }
  *version = version_ + 1;
  if (std::fclose(stream) != 0) {
    LogError(kChannel, "fclose() failed after rename: %s", std::strerror(errno));
    return CE_FAILURE;
  }
  // Entries go to the new version once it is announced: its name must last.
  if (!SyncFolderOf(target)) {
    LogError(kChannel, "failed to flush the folder of '%s': %s", target.c_str(), std::strerror(errno));
    return CE_FAILURE;
  }
  written_ = written;
  return CE_SUCCESS;
}

CE KeyMappingTable::CommitStaging(uint32_t* version) {
  if (!staging_) return CE_INVALID_ARGUMENT;
  uint32_t written = 0;
  CE result = WriteNewVersion(&written);
  if (result != CE_SUCCESS) return result;
  Reset();
  const std::string staged = PathOf(written);
  SetStaging(false);
  const std::string target = PathOf(written);
  SetVersionDigits(written);
  if (std::rename(staged.c_str(), target.c_str()) != 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to rename '%s' => '%s': %s")
        .AddString(staged.c_str())
        .AddString(target.c_str())
        .AddString(std::strerror(errno))
        .Emit();
    return CE_FAILURE;
  }
  if (!SyncFolderOf(target)) {
    LogError(kChannel, "failed to flush the folder of '%s': %s", target.c_str(), std::strerror(errno));
    return CE_FAILURE;
  }
  *version = written;
  return CE_SUCCESS;
}

}  // namespace kavo
