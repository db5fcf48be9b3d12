/*
 * Creates the log file of a run and prunes those of earlier runs. The current UTC time is put into
 * the file name, and the file is opened exclusively under the first free numbered variant before
 * its sink is registered. Pruning scans one folder, groups the matching files by name prefix, and
 * deletes only once the scan is over. A file whose time cannot be read is passed over.
 */
#include "base/log/qhav/LogFiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log/qhav/FileSink.h"
#include "base/log/qhav/Message.h"
#include "base/log/qhav/SinkRegistry.h"
#include "base/string/Compare.h"

namespace qhav::log {

namespace {

constexpr std::time_t kMaxAgeSeconds = 14 * 24 * 60 * 60;
constexpr size_t kKeepPerPrefix = 15;
constexpr char kLogExtension[] = ".log";
// Copies of the program that start in the same second take the next free
// suffix; the bound only stops a folder that refuses every name.
constexpr int kMaxSameSecondNames = 1000;

bool StartsWithNoCase(const std::string& text, const std::string& start) {
  return text.size() >= start.size() && Corvanta::String::CompareNoCase(text.c_str(), start.c_str(), start.size()) == 0;
}

bool EndsWithNoCase(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         Corvanta::String::CompareNoCase(text.c_str() + text.size() - end.size(), end.c_str(), end.size()) == 0;
}

// "dir/name-T.log" -> "dir/name-T-<n>.log"; n 1 is the name itself.
std::string NumberedName(const std::string& path, int n) {
  if (n == 1) return path;
  size_t nameStart = path.find_last_of('/');
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  size_t dot = path.rfind('.');
  // A dot in a folder name starts no extension, so the number then goes at the end: "/x.app/noext"
  // becomes "/x.app/noext-2".
  if (dot == std::string::npos || dot < nameStart) dot = path.size();
  return path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
}

}  // namespace

std::string MakeTimestampedFileName(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm fields{};
  gmtime_r(&now, &fields);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &fields);
  std::string time_text(stamp, n);

  // Only a dot of the file name starts its extension; one in a folder
  // name must not move the time into the folder.
  size_t name_start = path.find_last_of('/');
  name_start = name_start == std::string::npos ? 0 : name_start + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < name_start) {
    return path + "-" + time_text;
  }
  return path.substr(0, dot) + "-" + time_text + path.substr(dot);
}

bool AddFileSink(const std::string& directory, const std::string& fileName, std::string* openedPath) {
  Enable();
  std::string path = directory;
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  path += fileName;
  path = MakeTimestampedFileName(path);
  // Never another process's file: the respawned copy of the program and a
  // second launch may start in the same second as this one.
  FileSink* sink = nullptr;
  int openError = 0;
  for (int n = 1; n <= kMaxSameSecondNames; ++n) {
    // The sink of the previous try did not open and was not registered, so it still belongs to
    // this loop.
    delete sink;
    sink = new FileSink(NumberedName(path, n), FileSink::Open::kNewOnly);
    // Saved at once because later calls may change errno; it is put back before returning false.
    openError = errno;
    if (sink->IsOpen()) {
      path = NumberedName(path, n);
      break;
    }
    // Only a taken name is worth another try; a missing folder would fail for each number alike.
    if (openError != EEXIST) break;
  }
  const bool open = sink->IsOpen();
  // Registered even when the file did not open; such a sink drops its entries.
  AddSink(sink);
  if (!open) {
    errno = openError;
    return false;
  }
  if (openedPath) *openedPath = path;
  return true;
}

void RemoveOldLogFiles(const std::string& directory, const std::vector<std::string>& prefixes) {
  namespace fs = std::filesystem;
  const std::time_t limit = std::time(nullptr) - kMaxAgeSeconds;

  std::vector<std::string> removals;
  std::vector<std::vector<std::pair<std::time_t, std::string>>> groups(prefixes.size());

  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) {
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      break;
    }
    // Folders are never log files, whatever their name.
    std::error_code status_error;
    if (fs::is_directory(it->status(status_error))) {
      continue;
    }
    std::string name = it->path().filename().string();
    if (!EndsWithNoCase(name, kLogExtension)) {
      continue;
    }
    // The value prefixes.size() stands for no match. The first matching prefix takes the file, so
    // the list order decides when prefixes overlap.
    size_t group = prefixes.size();
    for (size_t i = 0; i < prefixes.size(); ++i) {
      if (StartsWithNoCase(name, prefixes[i])) {
        group = i;
        break;
      }
    }
    if (group == prefixes.size()) {
      continue;
    }
    std::error_code time_error;
    const fs::file_time_type written = fs::last_write_time(it->path(), time_error);
    if (time_error) {
      continue;
    }
    // The file clock may count from another epoch than time_t, so the time is converted before the
    // comparison.
    const std::time_t modified = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
    if (modified < limit) {
      removals.push_back(name);
    } else {
      groups[group].emplace_back(modified, name);
    }
  }

  for (auto& members : groups) {
    if (members.size() <= kKeepPerPrefix) {
      continue;
    }
    // Oldest first, equal times by name. With 17 members the loop stops at i = 2, since 2 + 15 <
    // 17 fails, and the two oldest go.
    std::sort(members.begin(), members.end());
    for (size_t i = 0; i + kKeepPerPrefix < members.size(); ++i) {
      removals.push_back(members[i].second);
    }
  }

  // A failed removal is ignored and the next name is tried.
  for (const std::string& name : removals) {
    MAIN_LOG(LEVEL_DEBUG) << "Removing old/extra log file: " << name;
    std::error_code remove_error;
    fs::remove(fs::path(directory) / name, remove_error);
  }
}

}  // namespace qhav::log
