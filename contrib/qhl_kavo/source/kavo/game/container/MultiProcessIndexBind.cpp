// Binding the shared index at creation: the shared block, the writer lock,
// every bucket's newest file (rolling back or discarding a corrupt one) and
// the free-space table.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kavo/game/container/MultiProcessIndex.h"
#include "kavo/game/container/internal/IndexLog.h"
#include "qhl_shmem/DriveType.h"
#include "qhl_shmem/SharedFile.h"

namespace kavo {
using namespace shared_index;
namespace {

// A failure is only logged. The callers that go on to create a file use a higher version number,
// so a name that remains does not stand in their way.
void UnlinkLogged(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    CRV_LOG(crv::log::LEVEL_WARNING, kIndexFileChannel, "unlink() failed for file '%s': %s")
        .AddString(path.c_str())
        .AddString(std::strerror(errno))
        .Emit();
  }
}

// Tells whether the folder holds at least one index file name. Staging names count too, since the
// flag for them is not looked at.
bool HasIndexNames(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return true;  // unreadable: keep the caller's flags
  bool found = false;
  while (struct dirent* entry = ::readdir(dir)) {
    uint32_t bucket, version;
    bool staging;
    if (ContainerBaseIndex::ParseIndexName(entry->d_name, &bucket, &version, &staging)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

MultiProcessIndex::MultiProcessIndex(const char* directory)
    : ContainerBaseIndex(directory), block_(qhl::kIndexShmemOptions) {
  CreateTables();
}

// The tables go first and the block last, because the free-space table and the published versions
// live inside the mapped block.
MultiProcessIndex::~MultiProcessIndex() {
  DestroyTables();
  writer_.Close();
  block_.Unbind();
}

CCE MultiProcessIndex::CheckDriveType(const char* directory) {
  qhl::DriveType type = qhl::GetDriveType(directory);
  // A mapped block cannot be relied on to be shared through a network drive, so such folders are
  // refused with the same code as a failed bind.
  return type == qhl::DRIVE_INVALID || type == qhl::DRIVE_NETWORK ? CCE_SHARED_MEMORY_BIND_FAILURE : CCE_SUCCESS;
}

// Makes up to three attempts, each with a new object, because a failed one may be left half bound.
// The caller's pointer stays null unless an attempt succeeds.
CCE MultiProcessIndex::Create(ContainerIndex** index, const char* directory, uint32_t flags, uint64_t maxSize,
                              uint8_t segmentBits, uint32_t recordHeaderSize) {
  *index = nullptr;
  CCE result = CCE_CREATE_FAILED;
  for (int attempt = 0; attempt < 3; ++attempt) {
    MultiProcessIndex* created = new MultiProcessIndex(directory);
    result = created->BindAll(flags, maxSize, segmentBits, recordHeaderSize);
    if (result == CCE_SUCCESS) {
      *index = created;
      return result;
    }
    delete created;
    // Another attempt would wait all over again: a wait has one bound.
    if (result == CCE_INCOMPLETE_RECONSTRUCTION || result == CCE_DISK_FULL || WaitTimedOut()) return result;
  }
  return result;
}

// The argument is an offset in bytes, not a count of words, and has to be a multiple of 4.
uint32_t* MultiProcessIndex::Word(uint32_t at) const {
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block_.address()) + at);
}

// Bucket 3 has its word at 272 + 12 = 284. Zero means that no version has been announced yet. The
// acquire load keeps reads of the announced file from moving ahead of it.
uint32_t MultiProcessIndex::PublishedVersion(uint32_t bucket) const {
  return __atomic_load_n(Word(kPublishedAt + 4 * bucket), __ATOMIC_ACQUIRE);
}

// The order is fixed: the block holds the published versions that binding the files reads, binding
// may need the writer lock, and the free-space table is built from the bound files.
CCE MultiProcessIndex::BindAll(uint32_t flags, uint64_t maxSize, uint8_t segmentBits, uint32_t recordHeaderSize) {
  reconstructing_ = (flags & CREATE_RECONSTRUCT) != 0;
  // Room for 16 record headers, the number AllocateSegmentHeaders reserves at a segment's start: a
  // header of 30 bytes gives 480.
  headerArea_ = recordHeaderSize * 16;
  if (reconstructing_ || !(flags & (CREATE_NO_INIT | CREATE_READ_ONLY))) qhl::MakeSharedFolder(directory_.c_str());
  // The two flags together allow creation only in a folder without index files; dropping
  // CREATE_NO_INIT is what lets BindBucket create them.
  if ((flags & CREATE_NO_INIT) && (flags & CREATE_INIT_IF_EMPTY) && !HasIndexNames(directory_))
    flags &= ~CREATE_NO_INIT;
  CCE result = BindSharedMemory();
  if (result != CCE_SUCCESS) {
    block_.Unbind();
    return result;
  }
  if ((result = OpenWriterLock()) != CCE_SUCCESS) return result;
  if ((result = BindIndexFiles(flags, maxSize, segmentBits)) != CCE_SUCCESS) return result;
  if ((result = _InitFreeSpaceTable()) != CCE_SUCCESS) return result;
  const uint8_t bits = tables_[0]->GetSegmentBits();
  // 30 bits give 1073741824. From 32 on the shift would not fit the type, so the size becomes 0.
  segmentSize_ = bits < 32 ? uint32_t{1} << bits : 0;
  return CCE_SUCCESS;
}

// Prepares a header in case this process is the one that initialises the block, then checks what
// the block really holds, which may come from another process running the other protocol.
CCE MultiProcessIndex::BindSharedMemory() {
  // The suffix "/index" has 6 characters and the name field 256 bytes: a directory of 249
  // characters gives 255 and leaves a closing zero, one of 250 is refused.
  if (directory_.size() + 6 > 255) return CCE_PATH_TOO_LONG;
  const uint32_t version = reconstructing_ ? kProtocolReconstruct : kProtocol;
  uint8_t header[kHeaderSize5] = {};
  auto put = [&](uint32_t at, uint32_t v) { std::memcpy(header + at, &v, 4); };
  put(0, version);
  put(4, reconstructing_ ? kHeaderSize5 : kHeaderSize4);
  const std::string lockName = directory_ + "/index";
  std::memcpy(header + kLockNameAt, lockName.data(), lockName.size());
  // The lock name fills bytes 8 to 263, so the table's size and offset follow at 264 and 268, and
  // the published versions begin at 272.
  put(264, FreeSpaceTable::kBytes);
  put(268, reconstructing_ ? kTableOffset5 : kTableOffset4);
  if (reconstructing_) put(kFlagsAt, 1);
  const uint32_t headerSize = reconstructing_ ? kHeaderSize5 : kHeaderSize4;
  block_.options().size = reconstructing_ ? kBlockSize5 : kBlockSize4;
  block_.options().waitMs = static_cast<uint32_t>(waitBound_.count());
  const std::string path = directory_ + "/shmem";
  qhl::ShmemError bound = block_.Bind(
      path.c_str(),
      [&](void* address, size_t length) {
        // Clearing the whole block first makes each published version zero, which readers take as
        // not announced.
        std::memset(address, 0, length);
        std::memcpy(address, header, headerSize);
      },
      reconstructing_ ? uint32_t{qhl::SHMEM_BIND_INIT_ONLY} : 0u);
  if (bound == qhl::SHMEM_DISK_FULL) return CCE_DISK_FULL;
  // Remembered for this thread, so that Create does not start another attempt that would wait the
  // full time again.
  if (bound == qhl::SHMEM_TIMEOUT) NoteWaitTimedOut();
  if (bound != qhl::SHMEM_SUCCESS) return CCE_SHARED_MEMORY_BIND_FAILURE;
  // The block was written by whichever process initialised it: check what
  // it holds against the mapping before trusting any offset in it.
  if (block_.length() < kHeaderSize5) return CCE_PROTOCOL_MISMATCH;
  const uint32_t found = *Word(0), foundSize = *Word(4);
  // The version and the header size have to agree; a known version with the other size is refused.
  const bool known =
      (found == kProtocol && foundSize == kHeaderSize4) || (found == kProtocolReconstruct && foundSize == kHeaderSize5);
  if (!known) return CCE_PROTOCOL_MISMATCH;
  // The offset follows from the protocol found, not from the word stored at 268, so the block's
  // contents cannot direct us elsewhere.
  const uint32_t tableAt = found == kProtocol ? kTableOffset4 : kTableOffset5;
  if (uint64_t{tableAt} + FreeSpaceTable::kBytes > block_.length()) return CCE_PROTOCOL_MISMATCH;
  // Bit 0 is set by a reconstructing process when it initialises the block. Ordinary processes
  // stay out while it is set; a reconstructing one goes on.
  if (!reconstructing_ && found == kProtocolReconstruct && (__atomic_load_n(Word(kFlagsAt), __ATOMIC_ACQUIRE) & 1))
    return CCE_UNDER_RECONSTRUCTION;
  return CCE_SUCCESS;
}

CCE MultiProcessIndex::OpenWriterLock() {
  if (writer_.IsOpen()) return CCE_SUCCESS;
  // Named after our own folder, never after the name stored in the block:
  // another process must not be able to point us at a lock file of its choice.
  const std::string name = directory_ + "/index";
  writer_ = qhl::MutexLock(name.c_str(), 0);
  if (!writer_.IsOpen()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kIndexChannel, "failed to create writer lock '%s', error %d")
        .AddString(name.c_str())
        .AddInt(writer_.LastError())
        .Emit();
    return CCE_WRITER_LOCK_CREATE_FAILED;
  }
  return CCE_SUCCESS;
}

// Used when a corrupt file cannot be deleted and would still count as the newest: the older file
// is moved above it. With 7 corrupt and 6 good, 6 is renamed to 8, bound, and written out as a new
// version, whose number is returned.
bool MultiProcessIndex::SkipCorruptVersion(uint32_t b, uint32_t newest, uint32_t previous, uint32_t* bound) {
  CRV_LOG(crv::log::LEVEL_WARNING, kIndexFileChannel, "Skipping corrupt sequence number: '%d' for bucket: '%d'")
      .AddUInt(newest)
      .AddUInt(b)
      .Emit();
  KeyMappingTable& table = *tables_[b];
  // The table is still bound to the older file, which is about to get another name.
  table.Reset();
  bool ok = std::rename(table.IndexPathOf(previous).c_str(), table.IndexPathOf(newest + 1).c_str()) == 0;
  uint32_t written = 0;
  ok = ok && table.Bind(newest + 1) == CE_SUCCESS && table.WriteNewVersion(&written) == CE_SUCCESS;
  if (ok && written != newest + 1) ok = table.Bind(written) == CE_SUCCESS;
  if (!ok) {
    CRV_LOG(crv::log::LEVEL_ERROR, kIndexFileChannel, "Failed to skip corrupt sequence number").Emit();
    return false;
  }
  *bound = written;
  return true;
}

// Binds the newest file, falls back to the one before it, or creates an empty one. Only while no
// bucket has been announced (`first`) may files be rolled back, discarded or created; after that
// other processes may be using them, and a file that does not bind is an error.
CCE MultiProcessIndex::BindBucket(uint32_t b, bool first, uint32_t flags, uint32_t newest, uint32_t previous,
                                  uint8_t* expectedBits, bool* fromFile, uint64_t maxSize) {
  KeyMappingTable& table = *tables_[b];
  bool create = false;
  if (newest == 0) {
    if (!first) {
      CRV_LOG(crv::log::LEVEL_ERROR, kIndexFileChannel, "Subsequent Index cannot bind sequence number of '0'").Emit();
      return CCE_NO_INDEX;
    }
    if (flags & CREATE_NO_INIT) return CCE_NO_INDEX;
    create = true;
  } else {
    // A staged file adopted by a reconstruction's scan is bound under its
    // staging name and committed when the reconstruction completes.
    struct stat st;
    if (reconstructing_ && ::stat(table.IndexPathOf(newest).c_str(), &st) != 0) table.SetStaging(true);
    CE bound = table.Bind(newest);
    if (bound != CE_SUCCESS) {
      if (!first) {
        CRV_LOG(crv::log::LEVEL_ERROR, kIndexFileChannel, "Subsequent Index failed to bind '%s : %s'")
            .AddString(table.PathOf(newest).c_str())
            .AddString(GetContainerErrorName(bound))
            .Emit();
        return CCE_BAD_INDEX;
      }
      if (flags & CREATE_NO_ROLLBACK) return CCE_BAD_INDEX;
      // The older file is bound before the corrupt one is deleted, so nothing is removed until a
      // replacement is known to work.
      if (previous != 0 && table.Bind(previous) == CE_SUCCESS) {
        const std::string corrupt = table.IndexPathOf(newest);
        if (::unlink(corrupt.c_str()) != 0) {
          CRV_LOG(crv::log::LEVEL_WARNING, kIndexFileChannel, "unlink() failed for file '%s': %s")
              .AddString(corrupt.c_str())
              .AddString(std::strerror(errno))
              .Emit();
          uint32_t skipped = 0;
          if (!SkipCorruptVersion(b, newest, previous, &skipped)) return CCE_BAD_INDEX;
        }
      } else {
        if (flags & CREATE_NO_DISCARD) return CCE_ROLLBACK_FAILED;
        const std::string corrupt = table.IndexPathOf(newest);
        if (::unlink(corrupt.c_str()) != 0) {
          // The file exists only under its staging name. Once that is deleted its number is free
          // again: newest 5 becomes 4 and the empty file is again 5. Newest 1 stays 1, so the new
          // file is 2.
          if (errno == ENOENT && reconstructing_) {
            table.SetStaging(true);
            if (::unlink(table.PathOf(newest).c_str()) == 0) newest = std::max<uint32_t>(newest, 2) - 1;
            table.SetStaging(false);
          } else {
            UnlinkLogged(corrupt);
          }
        }
        // The older file could not be bound either, so it goes as well and the bucket starts
        // empty.
        if (previous != 0) UnlinkLogged(table.IndexPathOf(previous));
        create = true;
      }
    }
    if (!create) {
      // The first file bound sets the segment bits for the rest. If 30 was asked for and the first
      // file says 28, 28 holds from then on, and a later file with 30 does not match.
      if (!*fromFile || table.GetSegmentBits() == *expectedBits) {
        *expectedBits = table.GetSegmentBits();
        *fromFile = true;
        return CCE_SUCCESS;
      }
      // A reconstruction that starts from the scanned files may replace one that does not match by
      // an empty file; otherwise its contents would be lost, so binding fails.
      if (!(first && reconstructing_)) {
        CRV_LOG(crv::log::LEVEL_ERROR, kIndexFileChannel, "Subsequent Index discovered invalid segment bits.").Emit();
        return CCE_CREATE_FAILED;
      }
      // After a rollback or a skipped version the bound number differs from the one passed in, and
      // it is the bound file that has to go.
      newest = table.GetVersion();
      UnlinkLogged(table.IndexPathOf(newest));
      table.Reset();
      create = true;
    }
  }
  // Files made during a reconstruction keep a staging name until CompleteReconstruction commits
  // them.
  if (reconstructing_) table.SetStaging(true);
  // The next number keeps a new file above the one it replaces: no file gives version 1, a
  // discarded 7 gives 8.
  if (table.CreateEmpty(maxSize, *expectedBits, newest + 1) != CE_SUCCESS || table.Bind(newest + 1) != CE_SUCCESS)
    return CCE_INDEX_CREATE_FAILED;
  return CCE_SUCCESS;
}

CCE MultiProcessIndex::BindIndexFiles(uint32_t flags, uint64_t maxSize, uint8_t segmentBits) {
  if (reconstructing_) {
    if (flags & (CREATE_NO_INIT | CREATE_NO_DISCARD))
      CRV_LOG(crv::log::LEVEL_WARNING, kIndexChannel,
              "create flags CREATE_NO_INIT|CREATE_NO_DISCARD ignored in combination with CREATE_RECONSTRUCT")
          .Emit();
    if (flags & CREATE_READ_ONLY)
      CRV_LOG(crv::log::LEVEL_WARNING, kIndexChannel,
              "create flag CREATE_READ_ONLY ignored in combination with CREATE_RECONSTRUCT")
          .Emit();
    flags &= ~(CREATE_NO_INIT | CREATE_NO_DISCARD | CREATE_READ_ONLY);
  }
  uint32_t newest[kBuckets], previous[kBuckets] = {};
  // Binding what every bucket has announced needs no writer: the announced
  // files are complete, and a later announcement is found at the next refresh.
  bool announced = !reconstructing_;
  for (uint32_t b = 0; b < kBuckets; ++b) announced = announced && PublishedVersion(b) != 0;
  // Otherwise the writer lock is held from here until the versions are announced, so that two
  // processes cannot both scan the folder and create files.
  if (!announced && AcquireWriter() != CE_SUCCESS) return CCE_CREATE_FAILED;
  auto release = [&] {
    if (!announced) ReleaseWriter();
  };
  bool first = true;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    // Read again, because another process may have announced its files while this one waited for
    // the lock.
    newest[b] = PublishedVersion(b);
    // One announced bucket is enough to rule out creation; a bucket still at zero then fails in
    // BindBucket.
    if (newest[b] != 0) first = false;
  }
  if (first) {
    CCE scanned = ScanIndexDirectory(newest, previous, true, reconstructing_);
    if (scanned != CCE_SUCCESS) {
      release();
      return scanned;
    }
  }
  // The given bits apply to new files only until an existing file says otherwise.
  uint8_t expected = segmentBits;
  bool fromFile = false;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    CCE result = BindBucket(b, first, flags, newest[b], previous[b], &expected, &fromFile, maxSize);
    if (result != CCE_SUCCESS) {
      release();
      return result;
    }
  }
  // A file created before an existing one named other bits disagrees.
  for (uint32_t b = 0; b < kBuckets; ++b)
    if (tables_[b]->GetSegmentBits() != expected) {
      // For example, bucket 0 was created with the given 30 bits before the file of bucket 1 said
      // 28.
      CRV_LOG(crv::log::LEVEL_ERROR, kIndexFileChannel, "Subsequent Index discovered invalid segment bits.").Emit();
      release();
      return CCE_CREATE_FAILED;
    }
  // Announced only after all buckets are bound and agree, since a process that finds every version
  // set binds without the writer lock.
  if (first)
    for (uint32_t b = 0; b < kBuckets; ++b) PublishVersion(b, tables_[b]->GetVersion());
  release();
  return CCE_SUCCESS;
}

