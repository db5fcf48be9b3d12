/*
 * Judges an install folder by its text alone, without looking at the disk, and returns a form
 * error or 0 for no objection. Length is tested first, then bundle names, then the program's own
 * folders.
 */
#include "src/Bootstrapper/InstallFolderCheck.h"

#include "base/string/Compare.h"

namespace Bootstrapper {
namespace {

constexpr char kBundleExtension[] = ".app";

// "/a/b/" -> "/a/b"; "/" stays.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool HasBundleComponent(const std::string& folder) {
  constexpr size_t extension = sizeof kBundleExtension - 1;
  size_t start = 0;
  while (start <= folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    const size_t length = end - start;
    // The name must be longer than the extension, so a folder called just ".app" is no bundle,
    // while "Setup.APP" is one.
    if (length > extension &&
        Corvanta::String::CompareNoCase(folder.c_str() + end - extension, kBundleExtension, extension) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

bool IsAtOrBelow(const std::string& folder, const std::string& base) {
  if (base.empty()) return false;
  const std::string b = WithoutTrailingSlashes(base);
  if (folder == b) return true;
  // The slash after the base keeps "/a/bc" from counting as below "/a/b"; "/" already ends in one.
  return folder.size() > b.size() && folder.compare(0, b.size(), b) == 0 && (b == "/" || folder[b.size()] == '/');
}

}  // namespace

uint32_t CheckInstallFolder(const std::string& folder, const std::vector<std::string>& ownFolders) {
  if (folder.size() > kMaxInstallFolderLength) return kFormPathTooLong;
  const std::string path = WithoutTrailingSlashes(folder);
  // The client inside an application bundle would be inside a program, the
  // setup program's own perhaps, and go when that program is replaced.
  if (HasBundleComponent(path)) return kFormFolderUnusable;
  for (const std::string& own : ownFolders)
    if (IsAtOrBelow(path, own)) return kFormFolderUnusable;
  return 0;
}

}  // namespace Bootstrapper
