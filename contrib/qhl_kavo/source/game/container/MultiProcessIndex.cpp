/*
 * Keeps a key-to-file-span index that several processes open at once. The entries live in one file
 * per bucket, while a shared block holds the newest announced version number of each bucket and
 * the free space table. A change takes the writer lock, then the bucket's mutex, brings the bucket
 * to its announced file, appends an update, and when the update section is full writes a new file
 * version and announces its number. Lookups take bucket mutexes only and rebind when the number
 * has moved. A rebuild works on staging files that CompleteReconstruction commits and announces.
 */
#include "game/container/MultiProcessIndex.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "base/log/crv/Record.h"
#include "qhl_shmem/DriveType.h"
#include "qhl_shmem/SharedFile.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "MultiProcessIndex";
constexpr const char* kFileChannel = "Container";

void Log(int level, const char* channel, const char* format) {
  crv::log::Record(level, channel, __FILE__, __LINE__, format).Emit();
}

void UnlinkLogged(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    crv::log::Record(crv::log::LEVEL_WARNING, kFileChannel, __FILE__, __LINE__, "unlink() failed for file '%s': %s")
        .AddString(path.c_str())
        .AddString(std::strerror(errno))
        .Emit();
  }
}

// Stops at the first name that parses; the parsed values themselves are not used. BindAll needs
// the answer to decide whether a folder counts as empty.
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

thread_local bool tWriterWaitTimedOut = false;

}  // namespace

// Reading clears the flag. It is kept per thread and AcquireWriter resets it on entry, so it tells
// the calling thread whether its own latest attempt ran into the time limit, not what happened to
// another thread.
bool MultiProcessIndex::TakeWriterWaitTimedOut() { return std::exchange(tWriterWaitTimedOut, false); }

MultiProcessIndex::MultiProcessIndex(const char* directory)
    : ContainerBaseIndex(directory), block_(qhl::kIndexShmemOptions) {
  CreateTables();
}

MultiProcessIndex::~MultiProcessIndex() {
  DestroyTables();
  writer_.Close();
  block_.Unbind();
}

// Mapped memory is not shared between machines, so a network folder is refused here with the same
// code that a failed bind gives.
CCE MultiProcessIndex::CheckDriveType(const char* directory) {
  qhl::DriveType type = qhl::GetDriveType(directory);
  return type == qhl::DRIVE_INVALID || type == qhl::DRIVE_NETWORK ? CCE_SHARED_MEMORY_BIND_FAILURE : CCE_SUCCESS;
}

// Each attempt starts from a new object, so nothing half bound is carried over. An unfinished
// reconstruction and a full disk are returned at once; other failures are tried up to three times
// and the last code is returned. The caller owns the object stored in index, which stays null on
// failure.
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
    if (result == CCE_INCOMPLETE_RECONSTRUCTION || result == CCE_DISK_FULL) return result;
  }
  return result;
}

// The offset counts bytes from the start of the mapping, so the block must be bound, and offsets
// used with the atomic calls must be multiples of four.
uint32_t* MultiProcessIndex::Word(uint32_t at) const {
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block_.address()) + at);
}

// The acquire load pairs with the release store in PublishVersion: a process that sees a number
// also sees what the writer stored before announcing it. The words lie four bytes apart, so bucket
// 3 is read at kPublishedAt + 12. Zero means that nothing has been announced for the bucket yet.
uint32_t MultiProcessIndex::PublishedVersion(uint32_t bucket) const {
  return __atomic_load_n(Word(kPublishedAt + 4 * bucket), __ATOMIC_ACQUIRE);
}

// The steps build on each other: the announced versions are read from the shared block, binding
// files may need the writer lock, and the free space table is built from the entries of the bound
// files. On failure the object is left partly bound, and Create deletes it.
CCE MultiProcessIndex::BindAll(uint32_t flags, uint64_t maxSize, uint8_t segmentBits, uint32_t recordHeaderSize) {
  reconstructing_ = (flags & CREATE_RECONSTRUCT) != 0;
  // Room for sixteen record headers, the same amount that AllocateSegmentHeaders reserves at the
  // start of a segment. With a header size of 30 this is 480 bytes.
  headerArea_ = recordHeaderSize * 16;
  if (reconstructing_ || !(flags & (CREATE_NO_INIT | CREATE_READ_ONLY))) qhl::MakeSharedFolder(directory_.c_str());
  // With both flags set, a folder without index files may be initialised after all, so
  // CREATE_NO_INIT is dropped. A folder that cannot be read counts as holding files, which keeps
  // the flag.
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
  // A shift by 32 or more is undefined for a 32-bit value and the size would not fit, so zero is
  // stored then. For example, 28 bits give 268435456 bytes.
  segmentSize_ = bits < 32 ? uint32_t{1} << bits : 0;
  return CCE_SUCCESS;
}

