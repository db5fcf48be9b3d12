// Issuing, resolving and retiring archive handles. Slot counts and open
// words change only by atomic add and compare-and-swap; resolving a handle
// takes no lock.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "archive/frame/ApiEdge.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/signature/SignatureKey.h"
#include "archive/write/WriteCacheBackup.h"

namespace {

std::atomic<uint32_t> g_sequence{0x80000000u};
thread_local int32_t t_deletionDepth = 0;

ArchiveSlot& SlotOf(const Archive* archive) { return GetLibraryState()->slots[SlotOfHandle(archive->handle)]; }

// Drops a reference taken on a slot whose archive is gone or was replaced.
void DropStrayReference(ArchiveSlot& slot) {
  if (Archive* current = slot.archive.load()) {
    ReleaseArchive(current);
    return;
  }
  slot.refCount.fetch_sub(1);
}

bool DeleteArchive(Archive* archive) {
  ArchiveLibraryState* state = GetLibraryState();
  ArchiveSlot& slot = state->slots[SlotOfHandle(archive->handle)];
  ++t_deletionDepth;
  bool result = archive->closeCallback ? archive->closeCallback(archive) : true;
  // The backup goes only once the changes are safely written (while this
  // writer still holds the file); a change that failed is undone below, as
  // one thrown away is.
  if (result && archive->closeCallback != nullptr && archive->writeCacheBackupWritten)
    RemoveWriteCacheBackup(GetStreamName(archive->stream));
  if (!result && archive->closeCallback != nullptr) archive->changesDiscarded = true;
  if (archive->signatureKey != nullptr) {
    // A key still attached at deletion was never detached by its user.
    delete archive->signatureKey;
    archive->signatureKey = nullptr;
    result = false;
  }
  if (archive->parent != 0) {
    Archive* parent = GetArchivePtr(archive->parent, false);
    result = parent ? ReleaseArchive(parent) : false;
  }
  --t_deletionDepth;

  char logPath[sizeof state->settings.archiveLogPath];
  {
    std::lock_guard<Corvanta::Lock::Mutex> hold(*state->settingsMutex);
    std::memcpy(logPath, state->settings.archiveLogPath, sizeof logPath);
  }
  if (logPath[0] != 0) Corvanta::Ulvik::WriteArchiveLogEntry(logPath, archive->name);

  // Changes thrown away, or that failed, leave a broken header behind: the
  // backup restores the archive as it was once its file is closed.
  const std::string restore = archive->changesDiscarded && archive->writeCacheBackupWritten
                                  ? std::string(GetStreamName(archive->stream))
                                  : std::string();
  slot.archive.store(nullptr);
  delete archive;
  if (!restore.empty()) ReplayWriteCacheBackupAt(restore.c_str());
  slot.openWord.store(0);
  slot.handle.store(0);
  slot.refCount.store(0);
  return result;
}

}  // namespace

int32_t GetDeletionDepth() { return t_deletionDepth; }

uint32_t NextArchiveSequence() { return g_sequence.fetch_add(1); }

bool AllocateArchiveSlot(ArchiveLibraryState* state, Archive* archive, uint32_t* slotIndex) {
  // A priority that does not fit the handle would give the handle 0: the
  // archive could never be reached and its slot never freed.
  if (archive->priority > kMaxArchivePriority) return false;
  for (uint32_t attempt = 0; attempt < kArchiveSlotCount; ++attempt) {
    const uint32_t index = (state->nextSlot.fetch_add(1) + 1) & 0xFF;
    ArchiveSlot& slot = state->slots[index];
    int32_t expected = 0;
    if (slot.refCount.load() != 0 || !slot.refCount.compare_exchange_strong(expected, kSlotBusy)) continue;
    slot.archive.store(archive);
    const ArchiveHandle handle = MakeArchiveHandle(archive->priority, archive->sequence, index);
    archive->handle = handle;
    slot.handle.store(handle);
    slot.openWord.store(0);
    slot.refCount.store(1);
    if (slotIndex) *slotIndex = index;
    return true;
  }
  return false;
}