// Points the member table_ at the block afresh on each call and returns its address, or null if
// the block is unmapped, too short or of an unknown protocol. It takes no lock itself.
FreeSpaceTable* MultiProcessIndex::_GetFreeSpaceTable() {
  if (block_.address() == nullptr) {
    CRV_LOG(crv::log::LEVEL_ERROR, kIndexChannel, "GetMemory() failed (_GetFreeSpaceTable)").Emit();
    return nullptr;
  }
  const uint32_t version = *Word(0);
  if (version != kProtocol && version != kProtocolReconstruct) {
    CRV_LOG(crv::log::LEVEL_ERROR, kIndexChannel, "_GetSharedMemoryHeader_1() failed (_GetFreeSpaceTable)").Emit();
    return nullptr;
  }
  const uint32_t at = version == kProtocol ? kTableOffset4 : kTableOffset5;
  if (uint64_t{at} + FreeSpaceTable::kBytes > block_.length()) return nullptr;
  table_ = FreeSpaceTable(static_cast<uint8_t*>(block_.address()) + at);
  return &table_;
}

CCE MultiProcessIndex::_InitFreeSpaceTable() {
  // During a reconstruction the keys are not known yet, so the table stays unbuilt here.
  if (reconstructing_) return CCE_SUCCESS;
  FreeSpaceTable* table = _GetFreeSpaceTable();
  if (table == nullptr) {
    CRV_LOG(crv::log::LEVEL_ERROR, kIndexChannel, "_GetFreeSpaceTable() failed (_InitFreeSpaceTable) segmentBits: %d")
        .AddInt(tables_[0]->GetSegmentBits())
        .Emit();
    return CCE_CREATE_FAILED;
  }
  if (table->GetState() != FreeSpaceTable::kNotBuilt) return CCE_SUCCESS;
  if (AcquireWriter() != CE_SUCCESS) return CCE_CREATE_FAILED;
  // Asked a second time because another process may have built the table while this one waited for
  // the lock.
  if (table->GetState() == FreeSpaceTable::kNotBuilt) {
    // Starts at 1 to leave room for the closing record added after the entries.
    uint32_t n = 1;
    for (auto& t : tables_) n += t->CountEntries(true);
    std::vector<FreeSpaceTable::UsedSpan> records;
    records.reserve(n);
    auto collect = [](void* user, const ContainerKey&, KeyMappingState& state) {
      static_cast<std::vector<FreeSpaceTable::UsedSpan>*>(user)->push_back(
          FreeSpaceTable::UsedSpan::Make(state.location, state.size));
      return true;
    };
    for (auto& t : tables_) t->Enumerate(collect, &records, true);
    // This closing record counts as used everything from the maximum size on, so the builder finds
    // no free space beyond it.
    records.push_back(FreeSpaceTable::UsedSpan::Make(tables_[0]->GetMaxSize(), 0xFFFFFFFFu));
    FreeSpaceTable::BuilderImpl builder(tables_[0]->GetSegmentBits(), std::move(records));
    builder.Build(table);
  }
  ReleaseWriter();
  return CCE_SUCCESS;
}

}  // namespace kavo