CCE MultiProcessIndex::BindSharedMemory() {
  // The 6 is the length of "/index", so the longest folder path accepted has 249 characters. The
  // check must come before the memcpy of the lock name into the fixed header below.
  if (directory_.size() + 6 > 255) return CCE_PATH_TOO_LONG;
  const uint32_t version = reconstructing_ ? kProtocolReconstruct : kProtocol;
  // The header is prepared on the stack and copied by the callback when the block is initialised.
  // Words that are not put stay zero, and the callback also clears the rest of the block, so no
  // bucket counts as announced in a fresh one.
  uint8_t header[kHeaderSize5] = {};
  auto put = [&](uint32_t at, uint32_t v) { std::memcpy(header + at, &v, 4); };
  put(0, version);
  put(4, reconstructing_ ? kHeaderSize5 : kHeaderSize4);
  const std::string lockName = directory_ + "/index";
  std::memcpy(header + kLockNameAt, lockName.data(), lockName.size());
  put(264, FreeSpaceTable::kBytes);
  put(268, reconstructing_ ? kTableOffset5 : kTableOffset4);
  if (reconstructing_) put(kFlagsAt, 1);
  const uint32_t headerSize = reconstructing_ ? kHeaderSize5 : kHeaderSize4;
  block_.options().size = reconstructing_ ? kBlockSize5 : kBlockSize4;
  const std::string path = directory_ + "/shmem";
  qhl::ShmemError bound = block_.Bind(
      path.c_str(),
      [&](void* address, size_t length) {
        std::memset(address, 0, length);
        std::memcpy(address, header, headerSize);
      },
      reconstructing_ ? uint32_t{qhl::SHMEM_BIND_INIT_ONLY} : 0u);
  if (bound == qhl::SHMEM_DISK_FULL) return CCE_DISK_FULL;
  if (bound != qhl::SHMEM_SUCCESS) return CCE_SHARED_MEMORY_BIND_FAILURE;
  // The block was written by whichever process initialised it: check what
  // it holds against the mapping before trusting any offset in it.
  if (block_.length() < kHeaderSize5) return CCE_PROTOCOL_MISMATCH;
  const uint32_t found = *Word(0), foundSize = *Word(4);
  const bool known = (found == kProtocol && foundSize == kHeaderSize4) ||
                     (found == kProtocolReconstruct && foundSize == kHeaderSize5);
  if (!known) return CCE_PROTOCOL_MISMATCH;
  // The offset follows the layout found in the block, not the one this process would have written,
  // since an ordinary open can meet a block that a rebuild set up. The sum is done in 64 bits so
  // that it cannot wrap.
  const uint32_t tableAt = found == kProtocol ? kTableOffset4 : kTableOffset5;
  if (uint64_t{tableAt} + FreeSpaceTable::kBytes > block_.length()) return CCE_PROTOCOL_MISMATCH;
  // An ordinary open is turned away while the low bit of the flags word is set. With the bit
  // clear, a block in the reconstruction layout is accepted like any other.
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
    crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "failed to create writer lock '%s', error %d")
        .AddString(name.c_str())
        .AddInt(writer_.LastError())
        .Emit();
    return CCE_WRITER_LOCK_CREATE_FAILED;
  }
  return CCE_SUCCESS;
}

// Used when a corrupt newest file can be neither bound nor deleted: the good older file is moved
// past it. With newest 7 and previous 6, file 6 is renamed to 8 and bound, then a new version is
// written from it, say 9, and bound in turn. The bucket thus ends on a number above the corrupt
// one, and that number is handed back in bound.
bool MultiProcessIndex::SkipCorruptVersion(uint32_t b, uint32_t newest, uint32_t previous, uint32_t* bound) {
  crv::log::Record(crv::log::LEVEL_WARNING, kFileChannel, __FILE__, __LINE__,
                   "Skipping corrupt sequence number: '%d' for bucket: '%d'")
      .AddUInt(newest)
      .AddUInt(b)
      .Emit();
  KeyMappingTable& table = *tables_[b];
  table.Reset();
  bool ok = std::rename(table.IndexPathOf(previous).c_str(), table.IndexPathOf(newest + 1).c_str()) == 0;
  uint32_t written = 0;
  ok = ok && table.Bind(newest + 1) == CE_SUCCESS && table.WriteNewVersion(&written) == CE_SUCCESS;
  // WriteNewVersion can report the number that is already bound; only a different one needs
  // another bind.
  if (ok && written != newest + 1) ok = table.Bind(written) == CE_SUCCESS;
  if (!ok) {
    Log(crv::log::LEVEL_ERROR, kFileChannel, "Failed to skip corrupt sequence number");
    return false;
  }
  *bound = written;
  return true;
}

// Here first means that no bucket has been announced. Only then may files be rolled back, deleted
// or created, because otherwise other processes may be using the announced ones. expectedBits and
// fromFile are carried from bucket to bucket, so the call order matters: the first existing file
// bound fixes the segment bits for those after it.
CCE MultiProcessIndex::BindBucket(uint32_t b, bool first, uint32_t flags, uint32_t newest, uint32_t previous,
                                  uint8_t* expectedBits, bool* fromFile, uint64_t maxSize) {
  KeyMappingTable& table = *tables_[b];
  bool create = false;
  if (newest == 0) {
    if (!first) {
      Log(crv::log::LEVEL_ERROR, kFileChannel, "Subsequent Index cannot bind sequence number of '0'");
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
        crv::log::Record(crv::log::LEVEL_ERROR, kFileChannel, __FILE__, __LINE__,
                         "Subsequent Index failed to bind '%s : %s'")
            .AddString(table.PathOf(newest).c_str())
            .AddString(GetContainerErrorName(bound))
            .Emit();
        return CCE_BAD_INDEX;
      }
      if (flags & CREATE_NO_ROLLBACK) return CCE_BAD_INDEX;
      // Fall back to the older file when the newest does not bind. With 7 corrupt and 6 good, 6 is
      // bound and 7 is deleted. If 7 cannot be deleted, SkipCorruptVersion moves the bucket beyond
      // it.
      if (previous != 0 && table.Bind(previous) == CE_SUCCESS) {
        const std::string corrupt = table.IndexPathOf(newest);
        if (::unlink(corrupt.c_str()) != 0) {
          crv::log::Record(crv::log::LEVEL_WARNING, kFileChannel, __FILE__, __LINE__,
                           "unlink() failed for file '%s': %s")
              .AddString(corrupt.c_str())
              .AddString(std::strerror(errno))
              .Emit();
          uint32_t skipped = 0;
          if (!SkipCorruptVersion(b, newest, previous, &skipped)) return CCE_BAD_INDEX;
        }
      } else {
        // Neither version binds, so going on means losing this bucket's entries. CREATE_NO_DISCARD
        // forbids that; otherwise both files are removed and an empty one is created below.
        if (flags & CREATE_NO_DISCARD) return CCE_ROLLBACK_FAILED;
        const std::string corrupt = table.IndexPathOf(newest);
        if (::unlink(corrupt.c_str()) != 0) {
          if (errno == ENOENT && reconstructing_) {
            table.SetStaging(true);
            // The corrupt file existed only under its staging name. Once it is deleted its number
            // is free again, so newest steps back and the create below reuses it: 5 becomes 4 and
            // file 5 is made anew. The maximum keeps newest at 1 or more, so 1 stays 1 and file 2
            // is made.
            if (::unlink(table.PathOf(newest).c_str()) == 0) newest = std::max<uint32_t>(newest, 2) - 1;
            table.SetStaging(false);
          } else {
            UnlinkLogged(corrupt);
          }
        }
        if (previous != 0) UnlinkLogged(table.IndexPathOf(previous));
        create = true;
      }
    }
    if (!create) {
      if (!*fromFile || table.GetSegmentBits() == *expectedBits) {
        *expectedBits = table.GetSegmentBits();
        *fromFile = true;
        return CCE_SUCCESS;
      }
      // Buckets must agree on the segment bits. Only a rebuild that found nothing announced may
      // throw away the file that disagrees and start the bucket empty with the expected bits.
      if (!(first && reconstructing_)) {
        Log(crv::log::LEVEL_ERROR, kFileChannel, "Subsequent Index discovered invalid segment bits.");
        return CCE_CREATE_FAILED;
      }
      // A rollback may have bound a number other than the newest passed in, so the number is taken
      // from the table. If 6 was bound in place of 7, file 6 goes and the empty file gets number
      // 7.
      newest = table.GetVersion();
      UnlinkLogged(table.IndexPathOf(newest));
      table.Reset();
      create = true;
    }
  }
  // During a rebuild the new file gets its staging name, and CompleteReconstruction later commits
  // it. The name must be chosen before CreateEmpty and Bind, which both work on it.
  if (reconstructing_) table.SetStaging(true);
  if (table.CreateEmpty(maxSize, *expectedBits, newest + 1) != CE_SUCCESS || table.Bind(newest + 1) != CE_SUCCESS)
    return CCE_INDEX_CREATE_FAILED;
  return CCE_SUCCESS;
}

