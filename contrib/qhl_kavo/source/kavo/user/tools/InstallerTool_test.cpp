// The installer tool over a plain folder of objects by key: what it does at
// the edges of the install folder, with builds each test writes itself.

#include "kavo/tools/InstallerTool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kavo/ConfigEntries.h"
#include "kavo/Error.h"
#include "kavo/MD5Util.h"
#include "kavo/client_handler/DirectoryHandler.h"
#include "kavo/manifest/InstallPath.h"
#include "kavo/testsupport/FileBytes.h"
#include "kavo/testsupport/TempDir.h"
#include "kavo/testsupport/ToolRecorder.h"
#include "kavo/testsupport/TreeSnapshot.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using test::Snap;
using test::Snapshot;

struct File {
  std::string path, content;
  std::optional<uint64_t> size = std::nullopt;  // the manifest's size when not the content's
};

// A valid relative path of exactly `length` characters, in components a
// file system takes.
std::string PathOfLength(size_t length) {
  std::string path;
  while (path.size() + 201 < length) path += std::string(200, 'd') + "/";
  return path + std::string(length - path.size(), 'f');
}

class InstallerToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(store_);
    fs::create_directories(install_);
    DirectoryHandler::Parameters p;
    p.path = store_.c_str();
    Error e = E_SUCCESS;
    data_ = CreateDirectoryHandler(p, &e);
    ASSERT_TRUE(data_) << GetErrorName(e);
    tool_.reset(CreateInstallerTool(nullptr, data_, nullptr, install_.c_str(), &recorder_));
    ASSERT_TRUE(tool_);
  }
  void TearDown() override {
    tool_.reset();
    if (data_) data_->Release();
  }

  // The bytes stored under their MD5, as local storage keeps contents.
  Key Store(const std::string& bytes) {
    Key key;
    ComputeMD5Key(key, bytes.data(), bytes.size());
    char relative[64];
    key.ToCdnPath(relative, sizeof relative);
    fs::create_directories(fs::path(store_ + "/" + relative).parent_path());
    std::ofstream(store_ + "/" + relative, std::ios::binary).write(bytes.data(), bytes.size());
    return key;
  }

  // A build of the files, added to the table under `branch`. Paths a
  // manifest writer refuses are put into its bytes afterwards.
  void AddBuild(const std::string& branch, const std::vector<File>& files) {
    Tags defs;
    ConfigEntries header;
    header.ParseLine("tag-group-Platform = Linux Windows");
    ASSERT_TRUE(defs.ParseDefinitions(header));
    InstallManifest m(static_cast<uint32_t>(files.size()), defs);
    std::vector<std::pair<std::string, std::string>> unsafe;  // stand-in, real path
    for (size_t i = 0; i < files.size(); ++i) {
      InstallEntry& e = m.Entries()[i];
      e.installPath = files[i].path;
      if (!ValidateInstallPath(e.installPath)) {
        e.installPath = std::string(files[i].path.size(), 'Q');
        unsafe.emplace_back(e.installPath, files[i].path);
      }
      e.contentKey = Store(files[i].content);
      e.contentSize = files[i].size.value_or(files[i].content.size());
      ASSERT_TRUE(m.SetEntryTags(e, "Linux"));
    }
    std::string bytes(m.WriteBinary(nullptr, 0, nullptr), '\0');
    ASSERT_EQ(m.WriteBinary(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), nullptr), bytes.size());
    for (const auto& [standIn, real] : unsafe) {
      const size_t at = bytes.find(standIn + '\0');
      ASSERT_NE(at, std::string::npos);
      bytes.replace(at, real.size(), real);
    }
    InstallInfoEntry entry;
    entry.branch = branch;
    entry.buildKey = Key::FromHex("00112233445566778899aabbccddeeff");
    entry.installKey = Store(bytes);
    entry.tags = "Linux";
    tool_->AddInstallInfo(entry);
  }

  static Snapshot Tree(const std::vector<File>& files) {
    Snapshot s;
    for (const File& f : files) test::AddFile(s, f.path, f.content);
    return s;
  }

  bool Active() {
    InstallInfoEntry* e = nullptr;
    return tool_->FindCurrentEntry(&e);
  }

  test::TempDir tmp_;
  std::string store_ = tmp_ / "store", install_ = tmp_ / "game";
  DirectoryHandler* data_ = nullptr;
  test::ToolRecorder recorder_;
  std::unique_ptr<InstallerTool> tool_;
};

