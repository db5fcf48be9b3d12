#pragma once
// The in-place update against nginx serving products the generator wrote: the
// builds, the fixture that serves and runs them, and the kill-point hook.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavo/containerless/ContainerlessUpdate.h"
#include "kavo/game/containerless/HashCacheFile.h"
#include "kavo/game/containerless/PostWorkArray.h"
#include "kavo/game/containerless/UpdateJournal.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/PowerCutDisk.h"
#include "kavo/testsupport/TempDir.h"
#include "kavo/testsupport/TreeSnapshot.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"
#include "platform/fsflags/FileFlags.h"

namespace kavo::test {

namespace fs = std::filesystem;
using peers::cdn::ProductFile;

// The install folder's tree without the hash cache the update keeps there
// (tested on its own), nor the copy a cut save may leave.
inline Snapshot Installed(const std::string& folder) {
  Snapshot s = Snap(folder);
  s.erase(kavo_ContainerlessUpdate::HashCacheFile::kName);
  s.erase(kavo_ContainerlessUpdate::HashCacheFile::kNewName);
  return s;
}

inline Snapshot Expected(const std::vector<ProductFile>& files) {
  Snapshot s;
  for (const ProductFile& f : files) {
    test::AddFile(s, f.path, f.data);
  }
  return s;
}

inline void WriteTree(const std::string& folder, const std::vector<ProductFile>& files) {
  for (const ProductFile& f : files) {
    fs::create_directories(fs::path(folder + "/" + f.path).parent_path());
    std::ofstream(folder + "/" + f.path, std::ios::binary) << f.data;
  }
}

// v1 and v2 of a small product: in v2 one file changes by a few bytes (a
// patch exists), one changes wholly, one is added, one removed.
// `scale` divides the two large files, for tests that run the update often.
inline std::vector<ProductFile> Build1(size_t scale = 1) {
  using testing::CompressibleBytes;
  using testing::RandomBytes;
  return {
      {"bin/app", CompressibleBytes(300000 / scale, 1), {"Linux"}},
      {"data/big.dat", RandomBytes(700000 / scale, 2), {"Linux"}},
      {"data/old.txt", "an old file that v2 drops\n", {"Linux"}},
      {"data/win.dll", "only on the other platform", {"Windows"}},
      {"readme.txt", "read me\n", {"Linux", "Windows"}},
      {"share/loose.bin", RandomBytes(5000, 3), {"Linux"}},
      {"Game.app/Contents/MacOS/game", RandomBytes(20000 / scale + 100, 4), {"Linux"}},
      {"Game.app/Contents/Info.plist", "<plist/>", {"Linux"}},
      {"Game.app/Contents/old.res", "dropped with v2", {"Linux"}},
  };
}

inline std::vector<ProductFile> Build2(size_t scale = 1) {
  std::vector<ProductFile> v = Build1(scale);
  v[0].data.replace(1000, 40, std::string(40, 'x'));         // patched
  v[1].data = testing::RandomBytes(650000 / scale, 9);       // replaced
  v[6].data = testing::RandomBytes(21000 / scale + 100, 5);  // a bundle that changes
  v.erase(v.begin() + 8);                                    // and loses a file
  v.erase(v.begin() + 2);                                    // data/old.txt removed
  v.push_back({"new/dir/added.txt", "added in v2\n", {"Linux"}});
  return v;
}

inline std::vector<ProductFile> Linux(const std::vector<ProductFile>& files) {
  std::vector<ProductFile> out;
  for (const ProductFile& f : files)
    if (std::find(f.tags.begin(), f.tags.end(), "Linux") != f.tags.end()) out.push_back(f);
  return out;
}

// Files whose place changes shape between the builds: a file that becomes a
// folder, a folder that becomes a file, a folder tree left empty.
inline std::vector<ProductFile> WithShapes1(std::vector<ProductFile> v) {
  v.push_back({"x", "x is a file in v1\n", {"Linux"}});
  v.push_back({"z/w.txt", "z is a folder in v1\n", {"Linux"}});
  v.push_back({"gone/deep/only.txt", "the only file of a tree v2 drops\n", {"Linux"}});
  return v;
}

inline std::vector<ProductFile> WithShapes2(std::vector<ProductFile> v) {
  v.push_back({"x/y.txt", "x is a folder in v2\n", {"Linux"}});
  v.push_back({"z", "z is a file in v2\n", {"Linux"}});
  return v;
}

struct Recorder : ContainerlessReporter {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> errors;
  std::vector<std::string> entries;
  std::function<bool(uint32_t, const char*)> onProgress;

