// A power cut under a writer: a loop-mounted ext4 file system shut down
// without flushing its journal, then mounted again.

#include <fcntl.h>
#include <linux/types.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kavo/container/ContainerHandler.h"
#include "testsupport/TempDir.h"

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
#ifndef EXT4_GOING_FLAGS_NOLOGFLUSH
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2
#endif

namespace kavo {
namespace {

Key KeyOf(uint32_t i) {
  uint8_t b[16];
  uint64_t mixed = (uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(b, &mixed, 8);
  mixed = mixed * 31 + 7;
  std::memcpy(b + 8, &mixed, 8);
  return Key(b, 16);
}

std::vector<uint8_t> Content(uint32_t i) {
  std::vector<uint8_t> v(1 + (i * 7919u) % 30000);
  std::mt19937 rng(i);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

bool Store(IQueryHandler* h, uint32_t i) {
  const auto data = Content(i);
  QueryParams q;
  q.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  q.key = KeyOf(i);
  q.maxSize = data.size();
  q.data = const_cast<uint8_t*>(data.data());
  q.span = {0, data.size()};
  return h->Query(q).error == E_SUCCESS;
}

bool ReadsBack(IQueryHandler* h, uint32_t i) {
  const auto want = Content(i);
  std::vector<uint8_t> got(want.size());
  QueryParams q;
  q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
  q.key = KeyOf(i);
  q.span = kWholeKeySpan;
  q.data = got.data();
  const QueryResult r = h->Query(q);
  return r.error == E_SUCCESS && r.size == want.size() && got == want;
}

std::string Run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) out += line;
    if (::pclose(p) != 0) out = "failed: " + out;
  }
  return out;
}

// A loop device over an ext4 image, detached at the end.
class LoopDisk {
 public:
  explicit LoopDisk(const std::string& image) {
    if (::geteuid() != 0) {
      why_ = "loop devices need root";
      return;
    }
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, 96 << 20) != 0) {
      why_ = "cannot make the image";
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    const std::string made = Run("mkfs.ext4 -q -F '" + image + "'");
    if (made.rfind("failed", 0) == 0) {
      why_ = "mkfs.ext4: " + made;
      return;
    }
    std::string device = Run("losetup --find --show '" + image + "'");
    while (!device.empty() && device.back() == '\n') device.pop_back();
    if (device.rfind("/dev/", 0) != 0) {
      why_ = "losetup: " + device;
      return;
    }
    device_ = device;
  }
  ~LoopDisk() {
    if (!device_.empty()) Run("losetup -d " + device_);
  }
  const std::string& device() const { return device_; }
  const std::string& why() const { return why_; }

 private:
  std::string device_, why_;
};

// In a child of its own mount namespace: mount, let a writer store objects
// and report each acknowledged one, cut the power under it, mount again and
// read every acknowledged object back. 0 when all read back; a code naming
// the step that failed otherwise.
struct Outcome {
  int acknowledged = 0;
  int lost = 0;
};
int CutAndCheck(const std::string& device, const std::string& mountPoint, Outcome* outcome) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 90;
  if (::mount(device.c_str(), mountPoint.c_str(), "ext4", 0, nullptr) != 0) return 91;
  const std::string data = mountPoint + "/data";
  if (::mkdir(data.c_str(), 0755) != 0) return 92;
  ::sync();
  int acks[2];
  if (::pipe(acks) != 0) return 93;
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(acks[0]);
    ContainerHandlerParams params;
    params.path = data;
    Error e = E_SUCCESS;
    ContainerHandler* h = CreateContainerHandler(params, &e);
    if (h == nullptr) ::_exit(2);
    for (uint32_t i = 0;; ++i) {
      if (!Store(h, i)) ::_exit(3);
      if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(4);
    }
  }
  ::close(acks[1]);
  std::set<uint32_t> stored;
  uint32_t i;
  while (stored.size() < 120 && ::read(acks[0], &i, sizeof i) == sizeof i) stored.insert(i);
  const int root = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
  __u32 flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
  if (root < 0 || ::ioctl(root, EXT4_IOC_SHUTDOWN, &flags) != 0) return 94;
  ::close(root);
  // Whatever the writer was told before its calls began to fail counts too.
  while (::read(acks[0], &i, sizeof i) == sizeof i) stored.insert(i);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  if (::umount(mountPoint.c_str()) != 0) return 95;
  if (::mount(device.c_str(), mountPoint.c_str(), "ext4", 0, nullptr) != 0) return 96;
  outcome->acknowledged = static_cast<int>(stored.size());
  ContainerHandlerParams params;
  params.path = data;
  params.expectExisting = true;
  Error e = E_SUCCESS;
  ContainerHandler* h = CreateContainerHandler(params, &e);
  if (h == nullptr) return 97;
  for (uint32_t n : stored) outcome->lost += ReadsBack(h, n) ? 0 : 1;
  h->Release();
  ::umount(mountPoint.c_str());
  return outcome->lost == 0 ? 0 : 1;
}

TEST(ContainerPowerCutTest, EveryObjectAcknowledgedBeforeTheCutReadsBackAfterIt) {
  test::TempDir dir;
  LoopDisk disk(dir / "disk.img");
  if (disk.device().empty()) GTEST_SKIP() << "no loop-mounted ext4 to cut the power of: " << disk.why();
  dir.MakeDir("mnt");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t driver = ::fork();
  if (driver == 0) {
    Outcome outcome;
    const int result = CutAndCheck(disk.device(), dir / "mnt", &outcome);
    (void)!::write(report[1], &outcome, sizeof outcome);
    ::_exit(result);
  }
  ::close(report[1]);
  Outcome outcome;
  (void)!::read(report[0], &outcome, sizeof outcome);
  int status = 0;
  ASSERT_EQ(::waitpid(driver, &status, 0), driver);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << outcome.lost << " of the " << outcome.acknowledged
                                    << " objects acknowledged before the cut do not read back";
  EXPECT_GE(outcome.acknowledged, 120);
}

}  // namespace
}  // namespace kavo