// Binds all buckets, either to their announced versions or, when none is announced, to what a
// directory scan finds. The writer lock is skipped only if every bucket is announced and this is
// no rebuild. In the other case it is held from the scan until the last announcement, so two
// processes cannot both initialise the same folder.
CCE MultiProcessIndex::BindIndexFiles(uint32_t flags, uint64_t maxSize, uint8_t segmentBits) {
  if (reconstructing_) {
    if (flags & (CREATE_NO_INIT | CREATE_NO_DISCARD))
      Log(crv::log::LEVEL_WARNING, kChannel,
          "create flags CREATE_NO_INIT|CREATE_NO_DISCARD ignored in combination with CREATE_RECONSTRUCT");
    if (flags & CREATE_READ_ONLY)
      Log(crv::log::LEVEL_WARNING, kChannel, "create flag CREATE_READ_ONLY ignored in combination with CREATE_RECONSTRUCT");
    flags &= ~(CREATE_NO_INIT | CREATE_NO_DISCARD | CREATE_READ_ONLY);
  }
  uint32_t newest[kBuckets], previous[kBuckets] = {};
  // Binding what every bucket has announced needs no writer: the announced
  // files are complete, and a later announcement is found at the next refresh.
  bool announced = !reconstructing_;
  for (uint32_t b = 0; b < kBuckets; ++b) announced = announced && PublishedVersion(b) != 0;
  if (!announced && AcquireWriter() != CE_SUCCESS) return CCE_CREATE_FAILED;
  auto release = [&] {
    if (!announced) ReleaseWriter();
  };
  bool first = true;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    // The numbers are read again after the lock was taken, because another process may have
    // finished initialising while this one waited. If only some buckets turn out to be announced,
    // BindBucket fails with CCE_NO_INDEX on a bucket whose number is zero.
    newest[b] = PublishedVersion(b);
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
  // Turns true at the first existing file that binds. If bucket 0 was created with the given 28
  // bits and bucket 1 has a file with 27, expected becomes 27 and the check after the loop catches
  // bucket 0.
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
      Log(crv::log::LEVEL_ERROR, kFileChannel, "Subsequent Index discovered invalid segment bits.");
      release();
      return CCE_CREATE_FAILED;
    }
  // Announced only after all buckets are bound and agree. A process that sees just some of these
  // words set takes the writer lock and so waits until the loop is through.
  if (first)
    for (uint32_t b = 0; b < kBuckets; ++b) PublishVersion(b, tables_[b]->GetVersion());
  release();
  return CCE_SUCCESS;
}

// Points table_ at the block anew on each call, picking the offset by the layout word. The result
// points to a member of this object, so it must not be used after the block is unbound. It is null
// if the block is unbound, has an unknown layout or is too short.
FreeSpaceTable* MultiProcessIndex::_GetFreeSpaceTable() {
  if (block_.address() == nullptr) {
    Log(crv::log::LEVEL_ERROR, kChannel, "GetMemory() failed (_GetFreeSpaceTable)");
    return nullptr;
  }
  const uint32_t version = *Word(0);
  if (version != kProtocol && version != kProtocolReconstruct) {
    Log(crv::log::LEVEL_ERROR, kChannel, "_GetSharedMemoryHeader_1() failed (_GetFreeSpaceTable)");
    return nullptr;
  }
  const uint32_t at = version == kProtocol ? kTableOffset4 : kTableOffset5;
  if (uint64_t{at} + FreeSpaceTable::kBytes > block_.length()) return nullptr;
  table_ = FreeSpaceTable(static_cast<uint8_t*>(block_.address()) + at);
  return &table_;
}

// Builds the table of free space from the used spans of all entries, once per block. A rebuild
// skips this, since both allocating methods refuse to work during one.
CCE MultiProcessIndex::_InitFreeSpaceTable() {
  if (reconstructing_) return CCE_SUCCESS;
  FreeSpaceTable* table = _GetFreeSpaceTable();
  if (table == nullptr) {
    crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                     "_GetFreeSpaceTable() failed (_InitFreeSpaceTable) segmentBits: %d")
        .AddInt(tables_[0]->GetSegmentBits())
        .Emit();
    return CCE_CREATE_FAILED;
  }
  if (table->GetState() != FreeSpaceTable::kNotBuilt) return CCE_SUCCESS;
  if (AcquireWriter() != CE_SUCCESS) return CCE_CREATE_FAILED;
  // The state is checked again under the writer lock: another process may have built the table
  // between the first look and the lock, and building it twice would drop allocations made since.
  if (table->GetState() == FreeSpaceTable::kNotBuilt) {
    // Starts at one to leave room for the closing record added after the entries.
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
    // A closing record at the maximum size, with the largest 32-bit length, marks everything from
    // there on as used, so the last gap between spans ends at the size limit.
    records.push_back(FreeSpaceTable::UsedSpan::Make(tables_[0]->GetMaxSize(), 0xFFFFFFFFu));
    FreeSpaceTable::BuilderImpl builder(tables_[0]->GetSegmentBits(), std::move(records));
    builder.Build(table);
  }
  ReleaseWriter();
  return CCE_SUCCESS;
}

