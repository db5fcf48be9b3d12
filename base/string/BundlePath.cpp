/*
 * Finds the application's bundle folder, first by asking the platform and, if that gives nothing,
 * by walking up from the executable's path. GetApplicationDirectory builds on that answer and
 * keeps the part before the bundle's own name.
 */
#include "base/string/BundlePath.h"

#include <limits.h>

#include <cstring>
#include <string>

#include "base/string/Copy.h"
#include "base/string/Path.h"
#include "platform/bundle/Bundle.h"

namespace Corvanta::System {
namespace {

constexpr const char* kBundleSuffix = ".app";

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

bool GetBundlePathFor(const char* executable, char* buffer, ptrdiff_t size) {
  if (!buffer || size <= 0 || !executable || !*executable) return false;
  std::string path(executable);
  size_t slash = path.find_last_of('/');
  // A bare "tool" gives ".", and "/tool" keeps the slash and gives "/" instead of an empty folder.
  std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
  // Walk up from the executable's folder to the nearest bundle folder.
  for (std::string probe = folder; !probe.empty();) {
    // From /A/X.app/Contents/MacOS the probe shrinks to /A/X.app/Contents, then /A/X.app, which
    // matches; with nested bundles the innermost wins.
    if (EndsWith(probe, kBundleSuffix)) {
      String::Copy(buffer, probe.c_str(), size_t(size));
      return true;
    }
    size_t up = probe.find_last_of('/');
    // No parent is left to try, so the executable's own folder becomes the answer.
    if (up == std::string::npos || up == 0) break;
    probe.resize(up);
  }
  String::Copy(buffer, folder.c_str(), size_t(size));
  return true;
}

bool GetBundlePath(char* buffer, ptrdiff_t size) {
  if (!buffer || size <= 0) return false;
  // One answer for the whole program: the platform's main bundle, which tests and tools may set.
  const std::string bundle = platform::bundle::MainBundlePath();
  if (!bundle.empty()) {
    String::Copy(buffer, bundle.c_str(), size_t(size));
    return true;
  }
  return GetBundlePathFor(platform::bundle::ExecutablePath().c_str(), buffer, size);
}

bool GetApplicationDirectory(char* buffer, ptrdiff_t size) {
  if (!buffer || size <= 0) return false;
  char bundle[PATH_MAX];
  if (!GetBundlePath(bundle, sizeof bundle)) return false;
  Path::Split(bundle, buffer, size_t(size), nullptr, 0);
  return true;
}

}  // namespace Corvanta::System
