#include "kavo/game/containerless/UpdateJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include "base/file/Descriptor.h"
#include "base/log/crv/Record.h"
#include "kavo/BeneathFolder.h"
#include "kavo/game/containerless/PostWorkArray.h"

namespace kavo_ContainerlessUpdate {
namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
std::atomic<FsStepHook> gHook{nullptr};

void LogError(const char* format, const std::string& path,
              crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, format, where).AddString(path.c_str()).Emit();
}

void LogInfo(const char* format, const std::string& path,
             crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_INFO, kChannel, format, where).AddString(path.c_str()).Emit();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// False with errno set.
// A journal names only paths inside its own folder: anything else is not
// ours to move, whatever the file says.
bool Inside(const std::string& folder, const std::string& path) {
  if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
    return false;
  size_t start = folder.size() + 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return path.find('\0') == std::string::npos;
}

// The first folder on the way to `path` (below `folder`) that is a link, or "".
std::string LinkOnTheWay(const std::string& folder, const std::string& path) {
  for (size_t end = path.find('/', folder.size() + 1); end != std::string::npos; end = path.find('/', end + 1)) {
    struct stat st;
    const std::string part = path.substr(0, end);
    if (::lstat(part.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return part;
  }
  return std::string();
}

// True when nothing is left at `path`; beneath the folder, never through a link.
bool RemoveTree(const std::string& folder, const std::string& path) { return DeletePath(path, true, folder); }

bool TwoPaths(char kind) { return kind == 'A' || kind == 'P'; }
bool OnePath(char kind) { return kind == 'N' || kind == 'F' || kind == 'T'; }

struct Step {
  char kind;
  std::string a, b;
};

// The facts a journal begins with, each the name of an entry below the journal itself.
constexpr std::string_view kFolderFact = "folder.", kInstallingFact = "installing.", kReplacingFact = "replacing.";

std::string FactPath(const std::string& folder, std::string_view fact) {
  return folder + "/" + UpdateJournal::kName + "/" + std::string(fact);
}

std::string Line(char kind, const std::string& a, const std::string& b) {
  std::string line(1, kind);
  if (OnePath(kind) || TwoPaths(kind)) line += " " + std::to_string(a.size()) + ":" + a;
  if (TwoPaths(kind)) line += " " + std::to_string(b.size()) + ":" + b;
  line += '\n';
  return line;
}

// What tells a folder from every other, whatever it is called: its inode, with the device it is
// on, or else where the device number is handed out anew at each mount (a removable disk, some
// file systems) the file system's own id or the folder's birth time, which the file system keeps.
struct FolderIdentity {
  unsigned long long device = 0, inode = 0, fileSystem = 0, birthNs = 0;
};

bool IdentifyFolder(const std::string& folder, FolderIdentity* id) {
  struct statx st;
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0 || !S_ISDIR(st.stx_mode)) return false;
  id->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  id->inode = st.stx_ino;
  if (st.stx_mask & STATX_BTIME)
    id->birthNs = static_cast<unsigned long long>(st.stx_btime.tv_sec) * 1000000000ull + st.stx_btime.tv_nsec;
  struct statfs fs;
  if (::statfs(folder.c_str(), &fs) == 0) {
    unsigned int halves[2];
    std::memcpy(halves, &fs.f_fsid, sizeof halves);
    id->fileSystem = (static_cast<unsigned long long>(halves[0]) << 32) | halves[1];
  }
  return true;
}

bool SameIdentity(const FolderIdentity& now, const FolderIdentity& then) {
  if (now.inode != then.inode) return false;
  return now.device == then.device || (then.fileSystem && now.fileSystem == then.fileSystem) ||
         (then.birthNs && now.birthNs == then.birthNs);
}

struct Parsed {
  std::vector<Step> steps;
  bool commit = false, undo = false, taken = false, undone = false;
  size_t planStart = 0;
  // From the facts; `writtenFor` is empty in a journal without them (of an earlier build).
  std::string writtenFor;
  bool identified = false;
  FolderIdentity folder;
  kavo::Key installing, replacing;
};

// Replaces the folder's journal by `text` in one rename, so that a kill or a power cut leaves
// either whole.
bool ReplaceJournal(const std::string& folder, const std::string& text) {
  const std::string path = folder + "/" + UpdateJournal::kName, fresh = folder + "/" + UpdateJournal::kFreshName;
  FsStep("write", fresh.c_str());
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  bool ok = fd >= 0 && Corvanta::Fd::WriteAll(fd, text) && ::fdatasync(fd) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (ok) {
    FsStep("rename", fresh.c_str());
    ok = ::rename(fresh.c_str(), path.c_str()) == 0 && SyncPath(folder);
  }
  if (!ok) {
    ::unlink(fresh.c_str());
    errno = err;
  }
  return ok;
}

// A fact line: "<folder>/cleanup.journal/<fact>", before any step.
bool TakeFact(const Step& s, Parsed* j) {
  if (s.kind != 'N' || !j->steps.empty()) return false;
  const std::string below = std::string("/") + UpdateJournal::kName + "/";
  const size_t at = s.a.rfind(below);
  if (at == std::string::npos || s.a.find('/', at + below.size()) != std::string::npos) return false;
  const std::string folder = s.a.substr(0, at), fact = s.a.substr(at + below.size());
  if (!j->writtenFor.empty() && folder != j->writtenFor) return false;
  auto value = [&](std::string_view name) {
    return fact.compare(0, name.size(), name) == 0 ? fact.substr(name.size()) : std::string();
  };
  if (std::string v = value(kFolderFact); !v.empty()) {
    // "<device>.<inode>", with ".<file system>.<birth>" since they are recorded.
    FolderIdentity& id = j->folder;
    const int fields =
        std::sscanf(v.c_str(), "%llu.%llu.%llu.%llu", &id.device, &id.inode, &id.fileSystem, &id.birthNs);
    if (fields != 2 && fields != 4) return false;
    j->identified = true;
  } else if (std::string v = value(kInstallingFact); !v.empty()) {
    j->installing = kavo::Key::FromHex(v.c_str());
  } else if (std::string v = value(kReplacingFact); !v.empty()) {
    j->replacing = kavo::Key::FromHex(v.c_str());
  } else {
    return false;
  }
  j->writtenFor = folder;
  return true;
}

// Lines are "<kind> <length>:<bytes> <length>:<bytes>\n", so that any byte of
// a path survives. A torn last line is dropped: its step was never taken.
Parsed Parse(const std::string& text) {
  Parsed j;
  size_t at = 0;
  auto field = [&](std::string& out) {
    size_t colon = text.find(':', at);
    if (colon == std::string::npos) return false;
    char* end = nullptr;
    unsigned long long n = std::strtoull(text.c_str() + at, &end, 10);
    if (end != text.c_str() + colon || colon + 1 + n > text.size()) return false;
    out = text.substr(colon + 1, n);
    at = colon + 1 + n;
    return true;
  };
  while (at + 1 < text.size()) {
    Step s;
    s.kind = text[at];
    at += 1;
    bool ok = true;
    if (OnePath(s.kind) || TwoPaths(s.kind)) {
      ok = at < text.size() && text[at++] == ' ' && field(s.a);
      if (ok && TwoPaths(s.kind)) ok = at < text.size() && text[at++] == ' ' && field(s.b);
    }
    if (!ok || at >= text.size() || text[at] != '\n') break;
    ++at;
    if (s.kind == 'C')
      j.commit = true;
    else if (s.kind == 'U')
      j.undo = true;
    else if (s.kind == 'D')
      j.taken = true;
    else if (s.kind == 'R')
      j.undone = true;
    else if (s.kind == 'S')
      j.planStart = j.steps.size();
    else if (TakeFact(s, &j))
      continue;
    else if (OnePath(s.kind) || TwoPaths(s.kind))
      j.steps.push_back(std::move(s));
    else
      break;
  }
  return j;
}

// The journal's whole text; `*present` false (and E_SUCCESS) when there is none.
kavo::Error ReadJournal(const std::string& path, std::string* text, bool* present) {
  *present = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? kavo::E_SUCCESS : kavo::E_IO_ERROR;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  *present = true;
  return kavo::E_SUCCESS;
}

// Whether the journal holds no step: a record that names only the folder's build.
bool HoldsNoStep(const std::string& path) {
  std::string text;
  bool present = false;
  return ReadJournal(path, &text, &present) == kavo::E_SUCCESS && present && Parse(text).steps.empty();
}

bool Rename(const std::string& folder, const std::string& from, const std::string& to) {
  FsStep("rename", from.c_str());
  if (RenameInside(folder, from, to)) return true;
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Recovery: Couldn't rename %s > %s")
      .AddString(from.c_str())
      .AddString(to.c_str())
      .Emit();
  return false;
}

}  // namespace