bool MultiProcessIndex::HoldsWriter() const { return writerCount_ > 0 && writerOwner_ == std::this_thread::get_id(); }

// Nested calls by one thread are allowed: the lock itself is taken each time, and writerCount_
// follows the depth. Each success needs one ReleaseWriter, and each failure leaves nothing to
// release.
CE MultiProcessIndex::AcquireWriter() {
  const std::thread::id self = std::this_thread::get_id();
  // The writer lock comes first in the lock order.
  for (auto& holder : bucketHolders_)
    if (holder.load(std::memory_order_relaxed) == self) std::abort();
  tWriterWaitTimedOut = false;
  if (!writer_.LockWithin(writerWaitBound_)) {
    if (writer_.LastError() == ETIMEDOUT) {
      tWriterWaitTimedOut = true;
      crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                       "writer lock not obtained within %d ms: another process holds it and does not let go")
          .AddInt(static_cast<int32_t>(writerWaitBound_.count()))
          .Emit();
    } else {
      crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "writer lock failed, error %d")
          .AddInt(writer_.LastError())
          .Emit();
    }
    return CE_FAILURE;
  }
  if (writerCount_ > 0 && writerOwner_ == self) ++writerCount_;
  else if (writerCount_ == 0) {
    writerOwner_ = self;
    writerCount_ = 1;
  } else {
    // The lock was granted although another thread is still recorded as its holder, so the
    // bookkeeping can no longer be relied on.
    std::abort();
  }
  return CE_SUCCESS;
}

void MultiProcessIndex::ReleaseWriter() {
  if (!HoldsWriter()) std::abort();
  // The owner is cleared before the unlock. Afterwards another thread may already have entered its
  // own id, which a late clear would wipe out.
  if (--writerCount_ == 0) writerOwner_ = std::thread::id();
  writer_.Unlock();
}

