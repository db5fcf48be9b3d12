/*
 * Checks the spelling of a relative, slash-separated path and returns the first problem found,
 * without touching the file system.
 */
#include "kavo/manifest/InstallPath.h"

namespace kavo {

InstallPathProblem CheckInstallPath(std::string_view path) {
  if (path.empty()) return InstallPathProblem::kEmpty;
  if (path.front() == '/') return InstallPathProblem::kAbsolute;
  for (char c : path) {
    if (c == '\\') return InstallPathProblem::kBackslash;
    if (static_cast<unsigned char>(c) < 0x20) return InstallPathProblem::kControlByte;
  }
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // A trailing slash leaves start at the path's length, so "a/" ends in an empty component and
    // is refused just like "a//b".
    std::string_view component = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (component.empty()) return InstallPathProblem::kEmptyComponent;
    if (component == "." || component == "..") return InstallPathProblem::kDotComponent;
    if (slash == std::string_view::npos) return InstallPathProblem::kNone;
    start = slash + 1;
  }
}

}  // namespace kavo
