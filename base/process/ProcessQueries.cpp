/*
 * Answers questions about processes from live system data: this process's own arguments come from
 * /proc, while names, start times and bundles come from the platform's process list. No result is
 * kept between calls, so an answer describes the moment of the call and the process may be gone
 * right after. The two bundle searches share LastComponent but compare in opposite directions,
 * which matters when choosing between them.
 */
#include "base/process/ProcessQueries.h"

#include "base/string/Compare.h"
#include "platform/folders/SpecialFolders.h"
#include "platform/launch/ProcessList.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Corvanta::Process {
namespace {

constexpr const char kPsnPrefix[] = "-psn_";

// A path that ends in a separator yields an empty string, which the callers must allow for.
std::string LastComponent(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

bool GetCommandLine(ArgumentList* list) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  list->arguments.clear();
  list->buffer.clear();
  // Offsets are collected first because growing buffer can move its storage; pointers taken inside
  // the loop could dangle.
  std::vector<size_t> offsets;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string arg = raw.substr(start, end - start);
    if (arg.rfind(kPsnPrefix, 0) != 0) {
      // An empty argument is kept too: it adds an offset and a lone terminator, so later arguments
      // hold their positions.
      offsets.push_back(list->buffer.size());
      list->buffer.insert(list->buffer.end(), arg.begin(), arg.end());
      list->buffer.push_back('\0');
    }
    start = end + 1;
  }
  for (size_t off : offsets) list->arguments.push_back(list->buffer.data() + off);
  return true;
}

int32_t GetProcessId() { return static_cast<int32_t>(getpid()); }

bool Exists(int32_t pid) { return pid > 0 && platform::launch::GetProcessInfo(pid).has_value(); }

bool GetName(int32_t pid, char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  auto info = pid > 0 ? platform::launch::GetProcessInfo(pid) : std::nullopt;
  if (!info) return false;
  // One byte is reserved for the terminator: with size 8, "base_tests" is cut to "base_te".
  size_t n = std::min(info->commandName.size(), size - 1);
  std::memcpy(buffer, info->commandName.data(), n);
  buffer[n] = '\0';
  return true;
}

Time GetStartTime(int32_t pid) {
  auto info = pid > 0 ? platform::launch::GetProcessInfo(pid) : std::nullopt;
  if (!info) return Time(0);
  // Time counts nanoseconds from 2000, so the Unix seconds are shifted to that epoch before
  // scaling.
  return Time((info->startUnixSeconds - Time::kUnixSecondsAt2000) * Time::kNsPerSecond);
}

bool ForEachRunningApplication(const char* bundleName, RunningApplicationCallback callback, void* userData) {
  if (!bundleName) return false;
  std::string name = bundleName;
  std::replace(name.begin(), name.end(), '\\', '/');
  for (const auto& p : platform::launch::ListProcesses()) {
    if (p.bundlePath.empty()) continue;
    std::string component = LastComponent(p.bundlePath);
    // The component must fit within name, since the comparison covers the component's whole
    // length. "Foo" matches a bundleName of "Foo.app", but "Foo.app" doesn't match "Foo".
    if (component.empty() || component.size() > name.size()) continue;
    if (String::CompareNoCase(name.c_str(), component.c_str(), component.size()) == 0 && callback)
      callback(p.bundlePath.c_str(), p.pid, userData);
  }
  return true;
}

bool IsApplicationRunning(const char* path, bool matchByName) {
  if (!path) return false;
  std::string given = path;
  for (const auto& p : platform::launch::ListProcesses()) {
    const std::string& bundle = p.bundlePath;
    if (bundle.empty()) continue;
    if (matchByName) {
      std::string component = LastComponent(bundle);
      // Here the given text is the prefix, the reverse of ForEachRunningApplication: "foo" finds
      // "Foo.app".
      if (component.size() >= given.size() &&
          String::CompareNoCase(component.c_str(), given.c_str(), given.size()) == 0)
        return true;
    }
    // The character after the bundle's path must be a slash, so "/A/Foo.app/Contents" matches
    // "/A/Foo.app" but "/A/Foo.appx" does not.
    if (given.size() >= bundle.size() && String::CompareNoCase(given.c_str(), bundle.c_str(), bundle.size()) == 0 &&
        (given.size() == bundle.size() || given[bundle.size()] == '/'))
      return true;
  }
  return false;
}

std::string GetArgumentFilePath(uint64_t psn) {
  char name[64];
  // Each half is padded to eight digits, high half first, so the number always takes sixteen; the
  // name with its terminator needs 51 of the 64 bytes.
  std::snprintf(name, sizeof name, "com.corvanta.core.arguments-%08X%08X.plist", static_cast<unsigned>(psn >> 32),
                static_cast<unsigned>(psn & 0xffffffffu));
  return platform::folders::Path(platform::folders::Folder::kTemporary) + "/" + name;
}

}  // namespace Corvanta::Process
