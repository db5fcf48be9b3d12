/*
 * Decides from mode bits alone: the path is shortened until stat succeeds, then one permission
 * class of the folder found is tested, with group membership taken from the account database.
 */
#include "peers/agent/FolderAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <vector>

namespace peers::agent {
namespace {

bool InGroup(uid_t user, gid_t group) {
  passwd* entry = ::getpwuid(user);
  if (!entry) return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // A negative return means 64 slots were too few; count then holds the number the second call
  // needs.
  if (::getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[static_cast<size_t>(i)] == group) return true;
  return false;
}

}  // namespace

bool UserMayWrite(const std::string& folder, uid_t user) {
  if (user == static_cast<uid_t>(-1) || folder.empty() || folder[0] != '/') return false;
  std::string at = folder;
  struct stat st;
  while (::stat(at.c_str(), &st) != 0) {
    const size_t slash = at.rfind('/');
    if (slash == 0 && at == "/") return false;
    at.resize(slash == 0 ? 1 : slash);
  }
  if (!S_ISDIR(st.st_mode)) return false;
  if (user == 0) return true;
  mode_t wanted = S_IWOTH | S_IXOTH;
  // The first matching class decides: an owner facing mode 0577 is refused although others may
  // write.
  if (st.st_uid == user)
    wanted = S_IWUSR | S_IXUSR;
  else if (InGroup(user, st.st_gid))
    wanted = S_IWGRP | S_IXGRP;
  return (st.st_mode & wanted) == wanted;
}

}  // namespace peers::agent
