#include "src/Bootstrapper/core/EnvironmentChecks.h"

#include <unistd.h>

#include "base/log/qhav/Message.h"
#include "base/process/ProcessQueries.h"
#include "base/string/Compare.h"
#include "base/string/Path.h"
#include "platform/launch/ProcessList.h"
#include "src/Bootstrapper/FolderPermissions.h"

namespace Bootstrapper {
namespace {

struct InstanceCount {
  const std::string* name;
  int32_t self;
  uint64_t selfStart;
  uid_t user;
  int32_t count;
};

// Two copies started at the same moment each see the other; only the
// younger yields, so one of them goes on. Both agree on the order: start
// time, then process id.
bool StartedBefore(const platform::launch::ProcessInfo& other, const InstanceCount& counting) {
  return other.startTicks != counting.selfStart ? other.startTicks < counting.selfStart : other.pid < counting.self;
}

// A process this one started (the crash handling's helper runs our own
// executable) is part of this run, not another copy of the program.
bool DescendsFrom(int32_t pid, int32_t ancestor) {
  for (int up = 0; pid > 1 && up < 64; ++up) {
    const auto info = platform::launch::GetProcessInfo(pid);
    if (!info) return false;
    if (info->parentPid == ancestor) return true;
    pid = info->parentPid;
  }
  return false;
}

void CountOtherInstance(const char* bundlePath, int32_t pid, void* userData) {
  auto* counting = static_cast<InstanceCount*>(userData);
  // The process list matches names by prefix; only the whole name is this program.
  if (Corvanta::String::CompareNoCase(Corvanta::Path::GetFileName(bundlePath), counting->name->c_str()) != 0) return;
  if (pid == counting->self || DescendsFrom(pid, counting->self)) return;
  // Another user's run is no concern of this one: each user sets up for themselves.
  const auto info = platform::launch::GetProcessInfo(pid);
  if (info && info->realUid == counting->user && StartedBefore(*info, *counting)) ++counting->count;
}

}  // namespace

int32_t CountOtherInstances(const std::string& bundleFileName) {
  const int32_t self = Corvanta::Process::GetProcessId();
  const auto own = platform::launch::GetProcessInfo(self);
  if (!own) return -1;
  InstanceCount counting{&bundleFileName, self, own->startTicks, ::getuid(), 0};
  if (!Corvanta::Process::ForEachRunningApplication(bundleFileName.c_str(), CountOtherInstance, &counting)) {
    return -1;
  }
  return counting.count;
}

bool RepairPermissions(const std::string& path, int32_t depth) {
  if (RepairFolderPermissions(path, depth)) return true;
  MAIN_LOG(LEVEL_WARNING) << "Permissions problem detected for path, which this user cannot repair: path=" << path;
  return false;
}

bool IsAgentOfThisUser(const std::string& agentUserId, const std::string& currentUserId) {
  return !agentUserId.empty() && agentUserId == currentUserId;
}

bool ShouldRunInstalledSetup(bool updateSucceeded, int32_t installedBuild, int32_t runningBuild,
                             bool startedAsInstalledSetup) {
  return updateSucceeded && installedBuild > runningBuild && !startedAsInstalledSetup;
}

}  // namespace Bootstrapper
