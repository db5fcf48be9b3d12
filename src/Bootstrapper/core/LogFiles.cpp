#include "src/Bootstrapper/core/LogFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/file/File.h"
#include "base/log/qhav/LogFiles.h"
#include "base/log/qhav/Message.h"
#include "base/system/Folders.h"

namespace Bootstrapper {
namespace {

std::string ErrorText(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

// The first part of the path that exists and is no folder; empty when none.
std::string PartInTheWay(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    struct stat info;
    if (::stat(part.c_str(), &info) != 0) return {};
    if (!S_ISDIR(info.st_mode)) return part;
    if (slash == std::string::npos) return {};
  }
}

// Why the folder cannot hold the logs; empty when it is a folder now. The file
// API leaves no reason for these two, so errno is read at once.
std::string MakeFolder(const std::string& folder) {
  struct stat info;
  if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    // Someone put the logs elsewhere on purpose: the link is followed to a
    // folder of the user's own, and never removed.
    struct stat target;
    if (::stat(folder.c_str(), &target) == 0 && S_ISDIR(target.st_mode) && target.st_uid == ::geteuid()) return {};
    return "it is a link that does not lead to a folder of the user's own, left as it is";
  }
  if (::lstat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    if (!Corvanta::File::Delete(folder.c_str())) {
      return "a file is in its place and cannot be removed (" + ErrorText(errno) + ")";
    }
  }
  if (Corvanta::File::IsDirectory(folder.c_str())) return {};
  // A full disk is no error here: the run goes on either way.
  if (Corvanta::File::CreateDirectory(folder.c_str(), true, false)) return {};
  const int error = errno;
  if (Corvanta::File::IsDirectory(folder.c_str())) return {};
  // A file on the way fails the making without an errno of its own.
  const std::string inTheWay = PartInTheWay(folder);
  if (!inTheWay.empty()) return "it cannot be made (" + inTheWay + " is not a folder)";
  return "it cannot be made (" + ErrorText(error) + ")";
}

// A folder of its own, closed to others: the temporary folder may be shared.
std::string SetUpFallback(const std::string& fileName, const std::string& announcement, const std::string& logLine) {
  char fallback[Corvanta::System::kFolderBufferSize] = {};
  std::string file;
  if (!Corvanta::System::CreateTempFolder("Logs", fallback, sizeof fallback) ||
      !qhav::log::AddFileSink(fallback, fileName, &file)) {
    std::fprintf(stderr, "%s; this run writes no log\n", announcement.c_str());
    return {};
  }
  std::fprintf(stderr, "%s; this run logs into %s\n", announcement.c_str(), file.c_str());
  MAIN_LOG(LEVEL_WARNING) << logLine;
  return fallback;
}

}  // namespace

std::string SetUpLogFiles(const std::string& folder, const std::string& fileName) {
  std::string reason = MakeFolder(folder);
  if (reason.empty()) {
    if (qhav::log::AddFileSink(folder, fileName)) {
      qhav::log::RemoveOldLogFiles(folder, {"quillhaven-setup", "quillhaven-launcher"});
      return folder;
    }
    reason = "no log file can be made in it (" + ErrorText(errno) + ")";
  }
  return SetUpFallback(fileName, "The log folder " + folder + " is not usable: " + reason,
                       "The log folder is not usable, logging here instead: path=" + folder + " reason=" + reason);
}

std::string SetUpFallbackLog(const std::string& fileName, const std::string& reason) {
  return SetUpFallback(fileName, reason, reason);
}

}  // namespace Bootstrapper