  void OnError(clupdater::ErrorCode code, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.emplace_back(code, text ? text : "");
  }
  bool OnProgress(uint32_t phase, const char* name, ContainerlessProgress) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (phase == 10 && name && *name) entries.emplace_back(name);
    }
    return onProgress ? onProgress(phase, name) : true;
  }
  void OnCleanupError(const char*) override {}
  void OnPathRefused(const char* path, PathRefusal why) override {
    std::lock_guard<std::mutex> lock(mutex);
    refusals.emplace_back(path, why);
  }
  std::vector<std::pair<std::string, PathRefusal>> refusals;
  std::string Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string s;
    for (auto& [c, t] : errors) s += std::to_string(c) + ": " + t + "\n";
    return s;
  }
};

class ContainerlessUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.loosePaths = {"share/loose.bin", "new/dir/added.txt"};
    options_.archiveBytes = 400000;  // several archives
    generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
    v1_ = generator_->Build(Build1());
    v2_ = generator_->Build(Build2());
    StartServer();
    folder_ = install_ / "game";
  }

  void TearDown() override {
    if (!HasFailure()) return;
    // The update's own lines, without the download stack's chatter.
    std::string all = log_.All(), kept;
    for (size_t at = 0, end; at < all.size(); at = end + 1) {
      end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(at, end - at);
      if (line.find("noise:") == std::string::npos && line.find("debug:") == std::string::npos) kept += line + "\n";
    }
    std::fprintf(stderr, "log:\n%s\n", kept.substr(0, 20000).c_str());
  }

  void StartServer() {
    peers::NginxOptions o;
    o.root = cdn_.path();
    o.maxSeconds = 300;
    if (port_) o.port = port_;
    std::string error;
    server_ = peers::NginxServer::Start(o, &error);
    ASSERT_TRUE(server_) << error;
    port_ = server_->Port();
  }

  // Served by the fixture's nginx unless `servers` names others.
  ContainerlessUpdateParams Params(const peers::cdn::BuiltProduct& to, const char* tags = "Linux",
                                   std::vector<std::string> servers = {}) {
    if (servers.empty()) servers = {server_->BaseUrl()};
    info_ = MakeInstallationInfo(to.buildKey, to.cdnKey, options_.cdnPath.c_str(), servers, "1", tags, "", Key(), "");
    ContainerlessUpdateParams p;
    p.sourceFolder = p.installFolder = folder_;
    p.branch = "";
    p.installationInfo = &info_;
    p.reporter = &recorder_;
    p.retryPauseMs = 1;
    return p;
  }

  // Runs to the end; false when the run did not succeed.
  bool RunUpdate(IContainerLessClientUpdate* u) {
    u->Start();
    bool ok = false;
    for (int i = 0; i < 6000 && u->GetResult(&ok); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(u->GetResult(&ok)) << "the update did not end";
    return ok;
  }

  // In a forked child: runs the update until it ends (or a hook ends the child) and joins its worker before
  // returning, which _exit would leave running.
  static bool RunInChild(const ContainerlessUpdateParams& p) {
    std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(p, nullptr));
    if (!u) return false;
    u->Start();
    bool ok = false;
    while (u->GetResult(&ok)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ok;
  }

  bool Update(const peers::cdn::BuiltProduct& to, const Key& from, bool useTempForNew = true,
              bool earlyCleanup = false) {
    ContainerlessUpdateParams p = Params(to);
    p.oldBuildConfigKey = from;
    p.useTempForNew = useTempForNew;
    p.earlyCleanup = earlyCleanup;
    std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(p, nullptr));
    if (!u) return false;
    return RunUpdate(u.get());
  }

  void CutThePowerAtEachStep(int first, const std::string& mountOptions = std::string(), bool newFileLast = false);

  test::LogCapture log_;
  test::TempDir cdn_, install_;
  peers::cdn::ProductOptions options_;
  std::unique_ptr<peers::cdn::ProductGenerator> generator_;
  peers::cdn::BuiltProduct v1_, v2_;
  std::unique_ptr<peers::NginxServer> server_;
  int port_ = 0;
  std::string folder_;
  InstallationInfo info_;
  Recorder recorder_;
};

