#include "base/process/ElevatedLaunch.h"

#include "base/process/CodeSignature.h"
#include "platform/elevation/LaunchHelper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace Corvanta::Process {
namespace {

using platform::elevation::HelperReport;

// Not the back end's refusal codes (126, 127): the launcher tells those apart by the report channel anyway.
constexpr int kHelperFailed = 125;

}  // namespace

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
  int fd = -1;
  if (!command.signedBundle.empty()) {
    System::CodeSignatureSettings settings;
    settings.expectedOrganization = command.organization;
    settings.trustAnchorFile = command.trustAnchorFile;
    settings.trustAnchorFolder = command.trustAnchorFolder;
    System::SetCodeSignatureSettings(settings);
    System::CodeSignatureResult result;
    fd = System::OpenVerifiedExecutable(command.signedBundle.c_str(), command.executable, &result);
    if (fd < 0) {
      platform::elevation::WriteHelperReport(report, HelperReport::kCheckFailed, result.code);
      return kHelperFailed;
    }
  } else {
    fd = open(command.executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      platform::elevation::WriteHelperReport(report, HelperReport::kStartFailed, errno);
      return kHelperFailed;
    }
  }

  // The user's display and home, which the back end does not pass on.
  for (const std::string& entry : command.environment) {
    const size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
  std::vector<char*> args;
  args.push_back(const_cast<char*>(command.executable.c_str()));
  for (std::string& a : command.arguments) args.push_back(a.data());
  args.push_back(nullptr);
  platform::elevation::WriteHelperReport(report, HelperReport::kStarting, 0);
  // A script is run by its interpreter through /dev/fd/N, which must stay open across the exec.
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  fexecve(fd, args.data(), environ);
  platform::elevation::WriteHelperReport(report, HelperReport::kStartFailed, errno);
  return kHelperFailed;
}

}  // namespace Corvanta::Process
