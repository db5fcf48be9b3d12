/*
 * Measures free space for a path that may not exist yet, by cutting names off the end of a local
 * copy until a folder is found.
 */
#include "src/Bootstrapper/FreeDiskSpace.h"

#include <cstring>

#include "base/file/File.h"
#include "base/string/Path.h"

namespace Bootstrapper {

uint64_t GetFreeDiskSpace(const std::string& path) {
  char folder[1024];
  std::strncpy(folder, path.c_str(), sizeof folder - 1);
  folder[sizeof folder - 1] = '\0';
  // The install folder usually does not exist yet: walk up to one that does.
  size_t length = std::strlen(folder);
  while (length > 0 && !Corvanta::File::IsDirectory(folder)) {
    while (length > 0 && folder[length - 1] != '/' && folder[length - 1] != '\\') --length;
    while (length > 0 && (folder[length - 1] == '/' || folder[length - 1] == '\\')) --length;
    folder[length] = '\0';
  }
  // When nothing is left, as with "no/such", the separator makes it "/", so the root is measured.
  Corvanta::Path::AddTrailingSeparator(folder, sizeof folder, 0);
  const int64_t free = Corvanta::File::GetFreeSpace(folder);
  return free < 0 ? 0 : static_cast<uint64_t>(free);
}

}  // namespace Bootstrapper
