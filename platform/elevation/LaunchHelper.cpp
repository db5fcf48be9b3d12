/*
 * Builds and reads the messages between a launcher and its elevation helper, and decides whether
 * the helper may be started at all. HelperProblem takes the path in force and has
 * WritableByRootAlone examine it part by part. A command becomes an argument list through
 * HelperArguments and is rebuilt and checked by ParseHelperArguments. Answers come back as
 * fixed-size records, which WriteHelperReport sends and ReadHelperOutcome collects until the
 * channel ends, leaving ParseHelperReports to reduce them to one outcome. The helper path is the
 * only shared state, and g_mutex guards it.
 */
#include "platform/elevation/LaunchHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::elevation {
namespace {

// One byte for the kind and four for the value, so 5 bytes, packed without padding.
constexpr size_t kRecordSize = 1 + sizeof(int32_t);
// 5 * (16 + 4) = 100 bytes: a record for each folder allowed, with room for four more.
constexpr size_t kMaxReportBytes = kRecordSize * (kMaxFolders + 4);
constexpr char kMakeFoldersTask[] = "folders";
constexpr char kRunTask[] = "run";

std::mutex g_mutex;
std::string g_helperPath;

}  // namespace

std::string HelperPath() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Returned as a copy, so callers can use the path after the lock is released.
  return g_helperPath.empty() ? std::string(QH_ELEVATION_HELPER) : g_helperPath;
}

void SetHelperPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_helperPath = path;
}

std::string HelperProblem() {
  const std::string helper = HelperPath();
  std::string why;
  if (WritableByRootAlone(helper, &why)) return {};
  // Each reason starts with a verb so that it reads on from the path, as in "the elevation helper
  // /opt/x is not a file".
  return "the elevation helper " + helper + " " + why;
}

bool WritableByRootAlone(const std::string& path, std::string* why) {
  auto refuse = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (path.empty() || path[0] != '/') return refuse("is no absolute path");
  // From the root down, each part as it is named: a link anywhere could be
  // turned elsewhere after this check.
  for (size_t end = 0; end != std::string::npos;) {
    end = path.find('/', end + 1);
    const std::string part = end == std::string::npos ? path : path.substr(0, end);
    struct stat info {};
    // lstat rather than stat, since stat would follow a link and the next test could not see it.
    if (::lstat(part.c_str(), &info) != 0) return refuse("cannot be examined at " + part + ": " + std::strerror(errno));
    if (S_ISLNK(info.st_mode)) return refuse("lies behind a link at " + part);
    if (info.st_uid != 0) return refuse("lies where root alone cannot say what it is: " + part + " is not root's");
    const bool last = end == std::string::npos;
    if (last && !S_ISREG(info.st_mode)) return refuse("is not a file");
    if (!last && !S_ISDIR(info.st_mode)) return refuse("lies below " + part + ", which is not a folder");
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A folder of mode 1777 passes because its sticky bit keeps others from renaming or removing
    // entries they do not own. On the file itself that bit protects nothing, so group or other
    // write access is refused there.
    if (othersWrite && (last || !(info.st_mode & S_ISVTX))) {
      return refuse("lies where others can change it: " + part + " may be written by others");
    }
  }
  return true;
}

std::vector<std::string> HelperArguments(const HelperCommand& c) {
  std::vector<std::string> out;
  if (c.task == HelperTask::kMakeFolders) {
    out.push_back(kMakeFoldersTask);
  } else {
    out = {kRunTask, c.executable, c.signedBundle};
  }
  out.insert(out.end(), c.arguments.begin(), c.arguments.end());
  return out;
}

bool ParseHelperArguments(int argc, const char* const* argv, HelperCommand* c) {
  // The task word sits at argv[1], after the program's own path.
  if (argc < 2 || !argv) return false;
  for (int i = 1; i < argc; ++i)
    if (!argv[i]) return false;
  if (std::strcmp(argv[1], kMakeFoldersTask) == 0) {
    c->task = HelperTask::kMakeFolders;
    c->executable.clear();
    c->signedBundle.clear();
    c->arguments.assign(argv + 2, argv + argc);
    // The limit is enforced here and not in HelperArguments. On false the command may already be
    // partly overwritten, so its contents count only after true.
    return !c->arguments.empty() && c->arguments.size() <= kMaxFolders;
  }
  // The shortest run request is path, "run", executable and bundle, hence four entries; the
  // program's own arguments are optional.
  if (std::strcmp(argv[1], kRunTask) != 0 || argc < 4) return false;
  c->task = HelperTask::kRun;
  c->executable = argv[2];
  c->signedBundle = argv[3];
  c->arguments.assign(argv + 4, argv + argc);
  // A program run with administrator rights is always checked first.
  return c->executable[0] == '/' && !c->signedBundle.empty();
}

bool WriteHelperReport(int fd, HelperReport report, int32_t value) {
  uint8_t record[kRecordSize];
  record[0] = static_cast<uint8_t>(report);
  // The value travels in the machine's own byte order, which suffices because both ends run on the
  // same machine.
  std::memcpy(record + 1, &value, sizeof value);
  size_t done = 0;
  // write may take only part of the record, so the loop resumes at the first unsent byte.
  while (done < sizeof record) {
    ssize_t n = write(fd, record + done, sizeof record - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

HelperOutcome ParseHelperReports(const std::string& bytes) {
  HelperOutcome outcome;
  // A cut-off record at the end is ignored: 12 bytes give two records and leave 2 bytes unread.
  for (size_t at = 0; at + kRecordSize <= bytes.size(); at += kRecordSize) {
    auto report = static_cast<HelperReport>(bytes[at]);
    int32_t value;
    // Copied because the value starts one byte into the record and may not be aligned for an
    // int32_t.
    std::memcpy(&value, bytes.data() + at + 1, sizeof value);
    if (report == HelperReport::kStarting) {
      outcome.starting = true;
    } else if (report == HelperReport::kFolder) {
      // A helper asked to make folders answers with no more records than it may be asked for.
      if (outcome.folders.size() < kMaxFolders) outcome.folders.push_back(value);
    } else if (!outcome.failed) {
      outcome.failed = true;
      outcome.failure = report;
      outcome.value = value;
    }
  }
  return outcome;
}

HelperOutcome ReadHelperOutcome(int fd) {
  std::string bytes;
  char chunk[256];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // More than a helper ever writes is no answer of its.
    if (bytes.size() < kMaxReportBytes) bytes.append(chunk, static_cast<size_t>(n));
  }
  return ParseHelperReports(bytes);
}

}  // namespace platform::elevation