Archive* GetArchivePtr(ArchiveHandle handle, bool addReference) {
  if (handle == 0) return nullptr;
  ArchiveSlot& slot = GetLibraryState()->slots[SlotOfHandle(handle)];
  Archive* archive = nullptr;
  if (slot.handle.load() == handle) {
    if (!addReference) {
      archive = slot.archive.load();
    } else {
      const int32_t old = slot.refCount.fetch_add(1);
      if (old <= -2) {
        // Being deleted: only the deleting thread may still reach it.
        if (t_deletionDepth != 0) return slot.archive.load();
      } else if (slot.handle.load() != handle) {
        DropStrayReference(slot);
      } else {
        archive = slot.archive.load();
        if (archive == nullptr) DropStrayReference(slot);
      }
    }
  }
  if (archive != nullptr) return archive;
  Corvanta::Ulvik::ReportError(SFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
  return nullptr;
}

bool ReleaseArchive(Archive* archive) {
  ArchiveSlot& slot = SlotOf(archive);
  for (;;) {
    int32_t c = slot.refCount.load();
    if (c < 0) {
      slot.refCount.fetch_sub(1);
      return true;
    }
    if (c >= 2) {
      if (slot.refCount.compare_exchange_weak(c, c - 1)) return true;
      continue;
    }
    if (slot.refCount.compare_exchange_weak(c, kSlotBusy)) return DeleteArchive(archive);
  }
}

bool ReleaseArchiveIfAny(Archive* archive) { return archive == nullptr || ReleaseArchive(archive); }

void AddArchiveSlotReference(Archive* archive) { SlotOf(archive).refCount.fetch_add(1); }

void AddArchiveOpenReference(Archive* archive, bool withSlotReference) {
  archive->openCount.fetch_add(1);
  if (withSlotReference) AddArchiveSlotReference(archive);
}

bool DropArchiveOpenReference(Archive* archive) {
  archive->openCount.fetch_sub(1);
  return ReleaseArchive(archive);
}

bool IsArchiveInUse(Archive* archive) { return archive->openCount.load() != 0 || SlotOf(archive).refCount.load() > 0; }

bool SFileCloseArchive(ArchiveHandle handle) try {
  Archive* archive = GetArchivePtr(handle, true);
  if (archive == nullptr) return false;
  ArchiveSlot& slot = SlotOf(archive);
  int32_t word = slot.openWord.load();
  while (word >= 0) {
    if (slot.openWord.compare_exchange_weak(word, kSlotClosed)) {
      archive->openCount.fetch_sub(1);
      const bool first = ReleaseArchive(archive);
      const bool second = ReleaseArchive(archive);
      return first && second;
    }
  }
  Corvanta::Ulvik::ReportThreadError(SFILE_ERROR_INVALID_HANDLE, "SFileCloseArchive - Stale Archive Handle - %s",
                                     archive->name);
  return ReleaseArchive(archive);
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCloseArchive");
  return false;
}

void SFileCloseArchiveDiscard(ArchiveHandle handle) try {
  if (Archive* archive = GetArchivePtr(handle, true)) {
    archive->changesDiscarded = archive->closeCallback != nullptr;
    archive->closeCallback = nullptr;
    if (System_Ulvik::FileStream* disk = archive->DiskStream()) disk->Discard();
    ReleaseArchive(archive);
  }
  SFileCloseArchive(handle);
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCloseArchiveDiscard");
}

bool SFileFlushArchive(ArchiveHandle handle) try {
  Archive* archive = GetArchivePtr(handle, true);
  if (archive == nullptr) return false;
  System_Ulvik::FileStream* disk = archive->DiskStream();
  const bool result = disk == nullptr || disk->Flush();
  ReleaseArchive(archive);
  return result;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileFlushArchive");
  return false;
}

bool SFileCloseFile(ArchiveFileHandle* file) try {
  if (file == nullptr) return true;
  // The caller hears of a file that could not be finished (its last bytes,
  // its tables or its digests): it is not in the archive.
  bool closed = true;
  if (file->stream != nullptr) file->stream->Release(&closed);
  delete file;
  return closed;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCloseFile");
  return false;
}

bool SFileDiscardFile(ArchiveFileHandle* file) try {
  return file != nullptr && file->stream != nullptr && file->stream->Discard();
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileDiscardFile");
  return false;
}

bool SFileCloseFileDiscard(ArchiveFileHandle* file) try {
  SFileDiscardFile(file);
  return SFileCloseFile(file);
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCloseFileDiscard");
  return false;
}

namespace Corvanta::Ulvik {

ArchiveLock::ArchiveLock(ArchiveHandle handle) : archive_(GetArchivePtr(handle, true)) {
  if (archive_ != nullptr) {
    archive_->mutex.lock();
    locked_ = true;
  }
}

void ArchiveLock::Release() {
  if (locked_) archive_->mutex.unlock();
  locked_ = false;
  lockedState_ = false;
  if (archive_ != nullptr) ReleaseArchive(archive_);
  archive_ = nullptr;
}

void ArchiveLock::Acquire(ArchiveHandle handle) {
  const bool wasLocked = lockedState_;
  Release();
  lockedState_ = wasLocked;
  archive_ = GetArchivePtr(handle, true);
  if (archive_ != nullptr && lockedState_) {
    archive_->mutex.lock();
    locked_ = true;
  }
}

}  // namespace Corvanta::Ulvik
