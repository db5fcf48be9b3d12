/*
 * Gathers what /proc tells about processes and links programs to the application bundles around
 * them. ListProcesses walks the numeric entries of /proc and calls GetProcessInfo for each, which
 * combines the stat line, the status text, the owner of the entry and the exe link, then asks
 * BundleOf for the enclosing bundle. BundleExecutable goes the other way, from a bundle to its
 * program.
 */
#include "platform/launch/ProcessList.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::launch {
namespace {

// Reads to the end of the stream instead of asking for a size, because files in /proc report 0. An
// empty file still gives true.
bool ReadText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

int64_t BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      int64_t t = 0;
      in >> t;
      return t;
    }
    // Skips the rest of the line, so only the first word of each line is compared.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

std::string BundleOf(const std::string& executable) {
  size_t slash = executable.rfind('/');
  while (slash != std::string::npos && slash > 0) {
    std::string dir = executable.substr(0, slash);
    size_t nameStart = dir.rfind('/') + 1;  // npos + 1 == 0
    // The name must be longer than the suffix: for "/x/.app" the sizes are 7 - 3 = 4, which is not
    // enough.
    if (dir.size() - nameStart > 4 && dir.compare(dir.size() - 4, 4, ".app") == 0) return dir;
    slash = executable.rfind('/', slash - 1);
  }
  return {};
}

std::optional<ProcessInfo> GetProcessInfo(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::string stat;
  if (!ReadText(dir + "/stat", &stat) || stat.empty()) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  // "pid (comm) state ..." where comm may itself hold spaces and parentheses.
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  info.commandName = stat.substr(open + 1, close - open - 1);
  // Steps over the closing parenthesis and the space after it, so the first word read is field 3.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields after comm start at 3 (state); the start time is field 22.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 4) info.parentPid = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (i == 22) {
      static const long ticks = sysconf(_SC_CLK_TCK);
      info.startTicks = std::strtoull(field.c_str(), nullptr, 10);
      // With a boot time of 1700000000, 12345 ticks at 100 per second give 1700000123. The
      // division drops the fraction, which startTicks still holds.
      info.startUnixSeconds = BootTimeSeconds() + static_cast<int64_t>(info.startTicks) / ticks;
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) info.uid = st.st_uid;
  // Stands in as the real user when the status text cannot be read or has no Uid line.
  info.realUid = info.uid;
  std::string status;
  if (ReadText(dir + "/status", &status)) {
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    const size_t at = status.find("\nUid:");
    // Five characters skip "\nUid:"; strtoul then passes the tab and stops after the first number,
    // the real id.
    if (at != std::string::npos) info.realUid = static_cast<uid_t>(std::strtoul(status.c_str() + at + 5, nullptr, 10));
  }
  char buf[4096];
  ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    // readlink adds no terminating zero, so the length it returned sets the end.
    info.executable.assign(buf, static_cast<size_t>(n));
    std::string bundle = BundleOf(info.executable);
    info.bundlePath = bundle.empty() ? info.executable : bundle;
  }
  return info;
}

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* de = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(de->d_name, &end, 10);
    // Names such as "self" or "12a" leave end before the terminator and are passed over.
    if (*de->d_name == '\0' || *end != '\0' || pid <= 0) continue;
    // A process may end between readdir and this call; it then yields nothing and is left out.
    if (auto info = GetProcessInfo(static_cast<pid_t>(pid))) out.push_back(std::move(*info));
  }
  closedir(proc);
  return out;
}

std::string BundleExecutable(const std::string& bundlePath) {
  std::string data;
  if (!ReadText(bundlePath + "/Contents/Info.plist", &data) || data.empty()) return {};
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return {};
  std::string name;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t item = plist_dict_get_item(root, "CFBundleExecutable");
    if (item && plist_get_node_type(item) == PLIST_STRING) {
      char* value = nullptr;
      plist_get_string_val(item, &value);
      // The library hands over an allocated string, so it is copied into name and then freed.
      if (value) name = value;
      free(value);
    }
  }
  plist_free(root);
  // Only a plain file name is accepted, so the result stays directly inside Contents/MacOS.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
  return bundlePath + "/Contents/MacOS/" + name;
}

}  // namespace platform::launch
