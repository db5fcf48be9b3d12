/*
 * Maps each kind of folder to a path and creates it on request. Path reads the environment afresh
 * on every call and falls back to places below the home folder or to /tmp, while Ensure passes the
 * result to MakeTree, which makes missing parents first. Folders made by root for another user are
 * handed to that user one by one as they appear. The shared data setting is the only state kept
 * here, guarded by g_mutex.
 */
#include "platform/folders/SpecialFolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/elevation/Elevation.h"

namespace platform::folders {
namespace {

std::mutex g_mutex;
std::string g_sharedData;

// Stops at one character, so "/data//" becomes "/data" but "/" stays "/".
std::string Trimmed(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// An absolute value of the variable, else empty.
std::string AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? Trimmed(v) : std::string();
}

std::string HomeOf() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  struct passwd pw, *result = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 even when the user has no entry and then leaves result null, so both are
  // tested. The strings in pw point into buf and must be copied before returning.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir && result->pw_dir[0] == '/')
    return Trimmed(result->pw_dir);
  return {};
}

std::string Under(const char* variable, const char* homeRelative) {
  std::string v = AbsoluteEnv(variable);
  if (!v.empty()) return v;
  std::string home = HomeOf();
  return home.empty() ? std::string() : home + "/" + homeRelative;
}

// Run as root on behalf of a user, what is made for that user's folders is
// the user's: handed over through a descriptor of the new folder, never by a
// name someone could have turned into a link meanwhile.
void HandToInvokingUser(const std::string& path) {
  uid_t uid;
  gid_t gid;
  if (geteuid() != 0 || !elevation::InvokingUser(&uid, &gid)) return;
  // O_DIRECTORY matters beside O_NOFOLLOW: with O_PATH alone, a link would itself be opened
  // instead of refused.
  const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // Only a folder still owned by root changes hands. The empty name with AT_EMPTY_PATH makes the
  // call act on the descriptor itself. A failure here is not reported, so MakeTree still counts
  // the folder as made.
  if (fstat(fd, &st) == 0 && st.st_uid == 0) fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
  close(fd);
}

bool MakeTree(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to an existing folder is accepted; anything else in the way
  // fails the whole tree.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.rfind('/');
  // With only /home/q present, "/home/q/.local/share" recurses to "/home/q/.local", then to
  // "/home/q", which ends the descent; the two missing folders are made on the way back.
  if (slash != std::string::npos && slash > 0 && !MakeTree(path.substr(0, slash))) return false;
  if (mkdir(path.c_str(), 0700) == 0) {
    HandToInvokingUser(path);
    return true;
  }
  // Another process may have created the same name between stat and mkdir.
  return errno == EEXIST;
}

}  // namespace

std::string HomeFolder() { return HomeOf(); }

std::string Path(Folder folder) {
  switch (folder) {
    case Folder::kApplicationSupport:
      return Under("XDG_DATA_HOME", ".local/share");
    case Folder::kPreferences:
      return Under("XDG_CONFIG_HOME", ".config");
    case Folder::kUserLibrary: {
      std::string home = HomeOf();
      return home.empty() ? std::string() : home + "/.local";
    }
    case Folder::kCaches:
      return Under("XDG_CACHE_HOME", ".cache");
    case Folder::kTemporary: {
      std::string t = AbsoluteEnv("TMPDIR");
      return t.empty() ? std::string("/tmp") : t;
    }
    case Folder::kCleanup: {
      std::string r = AbsoluteEnv("XDG_RUNTIME_DIR");
      return r.empty() ? Path(Folder::kTemporary) : r;
    }
    case Folder::kSharedData: {
      // The lock ends with this block, before the fallback below calls Path again.
      std::lock_guard<std::mutex> lock(g_mutex);
      if (!g_sharedData.empty()) return g_sharedData;
    }
      return Path(Folder::kApplicationSupport);
  }
  return {};
}

std::string Ensure(Folder folder) {
  std::string p = Path(folder);
  if (p.empty() || !MakeTree(p)) return {};
  return p;
}

void SetSharedDataFolder(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sharedData = path.empty() ? std::string() : Trimmed(path);
}

}  // namespace platform::folders