void MultiProcessIndex::LockBucket(uint32_t bucket) {
  bucketMutexes_[bucket].lock();
  // Relaxed order is enough, as a thread only ever compares this value with its own id, and only
  // that thread stores its id here.
  bucketHolders_[bucket].store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void MultiProcessIndex::UnlockBucket(uint32_t bucket) {
  if (bucketHolders_[bucket].load(std::memory_order_relaxed) != std::this_thread::get_id()) std::abort();
  // Cleared while the mutex is still held, so that it cannot erase the id of the next holder.
  bucketHolders_[bucket].store(std::thread::id(), std::memory_order_relaxed);
  bucketMutexes_[bucket].unlock();
}

// The exchange makes sure that only the first reason is logged. No method here clears the mark, so
// later refreshes and writes of this bucket fail, and GetState reports CE_FAILURE.
void MultiProcessIndex::MarkUnusable(uint32_t bucket, const char* why) {
  if (!unusable_[bucket].exchange(true)) {
    crv::log::Record(crv::log::LEVEL_ERROR, kFileChannel, __FILE__, __LINE__,
                     "index bucket %d can no longer be used: %s")
        .AddUInt(bucket)
        .AddString(why)
        .Emit();
  }
}

// A full disk is remembered until a later write succeeds; other failures leave the flag as it was.
// GetState reports it only if no bucket is marked unusable.
void MultiProcessIndex::NoteWrite(CE result) {
  if (result == CE_DISK_FULL) diskFull_ = true;
  else if (result == CE_SUCCESS) diskFull_ = false;
}

CE MultiProcessIndex::GetState() {
  for (const std::atomic<bool>& unusable : unusable_)
    if (unusable) return CE_FAILURE;
  return diskFull_ ? CE_DISK_FULL : CE_SUCCESS;
}

// Brings the bucket to the announced version and returns false if it cannot be used. The caller
// must hold the bucket's mutex, since binding swaps the mapping that lookups read; the writer lock
// is not needed.
bool MultiProcessIndex::RefreshBucket(uint32_t bucket) {
  if (bucketHolders_[bucket].load(std::memory_order_relaxed) != std::this_thread::get_id()) std::abort();
  if (unusable_[bucket]) return false;
  KeyMappingTable& table = *tables_[bucket];
  uint32_t version = PublishedVersion(bucket);
  if (table.GetVersion() >= version && table.IsBound()) return true;
  while (table.Bind(version) != CE_SUCCESS) {
    uint32_t again = PublishedVersion(bucket);
    // A bind can fail because a writer announced a newer version in the meantime. If 7 fails and
    // the word now says 8, then 8 is tried; if it still says 7, the file itself is bad. The loop
    // ends because announced numbers only grow.
    if (again == version) {
      MarkUnusable(bucket, "the announced file does not bind");
      return false;
    }
    version = again;
  }
  return true;
}

void MultiProcessIndex::PublishVersion(uint32_t bucket, uint32_t version) {
  if (!HoldsWriter()) std::abort();
  uint32_t* word = Word(kPublishedAt + 4 * bucket);
  // The number is only ever raised. The comparison and the store are two separate steps, which is
  // why the writer lock must be held. The release order makes the preceding writes visible to
  // readers of the number.
  if (version > __atomic_load_n(word, __ATOMIC_ACQUIRE)) __atomic_store_n(word, version, __ATOMIC_RELEASE);
}

// Finishes the work of a writer that stopped after writing a new version but before announcing it.
// With 7 bound and announced and 8 pending, 8 is bound and announced if it is usable; otherwise 7
// is bound again and 8 is deleted. Returns true as long as the bucket can be used, also when there
// was nothing to do. Call it after RefreshBucket, so that the bound version is the announced one.
bool MultiProcessIndex::SettleBucket(uint32_t bucket) {
  if (!HoldsWriter()) std::abort();
  KeyMappingTable& table = *tables_[bucket];
  const uint32_t current = table.GetVersion();
  const uint32_t next = table.PendingSuccessor();
  if (next == 0 || next != current + 1 || PublishedVersion(bucket) != current) return true;
  if (table.Bind(next) == CE_SUCCESS) {
    crv::log::Record(crv::log::LEVEL_WARNING, kFileChannel, __FILE__, __LINE__,
                     "announcing sequence number %d of bucket %d left unannounced by a writer that stopped")
        .AddUInt(next)
        .AddUInt(bucket)
        .Emit();
    PublishVersion(bucket, next);
    return true;
  }
  // Nothing usable was renamed into place: the bound file stays current.
  if (table.Bind(current) != CE_SUCCESS) {
    MarkUnusable(bucket, "the announced file does not bind");
    return false;
  }
  ::unlink(table.IndexPathOf(next).c_str());
  table.ClearPendingSuccessor();
  return true;
}

// Appends one update to the bucket's file. When the update section is full, the entries are
// written to a new version, that version is bound, and the append is tried again. The caller must
// hold both the writer lock and the bucket's mutex, or the process aborts.
CE MultiProcessIndex::WriteEntry(uint32_t bucket, const ContainerKey& key, uint8_t status,
                                 const ContainerFileSpan* span) {
  if (!HoldsWriter() || bucketHolders_[bucket].load(std::memory_order_relaxed) != std::this_thread::get_id())
    std::abort();
  if (unusable_[bucket]) return CE_FAILURE;
  if (!reconstructing_ && !(RefreshBucket(bucket) && SettleBucket(bucket))) return CE_FAILURE;
  KeyMappingTable& table = *tables_[bucket];
  CE result;
  uint32_t used = table.UsedUpdateSlots();
  while ((result = table.AppendUpdate(key, status, span)) == CE_internal_UPDATE_SECTION_FULL) {
    uint32_t version = 0;
    CE written = table.WriteNewVersion(&version);
    NoteWrite(written);
    if (written == CE_DISK_FULL) return written;
    // An unchanged number means that there is no new file with free slots, so trying again would
    // loop without end.
    if (written != CE_SUCCESS || version == table.GetVersion()) {
      MarkUnusable(bucket, "a new version could not be written");
      return CE_FAILURE;
    }
    if (reconstructing_) {
      // Files of a rebuild are not announced while it runs, so the new version is bound directly
      // instead of through the shared number.
      if (table.Bind(version) != CE_SUCCESS) {
        MarkUnusable(bucket, "a new version does not bind");
        return CE_FAILURE;
      }
      continue;
    }
    PublishVersion(bucket, version);
    if (!RefreshBucket(bucket)) return CE_FAILURE;
    // The slot count belongs to the file now bound. With the old file's count, the sync below
    // would cover the wrong range.
    used = table.UsedUpdateSlots();
  }
  // On the disk before the caller is told: an acknowledged change survives a
  // power cut. A rebuild writes whole files at its end instead.
  if (result == CE_SUCCESS && !reconstructing_) table.SyncUpdates(used, table.UsedUpdateSlots());
  // Other codes mean a damaged file or mapping; reported rather than fatal,
  // since the bytes come from another process.
  return result;
}

// Returns false only if the bucket cannot be used. A key that is not stored still gives true, so
// callers have to test state->exists as well.
bool MultiProcessIndex::LookupRefreshed(const ContainerKey& key, uint8_t channel, KeyMappingState* state) {
  const uint32_t bucket = GetBucket(key.bytes, channel);
  LockBucket(bucket);
  bool ok = RefreshBucket(bucket);
  if (ok) tables_[bucket]->Lookup(key, state);
  UnlockBucket(bucket);
  return ok;
}

// The result is inverted compared with most methods here: true means failure. The writer lock and
// all bucket mutexes are held together, so that entry counts and free space belong to the same
// moment.
bool MultiProcessIndex::GetIndexInfo(ContainerIndexInfo* info) {
  if (AcquireWriter() != CE_SUCCESS) return true;
  for (uint32_t b = 0; b < kBuckets; ++b) LockBucket(b);
  *info = ContainerIndexInfo{};
  tables_[0]->DescribeLayout(info);
  const auto visit = KeyMappingTable::CountHeld;
  for (auto& table : tables_)
    if (table->IsBound()) table->Enumerate(visit, info, false);
  bool failed = false;
  if (FreeSpaceTable* table = _GetFreeSpaceTable()) {
    table->GetTotals(&info->bytesAvailable, &info->freeSpans);
  } else {
    crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                     "_GetFreeSpaceTable() failed (GetIndexInfo) bytes available: %d, spans free: %d")
        .AddUInt64(info->bytesAvailable)
        .AddUInt(info->freeSpans)
        .Emit();
    failed = true;
  }
  for (uint32_t b = kBuckets; b-- > 0;) UnlockBucket(b);
  ReleaseWriter();
  return failed;
}

