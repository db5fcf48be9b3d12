#include "kavo/testsupport/PowerCutDisk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace kavo::test {
namespace {

// A process that makes a mount namespace of its own, with the given propagation for its copy of
// every mount, and stays in it until it is destroyed: a test running beside the power-cut one.
class NamespaceHolder {
 public:
  explicit NamespaceHolder(unsigned long propagation) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the test's stays open here (its descriptor of the mount would keep it busy):
      // only the two pipe ends, as standard input and output.
      if (::dup2(release[0], 0) != 0 || ::dup2(ready[1], 1) != 1 || ::close_range(3, ~0U, 0) != 0) _exit(1);
      const char ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | propagation, nullptr) == 0;
      if (::write(1, &ok, 1) != 1 || !ok) _exit(1);
      // Until the test lets go of the other end, or ends.
      char any;
      while (::read(0, &any, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 0;
    entered_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok;
    ::close(ready[0]);
  }
  ~NamespaceHolder() { End(); }
  NamespaceHolder(const NamespaceHolder&) = delete;
  NamespaceHolder& operator=(const NamespaceHolder&) = delete;

  bool entered() const { return entered_; }
  pid_t pid() const { return pid_; }
  void End() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool entered_ = false;
};

// The way this project's tests and peers make a namespace: taking each mount as a slave, an unmount
// made outside reaches their copy, and the cut file system is gone when the remount looks for it.
TEST(PowerCutDiskTest, ANamespaceMadeWhileMountedDoesNotKeepTheCutDiskAlive) {
  PowerCutDisk disk;
  std::string why;
  if (!disk.Open(16, &why)) GTEST_SKIP() << "no loop-mounted ext4 to cut the power of: " << why;
  NamespaceHolder beside(MS_SLAVE);
  ASSERT_TRUE(beside.entered());
  ASSERT_TRUE(disk.CutPower());
  ASSERT_TRUE(disk.Remount(&why)) << why;
  // The disk read back is not the one shut down: it takes writes again.
  const int fd = ::open((disk.MountPoint() + "/after").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// A namespace that took its copy privately (a program of someone else's) keeps the file system and
// its device until it ends: the failure names it, and a later remount works once it is gone.
TEST(PowerCutDiskTest, ADiskHeldByAPrivateCopyInAnotherNamespaceNamesItsHolder) {
  PowerCutDisk disk;
  std::string why;
  if (!disk.Open(16, &why)) GTEST_SKIP() << "no loop-mounted ext4 to cut the power of: " << why;
  disk.SetReleaseWait(std::chrono::milliseconds(300));
  NamespaceHolder beside(MS_PRIVATE);
  ASSERT_TRUE(beside.entered());
  ASSERT_TRUE(disk.CutPower());
  ASSERT_FALSE(disk.Remount(&why));
  EXPECT_NE(why.find("mounted in another mount namespace"), std::string::npos) << why;
  EXPECT_NE(why.find(" " + std::to_string(beside.pid()) + "("), std::string::npos) << why;
  EXPECT_NE(why.find(disk.MountPoint()), std::string::npos) << why;
  beside.End();
  disk.SetReleaseWait(std::chrono::seconds(30));
  EXPECT_TRUE(disk.Remount(&why)) << why;
}

}  // namespace
}  // namespace kavo::test
