#include "kavo/game/containerless/PostWorkArray.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <set>

#include "base/log/crv/Record.h"
#include "kavo/BeneathFolder.h"
#include "kavo/DirectoryTree.h"
#include "kavo/FileBufferHandler.h"
#include "kavo/containerless/ContainerlessUpdate.h"
#include "kavo/game/containerless/ContainerlessWork.h"
#include "kavo/game/containerless/InstalledFileMode.h"

namespace kavo_ContainerlessUpdate {
namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
std::atomic<uint32_t> gTempCounter{0};

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string OwnSuffix() { return "." + std::to_string(::getpid()) + ".temp"; }

enum class Entry { kAbsent, kPresent, kUnreachable };

// What is at `path`, looked at without following a link on the way below `folder` (a link there
// makes it unreachable: what the path shows through it is not the folder's).
Entry Look(const std::string& folder, const std::string& path) {
  struct stat st;
  const kavo::BeneathFolder beneath(folder);
  if (folder.empty() || !beneath.Contains(path))
    return ::lstat(path.c_str(), &st) == 0 ? Entry::kPresent : Entry::kAbsent;
  if (beneath.Lstat(path, &st) == 0) return Entry::kPresent;
  return errno == ENOENT || errno == ENOTDIR ? Entry::kAbsent : Entry::kUnreachable;
}

bool Rename(const std::string& folder, const std::string& from, const std::string& to) {
  FsStep("rename", from.c_str());
  return RenameInside(folder, from, to);
}

}  // namespace

std::string MakeTempName(const std::string& path) {
  const uint32_t n = gTempCounter.fetch_add(1) + 1;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string tail = "." + std::to_string(n) + OwnSuffix();
  // Shortened, at the start of a character, to fit wherever the name fits: the counter and the
  // process id keep it unique.
  if (1 + name.size() + tail.size() > NAME_MAX) {
    size_t keep = NAME_MAX - 1 - tail.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return folder + "." + name + tail;
}

bool IsTempName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() <= 8 || name[0] != '.' || name.compare(name.size() - 5, 5, ".temp") != 0) return false;
  size_t i = name.size() - 5;
  while (i > 0 && isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  if (i == 0 || name[i - 1] != '.') return false;
  --i;
  while (i > 0 && isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  return i > 0 && name[i - 1] == '.';
}

bool HasOwnTempSuffix(const std::string& name) {
  const std::string suffix = OwnSuffix();
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool DeletePath(const std::string& path, bool recursive, const std::string& folder) {
  const Entry entry = Look(folder, path);
  if (entry == Entry::kAbsent) return true;
  if (entry == Entry::kUnreachable) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "A link stands on the way to the file to delete - %s")
        .AddString(path.c_str())
        .Emit();
    return false;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return true;
  // Beneath the folder, a link swapped in on the way since the look fails instead of leading out.
  const kavo::BeneathFolder beneath(folder);
  const bool inside = !folder.empty() && beneath.Contains(path);
  if (S_ISDIR(st.st_mode)) {
    FsStep("rmdir", path.c_str());
    const bool removed = inside      ? beneath.RemoveFolder(path, recursive)
                         : recursive ? kavo::RemoveDirectoryTree(path.c_str())
                                     : ::rmdir(path.c_str()) == 0;
    if (removed) return true;
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Couldn't delete the folder - %s").AddString(path.c_str()).Emit();
    return false;
  }
  FsStep("unlink", path.c_str());
  if (inside ? beneath.Remove(path) : ::unlink(path.c_str()) == 0) return true;
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Couldn't delete the file - %s").AddString(path.c_str()).Emit();
  return false;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t length) {
  FsStep("write", path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, static_cast<const char*>(data) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == length;
}

std::unique_ptr<IPostWork> IPostWork::CreateWork(const std::string& target, const std::string& name, bool isCreated,
                                                 bool bundle) const {
  std::unique_ptr<IPostWork> w = NewWork();
  w->targetName = target;
  w->newName = name;
  w->created = isCreated;
  w->inBundle = bundle;
  w->replaceExisting = replaceExisting;
  w->installFolder = installFolder;
  return w;
}

bool IPostWork::Rollback() {
  if (created) {
    if (!DeletePath(newName, inBundle, installFolder)) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Rollback: Couldn't delete - %s").AddString(newName.c_str()).Emit();
      return false;
    }
    return true;
  }
  if (newName.empty() || targetName.empty() || newName == targetName) return true;
  // Looked at as the commit renames: through a link a copy could show the old file "back" while
  // it still sits under its temporary name in the real folder.
  const Entry moved = Look(installFolder, newName), original = Look(installFolder, targetName);
  if (moved == Entry::kUnreachable || original == Entry::kUnreachable) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Rollback: a link stands on the way - %s")
        .AddString((moved == Entry::kUnreachable ? newName : targetName).c_str())
        .Emit();
    return false;
  }
  if (moved == Entry::kAbsent) return original == Entry::kPresent;
  if (original == Entry::kPresent) DeletePath(targetName, inBundle, installFolder);
  if (!Rename(installFolder, newName, targetName)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Rollback: Couldn't rename %s > %s")
        .AddString(newName.c_str())
        .AddString(targetName.c_str())
        .Emit();
    return false;
  }
  return true;
}

