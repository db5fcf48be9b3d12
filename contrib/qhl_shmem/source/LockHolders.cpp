/*
 * Finds lock holders by walking the numeric folders of /proc and comparing the files behind their
 * descriptors with the target's device and inode. A match has its fdinfo read for a held lock, and
 * the process's id and name go into the message. The walk is not atomic: processes and locks may
 * come and go meanwhile, so the result suits a message, not a decision.
 */
#include "qhl_shmem/LockHolders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qhl {
namespace {

// Bounds of the walk: a machine with more processes or descriptors is
// described as far as these reach.
constexpr int kMaxProcesses = 8192;
constexpr int kMaxDescriptors = 1 << 16;

bool AllDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// Gives empty text when the file cannot be opened, as when its process has ended. Reading stops
// once 65536 bytes are gathered.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "re")) {
    char buffer[4096];
    size_t n;
    while (text.size() < 65536 && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

std::string CommandOf(const std::string& process) {
  std::string name = ReadSmallFile("/proc/" + process + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The kind of lock a descriptor's fdinfo lists as held ("write", "read"), or
// empty. Waiting requests are listed with "->" and are not held.
std::string HeldLock(const std::string& fdinfo) {
  // A descriptor may list several locks; the first held one decides. The step of 5 passes the
  // "lock:" just found, so the search moves on after a waiting entry.
  for (size_t at = 0; (at = fdinfo.find("lock:", at)) != std::string::npos; at += 5) {
    const size_t end = fdinfo.find('\n', at);
    const std::string line = fdinfo.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("->") != std::string::npos) continue;
    // The spaces make it match the whole word, so a line with "ADVISORY WRITE" followed by a space
    // gives "write".
    if (line.find(" WRITE ") != std::string::npos) return "write";
    if (line.find(" READ ") != std::string::npos) return "read";
  }
  return std::string();
}

}  // namespace

std::string DescribeLockHolders(int fd) {
  struct stat target;
  if (::fstat(fd, &target) != 0) return "its holder could not be told";
  const pid_t self = ::getpid();
  std::string found;
  int processes = 0, descriptors = 0;
  DIR* proc = ::opendir("/proc");
  while (proc != nullptr && processes < kMaxProcesses && descriptors < kMaxDescriptors) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (!AllDigits(entry->d_name)) continue;
    ++processes;
    const std::string process = entry->d_name;
    const std::string fds = "/proc/" + process + "/fd";
    DIR* open = ::opendir(fds.c_str());
    if (open == nullptr) continue;  // gone, or another user's
    while (const dirent* each = ::readdir(open)) {
      // Counts numeric names only, not "." and "..". Once the bound is reached the rest of this
      // folder is skipped and the outer loop ends.
      if (!AllDigits(each->d_name) || ++descriptors >= kMaxDescriptors) continue;
      struct stat st;
      // stat follows the link to the open file itself, so a match does not depend on the path it
      // was opened by.
      if (::stat((fds + "/" + each->d_name).c_str(), &st) != 0 || st.st_dev != target.st_dev ||
          st.st_ino != target.st_ino)
        continue;
      // Leaves out only the descriptor asked about; another descriptor of this process can hold a
      // conflicting lock and is reported.
      if (std::strtol(entry->d_name, nullptr, 10) == self && std::strtol(each->d_name, nullptr, 10) == fd) continue;
      const std::string kind = HeldLock(ReadSmallFile("/proc/" + process + "/fdinfo/" + each->d_name));
      if (kind.empty()) continue;
      if (!found.empty()) found += "; ";
      found += "process " + process + " (" + CommandOf(process) + ") holds a " + kind + " lock";
    }
    ::closedir(open);
  }
  if (proc != nullptr) ::closedir(proc);
  return found.empty() ? "no process this user may see holds a lock on it" : found;
}

}  // namespace qhl