TEST_F(InstallerToolTest, AnUnsafeOrOverlongPathRefusesTheBuildBeforeAnythingIsWritten) {
  const size_t longest = InstallerTool::kMaxPath - install_.size() - 1;
  struct Case {
    std::string path;
    int code;  // 0: installed
  };
  const std::vector<Case> cases = {
      {"../outside.txt", InstallerTool::kNoInstallPath},
      {"/etc/absolute", InstallerTool::kNoInstallPath},
      {"a\\b", InstallerTool::kNoInstallPath},
      {"a//b", InstallerTool::kNoInstallPath},
      {"a/./b", InstallerTool::kNoInstallPath},
      {"sub/..", InstallerTool::kNoInstallPath},
      {"ends/", InstallerTool::kNoInstallPath},
      {"bell\x07", InstallerTool::kNoInstallPath},
      {PathOfLength(longest + 1), InstallerTool::kPathTooLong},
      {PathOfLength(longest), InstallerTool::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    fs::remove_all(install_);
    fs::create_directories(install_);
    recorder_ = test::ToolRecorder();
    // The good file comes first: a refusal found only when its turn came
    // would have written it.
    AddBuild("b", {{"first.txt", "written first"}, {c.path, "payload"}});
    const bool ok = tool_->SwitchBranch("b");
    if (c.code == InstallerTool::kOk) {
      ASSERT_TRUE(ok) << recorder_.All();
      EXPECT_EQ(test::ReadFile(install_ + "/" + c.path), "payload");
      continue;
    }
    EXPECT_FALSE(ok);
    ASSERT_FALSE(recorder_.errors.empty()) << recorder_.All();
    const std::string named = c.code == InstallerTool::kPathTooLong ? install_ + "/" + c.path : c.path;
    EXPECT_EQ(recorder_.errors[0], std::make_pair(c.code, named));
    EXPECT_TREE(Snap(install_), Snapshot());
    EXPECT_FALSE(fs::exists(tmp_ / "outside.txt"));
    EXPECT_FALSE(Active());
  }
}

TEST_F(InstallerToolTest, AStoredSizeOtherThanTheManifestsLeavesTheFileEmpty) {
  AddBuild("b", {{"sized.bin", "12345", 9}});
  EXPECT_FALSE(tool_->SwitchBranch("b"));
  ASSERT_FALSE(recorder_.errors.empty());
  EXPECT_EQ(recorder_.errors[0], std::make_pair(int{InstallerTool::kSizeMismatch}, install_ + "/sized.bin"));
  EXPECT_TRUE(recorder_.Said("File size for '" + install_ + "/sized.bin' did not match the expected value.\n"))
      << recorder_.All();
  ASSERT_TRUE(fs::exists(install_ + "/sized.bin"));
  EXPECT_EQ(fs::file_size(install_ + "/sized.bin"), 0u);
}

// Prepare finds the manifest through the build configuration when the entry
// has no install key; each way that fails has its code and report.
TEST_F(InstallerToolTest, ABuildWithoutAUsableManifestGivesItsCode) {
  const std::string configs = tmp_ / "config";
  fs::create_directories(configs);
  DirectoryHandler::Parameters p;
  p.path = configs.c_str();
  Error e = E_SUCCESS;
  DirectoryHandler* config = CreateDirectoryHandler(p, &e);
  ASSERT_TRUE(config);
  // A configuration stored under its own MD5 in the configuration folder.
  auto buildConfig = [&](const std::string& text) {
    Key key;
    ComputeMD5Key(key, text.data(), text.size());
    char relative[64];
    key.ToCdnPath(relative, sizeof relative);
    fs::create_directories(fs::path(configs + "/" + relative).parent_path());
    std::ofstream(configs + "/" + relative, std::ios::binary) << text;
    return key;
  };
  AddBuild("good", {{"a.txt", "a"}});
  InstallInfoEntry* good = nullptr;
  for (InstallInfoEntry& row : tool_->GetInstallInfo().rows)
    if (row.branch == "good") good = &row;
  ASSERT_TRUE(good);
  const std::string manifest = good->installKey.ToHexString();
  const std::string garbage = Store("not a manifest").ToHexString();
  struct Case {
    std::string config;  // empty: none stored
    int code;
    std::pair<int, std::string> error;  // "%b" stands for the build key
  };
  const std::vector<Case> cases = {
      {"", InstallerTool::kManifestFetchFailed, {InstallerTool::kBuildConfigFetchFailed, "%b"}},
      {"root = 0011\n", InstallerTool::kManifestFetchFailed, {InstallerTool::kBuildConfigInvalid, "%b "}},
      {"install = xyz\n", InstallerTool::kManifestFetchFailed, {InstallerTool::kBuildConfigInvalid, "%b "}},
      {"install = " + garbage + "\n", InstallerTool::kManifestInvalid, {InstallerTool::kManifestInvalid, garbage}},
      // Without an encoding handler the content key is the manifest's key,
      // but no file of it can be announced.
      {"install = " + manifest + "\n", InstallerTool::kNoEncodedKey, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    recorder_ = test::ToolRecorder();
    InstallInfoEntry entry;
    entry.branch = "b";
    entry.tags = "Linux";
    entry.buildKey = c.config.empty() ? Key::FromHex("0123456789abcdef0123456789abcdef") : buildConfig(c.config);
    std::unique_ptr<InstallerTool> tool(CreateInstallerTool(config, data_, nullptr, install_.c_str(), &recorder_));
    EXPECT_EQ(tool->Prepare(entry), c.code) << recorder_.All();
    std::pair<int, std::string> want = c.error;
    if (want.second.rfind("%b", 0) == 0) want.second.replace(0, 2, entry.buildKey.ToHexString());
    if (want.first == 0) {
      EXPECT_TRUE(recorder_.errors.empty()) << recorder_.All();
    } else {
      ASSERT_FALSE(recorder_.errors.empty()) << recorder_.All();
      EXPECT_EQ(recorder_.errors[0], want);
    }
  }
  config->Release();
}

// What stands where the next build needs a file or a folder gives way only
// when a known build put it there.
TEST_F(InstallerToolTest, OnlyWhatKnownBuildsPutThereGivesWayToTheNextBuild) {
  struct Case {
    const char* name;
    std::vector<File> from, to;
    bool switchFrom;            // a switch from the first build, else an install over it
    std::vector<File> foreign;  // planted after the first build
    bool ok;
    std::vector<const char*> said;
  };
  const std::vector<File> folder = {{"d/f1", "one"}, {"d/sub/f2", "two"}, {"keep.txt", "kept"}};
  const std::vector<File> file = {{"d", "now a file"}, {"keep.txt", "kept"}};
  const std::vector<Case> cases = {
      {"a file of a known build where a folder goes",
       {{"x", "a file"}},
       {{"x/inner", "in a folder"}},
       false,
       {},
       true,
       {"A file by that name already exists '", "Converting into the directory\n"}},
      {"a folder of known files where a file goes", folder, file, false, {}, true, {}},
      {"the same folder left by a switch", folder, file, true, {}, true, {}},
      {"a folder that holds a file of nobody's",
       folder,
       file,
       false,
       {{"d/sub/mine", "mine"}},
       false,
       {"Failed to remove the directory '", "it holds files of no known build"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    tool_.reset(CreateInstallerTool(nullptr, data_, nullptr, install_.c_str(), &recorder_));
    recorder_ = test::ToolRecorder();
    AddBuild("from", c.from);
    AddBuild("to", c.to);
    ASSERT_TRUE(tool_->SwitchBranch("from")) << recorder_.All();
    if (!c.switchFrom) tool_->DeactivateCurrent();
    std::vector<File> all = c.from;
    for (const File& f : c.foreign) {
      std::ofstream(install_ + "/" + f.path) << f.content;
      all.push_back(f);
    }
    EXPECT_EQ(tool_->SwitchBranch("to"), c.ok) << recorder_.All();
    EXPECT_TREE(Snap(install_), Tree(c.ok ? c.to : all));
    for (const char* text : c.said) EXPECT_TRUE(recorder_.Said(text)) << recorder_.All();
  }
}

// A link planted in an install, to a folder or file outside it, is neither
// deleted through nor taken for an installed file.
TEST_F(InstallerToolTest, LinksInAnInstallAreNeverFollowed) {
  const std::string outside = tmp_ / "outside";
  // As long as the link's target, so that the link has the file's size.
  const std::string kept = outside + "/k";
  const std::vector<File> from = {{"d/f", "in d"}, {"k", kept}};
  struct Case {
    const char* name;
    const char* link;  // the installed path replaced by a link into "outside"
    std::vector<File> to;
    bool uninstall;  // else a switch to `to`
    bool ok;
  };
  const std::vector<Case> cases = {
      {"uninstall through a folder link", "d", {}, true, false},
      {"a switch deleting through a folder link", "d", {{"k", kept}}, false, true},
      {"a switch keeping a file behind a folder link", "d", from, false, false},
      {"a kept file that is a link", "k", {{"k", kept}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::remove_all(outside);
    fs::create_directories(install_);
    tool_.reset(CreateInstallerTool(nullptr, data_, nullptr, install_.c_str(), &recorder_));
    recorder_ = test::ToolRecorder();
    AddBuild("from", from);
    if (!c.uninstall) AddBuild("to", c.to);
    ASSERT_TRUE(tool_->SwitchBranch("from")) << recorder_.All();
    // Outside: the same names and contents as the install's.
    fs::create_directories(outside);
    std::ofstream(outside + "/f") << "in d";
    std::ofstream(kept) << kept;
    fs::remove_all(install_ + "/" + c.link);
    fs::create_symlink(std::string(c.link) == "d" ? outside : kept, install_ + "/" + c.link);

    EXPECT_EQ(c.uninstall ? tool_->Uninstall() : tool_->SwitchBranch("to"), c.ok) << recorder_.All();
    EXPECT_EQ(test::ReadFile(outside + "/f"), "in d");
    EXPECT_EQ(test::ReadFile(kept), kept);
    if (std::string(c.link) == "k") {
      // The link gave way to the build's own file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install_ + "/k")));
      EXPECT_EQ(test::ReadFile(install_ + "/k"), kept);
    }
  }
}

}  // namespace
}  // namespace kavo
