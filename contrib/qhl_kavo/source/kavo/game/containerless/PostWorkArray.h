#pragma once

// Every change the update makes to an install folder, recorded so that the
// post phase can commit it (move the new files into place, then delete what
// was moved aside) or roll it back, and journalled so that a run cut short at
// any point is finished or undone by the next one.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavo/Error.h"
#include "kavo/game/containerless/UpdateJournal.h"

namespace kavo {
class ContainerlessReporter;
class FileBufferHandler;
}  // namespace kavo

namespace kavo_ContainerlessUpdate {

class PostWorkArray;

struct IPostWork {
  std::string targetName;
  std::string newName;
  bool created = false;
  bool inBundle = false;
  bool replaceExisting = true;
  std::string installFolder;  // renames stay below it, never through a link
  virtual ~IPostWork() = default;

  std::unique_ptr<IPostWork> CreateWork(const std::string& target, const std::string& name, bool isCreated,
                                        bool bundle) const;
  virtual std::unique_ptr<IPostWork> NewWork() const = 0;
  // The path at which the file for `name` is written; may move the existing
  // file aside (recorded in the list).
  virtual int BeforeReplace(const std::string& existing, const std::string& name, std::string& path,
                            PostWorkArray& list, bool& moved, bool redirected) = 0;
  // Whether the commit moves this item into place.
  virtual bool AppliesAtCommit() const = 0;
  virtual int EarlyCleanup(bool& done) = 0;
  bool Rollback();
};

struct StrategyUseTempForNew : IPostWork {
  std::unique_ptr<IPostWork> NewWork() const override { return std::make_unique<StrategyUseTempForNew>(); }
  int BeforeReplace(const std::string& existing, const std::string& name, std::string& path, PostWorkArray& list,
                    bool& moved, bool redirected) override;
  bool AppliesAtCommit() const override { return true; }
  int EarlyCleanup(bool& done) override;
};

struct StrategyUseTempForOld : IPostWork {
  std::unique_ptr<IPostWork> NewWork() const override { return std::make_unique<StrategyUseTempForOld>(); }
  int BeforeReplace(const std::string& existing, const std::string& name, std::string& path, PostWorkArray& list,
                    bool& moved, bool redirected) override;
  bool AppliesAtCommit() const override { return inBundle; }
  int EarlyCleanup(bool& done) override;
};

class PostWorkArray {
 public:
  static constexpr const char* kMarkerName = "cleanup.marker";
  // A bundle being rebuilt is built beside itself under its name with this added.
  static constexpr std::string_view kBundleCopySuffix = ".incomp";

  PostWorkArray(std::string sourceFolder, std::string installFolder, bool useTempForNew, bool earlyCleanup,
                kavo::ContainerlessReporter* reporter);

  kavo::Error EnsureFolders(const std::string& path);
  // A removal when `newName` is empty.
  kavo::Error AddPath(const std::string& path, const std::string& newName, bool isFolder);
  // Moves a file written under a temporary name to where it belongs; the
  // file is made durable first.
  kavo::Error PlaceFile(const std::string& sourceName, const std::string& targetName, kavo::FileBufferHandler& file);
  // The new content is an existing file, copied.
  kavo::Error CreateFromFile(kavo::FileBufferHandler& source, const std::string& targetName);

  // When `path` lies in a bundle being rebuilt, `redirected` is set and
  // `out` is its place inside the bundle's ".incomp" copy (made on first use).
  kavo::Error RedirectIntoBundle(const std::string& path, size_t prefixLength,
                                 const std::set<std::string>& bundlesToRebuild, std::string& out);
  // When a folder above `path` is a file now (the new build has a folder there), `redirected` is
  // set and `out` is the place of `path` in that folder's copy, made on first use.
  kavo::Error RedirectPastFile(const std::string& path, std::string& out);
  // False, with `refusedLink` set, when `path` or a folder above it inside the install folder is
  // a link: the update never acts through one, nor replaces one the user made.
  bool RefuseLinks(const std::string& path);
  std::string refusedLink;
  // Records, durably, a file about to be created (a temporary, or a new file at its final name),
  // so that a rollback finds it: nothing is ever deleted for its name alone.
  bool NoteNewFile(const std::string& path);
  // The same for a file created only once SyncNotes() has returned true: many files, one sync.
  bool NoteNewFileLater(const std::string& path);
  bool SyncNotes();
  bool NotesPending() const { return !pending_.empty(); }

  kavo::Error CommitAll();
  kavo::Error RollbackAll(std::vector<std::unique_ptr<IPostWork>>& list);
  void Cleanup();
  // The post phase: marker, commit or rollback, marker removed. The journal stays until Settle().
  kavo::Error Finish(bool commit);
  // Removes the journal when the post phase left nothing pending: the last step of a run, so that
  // a run killed at any step before it still tells the next one which build the folder holds.
  void Settle();

  void Record(const std::string& target, const std::string& name, bool created, bool bundle);
  UpdateJournal& Journal() { return journal_; }
  // Records a write that failed with `err`, and gives its error.
  kavo::Error WriteFailed(int err);
  // The error of the last step that failed to write (E_IO_ERROR when none was recorded).
  kavo::Error LastWriteError() const;
  // Whether a write of the update, its journal's among them, failed for want of space.
  bool DiskFull() const;
  std::vector<std::unique_ptr<IPostWork>>& Items() { return items_; }
  const std::string& InstallFolder() const { return installFolder_; }
  bool redirected = false;

 private:
  std::vector<std::unique_ptr<IPostWork>> items_, undoItems_;
  std::string sourceFolder_, installFolder_;
  bool pathsEqual_;
  bool useTempForNew_, earlyCleanup_;
  kavo::ContainerlessReporter* reporter_;
  std::unique_ptr<IPostWork> prototype_;
  std::map<std::string, std::string> bundleCopies_;
  std::set<std::string> vacated_;     // removed or moved aside: their folders may be left empty
  std::set<std::string> renamedIn_;   // folders whose entries the commit renamed or deleted
  std::set<std::string> noted_;       // files the journal names durably as created
  std::vector<std::string> pending_;  // named, not yet durably
  bool settled_ = false;
  int writeError_ = 0;
  UpdateJournal journal_;
};

// Temporary names: "<folder>/.<name>.<n>.<pid>.temp".
std::string MakeTempName(const std::string& path);
bool IsTempName(const std::string& name);
bool HasOwnTempSuffix(const std::string& name);
// With `folder`, a path below it is deleted only when reached without a link on the way.
bool DeletePath(const std::string& path, bool recursive, const std::string& folder = std::string());
bool WriteWholeFile(const std::string& path, const void* data, size_t length);

}  // namespace kavo_ContainerlessUpdate