int StrategyUseTempForNew::BeforeReplace(const std::string&, const std::string& name, std::string& path, PostWorkArray&,
                                         bool& moved, bool redirected) {
  moved = false;
  if (name.empty())
    path.clear();
  else
    path = redirected ? name : MakeTempName(name);
  return 0;
}

int StrategyUseTempForNew::EarlyCleanup(bool& done) {
  done = false;
  if (targetName.empty() || !HasOwnTempSuffix(newName) || !replaceExisting) return 0;
  // A folder that a file replaces cannot be renamed over: it goes aside at the commit.
  struct stat st;
  if (::lstat(targetName.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  // Renamed over the old file: deleting it first would leave neither file after a crash between.
  if (!Rename(installFolder, newName, targetName)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Couldn't rename the temp new name into the old name(early cleanup) - %s")
        .AddString(targetName.c_str())
        .Emit();
    return 1;
  }
  done = true;
  return 0;
}

int StrategyUseTempForOld::BeforeReplace(const std::string& existing, const std::string& name, std::string& path,
                                         PostWorkArray& list, bool& moved, bool redirected) {
  moved = false;
  if (replaceExisting && !redirected && !existing.empty() && Exists(existing)) {
    const std::string aside = MakeTempName(existing);
    // The old file must be findable after a crash from here on.
    const bool journalled = list.Journal().Add('A', existing, aside) && list.Journal().Sync();
    if (!journalled || !Rename(list.InstallFolder(), existing, aside)) {
      list.WriteFailed(journalled ? errno : list.Journal().LastError());
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Couldn't rename the old name into the temp old name - %s")
          .AddString(existing.c_str())
          .Emit();
      return 1;
    }
    list.Record(existing, aside, false, false);
    moved = true;
  }
  path = name;
  return 0;
}

int StrategyUseTempForOld::EarlyCleanup(bool& done) {
  done = false;
  if (newName.empty() || !HasOwnTempSuffix(newName) || !replaceExisting) return 0;
  // An aside of ours; a folder moved aside for a file goes with what it held.
  if (!DeletePath(newName, true, installFolder)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Couldn't delete the file(early cleanup) - %s")
        .AddString(targetName.c_str())
        .Emit();
    return 1;
  }
  done = true;
  return 0;
}

PostWorkArray::PostWorkArray(std::string sourceFolder, std::string installFolder, bool useTempForNew, bool earlyCleanup,
                             kavo::ContainerlessReporter* reporter)
    : sourceFolder_(std::move(sourceFolder)),
      installFolder_(std::move(installFolder)),
      pathsEqual_(sourceFolder_ == installFolder_),
      useTempForNew_(useTempForNew),
      earlyCleanup_(earlyCleanup),
      reporter_(reporter),
      journal_(installFolder_) {
  if (useTempForNew_)
    prototype_ = std::make_unique<StrategyUseTempForNew>();
  else
    prototype_ = std::make_unique<StrategyUseTempForOld>();
  prototype_->replaceExisting = pathsEqual_;
  prototype_->installFolder = installFolder_;
}

void PostWorkArray::Record(const std::string& target, const std::string& name, bool created, bool bundle) {
  // A removal or a move aside may empty its folder; the cleanup looks, even after an early one.
  if (!created && !target.empty() && (name.empty() || HasOwnTempSuffix(name))) vacated_.insert(target);
  items_.push_back(prototype_->CreateWork(target, name, created, bundle));
}

bool PostWorkArray::RefuseLinks(const std::string& path) {
  if (path.size() <= installFolder_.size() + 1 || path.compare(0, installFolder_.size(), installFolder_) != 0)
    return true;
  for (size_t end = path.find('/', installFolder_.size() + 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    struct stat st;
    if (::lstat(part.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) {
      if (refusedLink.empty()) refusedLink = part;
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "A link is in the way of the build - %s").AddString(part.c_str()).Emit();
      return false;
    }
    if (end == std::string::npos) return true;
  }
}

kavo::Error PostWorkArray::WriteFailed(int err) {
  writeError_ = err;
  return WriteError(err);
}

kavo::Error PostWorkArray::LastWriteError() const { return WriteError(writeError_); }

bool PostWorkArray::DiskFull() const {
  return WriteError(writeError_) == kavo::E_DISK_FULL || WriteError(journal_.LastError()) == kavo::E_DISK_FULL;
}

// Durable before the file exists: after a power cut a file the journal does not name would stay
// for ever.
bool PostWorkArray::NoteNewFile(const std::string& path) { return NoteNewFileLater(path) && SyncNotes(); }

bool PostWorkArray::NoteNewFileLater(const std::string& path) {
  if (!journal_.Add('N', path)) return false;
  pending_.push_back(path);
  return true;
}

bool PostWorkArray::SyncNotes() {
  if (!journal_.Sync()) return false;
  noted_.insert(pending_.begin(), pending_.end());
  pending_.clear();
  return true;
}

kavo::Error PostWorkArray::EnsureFolders(const std::string& path) {
  if (path.empty()) return kavo::E_INVALID_ARGUMENT;
  // The folders' length, not the name's: a temporary name beside a file lies in the same folders.
  if (ParentOf(path).size() >= kavo::kMaxPathLength) return kavo::E_INVALID_PATH;
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      // Never read as "up to date": a file in the way was a shape change missed, a link a way out.
      if (S_ISLNK(st.st_mode) && refusedLink.empty()) refusedLink = folder;
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel,
              S_ISLNK(st.st_mode) ? "A link is in the way of the build - %s"
                                  : "A file is in the way of a folder of the build - %s")
          .AddString(folder.c_str())
          .Emit();
      return S_ISLNK(st.st_mode) ? kavo::E_ACCESS_DENIED : kavo::E_NOT_DIRECTORY;
    }
    if (!journal_.Add('F', folder) || !journal_.Sync()) return WriteFailed(journal_.LastError());
    FsStep("mkdir", folder.c_str());
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      const kavo::Error e = WriteFailed(errno);
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to create the folder - %s").AddString(folder.c_str()).Emit();
      return e;
    }
    Record("", folder, true, redirected);
  }
  return kavo::E_SUCCESS;
}

