#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// Finds the highest build among versioned copies of an application bundle
// kept beside it: for ".../Agent.app" the folders "Agent.<build>",
// "Agent.beta.<build>" and "Agent.ptr.<build>" that each hold "Agent.app".
class FindInstalledBundles {
 public:
  enum Kind : int32_t {
    kRelease = 1,
    kBeta = 2,
    kPtr = 4,
    kAny = -1,
  };

  // A mask of 0 counts as kRelease.
  explicit FindInstalledBundles(int32_t kindMask);

  // Scans the folder of bundlePath. When no copy of the asked kinds is there,
  // every kind is accepted and the folder is scanned once more.
  void Search(const std::string& bundlePath);

  // -1 when nothing was found.
  int32_t GetBestBuild() const { return bestBuild_; }
  const std::string& GetBestPath() const { return bestPath_; }

  // The kind of a folder name for a bundle name, 0 when it is none.
  static int32_t Classify(const std::string& bundleName, const std::string& folderName);

 private:
  bool Scan(const std::string& folder, const std::string& bundleName);

  int32_t mask_;
  int32_t bestBuild_ = -1;
  std::string bestPath_;
};

}  // namespace Bootstrapper
