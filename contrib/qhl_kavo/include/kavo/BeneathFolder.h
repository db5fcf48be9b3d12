#pragma once

#include <sys/stat.h>

#include <string>

namespace kavo {

// Absolute paths below one folder, reached without following a link on the way or at the end
// (the folder itself is the caller's choice and may be reached through one). A path not below
// the folder fails with EXDEV, a link with ELOOP.
class BeneathFolder {
 public:
  explicit BeneathFolder(std::string folder) : folder_(std::move(folder)) {}

  // open(2) flags; O_NOFOLLOW and O_CLOEXEC are always added. -1 with errno set on failure.
  int Open(const std::string& path, int flags, unsigned mode = 0666) const;
  bool Rename(const std::string& from, const std::string& to) const;
  // Removes the file (never what a link names, nor a folder).
  bool Remove(const std::string& path) const;
  // Removes the folder, with everything in it when `recursive` (as RemoveDirectoryTree does).
  bool RemoveFolder(const std::string& path, bool recursive) const;
  // lstat(2) of the entry itself; -1 with errno ELOOP when a link stands on the way to it.
  int Lstat(const std::string& path, struct stat* st) const;
  bool Contains(const std::string& path) const;

 private:
  std::string folder_;
};

}  // namespace kavo