kavo::Error PostWorkArray::AddPath(const std::string& path, const std::string& newName, bool isFolder) {
  std::string target;
  bool moved = false;
  if (isFolder) {
    target = newName;
  } else if (!RefuseLinks(path) || !RefuseLinks(newName)) {
    return kavo::E_ACCESS_DENIED;
  } else if (prototype_->BeforeReplace(path, newName, target, *this, moved, redirected) != 0) {
    return LastWriteError();
  }
  if (!target.empty()) {
    kavo::Error e = EnsureFolders(target);
    if (e != kavo::E_SUCCESS) return e;
  }
  if (isFolder) {
    // Ours whole: a rollback removes it with everything in it.
    if (!journal_.Add('T', target) || !journal_.Sync()) return WriteFailed(journal_.LastError());
    FsStep("mkdir", target.c_str());
    if (::mkdir(target.c_str(), 0777) != 0) return WriteFailed(errno);
    Record(path, target, true, redirected);
  } else if (!newName.empty()) {
    Record(path, newName, false, redirected);
  } else {
    if (moved && earlyCleanup_) {
      bool done = false;
      if (items_.back()->EarlyCleanup(done) != 0) return kavo::E_IO_ERROR;
      if (done) items_.pop_back();
    }
    Record(path, "", false, redirected);
  }
  return kavo::E_SUCCESS;
}

