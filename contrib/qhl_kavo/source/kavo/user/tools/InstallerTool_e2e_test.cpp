// The installer and repair tools over local storage that was filled from
// nginx serving products the generator wrote.

#include "kavo/tools/InstallerTool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "kavo/Config.h"
#include "kavo/Error.h"
#include "kavo/MD5Util.h"
#include "kavo/client_handler/DirectoryHandler.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/download/DownloadUtil.h"
#include "kavo/encoding/EncodingHandler.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/testsupport/FileBytes.h"
#include "kavo/testsupport/InstalledTree.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "kavo/testsupport/ToolRecorder.h"
#include "kavo/testsupport/TreeSnapshot.h"
#include "kavo/tools/Repair.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using peers::cdn::BuiltProduct;
using peers::cdn::ProductFile;
using test::Snap;
using test::Snapshot;

std::vector<ProductFile> Build1() {
  return {
      {"bin/game", testing::RandomBytes(1500000, 1), {"Linux"}},  // more than one copy chunk
      {"bin/game.exe", testing::RandomBytes(3000, 2), {"Windows"}},
      {"data/kept.txt", "the same in both builds\n", {"Linux"}},
      {"data/resized.txt", "short\n", {"Linux"}},
      {"data/same-size.txt", "AAAA\n", {"Linux"}},
      {"old/only/v1.txt", "gone in the second build\n", {"Linux"}},
      {"empty.dat", "", {"Linux"}},
  };
}

std::vector<ProductFile> Build2() {
  std::vector<ProductFile> v = Build1();
  v[0].data = testing::RandomBytes(1200000, 7);
  v[3].data = "a good deal longer now\n";
  v[4].data = "BBBB\n";  // same size, other content
  v.erase(v.begin() + 5);
  v.push_back({"new/dir/added.txt", "added in the second build\n", {"Linux"}});
  return v;
}

// Content keys answered by the first of several encoding handlers that knows
// them: each build's table names only its own files.
class EitherBuild final : public IQueryHandler {
 public:
  explicit EitherBuild(std::vector<IQueryHandler*> handlers) : handlers_(std::move(handlers)) {}
  QueryResult Query(const QueryParams& params) override {
    QueryResult r;
    for (IQueryHandler* h : handlers_) {
      r = h->Query(params);
      if (r.error != E_NOT_AVAILABLE && r.error != E_NOT_FOUND) break;
    }
    return r;
  }

 private:
  std::vector<IQueryHandler*> handlers_;
};

