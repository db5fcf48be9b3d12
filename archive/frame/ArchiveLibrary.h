#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveHandle.h"
#include "base/lock/Mutex.h"

namespace Corvanta {
class WorkerCache;
}

// One slot of the table of open archives. The reference count is 0 when the
// slot is free, kSlotBusy while it is reserved or its archive is deleted
// (any count below -1 means deleting), and 1 and up for live references, the
// slot's own open reference included. The open word turns negative at the
// first close, so a second close sees a stale handle.
struct ArchiveSlot {
  std::atomic<uint64_t> handle{0};
  std::atomic<Archive*> archive{nullptr};
  std::atomic<int32_t> refCount{0};
  std::atomic<int32_t> openWord{0};
};

inline constexpr int32_t kSlotBusy = static_cast<int32_t>(0xDEAD8000u);
inline constexpr int32_t kSlotClosed = static_cast<int32_t>(0x80000000u);

struct ArchiveSettings {
  uint32_t diskSearchFlags = 0;
  char basePath[260] = {};
  char archiveLogPath[260] = {};  // empty = no archive log
  uint32_t expectedDigestCheck = 0;
  uint32_t fileLayerSetting = 0;
  uint8_t attributesLoadingOff = 0;
  uint8_t readRetryOff = 0;
  uint8_t repairDisabled = 0;
};

struct ArchiveLibraryState {
  ArchiveSlot slots[kArchiveSlotCount];
  std::atomic<uint32_t> nextSlot{0};
  ArchiveSettings settings;
  Corvanta::Lock::Mutex* settingsMutex = nullptr;
  Corvanta::WorkerCache* workerCache = nullptr;
};

// The process's library state, built on first use.
ArchiveLibraryState* GetLibraryState();

// Reserves a slot and issues the archive's handle; false when all 256 slots
// are taken or the priority does not fit the handle.
bool AllocateArchiveSlot(ArchiveLibraryState* state, Archive* archive, uint32_t* slotIndex);
// The sequence number of a new archive record.
uint32_t NextArchiveSequence();

Archive* GetArchivePtr(ArchiveHandle handle, bool addReference);
bool ReleaseArchive(Archive* archive);
// Releases a possibly-null archive.
bool ReleaseArchiveIfAny(Archive* archive);

// One reference to an open archive, given back when the holder goes, so that
// no path out of a function forgets it or gives it back twice.
class ArchiveRef {
 public:
  ArchiveRef() = default;
  // Takes over a reference the caller holds.
  explicit ArchiveRef(Archive* archive) : archive_(archive) {}
  // A new reference to the archive of `handle`; empty (the error reported)
  // when the handle names none.
  static ArchiveRef Of(ArchiveHandle handle) { return ArchiveRef(GetArchivePtr(handle, true)); }
  ArchiveRef(ArchiveRef&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
  ArchiveRef& operator=(ArchiveRef&& other) noexcept {
    if (this != &other) {
      Reset();
      archive_ = std::exchange(other.archive_, nullptr);
    }
    return *this;
  }
  ~ArchiveRef() { Reset(); }

  Archive* Get() const { return archive_; }
  Archive* operator->() const { return archive_; }
  explicit operator bool() const { return archive_ != nullptr; }
  // Gives the reference back now; false when it was the last one and the
  // archive's close failed.
  bool Reset() { return ReleaseArchiveIfAny(std::exchange(archive_, nullptr)); }
  // Hands the reference to a caller that gives it back itself.
  Archive* Detach() { return std::exchange(archive_, nullptr); }

 private:
  Archive* archive_ = nullptr;
};

// Calls visit(handle, archive) for each open archive, holding a reference
// while it runs, until visit returns true; the handle it stopped at, or 0.
template <typename Visit>
ArchiveHandle ForEachOpenArchive(Visit&& visit) {
  ArchiveLibraryState* library = GetLibraryState();
  for (uint32_t i = 0; i < kArchiveSlotCount; ++i) {
    const uint64_t handle = library->slots[i].handle.load();
    if (handle == 0) continue;
    const ArchiveRef archive = ArchiveRef::Of(handle);
    if (!archive) continue;
    if (visit(handle, archive.Get())) return handle;
  }
  return 0;
}
void AddArchiveSlotReference(Archive* archive);
void AddArchiveOpenReference(Archive* archive, bool withSlotReference);
bool DropArchiveOpenReference(Archive* archive);
bool IsArchiveInUse(Archive* archive);

// Whether the calling thread is running a deletion (close callback, parent release).
int32_t GetDeletionDepth();

bool SFileCloseArchive(ArchiveHandle handle);
void SFileCloseArchiveDiscard(ArchiveHandle handle);
bool SFileFlushArchive(ArchiveHandle handle);
bool SFileCloseFile(ArchiveFileHandle* file);
bool SFileCloseFileDiscard(ArchiveFileHandle* file);
bool SFileDiscardFile(ArchiveFileHandle* file);

// Settings; each takes the settings mutex.
bool SFileSetBasePath(const char* path);
bool SFileGetBasePath(char* buffer, uint32_t size);
bool SFileSetArchiveLogFile(const char* path);
bool SFileSetLoadAttributes(bool load);
bool SFileSetReadRetryEnabled(bool enabled);
void SFileSetRepairDisabled(bool disabled);
void SFileSetDiskSearchFlags(uint32_t flags);
ArchiveSettings* SFileGetSettings();
Corvanta::Lock::Mutex* SFileGetSettingsMutex();
void SFileSetWorkerThreadCount(uint32_t count);
Corvanta::WorkerCache* SFileGetWorkerCache();
bool IsRepairDisabled();

// Copies with '/' turned into '\\', NUL-terminated within size.
void NormalizeArchivePath(const char* source, char* buffer, uint32_t size);

namespace Corvanta::Ulvik {

// Holds a reference on an archive and its mutex for a scope.
class ArchiveLock {
 public:
  explicit ArchiveLock(ArchiveHandle handle);
  ~ArchiveLock() { Release(); }
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;

  void Release();
  // Moves the lock to another archive: the one held is unlocked and
  // released; the new one is resolved and, unless the lock was released,
  // its mutex taken.
  void Acquire(ArchiveHandle handle);
  Archive* Get() const { return archive_; }
  explicit operator bool() const { return archive_ != nullptr; }

 private:
  Archive* archive_ = nullptr;
  bool locked_ = false;
  bool lockedState_ = true;
};

// Writes the "Deleting archive" entry with the current stack to the archive log.
void WriteArchiveLogEntry(const char* logPath, const char* archiveName);

}  // namespace Corvanta::Ulvik
