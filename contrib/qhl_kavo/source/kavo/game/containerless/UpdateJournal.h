#pragma once

// The crash-safety record of an update in its install folder, the folder
// lock, and the count of file-system steps that tests use to stop a run at
// any one of them.

#include <cstdint>
#include <string>
#include <vector>

#include "kavo/Error.h"
#include "kavo/Key.h"

namespace kavo_ContainerlessUpdate {

// Called before every change an update makes to an install folder.
using FsStepHook = void (*)(const char* what, const char* path);
void SetFsStepHook(FsStepHook hook);
void FsStep(const char* what, const char* path);

// "update.lock" in the folder, held with flock for the life of the object.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // False when another process or object holds the folder (FailedWith() is
  // EWOULDBLOCK), or the lock cannot be made there (its errno).
  bool Acquire(const std::string& folder);
  void Release();
  bool Held() const { return fd_ >= 0; }
  int FailedWith() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string folder_, path_;
};

// "cleanup.journal": one line per step, each written before the step is
// taken. Steps:
//   'A' from -> to  moves an existing file aside to a fresh name of ours;
//                   taken when `to` exists
//   'P' from -> to  moves a file of ours into its place; taken when `from`
//                   is gone
//   'N' path        a file created, at its final name or a temporary one
//   'F' path        a folder created
//   'T' path        a folder of ours made whole (a bundle's copy, a folder
//                   that replaces a file): removed with all in it on rollback
//   'S'             the commit's own renames follow (those before were taken
//                   as they were recorded)
//   'C'             the commit's steps are all written: roll forward
//   'U'             the commit failed and is being undone: roll back
//   'D'             every rename was taken and is durable; the cleanup runs
//   'R'             rolling back, every rename was undone and is durable;
//                   the new files are removed
// Recovery rolls forward after 'C' without 'U', else back, then removes the
// moved-aside files (forward) or the new ones (back). Rolling forward, it
// writes 'D' itself before deleting anything (rolling back, 'R'), so that a
// recovery cut short is finished by the next one instead of moving committed
// files aside again.
//
// Paths are absolute, as the folder was named when the journal was begun.
// The journal's first lines say which folder that was (its inode, device,
// file-system id and birth time), which build was being installed and which
// one it replaced, each as an 'N' line of a name below the journal itself: a
// name no file can have, which a recovery that does not know these lines
// passes over as a file already gone.
class UpdateJournal {
 public:
  static constexpr const char* kName = "cleanup.journal";
  // Where a journal that replaces the one in place is written first.
  static constexpr const char* kFreshName = "cleanup.journal.new";
  static constexpr const char* kLockName = "update.lock";

  explicit UpdateJournal(std::string folder);
  ~UpdateJournal();
  UpdateJournal(const UpdateJournal&) = delete;
  UpdateJournal& operator=(const UpdateJournal&) = delete;

  // Named in the journal when it is begun; an empty key is not named. Marks the journal as a
  // run's own: begun where a recovery left a record of the folder's build, it replaces the record.
  void SetBuilds(const kavo::Key& installing, const kavo::Key& replacing);
  // With a build, Remove leaves a record naming only that build in place of the journal, for a
  // run that ends without its caller learning which build the folder holds; an empty key (the
  // default) removes the journal.
  void KeepBuildOnRemoval(const kavo::Key& build) { kept_ = build; }
  bool Add(char kind, const std::string& a = std::string(), const std::string& b = std::string());
  // Makes what was added durable (file and folder).
  bool Sync();
  // Deletes the journal once nothing it describes is pending (or leaves the record, above).
  void Remove();
  bool Exists() const;
  // The errno of the last open, write or sync that failed; 0 when none did.
  int LastError() const { return lastError_; }

  // What a recovery found.
  struct Recovery {
    // The build the folder holds now as the journal named it: the one being installed after a roll
    // forward, the one it replaced after a roll back; empty when the journal did not say.
    kavo::Key build;
    // When the journal was refused as another folder's: that folder.
    std::string otherFolder;
    // A link on the way of steps that were passed over.
    std::string link;
  };
  // Finishes or undoes what a journal left in the folder, whatever the folder
  // is called now, then deletes what earlier cleanups could not. No journal:
  // E_SUCCESS. E_ACCESS_DENIED, once, when a link on the way of some steps
  // made them be passed over (the journal is gone all the same); E_DATA_ERROR,
  // with the journal kept, when it names a path outside the folder or was
  // written for another folder.
  // `believed` is the build the caller takes the folder to hold (null: the caller takes what
  // `recovery` says). When the recovery leaves another one, the journal is replaced by a record
  // naming only that build, with nothing pending, so that a run that ends before it begins a
  // journal of its own still tells the next run.
  static kavo::Error Recover(const std::string& folder, Recovery* recovery = nullptr,
                             const kavo::Key* believed = nullptr);

 private:
  bool Open();
  std::string Facts() const;
  bool KeepRecord(const kavo::Key& build) const;
  std::string folder_, path_;
  kavo::Key installing_, replacing_, kept_;
  bool runs_ = false;
  int fd_ = -1;
  int lastError_ = 0;
  bool dirty_ = false;
  bool nameDurable_ = false;
};

// "cleanup.leftovers": files of ours that a finished update moved aside and
// could not delete, by their paths relative to the folder. Every recovery
// tries them again and removes the record once they are all gone.
constexpr const char* kLeftoversName = "cleanup.leftovers";
bool KeepLeftovers(const std::string& folder, const std::vector<std::string>& relativePaths);

// E_DISK_FULL for a disk or quota that is full, else E_IO_ERROR.
kavo::Error WriteError(int err);

// `folder` absolute, without empty or "." components and without a trailing
// slash, so that paths joined to it compare as strings.
std::string NormalizeFolder(const std::string& folder);
// fsync of a file by path, and of a folder.
bool SyncPath(const std::string& path);
bool SyncFolderOf(const std::string& path);
// Renames within `folder` without following a link on the way of either
// path (plain rename for paths outside it, which the update does not make).
bool RenameInside(const std::string& folder, const std::string& from, const std::string& to);

// The folder holding `path` ("" for a name without one).
std::string ParentOf(const std::string& path);
// Removes the folders above `path` that are left empty, up to `top` (kept).
void RemoveEmptiedFolders(const std::string& top, const std::string& path);

}  // namespace kavo_ContainerlessUpdate