class InstallerToolE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const ProductFile& f : Build1()) options_.loosePaths.insert(f.path);
    for (const ProductFile& f : Build2()) options_.loosePaths.insert(f.path);
    options_.loosePaths.erase("bin/game.exe");  // the generator wants one archived file; never installed here
    options_.patches = false;
    generator_ = std::make_unique<peers::cdn::ProductGenerator>(tmp_ / "cdn", options_);
    v1_ = generator_->Build(Build1());
    v2_ = generator_->Build(Build2());
    server_ = test::Serve(tmp_ / "cdn");
    ASSERT_TRUE(server_);
    util_ = std::make_unique<DownloadUtil>(DownloadUtil::Parameters{});
    fs::create_directories(tmp_ / "storage/config");
    fs::create_directories(tmp_ / "storage/data");
    fs::create_directories(install_);
    MirrorBuild(v1_);
    MirrorBuild(v2_);
    Error e = E_SUCCESS;
    DirectoryHandler::Parameters c;
    const std::string configFolder = tmp_ / "storage/config", dataFolder = tmp_ / "storage/data";
    c.path = configFolder.c_str();
    config_ = CreateDirectoryHandler(c, &e);
    ASSERT_TRUE(config_) << GetErrorName(e);
    c.path = dataFolder.c_str();
    store_ = CreateDirectoryHandler(c, &e);
    ASSERT_TRUE(store_) << GetErrorName(e);
    for (const BuiltProduct* b : {&v1_, &v2_}) {
      EncodingHandlerOptions eo;
      eo.storage = store_;
      eo.tableCKey = b->encodingCKey;
      eo.tableEKey = b->encodingEKey;
      const std::string text = test::ReadFile(generator_->ObjectPath("config", b->buildKey));
      BuildConfig config;
      ASSERT_TRUE(config.Parse(text.data(), text.size(), b->buildKey)) << log_.All();
      eo.tableCSize = config.encodingSize[0];
      eo.tableESize = config.encodingSize[1];
      IEncodingHandler* h = CreateEncodingHandler(eo, &e);
      ASSERT_TRUE(h) << GetErrorName(e) << log_.All();
      encodings_.push_back(h);
    }
    data_ = new EitherBuild({encodings_[0], encodings_[1]});
    data_->AddRef();
  }

  void TearDown() override {
    if (data_) data_->Release();
    for (IEncodingHandler* h : encodings_) h->Release();
    if (store_) store_->Release();
    if (config_) config_->Release();
  }

  // One object from nginx into local storage, where the tool reads it.
  void Mirror(const char* kind, const Key& key) {
    const std::string file = generator_->ObjectPath(kind, key);
    const std::string rel = file.substr((tmp_ / "cdn/").size());
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t length = 0;
    ASSERT_EQ(util_->DownloadUrlToBuffer(qhl::URL::FromString(server_->BaseUrl() + "/" + rel), bytes, length, 0, 0,
                                         qhl::kDownloadSizeUnknown),
              qhl::DOWNLOAD_OK)
        << rel;
    const std::string local = LocalObject(kind, key);
    fs::create_directories(fs::path(local).parent_path());
    std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(bytes.get()), length);
  }

  std::string LocalObject(const char* kind, const Key& key) const {
    const std::string rel = generator_->ObjectPath(kind, key).substr((tmp_ / "cdn/").size());
    return tmp_ / ("storage/" + rel.substr(options_.cdnPath.size() + 1));
  }

  void MirrorBuild(const BuiltProduct& b) {
    Mirror("config", b.buildKey);
    Mirror("data", b.encodingEKey);
    Mirror("data", b.installEKey);
    for (const auto& [path, f] : b.files)
      if (f.loose) Mirror("data", f.eKey);
  }

  std::unique_ptr<InstallerTool> Tool(IEncodingHandler* encoding) {
    return std::unique_ptr<InstallerTool>(
        CreateInstallerTool(config_, data_, encoding, install_.c_str(), &recorder_, (tmp_ / "storage").c_str()));
  }

  static InstallInfoEntry Entry(const char* branch, const BuiltProduct& b) {
    InstallInfoEntry e;
    e.branch = branch;
    e.buildKey = b.buildKey;
    e.cdnKey = b.cdnKey;
    e.tags = "Linux";
    return e;
  }

  test::TempDir tmp_;
  std::string install_ = tmp_ / "game";
  peers::cdn::ProductOptions options_;
  std::unique_ptr<peers::cdn::ProductGenerator> generator_;
  BuiltProduct v1_, v2_;
  std::unique_ptr<peers::NginxServer> server_;
  std::unique_ptr<DownloadUtil> util_;
  DirectoryHandler* config_ = nullptr;
  DirectoryHandler* store_ = nullptr;
  std::vector<IEncodingHandler*> encodings_;
  IQueryHandler* data_ = nullptr;
  test::ToolRecorder recorder_;
  test::LogCapture log_;
};

