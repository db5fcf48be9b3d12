#include "testsupport/PowerCutDisk.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kavo::test {
namespace {

// The ext4 shutdown request and its flag that drops what the journal holds uncommitted.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, unsigned int);
constexpr unsigned int kGoingNoLogFlush = 0x2;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The processes whose open files or folders lie under a path, for the message
// of an unmount that stays busy.
std::string Holders(const std::string& under) {
  namespace fs = std::filesystem;
  std::string found;
  std::error_code e;
  for (const fs::directory_entry& process : fs::directory_iterator("/proc", e)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::vector<fs::path> links = {process.path() / "cwd", process.path() / "root"};
    for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", e)) links.push_back(fd.path());
    for (const fs::path& link : links) {
      const std::string target = fs::read_symlink(link, e).string();
      if (e || target.compare(0, under.size(), under) != 0) continue;
      std::string command;
      std::FILE* comm = std::fopen((process.path() / "comm").c_str(), "r");
      if (comm) {
        char name[64] = {};
        if (std::fgets(name, sizeof name, comm)) command = std::string(name, std::strcspn(name, "\n"));
        std::fclose(comm);
      }
      found += " " + pid + "(" + command + ") " + link.filename().string() + "=" + target + ";";
    }
  }
  return found.empty() ? " no process holds a file under it" : found;
}

void Detach(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  ::ioctl(fd, LOOP_CLR_FD, 0);
  ::close(fd);
}

}  // namespace

PowerCutDisk::~PowerCutDisk() {
  if (!Unmount()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  if (!device_.empty()) Detach(device_);
}

bool PowerCutDisk::Open(unsigned megabytes, std::string* why, std::string options) {
  if (::geteuid() != 0) return *why = "not root", false;
  options_ = std::move(options);
  image_ = dir_ / "disk.img";
  mountPoint_ = dir_ / "mnt";
  int img = ::open(image_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (img < 0 || ::ftruncate(img, static_cast<off_t>(megabytes) << 20) != 0) {
    if (img >= 0) ::close(img);
    return *why = Errno("image"), false;
  }
  const std::string mkfs = "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 '" + image_ + "' >/dev/null 2>&1";
  if (std::system(mkfs.c_str()) != 0) {
    ::close(img);
    return *why = "mkfs.ext4 failed", false;
  }
  ::close(img);
  device_ = AttachToFreeDevice();
  if (device_.empty()) return *why = Errno("no free loop device"), false;
  ::mkdir(mountPoint_.c_str(), 0755);
  return Mount(why);
}

std::string PowerCutDisk::AttachToFreeDevice() {
  int img = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  std::string attached;
  for (int attempt = 0; img >= 0 && control >= 0 && attempt < 8 && attached.empty(); ++attempt) {
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    const std::string device = "/dev/loop" + std::to_string(n);
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // Another test may take the same free device between the two calls: then try again.
    if (::ioctl(fd, LOOP_SET_FD, img) == 0) attached = device;
    ::close(fd);
  }
  if (control >= 0) ::close(control);
  if (img >= 0) ::close(img);
  return attached;
}

bool PowerCutDisk::Mount(std::string* why) {
  if (::mount(device_.c_str(), mountPoint_.c_str(), "ext4", 0, options_.c_str()) != 0)
    return *why = Errno("mount"), false;
  mounted_ = true;
  rootFd_ = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return rootFd_ >= 0 || (*why = Errno("open the mount"), false);
}

bool PowerCutDisk::Unmount() {
  if (rootFd_ >= 0) ::close(rootFd_);
  rootFd_ = -1;
  // Never detached lazily: a file system still alive would be found again by the next mount,
  // with its cache, instead of being read back from the disk.
  // Something else passing through the mount (a scan of the temporary folder by a test running
  // beside this one) holds it for a moment.
  for (int attempt = 0; mounted_; ++attempt) {
    if (::umount2(mountPoint_.c_str(), 0) == 0) break;
    if (errno != EBUSY || attempt == 3000) return false;
    ::usleep(10000);
  }
  mounted_ = false;
  // The file system lets go of its device a little after the unmount returns; mounted again
  // before that, the one that was shut down would be found again. It holds the device
  // exclusively until it is gone.
  for (int attempt = 0; attempt < 3000; ++attempt) {
    int fd = ::open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EBUSY) break;
    ::usleep(10000);
  }
  return false;
}

bool PowerCutDisk::CutPower() {
  unsigned int flags = kGoingNoLogFlush;
  return rootFd_ >= 0 && ::ioctl(rootFd_, kExt4Shutdown, &flags) == 0;
}

bool PowerCutDisk::Remount(std::string* why) {
  if (!Unmount()) {
    *why = mounted_ ? Errno("umount") : Errno("unmounted, but the device is still held");
    *why += ";" + Holders(mounted_ ? mountPoint_ : device_);
    return false;
  }
  return Mount(why);
}

bool PowerCutDisk::MountElsewhere(std::string* why) {
  if (!Unmount()) return *why = Errno("umount"), false;
  // Attached anew while the old device still holds the image, so that the two differ.
  const std::string device = AttachToFreeDevice();
  if (device.empty()) return *why = Errno("no free loop device"), false;
  Detach(device_);
  device_ = device;
  ::rmdir(mountPoint_.c_str());
  mountPoint_ += "-elsewhere";
  ::mkdir(mountPoint_.c_str(), 0755);
  return Mount(why);
}

}  // namespace kavo::test
