#include "platform/elevation/LaunchHelper.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::elevation {
namespace {

constexpr const char kHelperName[] = "elevated-launch";
// executable, bundle, anchor file, anchor folder, organisation, environment (entries on lines)
constexpr int kFixedArguments = 6;
constexpr size_t kRecordSize = 1 + sizeof(int32_t);

std::mutex g_mutex;
std::string g_helperPath;

// Nothing that changes what a program loads or runs: the helper runs as root.
constexpr const char* kSessionVariables[] = {"DISPLAY", "XAUTHORITY",    "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                             "HOME",    "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                             "LANG",    "LANGUAGE",      "LC_ALL",          "LC_MESSAGES"};

}  // namespace

std::vector<std::string> SessionEnvironment() {
  std::vector<std::string> out;
  for (const char* name : kSessionVariables) {
    const char* value = getenv(name);
    if (value && !std::strchr(value, '\n')) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

bool IsSessionVariable(const std::string& entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string::npos || entry.find('\n') != std::string::npos) return false;
  for (const char* name : kSessionVariables)
    if (entry.compare(0, eq, name) == 0 && std::strlen(name) == eq) return true;
  return false;
}

std::string HelperPath() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_helperPath.empty()) return g_helperPath;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1) + kHelperName;
}

void SetHelperPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_helperPath = path;
}

std::vector<std::string> HelperArguments(const HelperCommand& c) {
  std::string environment;
  for (const std::string& entry : c.environment)
    if (IsSessionVariable(entry)) environment += entry + "\n";
  std::vector<std::string> out = {c.executable,        c.signedBundle, c.trustAnchorFile,
                                  c.trustAnchorFolder, c.organization, environment};
  out.insert(out.end(), c.arguments.begin(), c.arguments.end());
  return out;
}

bool ParseHelperArguments(int argc, const char* const* argv, HelperCommand* c) {
  if (argc < 1 + kFixedArguments || !argv) return false;
  for (int i = 1; i < argc; ++i)
    if (!argv[i]) return false;
  c->executable = argv[1];
  c->signedBundle = argv[2];
  c->trustAnchorFile = argv[3];
  c->trustAnchorFolder = argv[4];
  c->organization = argv[5];
  c->environment.clear();
  for (const char* at = argv[6]; *at;) {
    const char* end = std::strchr(at, '\n');
    std::string entry = end ? std::string(at, end) : std::string(at);
    if (IsSessionVariable(entry)) c->environment.push_back(entry);
    at = end ? end + 1 : at + entry.size();
  }
  c->arguments.assign(argv + 1 + kFixedArguments, argv + argc);
  return !c->executable.empty() && c->executable[0] == '/';
}

bool WriteHelperReport(int fd, HelperReport report, int32_t value) {
  uint8_t record[kRecordSize];
  record[0] = static_cast<uint8_t>(report);
  std::memcpy(record + 1, &value, sizeof value);
  size_t done = 0;
  while (done < sizeof record) {
    ssize_t n = write(fd, record + done, sizeof record - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

HelperOutcome ReadHelperOutcome(int fd) {
  HelperOutcome outcome;
  uint8_t record[kRecordSize];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, record + have, sizeof record - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have < sizeof record) continue;
    have = 0;
    auto report = static_cast<HelperReport>(record[0]);
    int32_t value;
    std::memcpy(&value, record + 1, sizeof value);
    if (report == HelperReport::kStarting) {
      outcome.starting = true;
    } else if (!outcome.failed) {
      outcome.failed = true;
      outcome.failure = report;
      outcome.value = value;
    }
  }
  return outcome;
}

}  // namespace platform::elevation