TEST_F(InstallerToolE2E, InstallsABuildThenSwitchesToAnotherAndBack) {
  // Not the tool's: must survive every switch.
  const Snapshot own = {{"saves/", ""}, {"saves/slot1", "player data"}, {"data/", ""}, {"data/notes.txt", "mine"}};
  fs::create_directories(install_ + "/saves");
  std::ofstream(install_ + "/saves/slot1") << "player data";
  fs::create_directories(install_ + "/data");
  std::ofstream(install_ + "/data/notes.txt") << "mine";

  auto tool = Tool(encodings_[0]);
  ASSERT_TRUE(tool);
  ASSERT_EQ(tool->Prepare(Entry("one", v1_)), InstallerTool::kOk) << recorder_.All();
  // The background update announces what arrived; the worker installs it.
  tool->OnKeyAvailable(v1_.files.at("data/kept.txt").eKey);
  tool->OnKeyAvailable(v1_.files.at("bin/game").eKey);
  tool->Pause();
  tool->Resume();
  ASSERT_EQ(tool->Install(), InstallerTool::kOk) << recorder_.All();
  EXPECT_TREE(Snap(install_), test::InstalledTree(Build1(), own));
  EXPECT_TRUE(recorder_.errors.empty());
  InstallInfoEntry* active = nullptr;
  ASSERT_TRUE(tool->FindCurrentEntry(&active));
  EXPECT_EQ(active->branch, "one");
  EXPECT_EQ(active->installKey, v1_.installEKey);
  struct stat st {};
  ASSERT_EQ(stat((install_ + "/empty.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  InstallInfoEntry two = Entry("two", v2_);
  two.installKey = v2_.installEKey;
  tool->AddInstallInfo(two);
  ASSERT_TRUE(tool->SaveInstallInfo((tmp_ / "table").c_str()));

  // A fresh tool from the saved table, as a host runs it.
  tool = Tool(encodings_[1]);
  ASSERT_TRUE(tool->LoadInstallInfo((tmp_ / "table").c_str()));
  struct stat kept {};
  ASSERT_EQ(stat((install_ + "/data/kept.txt").c_str(), &kept), 0);
  recorder_.installed.clear();
  ASSERT_TRUE(tool->SwitchBranch("two")) << recorder_.All();
  EXPECT_TREE(Snap(install_), test::InstalledTree(Build2(), own));
  // Equal entries of equal size stay; other content of the same size does not.
  EXPECT_EQ(std::count(recorder_.installed.begin(), recorder_.installed.end(), "data/kept.txt"), 0);
  EXPECT_EQ(std::count(recorder_.installed.begin(), recorder_.installed.end(), "data/same-size.txt"), 1);
  struct stat now {};
  stat((install_ + "/data/kept.txt").c_str(), &now);
  EXPECT_EQ(now.st_ino, kept.st_ino);
  EXPECT_EQ(now.st_mtim.tv_sec, kept.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, kept.st_mtim.tv_nsec);
  ASSERT_TRUE(tool->FindCurrentEntry(&active));
  EXPECT_EQ(active->branch, "two");

  // A kept file that went missing is written again on the way back.
  fs::remove(install_ + "/data/kept.txt");
  ASSERT_TRUE(tool->SwitchBranch("one")) << recorder_.All();
  EXPECT_TREE(Snap(install_), test::InstalledTree(Build1(), own));

  ASSERT_TRUE(tool->Uninstall()) << recorder_.All();
  EXPECT_TREE(Snap(install_), own);
  EXPECT_FALSE(tool->FindCurrentEntry(&active));
}

// A branch switched to while another build is prepared: the worker's flags
// name entries of the prepared build, never those of the branch's own.
TEST_F(InstallerToolE2E, ASwitchWritesEveryFileOfItsBuildWhateverThePreparedBuildHolds) {
  auto tool = Tool(encodings_[0]);
  ASSERT_EQ(tool->Prepare(Entry("one", v1_)), InstallerTool::kOk) << recorder_.All();
  // The same index in both manifests; the worker installs the first build's.
  tool->OnKeyAvailable(v1_.files.at("data/resized.txt").eKey);
  const std::string resized = install_ + "/data/resized.txt";
  for (int i = 0; i < 1000 && !(fs::exists(resized) && fs::file_size(resized) == Build1()[3].data.size()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  tool->Pause();
  ASSERT_TRUE(fs::exists(resized)) << recorder_.All();
  InstallInfoEntry two = Entry("two", v2_);
  two.installKey = v2_.installEKey;
  tool->AddInstallInfo(two);
  ASSERT_TRUE(tool->SwitchBranch("two")) << recorder_.All();
  EXPECT_TREE(Snap(install_), test::InstalledTree(Build2()));
}

// Only keys of the prepared build's selected files set the worker going,
// and a file it installed is not written again.
TEST_F(InstallerToolE2E, TheWorkerInstallsOnlyAnnouncedFilesOfThePreparedBuild) {
  auto tool = Tool(encodings_[0]);
  tool->OnKeyAvailable(v1_.files.at("data/resized.txt").eKey);  // nothing prepared yet
  ASSERT_EQ(tool->Prepare(Entry("one", v1_)), InstallerTool::kOk) << recorder_.All();
  tool->OnKeyAvailable(Key::FromHex("00112233445566778899aabbccddeeff"));  // no file's
  tool->OnKeyAvailable(v1_.files.at("bin/game.exe").eKey);                 // not selected
  tool->OnKeyAvailable(v2_.files.at("new/dir/added.txt").eKey);            // another build's
  // Queued after all of the above, so it is written after them.
  tool->OnKeyAvailable(v1_.files.at("data/kept.txt").eKey);
  const std::string kept = install_ + "/data/kept.txt";
  for (int i = 0; i < 1000 && !fs::exists(kept); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  tool->OnKeyAvailable(v1_.files.at("data/kept.txt").eKey);
  tool->Pause();
  EXPECT_EQ(recorder_.installed, std::vector<std::string>{"data/kept.txt"}) << recorder_.All();
  EXPECT_TREE(Snap(install_), (Snapshot{{"data/", ""}, {"data/kept.txt", "the same in both builds\n"}}));
  tool->Resume();
  ASSERT_EQ(tool->Install(), InstallerTool::kOk) << recorder_.All();
  EXPECT_EQ(std::count(recorder_.installed.begin(), recorder_.installed.end(), "data/kept.txt"), 1);
  EXPECT_TREE(Snap(install_), test::InstalledTree(Build1()));
}

// A file storage cannot give is tried again with the next announced key,
// not in a loop of its own until the tool pauses.
TEST_F(InstallerToolE2E, AFileThatFailsWaitsForTheNextWork) {
  const std::string object = LocalObject("data", v1_.files.at("data/resized.txt").eKey);
  fs::resize_file(object, fs::file_size(object) / 2);
  auto tool = Tool(encodings_[0]);
  ASSERT_EQ(tool->Prepare(Entry("one", v1_)), InstallerTool::kOk) << recorder_.All();
  tool->OnKeyAvailable(v1_.files.at("data/resized.txt").eKey);
  tool->OnKeyAvailable(v1_.files.at("data/kept.txt").eKey);
  const std::string kept = install_ + "/data/kept.txt";
  for (int i = 0; i < 1000 && !fs::exists(kept); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A retry that should not happen has no event to wait for: this is time in
  // which a retrying loop would have tried many times.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tool->Pause();
  const std::string failed = "Failed to install file: 'data/resized.txt'\n";
  const auto failures = [&] { return std::count(recorder_.messages.begin(), recorder_.messages.end(), failed); };
  ASSERT_TRUE(fs::exists(kept)) << recorder_.All();
  const auto before = failures();
  EXPECT_GE(before, 1);
  EXPECT_LE(before, 2);  // once, or twice when the second key came in during the first pass
  tool->Resume();
  tool->OnKeyAvailable(v1_.files.at("empty.dat").eKey);
  for (int i = 0; i < 1000 && !fs::exists(install_ + "/empty.dat"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  tool->Pause();
  EXPECT_EQ(failures(), before + 1) << recorder_.All();
}

TEST_F(InstallerToolE2E, OutputThatIsNotTheToolsOwnIsRefusedNotDeleted) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;  // in the install folder
    int code;
    const char* kept;  // a file the refusal must leave alone
  };
  const std::vector<Case> cases = {
      // A folder with content where a file goes.
      {"folder",
       [](const std::string& d) {
         fs::create_directories(d + "/data/kept.txt");
         std::ofstream(d + "/data/kept.txt/inner") << "x";
       },
       InstallerTool::kOpenFailed, "data/kept.txt/inner"},
      // A file of nobody's build where a folder goes.
      {"file-for-folder", [](const std::string& d) { std::ofstream(d + "/old") << "a file"; },
       InstallerTool::kRemoveFileFailed, "old"},
      // A link where a folder goes: never followed out of the install folder.
      {"link",
       [](const std::string& d) {
         fs::create_directories(d + "/../outside");
         fs::create_directory_symlink(d + "/../outside", d + "/new");
       },
       InstallerTool::kOk, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::remove_all(tmp_ / "outside");
    fs::create_directories(install_);
    c.plant(install_);
    recorder_ = test::ToolRecorder();
    auto tool = Tool(encodings_[0]);
    ASSERT_EQ(tool->Prepare(Entry("one", v1_)), InstallerTool::kOk) << recorder_.All();
    const int code = tool->Install();
    if (std::string(c.name) == "link") {
      // v1 has no "new/": the link is not the tool's and is left; v2 would need it.
      ASSERT_EQ(code, InstallerTool::kOk) << recorder_.All();
      InstallInfoEntry two = Entry("two", v2_);
      two.installKey = v2_.installEKey;
      tool->AddInstallInfo(two);
      EXPECT_FALSE(tool->SwitchBranch("two"));
      EXPECT_TRUE(fs::is_empty(tmp_ / "outside")) << recorder_.All();
      // The failed switch put the first build back.
      EXPECT_EQ(Snap(install_).count("bin/game"), 1u);
    } else {
      EXPECT_EQ(code, c.code) << recorder_.All();
      EXPECT_TRUE(recorder_.Said("Failed to install the selected build.\n"));
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(install_ + "/" + c.kept))) << recorder_.All();
  }
}

// An install over files already there writes only those whose bytes differ.
TEST_F(InstallerToolE2E, AnInstallRewritesOnlyFilesWhoseBytesDiffer) {
  {
    auto first = Tool(encodings_[0]);
    ASSERT_EQ(first->Prepare(Entry("one", v1_)), InstallerTool::kOk) << recorder_.All();
    ASSERT_EQ(first->Install(), InstallerTool::kOk) << recorder_.All();
  }
  std::ofstream(install_ + "/data/kept.txt", std::ios::trunc) << "the same in BOTH builds\n";  // same size
  fs::remove(install_ + "/data/resized.txt");
  recorder_ = test::ToolRecorder();
  auto tool = Tool(encodings_[0]);  // knows no build: nothing to switch from
  ASSERT_EQ(tool->Prepare(Entry("one", v1_)), InstallerTool::kOk) << recorder_.All();
  ASSERT_EQ(tool->Install(), InstallerTool::kOk) << recorder_.All();
  std::sort(recorder_.installed.begin(), recorder_.installed.end());
  EXPECT_EQ(recorder_.installed, (std::vector<std::string>{"data/kept.txt", "data/resized.txt"}));
  EXPECT_TREE(Snap(install_), test::InstalledTree(Build1()));
}

// A file whose bytes already match is kept, but a link to such bytes is
// not the installed file.
TEST_F(InstallerToolE2E, ALinkToMatchingBytesIsReplacedByTheFile) {
  const std::string outside = tmp_ / "outside.txt";
  std::ofstream(outside) << "the same in both builds\n";
  fs::create_directories(install_ + "/data");
  fs::create_symlink(outside, install_ + "/data/kept.txt");
  auto tool = Tool(encodings_[0]);
  ASSERT_EQ(tool->Prepare(Entry("one", v1_)), InstallerTool::kOk) << recorder_.All();
  ASSERT_EQ(tool->Install(), InstallerTool::kOk) << recorder_.All();
  EXPECT_TREE(Snap(install_), test::InstalledTree(Build1()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install_ + "/data/kept.txt")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(outside)));
}

TEST_F(InstallerToolE2E, BadBuildsAndPathsGiveTheirCodes) {
  auto tool = Tool(encodings_[0]);
  EXPECT_EQ(tool->Install(), InstallerTool::kNotPrepared);
  EXPECT_TRUE(recorder_.Said("Install() is called without Preparation"));

  InstallInfoEntry unknown = Entry("x", v1_);
  unknown.buildKey = Key::FromHex("00112233445566778899aabbccddeeff");
  EXPECT_EQ(tool->Prepare(unknown), InstallerTool::kManifestFetchFailed);
  ASSERT_FALSE(recorder_.errors.empty());
  EXPECT_EQ(recorder_.errors[0].first, InstallerTool::kBuildConfigFetchFailed);

  auto badTags = Tool(encodings_[0]);
  InstallInfoEntry tags = Entry("t", v1_);
  tags.tags = "NoSuchTag";
  EXPECT_EQ(badTags->Prepare(tags), InstallerTool::kBadTagQuery);

  const std::string exact(InstallerTool::kMaxPath, 'a'), over(InstallerTool::kMaxPath + 1, 'a');
  test::ToolRecorder r;
  EXPECT_TRUE(std::unique_ptr<InstallerTool>(
      CreateInstallerTool(nullptr, nullptr, nullptr, ("/" + exact.substr(1)).c_str(), &r)));
  EXPECT_FALSE(CreateInstallerTool(nullptr, nullptr, nullptr, ("/" + over.substr(1)).c_str(), &r));
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_NE(r.messages[0].find("base path exceeds the maximum length"), std::string::npos);
  EXPECT_FALSE(CreateInstallerTool(nullptr, nullptr, nullptr, "", &r));
}

TEST_F(InstallerToolE2E, AFailedInstallLeavesNothingOfTheBuildBehind) {
  // The object of a file cut short: storage cannot give all its bytes.
  const std::string object = LocalObject("data", v1_.files.at("bin/game").eKey);
  fs::resize_file(object, fs::file_size(object) / 2);
  auto tool = Tool(encodings_[0]);
  ASSERT_EQ(tool->Prepare(Entry("one", v1_)), InstallerTool::kOk);
  EXPECT_NE(tool->Install(), InstallerTool::kOk);
  EXPECT_TRUE(recorder_.Said("Failed to install the selected build.\n")) << recorder_.All();
  InstallInfoEntry* active = nullptr;
  EXPECT_FALSE(tool->FindCurrentEntry(&active));
  // Nothing of the failed build stays behind.
  EXPECT_FALSE(fs::exists(install_ + "/bin"));
}

// Counts the queries that pass through it to the handler it wraps.
class Counting final : public IQueryHandler {
 public:
  explicit Counting(IQueryHandler* inner) : inner_(inner) {}
  QueryResult Query(const QueryParams& params) override {
    ++queries;
    return inner_->Query(params);
  }
  int queries = 0;

 private:
  IQueryHandler* inner_;
};

// Whole items through FetchItem, with and without a known size.
TEST(FetchItemTest, ReadsWholeItemsOfEverySize) {
  test::TempDir tmp;
  Error e = E_SUCCESS;
  DirectoryHandler::Parameters p;
  p.path = tmp.path().c_str();
  DirectoryHandler* h = CreateDirectoryHandler(p, &e);
  ASSERT_TRUE(h);
  Counting* counting = new Counting(h);
  counting->AddRef();
  for (size_t size :
       {size_t{0}, size_t{50000}, size_t{60000}, size_t{65536}, size_t{65537}, size_t{200000}, size_t{3 * 65536}}) {
    for (uint32_t flags : {0u, uint32_t{QF_EKEY}}) {
      SCOPED_TRACE(std::to_string(size) + (flags ? " unknown size" : " known size"));
      const testing::Bytes bytes = testing::RandomBytes(size, static_cast<uint32_t>(size));
      Key key = Key::FromHex("0123456789abcdef0123456789abcdef");
      key.bytes[0] = static_cast<uint8_t>(size);
      char rel[64];
      key.ToCdnPath(rel, sizeof rel);
      fs::create_directories(fs::path(tmp / rel).parent_path());
      std::ofstream(tmp / rel, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      std::unique_ptr<uint8_t[]> data;
      uint64_t length = 0;
      counting->queries = 0;
      QueryResult r = FetchItem(counting, key, data, length, flags);
      ASSERT_EQ(r.error, E_SUCCESS);
      ASSERT_EQ(length, size);
      EXPECT_EQ(r.bytes, size);
      EXPECT_TRUE(size == 0 || std::memcmp(data.get(), bytes.data(), size) == 0);
      // A known size needs one read for the first 64 KiB and one for the
      // rest; without it the item ends at the first short read.
      const size_t reads = flags ? size / 65536 + 1 : (size > 65536 ? 2 : 1);
      EXPECT_EQ(counting->queries, static_cast<int>(reads));
    }
  }
  counting->Release();
  std::unique_ptr<uint8_t[]> data;
  uint64_t length = 0;
  EXPECT_EQ(FetchItem(h, Key(), data, length, 0).error, E_INVALID_KEY_FORMAT);
  h->Release();
}

}  // namespace
}  // namespace kavo

namespace kavo {
namespace {

// A damaged install: the repair finds and deletes what is broken (the
// manifest from the CDN, as local storage has no container), the installer
// puts it back, and the next repair finds everything good.
TEST_F(InstallerToolE2E, RepairDeletesBrokenFilesAndTheInstallerRestoresThem) {
  Mirror("config", v1_.cdnKey);
  {
    auto tool = Tool(encodings_[0]);
    ASSERT_EQ(tool->Prepare(Entry("one", v1_)), InstallerTool::kOk) << recorder_.All();
    ASSERT_EQ(tool->Install(), InstallerTool::kOk) << recorder_.All();
    InstallInfoEntry* active = nullptr;
    ASSERT_TRUE(tool->FindCurrentEntry(&active));
    active->cdnPath = options_.cdnPath;
    active->cdnServers = {server_->BaseUrl()};
    ASSERT_TRUE(tool->SaveInstallInfo((tmp_ / "table").c_str()));
  }
  const std::string table = tmp_ / "table", storage = tmp_ / "storage";
  ASSERT_TRUE(RepairByHash(install_.c_str(), storage.c_str(), table.c_str(), nullptr, nullptr)) << log_.All();

  {
    std::fstream f(install_ + "/bin/game", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(700000);
    f.put('\x5a' ^ Build1()[0].data[700000]);
  }
  fs::resize_file(install_ + "/data/resized.txt", 2);
  fs::remove(install_ + "/data/kept.txt");
  EXPECT_FALSE(CheckBySize(install_.c_str(), storage.c_str(), table.c_str()));
  EXPECT_FALSE(RepairByHash(install_.c_str(), storage.c_str(), table.c_str(), nullptr, nullptr));
  EXPECT_FALSE(fs::exists(install_ + "/bin/game"));
  EXPECT_FALSE(fs::exists(install_ + "/data/resized.txt"));
  EXPECT_TRUE(fs::exists(install_ + "/data/same-size.txt"));

  auto tool = Tool(encodings_[0]);
  ASSERT_TRUE(tool->LoadInstallInfo(table.c_str()));
  ASSERT_EQ(tool->Prepare(Entry("one", v1_)), InstallerTool::kOk) << recorder_.All();
  ASSERT_EQ(tool->Install(), InstallerTool::kOk) << recorder_.All();
  EXPECT_TREE(Snap(install_), test::InstalledTree(Build1()));
  EXPECT_TRUE(RepairByHash(install_.c_str(), storage.c_str(), table.c_str(), nullptr, nullptr)) << log_.All();

  // A configuration file in storage that no longer matches its name.
  std::ofstream(LocalObject("config", v1_.cdnKey), std::ios::app) << "#";
  EXPECT_FALSE(RepairByHash(install_.c_str(), storage.c_str(), table.c_str(), nullptr, nullptr));
}

TEST_F(InstallerToolE2E, RepairWithoutTheManifestFails) {
  InstallationInfo info =
      MakeInstallationInfo(v1_.buildKey, v1_.cdnKey, options_.cdnPath.c_str(), {}, "1", "Linux", "", Key(), "");
  info.FindActiveEntry()->installKey = Key::FromHex("00112233445566778899aabbccddeeff");
  const std::string table = tmp_ / "table", storage = tmp_ / "storage";
  ASSERT_TRUE(info.WriteFile(table));
  EXPECT_FALSE(CheckBySize(install_.c_str(), storage.c_str(), table.c_str()));
  EXPECT_TRUE(log_.Has(crv::log::LEVEL_ERROR, "repair", "Repair: failed to read IM"));
  {
    // The CDN has no such manifest either.
    info.FindActiveEntry()->cdnServers = {server_->BaseUrl()};
    ASSERT_TRUE(info.WriteFile(table));
    test::LogCapture log;
    EXPECT_FALSE(RepairByHash(install_.c_str(), storage.c_str(), table.c_str(), nullptr, nullptr));
    EXPECT_TRUE(
        log.Has(crv::log::LEVEL_ERROR, "repair", "Repair: failed to download IM '00112233445566778899aabbccddeeff': "))
        << log.All();
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "repair", "Repair: failed to read IM"));
    EXPECT_NE(server_->ReadAccessLog().find("/data/00/11/00112233445566778899aabbccddeeff"), std::string::npos);
  }
  // No active entry: false without a message of the repair's own.
  info.FindActiveEntry()->active = false;
  ASSERT_TRUE(info.WriteFile(table));
  test::LogCapture quiet;
  EXPECT_FALSE(CheckBySize(install_.c_str(), storage.c_str(), table.c_str()));
  EXPECT_FALSE(quiet.Has(crv::log::LEVEL_ERROR, "repair", "Repair:"));
}

struct ScanRecorder : RepairListener {
  int progressLeft = 1000;
  std::vector<std::pair<int, std::string>> problems;
  bool OnFileProblem(int kind, const char* path) override {
    problems.emplace_back(kind, fs::path(path).filename().string());
    return true;
  }
  bool OnProgress(const char*, uint64_t, uint64_t, uint32_t) override { return --progressLeft > 0; }
};

TEST(RepairScanTest, NamesAreFilteredAndBrokenHashNamedFilesDeleted) {
  struct NameCase {
    std::string name;
    bool index, hash;
  };
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  for (const NameCase& c : std::vector<NameCase>{{hex32 + ".index", true, false},
                                                 {hex32.substr(1) + ".index", false, false},
                                                 {"g" + hex32.substr(1) + ".index", false, false},
                                                 {hex32, false, true},
                                                 {hex32 + "0", false, false},
                                                 {hex32.substr(1) + "x", false, false}}) {
    EXPECT_EQ(IsIndexFileName(c.name.c_str(), c.name.size()), c.index) << c.name;
    EXPECT_EQ(IsHashFileName(c.name.c_str(), c.name.size()), c.hash) << c.name;
  }

  test::TempDir tmp;
  const std::string good = "good content", bad = "not what the name says";
  Key goodKey, badKey;
  ComputeMD5Key(goodKey, good.data(), good.size());
  ComputeMD5Key(badKey, "something else", 14);
  auto plant = [&] {
    fs::create_directories(tmp / "aa/bb");
    std::ofstream(tmp / ("aa/bb/" + goodKey.ToHexString())) << good;
    std::ofstream(tmp / ("aa/" + badKey.ToHexString())) << bad;
    std::ofstream(tmp / "aa/bb/readme.txt") << bad;  // not a hash name: never touched
  };
  plant();
  ScanRecorder r;
  CheckHashNamedFiles(tmp.path().c_str(), &r, true);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0], std::make_pair(int{RepairListener::kFileFailedCheck}, badKey.ToHexString()));
  EXPECT_FALSE(fs::exists(tmp / ("aa/" + badKey.ToHexString())));
  EXPECT_TRUE(fs::exists(tmp / ("aa/bb/" + goodKey.ToHexString())));
  EXPECT_TRUE(fs::exists(tmp / "aa/bb/readme.txt"));

  // A listener that stops at the first progress: nothing is deleted.
  plant();
  ScanRecorder stop;
  stop.progressLeft = 1;
  CheckHashNamedFiles(tmp.path().c_str(), &stop, true);
  EXPECT_TRUE(stop.problems.empty());
  EXPECT_TRUE(fs::exists(tmp / ("aa/" + badKey.ToHexString())));

  EXPECT_EQ(CheckHashNamedFile((tmp / ("aa/bb/" + goodKey.ToHexString())).c_str(), 8192), E_SUCCESS);
  EXPECT_EQ(CheckHashNamedFile((tmp / ("aa/" + badKey.ToHexString())).c_str(), 8192), E_DATA_ERROR);
  EXPECT_EQ(CheckHashNamedFile((tmp / "missing/0123").c_str(), 8192), E_FAILURE);

  EXPECT_FALSE(HasStorageFolders(tmp.path().c_str()));
  for (const char* sub : {"data", "config", "indices"}) fs::create_directories(tmp / sub);
  EXPECT_TRUE(HasStorageFolders(tmp.path().c_str()));
}

}  // namespace
}  // namespace kavo