// Mode 0 removes the listed keys and stops at the first failure, leaving earlier removals in
// place. Mode 1 removes the entries of the channel that are not listed. The callback runs with the
// writer lock and a bucket mutex held, so a callback that calls a method taking the writer lock
// aborts the process.
CE MultiProcessIndex::RemoveKeys(uint32_t count, uint32_t keySize, const uint8_t* const* keys, uint32_t mode,
                                 const RemovalCallback& removed, uint8_t channel) {
  if (count == 0) return CE_SUCCESS;
  if (mode > 1) return CE_INVALID_ARGUMENT;
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  const uint32_t n = std::min<uint32_t>(keySize, 9);
  CE result = CE_SUCCESS;
  if (mode == 0) {
    for (uint32_t i = 0; i < count && result == CE_SUCCESS; ++i) {
      ContainerKey key;
      std::memcpy(key.bytes, keys[i], n);
      const uint32_t bucket = GetBucket(key.bytes, channel);
      LockBucket(bucket);
      if (removed) {
        KeyMappingState state;
        if (!RefreshBucket(bucket)) result = CE_FAILURE;
        else {
          tables_[bucket]->Lookup(key, &state);
          if (!state.exists) result = CE_NOT_FOUND;
          else {
            ContainerFileSpan span{state.location, state.size};
            // In this mode the callback is told before the removal is written; in mode 1 it is
            // told after the update was appended.
            removed(key, span);
            result = WriteEntry(bucket, key, KMU_REMOVE, nullptr);
          }
        }
      } else {
        result = WriteEntry(bucket, key, KMU_REMOVE, nullptr);
      }
      UnlockBucket(bucket);
    }
    ReleaseWriter();
    return result;
  }
  // Mode 1: keep only the listed keys of this channel.
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    // Sorting by bucket first puts each bucket's keys into one unbroken run, and sorting by bytes
    // within it lets the walk below compare them in a single sweep.
    uint32_t ba = GetBucketOfPrefix(keys[a], n, channel), bb = GetBucketOfPrefix(keys[b], n, channel);
    return ba != bb ? ba < bb : std::memcmp(keys[a], keys[b], n) < 0;
  });
  // Carries the state of one sweep through the void pointer that Enumerate hands to its visitor,
  // because that visitor cannot capture anything.
  struct Walk {
    MultiProcessIndex* self;
    const uint8_t* const* keys;
    const uint32_t* group;
    size_t size;
    size_t cursor;
    uint32_t n;
    uint8_t channel;
    uint32_t bucket;
    const RemovalCallback* removed;
    bool full;
  };
  size_t at = 0;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    size_t end = at;
    while (end < count && GetBucketOfPrefix(keys[order[end]], n, channel) == b) ++end;
    LockBucket(b);
    // A sweep that fills the update section stops, a new version is written and announced, and the
    // next pass refreshes to it and walks again from the start with the cursor at zero. The number
    // of passes is capped at 64.
    for (int pass = 0; pass < 64 && RefreshBucket(b) && SettleBucket(b); ++pass) {
      const uint32_t used = tables_[b]->UsedUpdateSlots();
      Walk walk{this, keys, order.data() + at, end - at, 0, n, channel, b, &removed, false};
      auto visit = [](void* user, const ContainerKey& key, KeyMappingState& state) {
        Walk& w = *static_cast<Walk*>(user);
        // An entry that this channel would not have placed in the walked bucket is left alone.
        if (GetBucketOfPrefix(key.bytes, w.n, w.channel) != w.bucket) return true;
        while (w.cursor < w.size && std::memcmp(w.keys[w.group[w.cursor]], key.bytes, w.n) < 0) ++w.cursor;
        // This is a merge of two sorted lists and depends on Enumerate visiting keys in ascending
        // order. With B and D listed and A, B, C, D, E stored, the cursor waits on B while A is
        // removed, B is kept, C moves it to D and is removed, D is kept and E is removed.
        if (w.cursor < w.size && std::memcmp(w.keys[w.group[w.cursor]], key.bytes, w.n) == 0) return true;
        CE appended = w.self->tables_[w.bucket]->AppendUpdate(key, KMU_REMOVE, nullptr);
        if (appended == CE_internal_UPDATE_SECTION_FULL) {
          w.full = true;
          return false;
        }
        if (appended == CE_SUCCESS && *w.removed) {
          ContainerFileSpan span{state.location, state.size};
          (*w.removed)(key, span);
        }
        return true;
      };
      tables_[b]->Enumerate(visit, &walk, false);
      tables_[b]->SyncUpdates(used, tables_[b]->UsedUpdateSlots());
      if (!walk.full) break;
      uint32_t version = 0;
      if (tables_[b]->WriteNewVersion(&version) != CE_SUCCESS) break;
      if (version != tables_[b]->GetVersion()) PublishVersion(b, version);
    }
    UnlockBucket(b);
    at = end;
  }
  ReleaseWriter();
  return CE_SUCCESS;
}

// Writes a new version of each bucket and announces it if its number changed. A full disk ends the
// loop and is returned, while other write failures mark just that bucket and the loop goes on.
CE MultiProcessIndex::Flush() {
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  CE result = CE_SUCCESS;
  for (uint32_t b = 0; b < kBuckets && result == CE_SUCCESS; ++b) {
    LockBucket(b);
    if (RefreshBucket(b) && SettleBucket(b)) {
      uint32_t version = 0;
      CE written = tables_[b]->WriteNewVersion(&version);
      NoteWrite(written);
      if (written == CE_DISK_FULL) result = written;
      else if (written != CE_SUCCESS) MarkUnusable(b, "a new version could not be written");
      else if (version != tables_[b]->GetVersion()) {
        PublishVersion(b, version);
        RefreshBucket(b);
      }
    }
    UnlockBucket(b);
  }
  ReleaseWriter();
  return result;
}

