/*
 * Locates the application bundle of the running program and reads files, with an optional UTF-8
 * check. MainBundlePath() prefers the path given to SetMainBundlePath() and otherwise uses the
 * nearest ".app" folder above the executable; ResourcePath() builds on its answer. One mutex
 * guards the override and the first search, whose result is then kept for the life of the process.
 */
#include "platform/bundle/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>

namespace platform::bundle {
namespace {

// These outlive static destruction: exit handlers (the logs' among them) still ask for the bundle.
std::mutex& PathMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::string& OverridePath() {
  static auto* path = new std::string;
  return *path;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const std::string s(suffix);
  return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

std::string FindBundleAboveExecutable() {
  std::string path = ExecutablePath();
  if (path.empty()) return std::string();
  // Cuts one component per turn: "/opt/A.app/Contents/MacOS/a" shrinks to ".../MacOS",
  // ".../Contents", then "/opt/A.app", which matches. The slash > 0 test ends the walk at the
  // root.
  for (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0; slash = path.find_last_of('/')) {
    path.resize(slash);
    if (EndsWith(path, ".app")) return path;
  }
  return std::string();
}

}  // namespace

std::string ExecutablePath() {
  static const auto* path = [] {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink writes no terminator, so the string is built from the returned length. A failure is
    // remembered as an empty path.
    return new std::string(n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string());
  }();
  return *path;
}

std::string MainBundlePath() {
  std::lock_guard<std::mutex> lock(PathMutex());
  // An empty override counts as none, so setting "" brings back the searched path.
  if (!OverridePath().empty()) return OverridePath();
  static const auto* found = new std::string(FindBundleAboveExecutable());
  return *found;
}

void SetMainBundlePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(PathMutex());
  OverridePath() = path;
}

std::string ResourcesPath(const std::string& bundlePath) { return bundlePath + "/Contents/Resources"; }

std::string InfoPlistPath(const std::string& bundlePath) { return bundlePath + "/Contents/Info.plist"; }

std::optional<std::string> ResourcePath(const std::string& name, const std::string& type) {
  const std::string bundle = MainBundlePath();
  // Resource names never carry folders; refusing separators keeps a name from
  // reaching outside the resource folder.
  if (bundle.empty() || name.empty() || name.find('/') != std::string::npos || type.find('/') != std::string::npos ||
      name == "." || name == "..")
    return std::nullopt;
  // "logo" with type "png" gives ".../Contents/Resources/logo.png"; an empty type adds no dot.
  std::string path = ResourcesPath(bundle) + "/" + name;
  if (!type.empty()) path += "." + type;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

// An empty file yields an empty string, distinct from the nullopt of a failed read.
std::optional<std::string> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> ReadFileUtf8(const std::string& path) {
  auto data = ReadFileBytes(path);
  if (!data || !IsValidUtf8(*data)) return std::nullopt;
  return data;
}

bool IsValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    size_t length;
    uint32_t min;
    uint32_t cp;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the loop, which would otherwise read past the end on a truncated sequence.
    if (static_cast<size_t>(end - p) < length) return false;
    for (size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past Unicode's end. C0 AF decodes to 0x2F,
    // below the two-byte minimum 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

}  // namespace platform::bundle
