#include "kavo/testsupport/PowerCutDisk.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace kavo::test {
namespace {

// The ext4 shutdown request and its flag that drops what the journal holds uncommitted.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, unsigned int);
constexpr unsigned int kGoingNoLogFlush = 0x2;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

namespace fs = std::filesystem;

// Calls `visit(pid, folder)` for each process in /proc; one that ends meanwhile is passed over.
template <typename Visit>
void EachProcess(Visit visit) {
  std::error_code e;
  for (fs::directory_iterator it("/proc", e), end; !e && it != end; it.increment(e)) {
    const std::string pid = it->path().filename();
    if (pid.find_first_not_of("0123456789") == std::string::npos) visit(pid, it->path());
  }
}

// The program a process runs, by its path where it can be read (which build it is), else its name.
std::string Command(const fs::path& process) {
  std::error_code e;
  std::string command = fs::read_symlink(process / "exe", e).string();
  if (e) std::getline(std::ifstream(process / "comm"), command);
  return command;
}

// The processes whose open files or folders lie under a path, for the message
// of an unmount that stays busy.
std::string Holders(const std::string& under) {
  std::string found;
  EachProcess([&](const std::string& pid, const fs::path& process) {
    std::error_code e;
    std::vector<fs::path> links = {process / "cwd", process / "root"};
    for (fs::directory_iterator fd(process / "fd", e), end; !e && fd != end; fd.increment(e))
      links.push_back(fd->path());
    for (const fs::path& link : links) {
      const std::string target = fs::read_symlink(link, e).string();
      if (e || target.compare(0, under.size(), under) != 0) continue;
      found += " " + pid + "(" + Command(process) + ") " + link.filename().string() + "=" + target + ";";
    }
  });
  return found.empty() ? " no process holds a file under it" : found;
}

std::string ParentOf(const fs::path& process) {
  std::string stat;
  std::getline(std::ifstream(process / "stat"), stat);
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  std::istringstream rest(stat.substr(std::min(stat.rfind(')') + 1, stat.size())));
  std::string state, parent;
  rest >> state >> parent;
  return parent;
}

// The other mount namespaces in which the file system on `device` is still mounted, each named by
// the process that entered it where one is found (its parent is outside): a copy there keeps the
// file system, and so its device, alive after the unmount here.
std::string OtherNamespaces(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) return std::string();
  const std::string id = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  struct Process {
    std::string pid, parent, space;
  };
  std::vector<Process> all;
  std::map<std::string, std::string> spaceOf;
  EachProcess([&](const std::string& pid, const fs::path& process) {
    std::error_code e;
    const std::string space = fs::read_symlink(process / "ns" / "mnt", e).string();
    if (e) return;
    all.push_back({pid, ParentOf(process), space});
    spaceOf[pid] = space;
  });
  auto entered = [&](const Process& p) {
    const auto parent = spaceOf.find(p.parent);
    return parent == spaceOf.end() || parent->second != p.space;
  };
  std::error_code e;
  const std::string own = fs::read_symlink("/proc/self/ns/mnt", e).string();
  std::map<std::string, const Process*> named;
  for (const Process& p : all) {
    if (p.space == own) continue;
    const Process*& first = named[p.space];
    if (first == nullptr || (!entered(*first) && entered(p))) first = &p;
  }
  std::string found;
  for (const auto& [space, p] : named) {
    const fs::path process = fs::path("/proc") / p->pid;
    std::ifstream mounts(process / "mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      // The mount's id, its parent's, the file system's device, its root and where it is mounted.
      std::istringstream fields(line);
      std::string mountId, parentId, deviceId, root, at;
      if (fields >> mountId >> parentId >> deviceId >> root >> at && deviceId == id)
        found += " " + p->pid + "(" + Command(process) + ") in " + space + " at " + at + ";";
    }
  }
  return found.empty() ? std::string() : "; mounted in another mount namespace:" + found;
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
  if (bound_ && ::umount2(dir_.path().c_str(), 0) != 0) ::umount2(dir_.path().c_str(), MNT_DETACH);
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
  // The disk is mounted in a folder on a mount of its own, and that mount is shared: a mount
  // namespace made meanwhile that takes its copies as slaves (as this project's do) then loses its
  // copy of the disk with the unmount here, which spreads from the mount the disk sits on. A copy
  // left behind would keep the file system, the cut one too, alive on the device.
  ::mkdir(mountPoint_.c_str(), 0755);
  if (::mount(dir_.path().c_str(), dir_.path().c_str(), nullptr, MS_BIND, nullptr) != 0)
    return *why = Errno("bind mount"), false;
  bound_ = true;
  if (::mount(nullptr, dir_.path().c_str(), nullptr, MS_SHARED, nullptr) != 0)
    return *why = Errno("sharing the bind mount"), false;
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
  auto deadline = std::chrono::steady_clock::now() + releaseWait_;
  while (mounted_) {
    if (::umount2(mountPoint_.c_str(), 0) == 0) break;
    if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10000);
  }
  mounted_ = false;
  // The file system lets go of its device a little after the unmount returns; mounted again
  // before that, the one that was shut down would be found again. It holds the device
  // exclusively until it is gone.
  deadline = std::chrono::steady_clock::now() + releaseWait_;
  for (;;) {
    int fd = ::open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10000);
  }
}

bool PowerCutDisk::CutPower() {
  unsigned int flags = kGoingNoLogFlush;
  return rootFd_ >= 0 && ::ioctl(rootFd_, kExt4Shutdown, &flags) == 0;
}

bool PowerCutDisk::Remount(std::string* why) {
  if (!Unmount()) {
    *why = mounted_ ? Errno("umount") : Errno("unmounted, but the device is still held");
    *why += ";" + Holders(mounted_ ? mountPoint_ : device_) + OtherNamespaces(device_);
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