// Finds room for a new record, lets the callback fill it and then stores the mapping. A key that
// already exists gives CE_EXISTS with its current span. The entry is written last, so other
// processes cannot look up the key before the callback has returned.
CE MultiProcessIndex::AllocateKeyMapping(ContainerFileSpan* span, const ContainerKey& key, uint32_t size,
                                         const AllocationCallback& allocated, uint8_t channel) {
  if (reconstructing_) return CE_INVALID_ARGUMENT;
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  const uint32_t bucket = GetBucket(key.bytes, channel);
  LockBucket(bucket);
  KeyMappingState state;
  const bool refreshed = RefreshBucket(bucket);
  if (refreshed) tables_[bucket]->Lookup(key, &state);
  UnlockBucket(bucket);
  if (!refreshed) {
    ReleaseWriter();
    return CE_FAILURE;
  }
  if (state.exists) {
    ReleaseWriter();
    *span = {state.location, state.size};
    return CE_EXISTS;
  }
  FreeSpaceTable* table = _GetFreeSpaceTable();
  if (table == nullptr) {
    crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                     "_GetFreeSpaceTable() failed (AllocateKeyMapping) bucketIndex %d channel %d")
        .AddUInt(bucket)
        .AddInt(channel)
        .Emit();
    ReleaseWriter();
    return CE_FAILURE;
  }
  // Zero asks the table for room without segment preparation. The division by segmentSize below
  // relies on the table not asking for preparation in that case.
  const uint32_t segmentSize = segmentInit_ ? segmentSize_ : 0;
  ContainerFileSpan a;
  FreeSpaceTable::Result got = table->Allocate(&a, size, segmentSize, headerArea_);
  while (got == FreeSpaceTable::kPrepareSegment) {
    // The writer lock is let go while the segment is prepared, so other writers can work
    // meanwhile. What was learned before is stale afterwards: the table is asked again, and
    // WriteEntry may find that the key has been stored by now.
    ReleaseWriter();
    const uint64_t prepared = a.offset;
    // The offset divided by the segment size gives the segment number: 805306368 divided by
    // 268435456 is 3. The 16 is the number of headers, the only count AllocateSegmentHeaders
    // accepts.
    CE init = segmentInit_(segmentUser_, static_cast<uint8_t>(a.offset / segmentSize), a.size, 16);
    NoteWrite(init);
    if (init != CE_SUCCESS) {
      crv::log::Record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                       "SegmentInitCallback() failed (AllocateKeyMapping) bucketIndex %d channel %d error %s")
          .AddUInt(bucket)
          .AddInt(channel)
          .AddString(GetContainerErrorName(init))
          .Emit();
      return init;
    }
    if ((locked = AcquireWriter()) != CE_SUCCESS) return locked;
    got = table->Allocate(&a, size, segmentSize, headerArea_);
    // The same segment is asked for again although its preparation succeeded. Allocating with size
    // zero skips that step, which would otherwise repeat forever.
    if (got == FreeSpaceTable::kPrepareSegment && a.offset == prepared) got = table->Allocate(&a, size, 0, headerArea_);
  }
  if (got != FreeSpaceTable::kAllocated) {
    ReleaseWriter();
    return CE_INSUFFICIENT_CAPACITY;
  }
  uint8_t status = KMU_ADD_NON_RESIDENT;
  bool partial = false;
  ContainerFileSpan b = a;
  if (allocated) {
    // The callback may change b to say which part it has stored. For a span at 4096 of 1000 bytes,
    // an unchanged b makes the record fully resident, a size of 0 leaves it non-resident, and 200
    // bytes at 4096 are recorded by a second update. A part such as 97 bytes at 5000 ends at 5097,
    // past 5096, and is refused.
    if (!allocated(key, b)) {
      ReleaseWriter();
      return CE_INTERRUPTED;
    }
    if (b.offset == a.offset && b.size == a.size) status = KMU_ADD_RESIDENT;
    else if (b.size != 0 && (b.offset < a.offset || b.offset + b.size > a.offset + a.size)) {
      ReleaseWriter();
      return CE_FAILURE;
    } else {
      partial = b.size != 0;
    }
  }
  LockBucket(bucket);
  CE result = WriteEntry(bucket, key, status, &a);
  if (result == CE_SUCCESS && partial) result = WriteEntry(bucket, key, KMU_ADD_RESIDENT_SPAN, &b);
  if (result == CE_EXISTS) {
    // Stored by another writer while the segment was prepared: its span, as
    // for a key found at the start.
    KeyMappingState found;
    tables_[bucket]->Lookup(key, &found);
    *span = {found.location, found.size};
  }
  ReleaseWriter();
  UnlockBucket(bucket);
  if (result == CE_SUCCESS) *span = a;
  return result;
}

// Reserves the header area of one segment and stores one header key in each bucket. The keys are
// made so that key i falls into bucket i, and they are returned as consecutive groups of nine
// bytes.
CE MultiProcessIndex::AllocateSegmentHeaders(uint8_t* keys, const uint8_t* baseKey, uint8_t segment, uint8_t count,
                                             uint8_t headerSize) {
  if (count != 16) std::abort();
  if (reconstructing_) return CE_INVALID_ARGUMENT;
  ContainerKey made[kBuckets];
  for (uint32_t i = 0; i < kBuckets; ++i) {
    std::memcpy(made[i].bytes, baseKey, 9);
    made[i].bytes[1] = segment;
    uint32_t v = 0;
    // Bytes 0 and 1 of the base key are replaced. Byte 1 takes the segment, and byte 0 is tried
    // from 0 to 254 until the key lands in bucket i on channel 1. If no value fits, the process
    // aborts.
    for (; v < 255; ++v) {
      made[i].bytes[0] = static_cast<uint8_t>(v);
      if (GetBucket(made[i].bytes, 1) == i) break;
    }
    if (v == 255) std::abort();
    std::memcpy(keys + 9 * i, made[i].bytes, 9);
  }
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  // All keys are checked before anything is reserved or written, so finding one that exists leaves
  // the index unchanged.
  for (uint32_t i = 0; i < kBuckets; ++i) {
    LockBucket(i);
    KeyMappingState state;
    bool ok = RefreshBucket(i);
    if (ok) tables_[i]->Lookup(made[i], &state);
    UnlockBucket(i);
    if (!ok || state.exists) {
      ReleaseWriter();
      return ok ? CE_EXISTS : CE_FAILURE;
    }
  }
  FreeSpaceTable* table = _GetFreeSpaceTable();
  if (table == nullptr) {
    Log(crv::log::LEVEL_ERROR, kChannel, "_GetFreeSpaceTable() failed (AllocateSegmentHeaders)");
    ReleaseWriter();
    return CE_FAILURE;
  }
  const uint64_t base = uint64_t{segment} * segmentSize_;
  if (table->Reserve({base, 16u * headerSize}) != 0) {
    ReleaseWriter();
    return CE_INSUFFICIENT_CAPACITY;
  }
  CE result = CE_SUCCESS;
  for (uint32_t i = 0; i < kBuckets && result == CE_SUCCESS; ++i) {
    LockBucket(i);
    // Headers lie one after another from the start of the segment. With 30-byte headers, header 5
    // starts 150 bytes in.
    ContainerFileSpan span{base + uint64_t{i} * headerSize, headerSize};
    result = WriteEntry(i, made[i], KMU_ADD_RESIDENT, &span);
    UnlockBucket(i);
  }
  ReleaseWriter();
  return result;
}

// Only for a rebuild, where the caller already knows where each record lies. There is no refresh
// first, because the files being filled are this object's own staging files.
CE MultiProcessIndex::InsertKeyMapping(const ContainerKey& key, const ContainerFileSpan& span, bool resident,
                                       uint8_t channel) {
  if (!reconstructing_) return CE_INVALID_ARGUMENT;
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  const uint32_t bucket = GetBucket(key.bytes, channel);
  LockBucket(bucket);
  KeyMappingState state;
  tables_[bucket]->Lookup(key, &state);
  CE result = state.exists ? CE_EXISTS : WriteEntry(bucket, key, resident ? KMU_ADD_RESIDENT : KMU_ADD_NON_RESIDENT, &span);
  UnlockBucket(bucket);
  ReleaseWriter();
  return result;
}