// The immutable flag of a file; false where the file system keeps none.
inline bool SetImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool set = platform::fsflags::SetImmutable(fd, on);
  ::close(fd);
  return set;
}

// The kill-point harness: the update runs in a child that ends itself with
// SIGKILL at the n-th file-system step; the next start-up must leave exactly
// one of the two builds.
inline int gKillAt = 0;
inline int gSteps = 0;
inline void KillHook(const char*, const char*) {
  if (++gSteps == gKillAt) ::kill(::getpid(), SIGKILL);
}
// The update makes its notes durable in groups as the answers come, so a run may take a step
// fewer than the one that counted them: a child that exits has ended before its kill point, with
// no step left to cut.
inline bool RanThroughItsSteps(int status) { return WIFEXITED(status); }

// The power-cut harness: the update runs in a child that cuts the power of
// the disk under the install folder at the n-th step of the commit; after the
// next mount and the recovery the folder holds one build, byte for byte.
inline PowerCutDisk* gDisk = nullptr;
inline int gCutAt = 0, gCommitStart = 0;
inline void PowerCutHook(const char* what, const char* path) {
  ++gSteps;
  const std::string name = path ? path : "";
  const std::string marker = std::string("/") + kavo_ContainerlessUpdate::PostWorkArray::kMarkerName;
  if (gCommitStart == 0 && !std::strcmp(what, "write") && name.size() >= marker.size() &&
      name.compare(name.size() - marker.size(), marker.size(), marker) == 0)
    gCommitStart = gSteps;
  if (gSteps == gCutAt) {
    gDisk->CutPower();
    ::kill(::getpid(), SIGKILL);
  }
}

// Cuts the power at each step from `first` on (0: the whole run, -1: the commit's), then checks the
// folder after the next mount and the recovery.
inline void ContainerlessUpdateE2E::CutThePowerAtEachStep(int first, const std::string& mountOptions,
                                                          bool newFileLast) {
  PowerCutDisk disk;
  std::string why;
  if (!disk.Open(32, &why, mountOptions)) GTEST_SKIP() << "no loop-mounted ext4 whose power could be cut: " << why;
  gDisk = &disk;
  constexpr size_t kScale = 100;
  generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
  std::vector<ProductFile> to = Build2(kScale);
  // A new file last, in a folder of the old build: no later step syncs the journal for its note.
  if (newFileLast) to.push_back({"share/late.bin", testing::RandomBytes(5000, 33), {"Linux"}});
  v1_ = generator_->Build(Build1(kScale));
  v2_ = generator_->Build(to);
  const Snapshot oldBuild = Expected(Linux(Build1(kScale))), newBuild = Expected(Linux(to));
  folder_ = disk.MountPoint() + "/game";
  int total = -1, commitStart = 0;
  for (int cutAt = 0;; ++cutAt) {
    if (total >= 0 && cutAt > total) break;
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1(kScale)));
    ::sync();  // the old build is on the disk before any cut
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      gCutAt = cutAt;
      gSteps = gCommitStart = 0;
      kavo_ContainerlessUpdate::SetFsStepHook(PowerCutHook);
      ContainerlessUpdateParams p = Params(v2_);
      p.oldBuildConfigKey = v1_.buildKey;
      p.reporter = nullptr;
      const bool ok = RunInChild(p);
      if (gCutAt == 0) std::ofstream(install_ / "steps") << gSteps << " " << gCommitStart;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (total < 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      std::istringstream(install_.ReadFile("steps")) >> total >> commitStart;
      ASSERT_GT(commitStart, 0) << "the commit was never reached";
      EXPECT_TREE(Installed(folder_), newBuild);
      cutAt = first < 0 ? commitStart - 1 : first;
      continue;
    }
    if (RanThroughItsSteps(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << cutAt;
      EXPECT_TREE(Installed(folder_), newBuild);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "step " << cutAt;
    ASSERT_TRUE(disk.Remount(&why)) << why;
    ASSERT_EQ(RecoverInstallFolder(folder_), E_SUCCESS) << "step " << cutAt;
    const Snapshot after = Installed(folder_);
    ASSERT_TRUE(after == oldBuild || after == newBuild)
        << "power cut at step " << cutAt << " of " << total << " (the commit starts at " << commitStart << "):\n"
        << Describe(after);
  }
  gDisk = nullptr;
}

}  // namespace kavo::test
