// The storage-folder scans of the repair tool over folders the test lays out.

#include "kavo/tools/Repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavo/MD5Util.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;

struct Progress {
  std::string file;
  uint64_t checked, total;
  uint32_t files;
};

struct Listener : RepairListener {
  std::vector<Progress> progress;
  std::vector<std::string> broken;
  bool OnFileProblem(int kind, const char* path) override {
    if (kind == kFileFailedCheck) broken.push_back(fs::path(path).filename().string());
    return true;
  }
  bool OnProgress(const char* path, uint64_t checked, uint64_t total, uint32_t files) override {
    progress.push_back({fs::path(path).filename().string(), checked, total, files});
    return true;
  }
};

std::string HashName(const std::string& content) {
  Key key;
  ComputeMD5Key(key, content.data(), content.size());
  return key.ToHexString();
}

// Files named by an MD5 that is not their content's, one folder level
// deeper each: the scan reaches three levels, and through no link.
TEST(RepairScanTest, AHashNameScanReachesThreeLevelsAndFollowsNoLink) {
  test::TempDir dir;
  const std::string outside = dir / "outside";
  const std::string root = dir / "config";
  fs::create_directories(root + "/a/b/c");
  fs::create_directories(outside);
  const std::vector<std::string> levels = {"", "a/", "a/b/", "a/b/c/"};
  std::vector<std::string> names;
  for (size_t i = 0; i < levels.size(); ++i) {
    names.push_back(HashName("name " + std::to_string(i)));
    std::ofstream(root + "/" + levels[i] + names[i]) << std::string(10 * (i + 1), 'x');
  }
  const std::string viaLink = HashName("behind a link");
  std::ofstream(outside + "/" + viaLink) << "broken too";
  fs::create_directory_symlink(outside, root + "/a/linked");
  fs::create_symlink(outside + "/" + viaLink, root + "/" + HashName("a link"));

  Listener listener;
  CheckHashNamedFiles(root.c_str(), &listener, true);
  std::vector<std::string> broken = listener.broken;
  std::sort(broken.begin(), broken.end());
  std::vector<std::string> want(names.begin(), names.begin() + 3);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(broken, want);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(root + "/" + levels[i] + names[i])) << i;
  EXPECT_TRUE(fs::exists(root + "/a/b/c/" + names[3]));
  EXPECT_TRUE(fs::exists(outside + "/" + viaLink));

  // One report per file checked, the bytes so far growing to the total.
  ASSERT_EQ(listener.progress.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listener.progress[i].total, 60u);
    EXPECT_EQ(listener.progress[i].files, 3u);
    if (i) {
      EXPECT_GT(listener.progress[i].checked, listener.progress[i - 1].checked);
    }
  }
  EXPECT_EQ(listener.progress.back().checked, 60u);
}

// `base` extended by folder names of `letter` to exactly `length` characters.
std::string FolderOfLength(const std::string& base, size_t length, char letter) {
  std::string path = base;
  while (path.size() + 251 < length - 1) path += "/" + std::string(250, letter);
  return path + "/" + std::string(length - path.size() - 1, letter);
}

TEST(RepairScanTest, AFileWhosePathReachesTheLimitIsSkippedAndSaidSo) {
  test::TempDir dir;
  const std::string root = FolderOfLength(dir.path(), 600, 'r');
  const std::string name = HashName("the name, not the content");
  // Two levels down, where the scan still looks; joined with the name the
  // paths are 1023 and 1024 characters long.
  const std::string fits = FolderOfLength(root, 1023 - 33, 'f');
  const std::string over = FolderOfLength(root, 1024 - 33, 'o');
  for (const std::string& folder : {fits, over}) {
    fs::create_directories(folder);
    std::ofstream(folder + "/" + name) << "broken";
  }
  test::LogCapture log;
  Listener listener;
  CheckHashNamedFiles(root.c_str(), &listener, true);
  EXPECT_EQ(listener.broken.size(), 1u);
  EXPECT_FALSE(fs::exists(fits + "/" + name));
  EXPECT_TRUE(fs::exists(over + "/" + name));
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "repair", "path limit exceeded - 1024")) << log.All();
}

TEST(RepairScanTest, AnIndexScanLooksOnlyAtTheTopFolder) {
  test::TempDir dir;
  const std::string name = std::string(32, 'b') + ".index";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / name) << "not an index";
  std::ofstream(dir / ("sub/" + name)) << "not an index either";
  Listener listener;
  CheckIndexFolder(dir.path().c_str(), &listener, false);
  EXPECT_EQ(listener.broken, std::vector<std::string>{name});
  // Nothing deleted unless asked.
  EXPECT_TRUE(fs::exists(dir / name));
}

}  // namespace
}  // namespace kavo
