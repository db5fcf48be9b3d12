#include "base/debug/ReportFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file/OpenBeneath.h"

namespace Corvanta::Debug {
namespace {

// A name planted again between the removal and the creation is removed again,
// a few times.
constexpr int kCreateAttempts = 4;

}  // namespace

int OpenReportFolder(const char* folder, const char* subfolder) {
  int base = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base < 0 || !subfolder || !*subfolder) return base;
  if (mkdirat(base, subfolder, 0777) != 0 && errno != EEXIST) {
    close(base);
    return -1;
  }
  int fd = File::OpenEntryBeneath(base, subfolder, O_PATH | O_DIRECTORY);
  close(base);
  return fd;
}

int CreateReportFile(int folderFd, const char* name) {
  if (folderFd < 0) return -1;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (unlinkat(folderFd, name, 0) != 0 && errno != ENOENT) return -1;
    int fd = File::OpenEntryBeneath(folderFd, name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int OpenLogForAppend(int folderFd, const char* name) {
  if (folderFd < 0) return -1;
  // Non-blocking, so that a FIFO planted at the name cannot stall the open.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK;
  int fd = File::OpenEntryBeneath(folderFd, name, kFlags);
  if (fd < 0 && errno == ENOENT) fd = File::OpenEntryBeneath(folderFd, name, kFlags | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || fcntl(fd, F_SETFL, O_APPEND) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace Corvanta::Debug