// Turns the staging files into the current index, bucket by bucket. Each is committed before its
// number is announced, so other processes are not sent to a file that still has its staging name.
// The first failure ends the loop and leaves the later buckets in staging; buckets that are not in
// staging are passed over.
CE MultiProcessIndex::CompleteReconstruction() {
  if (!reconstructing_) return CE_INVALID_ARGUMENT;
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  CE result = CE_SUCCESS;
  for (uint32_t b = 0; b < kBuckets && result == CE_SUCCESS; ++b) {
    LockBucket(b);
    if (tables_[b]->IsStaging()) {
      uint32_t version = 0;
      result = tables_[b]->CommitStaging(&version);
      if (result == CE_SUCCESS) {
        PublishVersion(b, version);
        if (tables_[b]->Bind(version) != CE_SUCCESS) result = CE_FAILURE;
      }
    }
    UnlockBucket(b);
  }
  ReleaseWriter();
  return result;
}

// The span is given relative to the start of the record. MakeAbsolute turns it into a position in
// the file, and a span it refuses gives CE_INVALID_ARGUMENT.
CE MultiProcessIndex::SetResidency(const ContainerKey& key, const ContainerFileSpan& span, bool resident,
                                   uint8_t channel) {
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  const uint32_t bucket = GetBucket(key.bytes, channel);
  LockBucket(bucket);
  KeyMappingState state;
  CE result = CE_SUCCESS;
  if (!RefreshBucket(bucket)) result = CE_FAILURE;
  else {
    tables_[bucket]->Lookup(key, &state);
    ContainerFileSpan absolute;
    if (!state.exists) result = CE_NOT_FOUND;
    else if (!MakeAbsolute(state, span, &absolute)) result = CE_INVALID_ARGUMENT;
    else result = WriteEntry(bucket, key, resident ? KMU_ADD_RESIDENT_SPAN : KMU_REMOVE_RESIDENT_SPAN, &absolute);
  }
  UnlockBucket(bucket);
  ReleaseWriter();
  return result;
}

CE MultiProcessIndex::CheckResidency(const ContainerKey& key, const ContainerFileSpan& span, uint8_t channel) {
  KeyMappingState state;
  if (!LookupRefreshed(key, channel, &state)) return CE_FAILURE;
  if (!state.exists) return CE_NOT_FOUND;
  ContainerFileSpan absolute;
  if (!MakeAbsolute(state, span, &absolute)) return CE_INVALID_ARGUMENT;
  // The whole range must be covered; a single missing byte gives CE_NOT_RESIDENT.
  return state.resident.Covered(absolute.offset, absolute.offset + absolute.size) ? CE_SUCCESS : CE_NOT_RESIDENT;
}

CE MultiProcessIndex::GetResidencySpans(const ContainerKey& key, const ContainerFileSpan& span, bool resident,
                                        ContainerFileSpan* spans, uint32_t capacity, uint32_t* count,
                                        uint8_t channel) {
  *count = 0;
  KeyMappingState state;
  if (!LookupRefreshed(key, channel, &state)) return CE_FAILURE;
  if (!state.exists) return CE_NOT_FOUND;
  ContainerFileSpan absolute;
  if (!MakeAbsolute(state, span, &absolute)) return CE_INVALID_ARGUMENT;
  ListSpans(absolute, state, resident, spans, capacity, count);
  // Positions are turned back into offsets within the record: with the record at 4096, a span at
  // 4196 becomes 100. The count can exceed the capacity, so only the entries that were really
  // filled are touched, and none if spans is null.
  for (uint32_t i = 0; i < std::min(*count, capacity) && spans; ++i) spans[i].offset -= state.location;
  return CE_SUCCESS;
}

// False covers both a key that is not stored and a bucket that cannot be used.
bool MultiProcessIndex::GetKeyMapping(ContainerFileSpan* span, const ContainerKey& key, uint8_t channel) {
  KeyMappingState state;
  if (!LookupRefreshed(key, channel, &state) || !state.exists) return false;
  *span = {state.location, state.size};
  return true;
}

// count passes the limit in and the number stored out. Buckets are locked one at a time and not
// refreshed, so the list shows the versions this object has bound and is not a picture of a single
// moment.
bool MultiProcessIndex::EnumerateKeyMappings(ContainerKey* keys, ContainerFileSpan* spans, uint32_t* count) {
  KeyMappingTable::SpanCollector store{keys, spans, *count};
  const auto visit = KeyMappingTable::SpanCollector::Visit;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    LockBucket(b);
    CE result = tables_[b]->IsBound() ? tables_[b]->Enumerate(visit, &store, false) : CE_SUCCESS;
    UnlockBucket(b);
    if (result != CE_SUCCESS) break;
  }
  *count = store.stored;
  return true;
}

bool MultiProcessIndex::GetKeyStates(const uint8_t* const* keys, uint32_t keySize, uint32_t count,
                                     ContainerKeyState* states, uint8_t channel) {
  if (count == 0) return true;
  // A reader: the bucket mutexes suffice, as for the single-key lookups.
  for (uint32_t b = 0; b < kBuckets; ++b) LockBucket(b);
  // All mutexes are held for the whole query. They are taken in ascending order, as in
  // GetIndexInfo, so two threads doing this cannot each wait for a bucket the other holds.
  bool result = GetKeyStatesOfTables(keys, keySize, count, states, channel);
  for (uint32_t b = kBuckets; b-- > 0;) UnlockBucket(b);
  return result;
}

// No lock is taken, so set this before other threads allocate: AllocateKeyMapping reads
// segmentInit_ once for the segment size and again for the call. A null callback turns segment
// preparation off.
void MultiProcessIndex::SetSegmentInitCallback(SegmentInitCallback callback, void* user) {
  segmentInit_ = callback;
  segmentUser_ = user;
}

}  // namespace kavo