kavo::Error PostWorkArray::PlaceFile(const std::string& sourceName, const std::string& targetName,
                                     kavo::FileBufferHandler& file) {
  std::string path;
  bool moved = false;
  if (prototype_->BeforeReplace(sourceName, targetName, path, *this, moved, redirected) != 0) return LastWriteError();
  if (!path.empty()) {
    kavo::Error e = EnsureFolders(path);
    if (e != kavo::E_SUCCESS) return e;
  }
  file.CloseFile(false);
  // A temporary the journal names already, in the folder of the name the strategy chose, is
  // that name's equal: the commit renames it into place, and a second name would cost a
  // journal sync and a rename.
  const bool keepName = path != targetName && IsTempName(path) && ParentOf(path) == ParentOf(file.Path()) &&
                        noted_.count(file.Path()) != 0;
  if (keepName) path = file.Path();
  // The mode first, so that the sync below makes it durable too and leaves the file clean.
  kavo::SetInstalledFileMode(file.Path());
  // Durable before any name of the build can point at it.
  FsStep("fsync", file.Path().c_str());
  SyncPath(file.Path());
  if (!keepName) {
    if (!NoteNewFile(path)) return WriteFailed(journal_.LastError());
    FsStep("rename", file.Path().c_str());
    if (!file.Rename(path)) {
      const int err = errno;
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to create file - %s").AddString(path.c_str()).Emit();
      // A link swapped in on the way since the folders were looked at.
      return RefuseLinks(path) ? WriteFailed(err) : kavo::E_ACCESS_DENIED;
    }
  }
  if ((!earlyCleanup_ && !redirected) || path != targetName) {
    Record(targetName, path, true, redirected);
    moved = true;
  }
  if (moved && earlyCleanup_) {
    file.CloseFile(false);
    bool done = false;
    if (items_.back()->EarlyCleanup(done) != 0) return kavo::E_IO_ERROR;
    if (done) items_.pop_back();
  }
  return kavo::E_SUCCESS;
}

kavo::Error PostWorkArray::CreateFromFile(kavo::FileBufferHandler& source, const std::string& targetName) {
  std::string path;
  bool moved = false;
  // Copied, so the source stays where it is even with the old-file strategy.
  if (prototype_->BeforeReplace(std::string(), targetName, path, *this, moved, redirected) != 0)
    return LastWriteError();
  if (!path.empty()) {
    kavo::Error e = EnsureFolders(path);
    if (e != kavo::E_SUCCESS) return e;
  }
  if (!NoteNewFile(path)) return WriteFailed(journal_.LastError());
  FsStep("copy", path.c_str());
  if (!source.WriteToFile(path) || !SyncPath(path)) {
    const kavo::Error e = WriteFailed(errno);
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to create file - %s").AddString(path.c_str()).Emit();
    return e;
  }
  kavo::SetInstalledFileMode(path);
  Record(targetName, path, true, redirected);
  return kavo::E_SUCCESS;
}

