#include "base/process/ElevatedLaunch.h"

#include "base/process/CodeSignature.h"
#include "platform/elevation/Elevation.h"
#include "platform/elevation/LaunchHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace Corvanta::Process {
namespace {

using platform::elevation::HelperReport;

// Not the back end's refusal codes (126, 127): the launcher tells those apart by the report channel anyway.
constexpr int kHelperFailed = 125;
constexpr size_t kMaxFolderParts = 64;

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  void Reset(int next) {
    if (fd >= 0) ::close(fd);
    fd = next;
  }
};

// The parts of an absolute path; empty for one with "." or "..", or too many parts.
std::vector<std::string> PartsOf(const std::string& path) {
  std::vector<std::string> parts;
  if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX) return {};
  for (size_t start = 1; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") return {};
    if (!part.empty()) parts.push_back(std::move(part));
    start = end + 1;
  }
  if (parts.size() > kMaxFolderParts) return {};
  return parts;
}

bool IsEmptyFolder(int fd) {
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  ::closedir(dir);
  return empty;
}

int MakeFolders(const platform::elevation::HelperCommand& command, int report) {
  uid_t uid;
  gid_t gid;
  // The user the helper acts for: pkexec names the user who asked, in PKEXEC_UID.
  if (!platform::elevation::InvokingUser(&uid, &gid)) {
    platform::elevation::WriteHelperReport(report, HelperReport::kBadRequest, EPERM);
    return kHelperFailed;
  }
  ::umask(022);
  bool all = true;
  for (const std::string& folder : command.arguments) {
    const int error = MakeFolderForUser(folder, uid, gid);
    all = all && error == 0;
    platform::elevation::WriteHelperReport(report, HelperReport::kFolder, error);
  }
  return all ? 0 : kHelperFailed;
}

// The signature settings of a program run with administrator rights: from
// beside the helper, where root alone can change them, never from the caller.
bool RootSignatureSettings(System::CodeSignatureSettings* settings) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  std::string folder(self, static_cast<size_t>(n));
  folder.resize(folder.rfind('/') + 1);
  const std::string anchors = folder + platform::elevation::kRootAnchorFile;
  const std::string organization = folder + platform::elevation::kRootOrganizationFile;
  if (!platform::elevation::WritableByRootAlone(anchors, nullptr) ||
      !platform::elevation::WritableByRootAlone(organization, nullptr)) {
    return false;
  }
  std::ifstream in(organization);
  std::string name;
  if (!std::getline(in, name) || name.empty()) return false;
  settings->expectedOrganization = name;
  settings->trustAnchorFile = anchors;
  settings->trustAnchorFolder.clear();
  return true;
}

int Run(platform::elevation::HelperCommand& command, int report) {
  System::CodeSignatureSettings settings;
  if (!RootSignatureSettings(&settings)) {
    platform::elevation::WriteHelperReport(report, HelperReport::kCheckFailed, System::kSignatureUntrusted);
    return kHelperFailed;
  }
  System::SetCodeSignatureSettings(settings);
  System::CodeSignatureResult result;
  const int fd = System::OpenVerifiedExecutable(command.signedBundle.c_str(), command.executable, &result);
  if (fd < 0) {
    platform::elevation::WriteHelperReport(report, HelperReport::kCheckFailed, result.code);
    return kHelperFailed;
  }
  std::vector<char*> args;
  args.push_back(const_cast<char*>(command.executable.c_str()));
  for (std::string& a : command.arguments) args.push_back(a.data());
  args.push_back(nullptr);
  platform::elevation::WriteHelperReport(report, HelperReport::kStarting, 0);
  // A script is run by its interpreter through /dev/fd/N, which must stay open across the exec.
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  // The environment the back end made, and nothing of the caller's session:
  // a display, a home or settings of the user's would let the user's files
  // decide what a program run as root loads.
  fexecve(fd, args.data(), environ);
  platform::elevation::WriteHelperReport(report, HelperReport::kStartFailed, errno);
  return kHelperFailed;
}

}  // namespace

int MakeFolderForUser(const std::string& path, uid_t user, gid_t group) {
  const std::vector<std::string> parts = PartsOf(path);
  if (parts.empty()) return EINVAL;
  Descriptor at{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (at.fd < 0) return errno;
  bool made = false;
  for (const std::string& part : parts) {
    int next = ::openat(at.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(at.fd, part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
      next = ::openat(at.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return errno;
      struct stat info {};
      if (::fstat(next, &info) != 0) {
        const int error = errno;
        ::close(next);
        return error;
      }
      // Only the empty folder made here is handed over: one someone put in
      // its place meanwhile is theirs already, or not the user's to have.
      if (info.st_uid == ::geteuid() && IsEmptyFolder(next) && ::fchownat(next, "", user, group, AT_EMPTY_PATH) != 0) {
        const int error = errno;
        ::close(next);
        return error;
      }
      made = true;
    }
    if (next < 0) return errno;
    at.Reset(next);
  }
  if (made) return 0;
  struct stat info {};
  if (::fstat(at.fd, &info) != 0) return errno;
  return info.st_uid == user ? 0 : EEXIST;
}

int RunElevatedLaunch(int argc, const char* const* argv) {
  // The report channel arrives as standard input; the program gets none of it.
  int report = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (report < 0) return kHelperFailed;
  int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing >= 0) {
    dup2(nothing, STDIN_FILENO);
    close(nothing);
  }

  platform::elevation::HelperCommand command;
  if (!platform::elevation::ParseHelperArguments(argc, argv, &command)) {
    platform::elevation::WriteHelperReport(report, HelperReport::kBadRequest, 0);
    return kHelperFailed;
  }
  if (command.task == platform::elevation::HelperTask::kMakeFolders) return MakeFolders(command, report);
  return Run(command, report);
}

}  // namespace Corvanta::Process
