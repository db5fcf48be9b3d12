/*
 * Keeps a marker file under a base path that holds a repair code as decimal text. Writing
 * truncates an earlier marker, reading reports whether the file opens and hands back its first
 * digit, and removing accepts a file that is already gone. Each operation builds its path first,
 * so a null or empty base path returns false before a file is touched.
 */
#include "kavo/container/ContainerRepairMarker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/log/crv/FileIo.h"
#include "base/log/crv/Record.h"
#include "kavo/Path.h"
#include "qhl_shmem/SharedFile.h"

namespace kavo {
namespace {

constexpr const char* kMarkerName = "data/VAULTRepair.mrk";

bool MarkerPath(char* out, const char* basePath) {
  if (!basePath || !*basePath) return false;
  return JoinPath(out, basePath, kMarkerName) != nullptr;
}

}  // namespace

bool WriteRepairMarker(const char* basePath, int value) {
  char path[kMaxNativePath + 1];
  if (!MarkerPath(path, basePath)) return false;
  int fd = qhl::OpenSharedFile(path, O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) return false;
  char text[16];
  // The longest int, -2147483648, takes 11 characters and a terminator, so 16 bytes hold any
  // value.
  int length = std::snprintf(text, sizeof text, "%d", value);
  bool written = crv::WriteRetry(fd, text, static_cast<size_t>(length)) == length;
  ::close(fd);
  return written;
}

bool HasRepairMarker(const char* basePath, int* value) {
  char path[kMaxNativePath + 1];
  if (!MarkerPath(path, basePath)) return false;
  int fd = qhl::OpenSharedFile(path, O_RDONLY);
  if (fd < 0) return false;
  int number = 0;
  char c = 0;
  // The values in use are single digits.
  if (crv::ReadRetry(fd, &c, 1) == 1 && c >= '0' && c <= '9') number = c - '0';
  ::close(fd);
  // An empty file or one without a leading digit still counts as a marker, with value 0.
  if (value) *value = number;
  return true;
}

bool RemoveRepairMarker(const char* basePath) {
  char path[kMaxNativePath + 1];
  if (!MarkerPath(path, basePath)) return false;
  if (::unlink(path) == 0 || errno == ENOENT) return true;
  CRV_LOG(crv::log::LEVEL_ERROR, "ClientHandler", "Failed to remove repair marker in '%s'").AddString(basePath).Emit();
  return false;
}

}  // namespace kavo
