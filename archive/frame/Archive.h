#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive/frame/ArchiveHandle.h"
#include "archive/io/FileStream.h"
#include "archive/tables/BlockEntry.h"
#include "archive/tables/HashEntry.h"
#include "base/lock/Mutex.h"

struct HetTable;
struct BetTable;
struct ListfileObject;
struct NameListEntry;
struct ExpectedDigestMap;
class SignatureKey;
namespace System_Ulvik {
struct SavedAttributeState;
}

// Archive open flags used by the frame and the format code.
enum ArchiveOpenFlags : uint32_t {
  ARCHIVE_OPEN_NO_SCAN = 0x8,
  ARCHIVE_OPEN_WRITE_BACKUP = 0x10,
  ARCHIVE_OPEN_LAST = 0x20,
  ARCHIVE_OPEN_KEEP_MD5 = 0x40,
  ARCHIVE_OPEN_KEEP_CRC = 0x80,
  ARCHIVE_OPEN_KEEP_TIME = 0x100,
  ARCHIVE_OPEN_DIGEST_MARKS = 0x200,
  ARCHIVE_OPEN_HET_BET = 0x400,
  ARCHIVE_OPEN_LOAD_TABLES = 0x800,
  ARCHIVE_OPEN_KEEP_PATCH = 0x1000,
  ARCHIVE_OPEN_NO_TRUNCATE = 0x4000,
  ARCHIVE_OPEN_STREAMED = 0x20000,
};

// What the table load derives from the header (versions 0 and 1 compute it, 3 stores it).
struct ArchiveHeaderFields {
  uint32_t headerSize = 0;
  uint16_t version = 0;
  uint16_t sectorShift = 0;
  uint64_t hashTablePosition = 0;
  uint64_t blockTablePosition = 0;
  uint32_t hashCount = 0;
  uint32_t blockCount = 0;
  uint64_t hiBlockPosition = 0;
  uint64_t archiveSize = 0;
  uint64_t betPosition = 0;
  uint64_t hetPosition = 0;
  uint64_t hashTableStoredSize = 0;
  uint64_t blockTableStoredSize = 0;
  uint64_t hiBlockStoredSize = 0;
  uint64_t hetSize = 0;
  uint64_t betSize = 0;
  int32_t rawChunkSize = 0;
};

struct CreationParameters {
  uint32_t sectorSize = 16384;
  uint32_t reserved = 0;
  uint8_t tablesCompressed = 0;
  uint8_t newerFormat = 0;
  int32_t rawChunkSize = 0;
  uint8_t truncate = 1;
  uint64_t minimumFileSize = 0;
};

// One open archive. Owned by its slot in the library's table; freed when
// its last reference goes (ReleaseArchive).
class Archive {
 public:
  using CloseCallback = bool (*)(Archive* archive);

  Archive();
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  Corvanta::Lock::Mutex mutex;  // recursive; ArchiveLock takes it
  ArchiveHandle handle = 0;
  ArchiveFileHandle* stream = nullptr;  // null for a directory opened as an archive
  uint32_t priority = 0;
  uint32_t sequence = 0;
  ArchiveHandle parent = 0;

  uint8_t headerImage[208] = {};
  ArchiveHeaderFields header;
  uint64_t headerOffset = 0;
  uint64_t archiveEnd = 0;
  uint64_t userDataPosition = 0;
  uint32_t userDataSize = 0;
  // Made by this process: the user-data area holds nothing a kill could lose.
  bool createdHere = false;
  uint32_t openFlags = 0;
  CreationParameters creation;

  char name[1024] = {};
  std::string subName;

  BetTable* bet = nullptr;
  HetTable* het = nullptr;
  std::vector<BlockEntry> blocks;
  // How often an entry that is a delete marker has been put in `blocks`
  // since the table was loaded (NoteBlockStored): while it stays 0 no entry
  // is one, and a reader that saw it unchanged has seen every marker.
  uint32_t deleteMarkerStores = 0;
  std::vector<HashEntry> hashes;
  std::multimap<std::array<uint8_t, 16>, uint32_t> contentIndex;
  bool contentIndexBuilt = false;
  bool tablesLoaded = false;

  uint16_t searchLocale = 0;
  uint8_t searchPlatform = 0;
  uint8_t attributesPresent = 0;
  uint32_t checksumFlags = 0;
  std::vector<uint16_t> compressionMethods;
  uint32_t userValue = 0;
  int32_t disableCount = 0;
  SignatureKey* signatureKey = nullptr;  // attached signing key; wiped and freed at deletion
  CloseCallback closeCallback = nullptr;

  // Space bookkeeping of a writable archive, positions relative to the
  // header; guarded by the allocation mutex.
  Corvanta::Lock::Mutex allocationMutex;
  uint64_t nextFreePosition = UINT64_MAX;
  uint64_t reserve = 0;
  std::multimap<uint64_t, uint32_t> freeSpace;  // stored size -> block index of a free entry
  // Start of the region the write-cache backup holds: new data is placed
  // at or after it (or in space free before the archive became writable),
  // so a replayed backup always finds the old archive's data intact.
  uint64_t backupTail = 0;
  bool writeCacheBackupWritten = false;
  // Closed without writing its changes: the backup puts the file back.
  bool changesDiscarded = false;
  // A file of this change could not be written: the change fails whole, as
  // if it had been discarded (archive mutex).
  bool fileWriteFailed = false;
  // A sectored writer holds the end of the data from its first raw write
  // until its file is complete; nothing else is placed there meanwhile.
  // The mutex itself is only held for short steps, so a thread holding
  // the archive mutex never waits for a writer that needs it.
  bool allocationHeld = false;
  std::thread::id allocationHolder;
  std::condition_variable_any allocationFreed;

  std::atomic<int32_t> openCount{0};

  // Names (archive/listfile, archive/lookup/NameList.h): the listfile object, the name list with
  // its users, the expected digests registered for the archive's files.
  ListfileObject* listfile = nullptr;
  std::vector<NameListEntry>* nameList = nullptr;
  uint8_t listfileComplete = 0;
  int32_t nameListUsers = 0;
  // The list outlives its last user, so that verifying or enumerating an
  // unchanged archive again does not build it again. It is made of the hash
  // entries, their block indices, the bit-packed tables and the listfile's
  // names: every change of the first three bumps nameSourceChanges, of the
  // names the listfile's own count, and a list made at other counts is
  // made anew (AcquireNameList).
  uint64_t nameSourceChanges = 0;
  uint64_t nameListMadeAt = 0;
  bool nameListKept = false;
  ExpectedDigestMap* expectedDigests = nullptr;
  // Digests of files read part of the way, resumed by the next stream of the file.
  std::vector<System_Ulvik::SavedAttributeState>* savedAttributes = nullptr;

  // "(patch_metadata)", loaded once: the content and a zero byte.
  Corvanta::Lock::Mutex patchMetadataMutex;
  std::vector<uint8_t> patchMetadata;
  bool patchMetadataLoaded = false;

  // The archive's disk-file stream, or null.
  System_Ulvik::FileStream* DiskStream() const { return stream ? stream->stream : nullptr; }
};