kavo::Error WriteError(int err) { return err == ENOSPC || err == EDQUOT ? kavo::E_DISK_FULL : kavo::E_IO_ERROR; }

void SetFsStepHook(FsStepHook hook) { gHook.store(hook); }

void FsStep(const char* what, const char* path) {
  if (FsStepHook hook = gHook.load()) hook(what, path);
}

bool SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return SyncPath(slash == std::string::npos ? std::string(".")
                  : slash == 0               ? std::string("/")
                                             : path.substr(0, slash));
}

bool RenameInside(const std::string& folder, const std::string& from, const std::string& to) {
  const kavo::BeneathFolder beneath(folder);
  if (!folder.empty() && beneath.Contains(from) && beneath.Contains(to)) return beneath.Rename(from, to);
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string NormalizeFolder(const std::string& folder) {
  if (folder.empty()) return folder;
  std::string whole = folder;
  if (whole[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return folder;
    whole = std::string(cwd) + "/" + whole;
  }
  std::string out;
  for (size_t start = 0; start < whole.size();) {
    size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    const std::string_view part(whole.data() + start, end - start);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? std::string("/") : out;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void RemoveEmptiedFolders(const std::string& top, const std::string& path) {
  for (std::string f = ParentOf(path); f.size() > top.size() && f.compare(0, top.size(), top) == 0; f = ParentOf(f)) {
    struct stat st;
    // A level already gone (a run cut short removed it) is passed over, not taken for the end.
    if (::lstat(f.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) break;
    FsStep("rmdir", f.c_str());
    // Fails on a folder that still holds anything, which is where the walk up ends.
    if (::rmdir(f.c_str()) != 0) break;
  }
}

FolderLock::~FolderLock() { Release(); }

bool FolderLock::Acquire(const std::string& folder) {
  Release();
  folder_ = folder;
  path_ = folder + "/" + UpdateJournal::kLockName;
  error_ = EWOULDBLOCK;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      error_ = errno;
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      error_ = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
      ::close(fd);
      return false;
    }
    // The holder before us may have removed the file after we opened it.
    struct stat held, now;
    if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev) {
      fd_ = fd;
      error_ = 0;
      return true;
    }
    ::close(fd);
  }
  return false;
}

void FolderLock::Release() {
  if (fd_ < 0) return;
  // Removed while still held, so that a waiter notices a stale file; synced, so that a power cut
  // does not bring it back.
  FsStep("unlink", path_.c_str());
  ::unlink(path_.c_str());
  SyncPath(folder_);
  ::close(fd_);
  fd_ = -1;
}

UpdateJournal::UpdateJournal(std::string folder) : folder_(std::move(folder)), path_(folder_ + "/" + kName) {}

UpdateJournal::~UpdateJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void UpdateJournal::SetBuilds(const kavo::Key& installing, const kavo::Key& replacing) {
  installing_ = installing;
  replacing_ = replacing;
  runs_ = true;
}

std::string UpdateJournal::Facts() const {
  std::string lines;
  FolderIdentity id;
  if (IdentifyFolder(folder_, &id)) {
    char fact[128];
    std::snprintf(fact, sizeof fact, "%.*s%llu.%llu.%llu.%llu", static_cast<int>(kFolderFact.size()),
                  kFolderFact.data(), id.device, id.inode, id.fileSystem, id.birthNs);
    lines += Line('N', FactPath(folder_, fact), "");
  }
  if (!installing_.IsEmpty())
    lines += Line('N', FactPath(folder_, std::string(kInstallingFact) + installing_.ToHexString()), "");
  if (!replacing_.IsEmpty())
    lines += Line('N', FactPath(folder_, std::string(kReplacingFact) + replacing_.ToHexString()), "");
  return lines;
}

bool UpdateJournal::KeepRecord(const kavo::Key& build) const {
  UpdateJournal record(folder_);
  record.SetBuilds(build, build);
  if (ReplaceJournal(folder_, record.Facts())) return true;
  LogError("Couldn't keep the record of the build the folder holds - %s", path_);
  return false;
}

bool UpdateJournal::Open() {
  if (fd_ >= 0) return true;
  FsStep("journal-create", path_.c_str());
  // A journal begun here names its facts first; a recovery only appends to the one it found.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  const bool begun = fd_ >= 0;
  if (!begun && errno == EEXIST) {
    // A run's facts take the place of a record that named only the folder's build, in one step:
    // the folder is never without one or the other.
    if (runs_ && HoldsNoStep(path_) && !ReplaceJournal(folder_, Facts())) {
      lastError_ = errno;
      LogError("Couldn't create the journal - %s", path_);
      return false;
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd_ < 0 || (begun && !Corvanta::Fd::WriteAll(fd_, Facts()))) {
    lastError_ = errno;
    LogError("Couldn't create the journal - %s", path_);
    if (fd_ >= 0) ::close(fd_);
    // Ours and empty of steps: a later attempt begins it again, facts first.
    if (begun) ::unlink(path_.c_str());
    fd_ = -1;
    return false;
  }
  return true;
}

bool UpdateJournal::Add(char kind, const std::string& a, const std::string& b) {
  if (!Open()) return false;
  const std::string line = Line(kind, a, b);
  FsStep("journal-write", path_.c_str());
  if (!Corvanta::Fd::WriteAll(fd_, line)) {
    lastError_ = errno;
    LogError("Couldn't write the journal - %s", path_);
    return false;
  }
  dirty_ = true;
  return true;
}

bool UpdateJournal::Sync() {
  if (fd_ < 0 || !dirty_) return true;
  FsStep("journal-sync", path_.c_str());
  // The journal's own name needs its folder synced once; later lines only grow the file.
  bool ok = ::fdatasync(fd_) == 0 && (nameDurable_ || SyncFolderOf(path_));
  if (!ok) lastError_ = errno;
  dirty_ = !ok;
  nameDurable_ = ok;
  return ok;
}

void UpdateJournal::Remove() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  nameDurable_ = false;
  if (!PathExists(path_)) return;
  if (!kept_.IsEmpty() && KeepRecord(kept_)) return;
  FsStep("journal-remove", path_.c_str());
  ::unlink(path_.c_str());
  SyncFolderOf(path_);
  dirty_ = false;
}

bool UpdateJournal::Exists() const { return PathExists(path_); }

namespace {

bool AllInside(const std::string& folder, const std::vector<Step>& steps) {
  for (const Step& s : steps)
    if (!Inside(folder, s.a) || (TwoPaths(s.kind) && !Inside(folder, s.b))) return false;
  return true;
}

bool SameFolder(const std::string& a, const std::string& b) {
  struct stat x, y;
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && S_ISDIR(x.st_mode) && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// The deepest folder holding every path of the steps.
std::string CommonFolder(const std::vector<Step>& steps) {
  std::string common;
  auto within = [&](const std::string& path) {
    return path.size() > common.size() && path.compare(0, common.size(), common) == 0 && path[common.size()] == '/';
  };
  for (const Step& s : steps) {
    for (const std::string* path : {&s.a, &s.b}) {
      if (path->empty()) continue;
      if (common.empty()) common = ParentOf(*path);
      while (!common.empty() && !within(*path)) common = ParentOf(common);
    }
  }
  return common;
}

// Whether the journal was begun in this folder, under whatever name; `*writtenFor` is the name it
// had then (the journal's paths begin with it).
bool WrittenHere(const std::string& folder, const Parsed& j, std::string* writtenFor) {
  if (!j.writtenFor.empty()) {
    *writtenFor = j.writtenFor;
    if (j.writtenFor == folder || SameFolder(j.writtenFor, folder)) return true;
    // Renamed or moved since: still the folder the journal was begun in.
    FolderIdentity now;
    return j.identified && IdentifyFolder(folder, &now) && SameIdentity(now, j.folder);
  }
  // An earlier build's journal says nothing of its folder: the one its paths lie in, when that is
  // this folder by another name.
  *writtenFor = folder;
  if (AllInside(folder, j.steps)) return true;
  *writtenFor = CommonFolder(j.steps);
  for (std::string f = *writtenFor; !f.empty(); f = ParentOf(f)) {
    if (SameFolder(f, folder)) {
      *writtenFor = f;
      return true;
    }
  }
  return false;
}

void Rebase(std::vector<Step>* steps, const std::string& from, const std::string& to) {
  for (Step& s : *steps)
    for (std::string* path : {&s.a, &s.b})
      if (path->size() > from.size() && path->compare(0, from.size(), from) == 0 && (*path)[from.size()] == '/')
        *path = to + path->substr(from.size());
}

// A link made on the way since the journal was written: its steps are passed over (never taken
// through it) and the rest is finished, so that the folder is not refused for ever. Returns the
// first such link ("" for none); `*planStart` counts the kept steps before the plan.
std::string PassOverLinkedSteps(const std::string& folder, std::vector<Step>* steps, size_t* planStart) {
  std::string link;
  std::vector<Step> kept;
  size_t keptBeforePlan = 0;
  for (size_t i = 0; i < steps->size(); ++i) {
    Step& step = (*steps)[i];
    std::string found = LinkOnTheWay(folder, step.a);
    if (found.empty() && TwoPaths(step.kind)) found = LinkOnTheWay(folder, step.b);
    if (!found.empty()) {
      if (link.empty()) link = found;
      continue;
    }
    if (i < *planStart) ++keptBeforePlan;
    kept.push_back(std::move(step));
  }
  steps->swap(kept);
  *planStart = keptBeforePlan;
  return link;
}

// The folders whose entries change: made durable before the step that relies on them.
std::set<std::string> FoldersTouched(const std::string& folder, const std::vector<Step>& steps) {
  std::set<std::string> touched{folder};
  for (const Step& s : steps) {
    touched.insert(ParentOf(s.a));
    if (TwoPaths(s.kind)) touched.insert(ParentOf(s.b));
  }
  return touched;
}

bool SyncFolders(const std::set<std::string>& folders) {
  bool synced = true;
  for (const std::string& f : folders)
    if (PathExists(f) && !SyncPath(f)) synced = false;
  return synced;
}

kavo::Error RollForward(const std::string& folder, const std::vector<Step>& steps, size_t planStart, bool taken,
                        const std::set<std::string>& touched) {
  if (!taken) {
    // Only the commit's own renames are taken again: one of the installation was taken when it
    // was recorded, and its aside may be gone already (an early cleanup) with a new file in its
    // place that must stay.
    bool ok = true;
    for (size_t i = planStart; i < steps.size(); ++i) {
      const Step& s = steps[i];
      if (s.kind == 'A' && !PathExists(s.b) && PathExists(s.a)) ok = Rename(folder, s.a, s.b) && ok;
      if (s.kind == 'P' && PathExists(s.a)) ok = Rename(folder, s.a, s.b) && ok;
    }
    if (!ok) return kavo::E_IO_ERROR;
    // Recorded as taken before anything is deleted: a later recovery must not take the
    // renames again once the moved-aside files are gone.
    UpdateJournal journal(folder);
    if (!SyncFolders(touched) || !journal.Add('D') || !journal.Sync()) return kavo::E_IO_ERROR;
  }
  // The moved-aside files are the old build's: the cleanup that was cut short. Temporaries and
  // folders of ours that were never renamed into place go too; what will not go is kept on record.
  std::vector<std::string> left;
  for (const Step& s : steps) {
    const std::string& ours = s.kind == 'A' ? s.b : s.a;
    if ((s.kind == 'A' || s.kind == 'T' || (s.kind == 'N' && IsTempName(s.a))) && !RemoveTree(folder, ours))
      left.push_back(ours.substr(folder.size() + 1));
  }
  return KeepLeftovers(folder, left) ? kavo::E_SUCCESS : kavo::E_IO_ERROR;
}

// A folder of ours may still hold the run's temporaries: they go with it.
void RemoveOurFolder(const std::string& folder, const std::string& path) {
  if (DIR* d = ::opendir(path.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
      if (IsTempName(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : names) RemoveTree(folder, path + "/" + name);
  }
  FsStep("rmdir", path.c_str());
  ::rmdir(path.c_str());
}

kavo::Error RollBack(const std::string& folder, const std::vector<Step>& steps, bool commit, bool undone,
                     const std::set<std::string>& touched) {
  if (!undone) {
    bool ok = true;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      const Step& s = *it;
      if (s.kind == 'A' && PathExists(s.b)) {
        if (PathExists(s.a)) RemoveTree(folder, s.a);
        ok = Rename(folder, s.b, s.a) && ok;
      } else if (s.kind == 'P' && commit && !PathExists(s.a) && PathExists(s.b)) {
        // Only a commit takes these; before one, a missing source is a temporary removed.
        ok = Rename(folder, s.b, s.a) && ok;
      }
    }
    if (!ok) return kavo::E_IO_ERROR;
    // Recorded before the new files go: once they are gone, a later recovery must not read
    // an old file back in its place as one the commit had moved.
    UpdateJournal journal(folder);
    if (!SyncFolders(touched) || !journal.Add('R') || !journal.Sync()) return kavo::E_IO_ERROR;
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const Step& s = *it;
    if (s.kind == 'N') {
      // A new file at the place of an old one that is back already (its
      // aside name is gone) has been undone: what is there is the old file.
      bool restored = false;
      for (const Step& t : steps)
        if (t.kind == 'A' && t.a == s.a) restored = true;
      if (!restored) RemoveTree(folder, s.a);
    } else if (s.kind == 'T') {
      RemoveTree(folder, s.a);
    } else if (s.kind == 'F') {
      RemoveOurFolder(folder, s.a);
    }
  }
  return kavo::E_SUCCESS;
}

}  // namespace

bool KeepLeftovers(const std::string& folder, const std::vector<std::string>& relativePaths) {
  if (relativePaths.empty()) return true;
  const std::string path = folder + "/" + kLeftoversName;
  std::string lines;
  for (const std::string& relative : relativePaths) lines += Line('N', relative, "");
  FsStep("write", path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  const bool kept = fd >= 0 && Corvanta::Fd::WriteAll(fd, lines) && ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!kept || !SyncPath(folder)) {
    LogError("Couldn't keep the record of files left to delete - %s", path);
    return false;
  }
  return true;
}

namespace {

// Deletes the files the record names, each only when it has a temporary name of ours and is
// reached without a link on the way; the record goes once they all have.
void DeleteLeftovers(const std::string& folder) {
  const std::string path = folder + "/" + kLeftoversName;
  std::string text;
  bool present = false;
  if (ReadJournal(path, &text, &present) != kavo::E_SUCCESS || !present) return;
  bool left = false;
  for (const Step& s : Parse(text).steps) {
    const std::string file = folder + "/" + s.a;
    if (s.kind != 'N' || !Inside(folder, file) || !IsTempName(file)) continue;
    if (!DeletePath(file, true, folder)) left = true;
  }
  if (left) {
    LogError("Cleanup: files an earlier update moved aside could not be deleted yet - %s", path);
    return;
  }
  FsStep("unlink", path.c_str());
  ::unlink(path.c_str());
  SyncPath(folder);
}

}  // namespace

kavo::Error UpdateJournal::Recover(const std::string& given, Recovery* recovery, const kavo::Key* believed) {
  Recovery ignored;
  Recovery& found = recovery ? *recovery : ignored;
  found = Recovery();
  const std::string folder = NormalizeFolder(given);
  const std::string path = folder + "/" + kName;
  // A record cut short before it replaced the journal: the journal still stands.
  ::unlink((folder + "/" + kFreshName).c_str());
  std::string text;
  bool present = false;
  if (kavo::Error e = ReadJournal(path, &text, &present); e != kavo::E_SUCCESS) return e;
  if (!present) {
    DeleteLeftovers(folder);
    return kavo::E_SUCCESS;
  }
  Parsed j = Parse(text);
  std::string writtenFor;
  if (!WrittenHere(folder, j, &writtenFor)) {
    found.otherFolder = writtenFor;
    LogError("Recovery: the journal was written for another folder - %s", writtenFor);
    return kavo::E_DATA_ERROR;
  }
  if (writtenFor != folder) {
    LogInfo("Recovery: the folder was named %s when the journal was begun", writtenFor);
    Rebase(&j.steps, writtenFor, folder);
  }
  if (!AllInside(folder, j.steps)) {
    LogError("Recovery: the journal names a path outside the folder - %s", path);
    return kavo::E_DATA_ERROR;
  }
  found.link = PassOverLinkedSteps(folder, &j.steps, &j.planStart);
  if (!found.link.empty())
    LogError("Recovery: a link in the folder stands on the way of some steps, passed over - %s", found.link);
  const bool forward = j.commit && !j.undo;
  CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Recovery: %s of %d steps")
      .AddString(forward ? "roll forward" : "roll back")
      .AddUInt(static_cast<uint32_t>(j.steps.size()))
      .Emit();
  const std::set<std::string> touched = FoldersTouched(folder, j.steps);
  const kavo::Error rolled = forward ? RollForward(folder, j.steps, j.planStart, j.taken, touched)
                                     : RollBack(folder, j.steps, j.commit, j.undone, touched);
  if (rolled != kavo::E_SUCCESS) return rolled;
  // A file removed for good (by the commit, or early) leaves no empty folder behind.
  for (const Step& s : j.steps)
    if (s.kind == 'A' && !PathExists(s.a) && !PathExists(s.b)) RemoveEmptiedFolders(folder, s.a);
  if (!SyncFolders(touched)) return kavo::E_IO_ERROR;
  found.build = forward ? j.installing : j.replacing;
  UpdateJournal record(folder);
  const bool kept = believed && !found.build.IsEmpty() && !(found.build == *believed) && record.KeepRecord(found.build);
  if (!kept) {
    FsStep("journal-remove", path.c_str());
    ::unlink(path.c_str());
    SyncPath(folder);
  }
  DeleteLeftovers(folder);
  return found.link.empty() ? kavo::E_SUCCESS : kavo::E_ACCESS_DENIED;
}

}  // namespace kavo_ContainerlessUpdate
