#pragma once

#include <chrono>
#include <string>

#include "kavo/testsupport/TempDir.h"

namespace kavo::test {

// A small ext4 file system on a loop device, for tests that cut the power:
// CutPower() stops it as a power cut would (nothing the journal has not
// committed survives), Remount() brings it back as the next boot would see it.
// Needs root and loop devices; Open() says why when they cannot be had.
class PowerCutDisk {
 public:
  PowerCutDisk() = default;
  ~PowerCutDisk();
  PowerCutDisk(const PowerCutDisk&) = delete;
  PowerCutDisk& operator=(const PowerCutDisk&) = delete;

  // `options` are the mount's, each time: "data=writeback" keeps no order between a file's
  // bytes and its size, so that only an fsync makes bytes survive.
  bool Open(unsigned megabytes, std::string* why, std::string options = std::string());
  const std::string& MountPoint() const { return mountPoint_; }
  // Safe to call in a child process that shares the mount (a forked test child).
  bool CutPower();
  bool Remount(std::string* why);
  // How long an unmount may stay busy, and the file system hold its device after it, before
  // Remount gives up.
  void SetReleaseWait(std::chrono::milliseconds wait) { releaseWait_ = wait; }
  // Mounts the disk again on another loop device at another mount point, as a removable disk
  // may come back: the folders on it keep their inodes, under another device number and name.
  bool MountElsewhere(std::string* why);

 private:
  bool Mount(std::string* why);
  bool Unmount();
  std::string AttachToFreeDevice();

  TempDir dir_;
  std::string image_, device_, mountPoint_, options_;
  int rootFd_ = -1;
  bool bound_ = false, mounted_ = false;
  std::chrono::milliseconds releaseWait_ = std::chrono::seconds(30);
};

}  // namespace kavo::test