kavo::Error PostWorkArray::RedirectIntoBundle(const std::string& path, size_t prefixLength,
                                              const std::set<std::string>& bundlesToRebuild, std::string& out) {
  redirected = false;
  out.clear();
  if (path.size() <= prefixLength + 1) return kavo::E_SUCCESS;
  const size_t end = kavo::BundleEnd(path.substr(prefixLength + 1));
  if (end == std::string::npos) return kavo::E_SUCCESS;
  if (path.size() + kBundleCopySuffix.size() >= kavo::kMaxPathLength) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Too long path for processing a bundle path - '%s'")
        .AddString(path.c_str())
        .Emit();
    return kavo::E_INVALID_PATH;
  }
  const std::string bundle = path.substr(0, prefixLength + 1 + end);
  if (!bundlesToRebuild.count(bundle)) return kavo::E_SUCCESS;
  redirected = true;
  auto it = bundleCopies_.find(bundle);
  if (it == bundleCopies_.end()) {
    // A name someone else holds is left alone: the copy takes one of ours instead.
    std::string copy = bundle + std::string(kBundleCopySuffix);
    if (Exists(copy) || copy.size() - copy.rfind('/') - 1 > NAME_MAX) copy = MakeTempName(bundle);
    it = bundleCopies_.emplace(bundle, copy).first;
    kavo::Error e = AddPath(bundle, copy, true);
    if (e != kavo::E_SUCCESS) return e;
  }
  out = it->second + path.substr(bundle.size());
  return EnsureFolders(out);
}

kavo::Error PostWorkArray::RedirectPastFile(const std::string& path, std::string& out) {
  if (redirected || path.size() <= installFolder_.size() + 1) return kavo::E_SUCCESS;
  for (size_t slash = path.find('/', installFolder_.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) return kavo::E_SUCCESS;  // made later, as any folder
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      if (refusedLink.empty()) refusedLink = folder;
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "A link is in the way of the build - %s")
          .AddString(folder.c_str())
          .Emit();
      return kavo::E_ACCESS_DENIED;
    }
    // A file of the old build where the new one has a folder: the folder is built under a name of
    // ours and takes the file's place at the commit, as a bundle's copy does.
    redirected = true;
    auto it = bundleCopies_.find(folder);
    if (it == bundleCopies_.end()) {
      it = bundleCopies_.emplace(folder, MakeTempName(folder)).first;
      kavo::Error e = AddPath(folder, it->second, true);
      if (e != kavo::E_SUCCESS) return e;
    }
    out = it->second + path.substr(folder.size());
    return EnsureFolders(out);
  }
  return kavo::E_SUCCESS;
}

kavo::Error PostWorkArray::CommitAll() {
  // Plan every rename, journal the plan, then take it: a crash anywhere in
  // between is rolled forward by the next run.
  struct Rename_ {
    char kind;
    std::string from, to;
    bool bundle;
  };
  std::vector<Rename_> plan;
  std::set<std::string> planned;
  // Bundles replaced whole: what the items name inside them goes with them.
  std::vector<std::string> bundles;
  for (const auto& [bundle, copy] : bundleCopies_) bundles.push_back(bundle + "/");
  auto insideReplacedBundle = [&](const std::string& path) {
    for (const std::string& b : bundles)
      if (path.compare(0, b.size(), b) == 0) return true;
    return false;
  };
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    IPostWork& w = **it;
    if (!w.AppliesAtCommit() || w.targetName.empty() || insideReplacedBundle(w.targetName)) continue;
    if (w.replaceExisting && Exists(w.targetName) && planned.insert(w.targetName).second) {
      plan.push_back({'A', w.targetName, MakeTempName(w.targetName), w.inBundle});
      // A folder that a file replaces goes aside whole, with the removals planned inside it.
      struct stat st;
      if (::lstat(w.targetName.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) bundles.push_back(w.targetName + "/");
    }
    if (!w.newName.empty()) plan.push_back({'P', w.newName, w.targetName, w.inBundle});
  }
  // Every byte and every name the renames rely on is durable before the commit is recorded:
  // the files were synced as they were placed, their folders are synced here.
  std::set<std::string> placed;
  for (const auto& w : items_) {
    if (w->newName.empty()) continue;
    placed.insert(ParentOf(w->newName));
    if (w->created) placed.insert(w->newName);
  }
  for (const std::string& folder : placed) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !SyncPath(folder)) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Couldn't make the folder durable - %s")
          .AddString(folder.c_str())
          .Emit();
      return RollbackAll(items_);
    }
  }
  if (!journal_.Add('S')) return RollbackAll(items_);
  for (const Rename_& r : plan)
    if (!journal_.Add(r.kind, r.from, r.to)) return RollbackAll(items_);
  if (!journal_.Add('C') || !journal_.Sync()) return RollbackAll(items_);

  bool failed = false;
  for (const Rename_& r : plan) {
    if (!Exists(r.from) || !Rename(installFolder_, r.from, r.to)) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel,
              r.kind == 'A' ? "Couldn't rename the old name into the temp old name - %s"
                            : "Couldn't rename the new name into the original name - %s")
          .AddString(r.from.c_str())
          .Emit();
      failed = true;
      break;
    }
    undoItems_.push_back(prototype_->CreateWork(r.from, r.to, false, r.bundle));
    renamedIn_.insert(ParentOf(r.from));
    renamedIn_.insert(ParentOf(r.to));
  }
  if (failed) {
    journal_.Add('U');
    journal_.Sync();
    RollbackAll(undoItems_);
    CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Enforced Rollback").Emit();
    return RollbackAll(items_);
  }
  Cleanup();
  return kavo::E_SUCCESS;
}

