#include "base/debug/ReporterLaunch.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <vector>

#include "base/process/CodeSignature.h"
#include "platform/codesign/BundleSignature.h"
#include "platform/elevation/Elevation.h"
#include "platform/launch/ProcessList.h"

extern char** environ;

namespace Corvanta::Debug {
namespace {

bool CopyInto(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buffer + done, size_t(n - done));
      if (w <= 0) return false;
      done += w;
    }
  }
}

// Closes every descriptor from 3 on but the two the child still needs, so
// that the reporter (perhaps started as another user) holds none of the
// program's files, whatever flags they were opened with.
void CloseInheritedDescriptors(int keepA, int keepB) {
  unsigned low = keepA < keepB ? unsigned(keepA) : unsigned(keepB);
  unsigned high = keepA < keepB ? unsigned(keepB) : unsigned(keepA);
  auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels before 5.9: one by one, up to the descriptor limit.
    rlimit limit;
    unsigned end = syscall(SYS_getrlimit, RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                       ? unsigned(limit.rlim_cur)
                       : 65536u;
    for (unsigned fd = first; fd <= last && fd < end; ++fd) syscall(SYS_close, fd);
  };
  unsigned next = 3;  // the standard three stay
  for (unsigned keep : {low, high}) {
    if (keep >= next) {
      if (keep > next) closeRange(next, keep - 1);
      next = keep + 1;
    }
  }
  closeRange(next, ~0u);
}

[[noreturn]] void ChildFailed(int errorPipe) {
  int e = errno;
  syscall(SYS_write, errorPipe, &e, sizeof e);
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

}  // namespace

void PreparedReporter::Reset() {
  if (executable_ >= 0) close(executable_);
  executable_ = -1;
  uid_ = uid_t(-1);
  gid_ = gid_t(-1);
}

bool PreparedReporter::Prepare(const std::string& bundlePath, std::string* detail) {
  Reset();
  std::string executable = platform::launch::BundleExecutable(bundlePath);
  std::string root = platform::codesign::BundleRootFor(executable);
  if (executable.empty() || root.empty() || executable.size() <= root.size() + 1) {
    if (detail) *detail = "no executable in " + bundlePath;
    return false;
  }
  int file = open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    if (detail) *detail = "cannot open " + executable;
    return false;
  }
  int copy = memfd_create("crash-reporter", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  bool copied = copy >= 0 && CopyInto(file, copy);
  close(file);
  std::string manifest;
  System::CodeSignatureResult check = System::CheckCodeSignatureWithManifest(bundlePath.c_str(), &manifest);
  // The copy is compared with the manifest that was verified, not the file
  // again, and sealed so that nothing can change it afterwards.
  bool ok = copied && check.code == System::kSignatureValid &&
            platform::codesign::OpenFileMatchesManifest(manifest, executable.substr(root.size() + 1), copy) &&
            fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0 &&
            fchmod(copy, 0555) == 0;
  if (!ok) {
    if (detail)
      *detail = check.code == System::kSignatureValid
                    ? "reporter executable differs from its signed manifest: " + executable
                    : System::DescribeSignatureFailure(bundlePath.c_str(), check);
    if (copy >= 0) close(copy);
    return false;
  }
  executable_ = copy;
  long invoking = platform::elevation::InvokingUid();
  if (invoking >= 0 && geteuid() == 0) {
    // An elevated copy gives the reporter back to the user who asked.
    std::vector<char> scratch(16384);
    passwd entry, *found = nullptr;
    uid_ = uid_t(invoking);
    gid_ =
        getpwuid_r(uid_, &entry, scratch.data(), scratch.size(), &found) == 0 && found ? entry.pw_gid : gid_t(invoking);
  }
  return true;
}

bool PreparedReporter::Launch(const char* const* argv) const {
  if (executable_ < 0) return false;
  int errorPipe[2];
  if (syscall(SYS_pipe2, errorPipe, O_CLOEXEC) != 0) return false;
  // A raw clone: the C library's fork runs its fork handlers, which take the
  // allocator's locks, and another thread may hold them.
  long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, _NSIG / 8);
    CloseInheritedDescriptors(errorPipe[1], executable_);
    if (uid_ != uid_t(-1)) {
      if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, gid_, gid_, gid_) != 0 ||
          syscall(SYS_setresuid, uid_, uid_, uid_) != 0)
        ChildFailed(errorPipe[1]);
    }
    syscall(SYS_execveat, executable_, "", argv, environ, AT_EMPTY_PATH);
    ChildFailed(errorPipe[1]);
  }
  syscall(SYS_close, errorPipe[1]);
  if (pid < 0) {
    syscall(SYS_close, errorPipe[0]);
    return false;
  }
  // The pipe closes on a successful exec; an error number arrives otherwise.
  int childError = 0;
  long n;
  do n = syscall(SYS_read, errorPipe[0], &childError, sizeof childError);
  while (n < 0 && errno == EINTR);
  syscall(SYS_close, errorPipe[0]);
  return n == 0;
}

}  // namespace Corvanta::Debug