kavo::Error PostWorkArray::RollbackAll(std::vector<std::unique_ptr<IPostWork>>& list) {
  while (!list.empty()) {
    if (!list.back()->Rollback()) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Critical error happened while reverting, need to run 'Repair'").Emit();
      return kavo::E_FAILURE;
    }
    list.pop_back();
  }
  if (&list == &items_) settled_ = true;
  return kavo::E_ROLLBACK;
}

void PostWorkArray::Cleanup() {
  // The renames are durable and recorded as taken before the first deletion: a recovery must
  // never take them again once the moved-aside files are gone.
  bool durable = true;
  for (const std::string& folder : renamedIn_)
    if (!SyncPath(folder)) durable = false;
  if (!durable || !journal_.Add('D') || !journal_.Sync()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Cleanup: Couldn't record the commit as taken; the next start finishes it")
        .Emit();
    return;
  }
  // Both lists: with the old-file strategy the files moved aside during the
  // installation are only in the items, even when bundles were committed.
  std::vector<IPostWork*> list;
  for (auto& w : items_) list.push_back(w.get());
  for (auto& w : undoItems_) list.push_back(w.get());
  std::vector<std::string> left;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    IPostWork& w = **it;
    if (w.newName.empty() || !HasOwnTempSuffix(w.newName)) continue;
    // Ours by name and by the journal; an aside folder goes with what it held.
    if (!DeletePath(w.newName, true, installFolder_)) {
      CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "Cleanup: Couldn't delete the old file - %s")
          .AddString(w.newName.c_str())
          .Emit();
      if (reporter_) reporter_->OnCleanupError(w.newName.c_str());
      left.push_back(w.newName.substr(installFolder_.size() + 1));
      continue;
    }
    renamedIn_.insert(ParentOf(w.newName));
  }
  // A later start deletes what would not go now; without the record the journal stays to say so.
  if (!KeepLeftovers(installFolder_, left)) return;
  // Folders emptied by removed files go too, up to the install folder.
  for (auto it = vacated_.rbegin(); it != vacated_.rend(); ++it)
    if (!Exists(*it)) RemoveEmptiedFolders(installFolder_, *it);
  for (const std::string& folder : renamedIn_)
    if (Exists(folder)) SyncPath(folder);
  settled_ = true;
}

kavo::Error PostWorkArray::Finish(bool commit) {
  const char* what = commit ? "Cleanup" : "Rollback";
  CRV_LOG(crv::log::LEVEL_INFO, kChannel, "%s").AddString(what).Emit();
  const std::string marker = installFolder_ + "/" + kMarkerName;
  if (!WriteWholeFile(marker, what, std::char_traits<char>::length(what)))
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Couldn't create the marker file - %s").AddString(marker.c_str()).Emit();
  // Never through a link at the marker's name.
  ::fchmodat(AT_FDCWD, marker.c_str(), 0777, AT_SYMLINK_NOFOLLOW);
  kavo::Error e = commit ? CommitAll() : RollbackAll(items_);
  FsStep("unlink", marker.c_str());
  ::unlink(marker.c_str());
  return e;
}

void PostWorkArray::Settle() {
  if (settled_) journal_.Remove();
}

}  // namespace kavo_ContainerlessUpdate
