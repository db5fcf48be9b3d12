// The in-place update against nginx serving products the generator wrote.

#include "kavo/containerless/ContainerlessUpdate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/thread/testsupport/WaitUntilBlocked.h"
#include "kavo/game/containerless/ContainerlessWork.h"
#include "kavo/game/containerless/HashCacheFile.h"
#include "kavo/game/containerless/PostWorkArray.h"
#include "kavo/game/containerless/UpdateJournal.h"
#include "kavo/game/containerless/testsupport/UpdateE2E.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/PowerCutDisk.h"
#include "kavo/testsupport/TempDir.h"
#include "kavo/testsupport/TreeSnapshot.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"
#include "qhl_dl2/downloader/StandardDownloaderParameters.h"

namespace kavo {
namespace {

using namespace test;

TEST_F(ContainerlessUpdateE2E, FreshInstallWritesExactlyTheTaggedFiles) {
  ASSERT_TRUE(Update(v1_, Key())) << recorder_.Errors();
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
  EXPECT_EQ(recorder_.entries.size(), Linux(Build1()).size());
  EXPECT_TRUE(recorder_.errors.empty()) << recorder_.Errors();

  // A run on a current folder fetches no file data.
  recorder_.entries.clear();
  const std::string before = server_->WaitForAccessLog(1);
  ASSERT_TRUE(Update(v1_, v1_.buildKey)) << recorder_.Errors();
  EXPECT_TRUE(recorder_.entries.empty());
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
}

// Overwrites a file in place with bytes of the same size and puts its times
// back: only a hash can tell it changed.
void AlterInPlace(const std::string& path) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(0);
  f.put('#');
  f.close();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(ContainerlessUpdateE2E, TheHashCacheBesideTheInstallSparesALaterRunTheHashingOfUnchangedFiles) {
  const Snapshot expected = Expected(Linux(Build1()));
  ASSERT_TRUE(Update(v1_, Key())) << recorder_.Errors();
  const std::string cache = folder_ + "/" + kavo_ContainerlessUpdate::HashCacheFile::kName;
  struct stat st;
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0) << "the fresh install keeps the hashes of what it wrote";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(fs::exists(folder_ + "/" + kavo_ContainerlessUpdate::HashCacheFile::kNewName));

  // A later run (a new update object) trusts the hashes kept on disk: the file
  // changed behind unchanged times is not hashed again, the touched one is.
  AlterInPlace(folder_ + "/data/big.dat");
  std::ofstream(folder_ + "/share/loose.bin", std::ios::binary | std::ios::in | std::ios::out).put('#');
  recorder_.entries.clear();
  ASSERT_TRUE(Update(v1_, v1_.buildKey)) << recorder_.Errors();
  EXPECT_EQ(recorder_.entries, std::vector<std::string>{"share/loose.bin"});
  Snapshot trusted = expected;
  trusted["data/big.dat"][0] = '#';
  EXPECT_TREE(Installed(folder_), trusted);

  // A damaged cache file is not read: every file is hashed again.
  {
    std::fstream f(cache, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(12);
    f.put('\x7f');
  }
  recorder_.entries.clear();
  ASSERT_TRUE(Update(v1_, v1_.buildKey)) << recorder_.Errors();
  EXPECT_EQ(recorder_.entries, std::vector<std::string>{"data/big.dat"});
  EXPECT_TREE(Installed(folder_), expected);
  EXPECT_TRUE(recorder_.errors.empty()) << recorder_.Errors();
}

TEST_F(ContainerlessUpdateE2E, ALinkAtTheHashCacheIsNeitherReadNorWrittenThrough) {
  ASSERT_TRUE(Update(v1_, Key())) << recorder_.Errors();
  const std::string cache = folder_ + "/" + kavo_ContainerlessUpdate::HashCacheFile::kName;
  test::TempDir outside;
  // The link names a copy of the real cache, so that following it would
  // trust it and leave the altered file in place.
  fs::copy_file(cache, outside / "hashes");
  const std::string copied = outside.ReadFile("hashes");
  fs::remove(cache);
  fs::create_symlink(outside / "hashes", cache);
  AlterInPlace(folder_ + "/data/big.dat");
  recorder_.entries.clear();
  ASSERT_TRUE(Update(v1_, v1_.buildKey)) << recorder_.Errors();
  EXPECT_EQ(recorder_.entries, std::vector<std::string>{"data/big.dat"});
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
  EXPECT_EQ(outside.ReadFile("hashes"), copied);
  EXPECT_FALSE(fs::is_symlink(cache)) << "the save replaced the link itself";
}

std::atomic<int> gBundleCopySteps{0};
void CountBundleCopies(const char*, const char* path) {
  if (std::strstr(path, "Game.app.incomp")) ++gBundleCopySteps;
}

TEST_F(ContainerlessUpdateE2E, UpdatePatchesReplacesAddsAndRemovesWithEitherStrategy) {
  for (bool useTempForNew : {true, false}) {
    SCOPED_TRACE(useTempForNew ? "temp for new" : "temp for old");
    // The changed bundle is rebuilt as a copy that replaces it at commit.
    gBundleCopySteps = 0;
    kavo_ContainerlessUpdate::SetFsStepHook(CountBundleCopies);
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1()));
    recorder_.entries.clear();
    test::LogCapture log;
    ASSERT_TRUE(Update(v2_, v1_.buildKey, useTempForNew)) << recorder_.Errors();
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build2())));
    // The patched entry fetched only its patch, which marks its name.
    EXPECT_NE(std::find(recorder_.entries.begin(), recorder_.entries.end(), "bin/app *"), recorder_.entries.end());
    EXPECT_FALSE(log.Contains("Failed to patch file"));
    kavo_ContainerlessUpdate::SetFsStepHook(nullptr);
    EXPECT_GT(gBundleCopySteps.load(), 0);
  }
}

TEST_F(ContainerlessUpdateE2E, ALocallyChangedVolatileFileServesOnlyAsAPatchBase) {
  // v2 changes the table by a patch and drops the volatile backup, which the
  // user keeps. Locally the table is damaged and the backup holds the table's
  // v1 content, so only the backup can be the patch's base; it must stay as
  // it is, whichever strategy moves sources aside.
  const std::string table = testing::CompressibleBytes(200000, 7);
  std::string table2 = table;
  table2.replace(500, 20, std::string(20, 'y'));
  const std::vector<ProductFile> v1 = {{"data/table.bin", table, {"Linux"}},
                                       {"readme.txt", "read me\n", {"Linux"}},
                                       {"save/table.bak", "the user's own backup", {"Linux", "Volatile"}}};
  const std::vector<ProductFile> v2 = {{"data/table.bin", table2, {"Linux"}}, {"readme.txt", "read me\n", {"Linux"}}};
  Snapshot want = Expected(v2);
  want["save/"] = "";
  want["save/table.bak"] = table;
  for (bool useTempForNew : {true, false}) {
    SCOPED_TRACE(useTempForNew ? "temp for new" : "temp for old");
    generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
    v1_ = generator_->Build(v1);
    v2_ = generator_->Build(v2);
    fs::remove_all(folder_);
    WriteTree(folder_, v1);
    std::ofstream(folder_ + "/save/table.bak", std::ios::binary) << table;
    std::ofstream(folder_ + "/data/table.bin", std::ios::binary) << "damaged";
    ContainerlessUpdateParams p = Params(v2_, "Linux Volatile");
    p.oldBuildConfigKey = v1_.buildKey;
    p.useTempForNew = useTempForNew;
    recorder_.entries.clear();
    std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(p, nullptr));
    ASSERT_TRUE(u);
    ASSERT_TRUE(RunUpdate(u.get())) << recorder_.Errors();
    EXPECT_TREE(Installed(folder_), want);
    EXPECT_NE(std::find(recorder_.entries.begin(), recorder_.entries.end(), "data/table.bin *"),
              recorder_.entries.end());
  }
}

TEST_F(ContainerlessUpdateE2E, EarlyCleanupDropsEachOldFileOnceItsSuccessorIsPlaced) {
  // What the folder holds when the replaced file's entry is reported.
  struct Case {
    bool earlyCleanup, useTempForNew;
    bool newInPlace;   // the file's name already shows the new content
    bool oldSurvives;  // the old content is still somewhere in its folder
  };
  const Case cases[] = {
      {false, true, false, true}, {true, true, true, false}, {false, false, true, true}, {true, false, true, false}};
  const std::string oldBig = Build1()[1].data, newBig = Build2()[1].data;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.earlyCleanup ? "early cleanup, " : "") +
                 (c.useTempForNew ? "temp for new" : "temp for old"));
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1()));
    bool seen = false, newInPlace = false, oldSurvives = false;
    recorder_.onProgress = [&](uint32_t phase, const char* name) {
      // Patched or fetched whole, the file is placed the same way.
      if (phase != 10 || !name || std::string(name).rfind("data/big.dat", 0) != 0) return true;
      seen = true;
      for (const auto& [path, bytes] : Snap(folder_ + "/data")) {
        if (path == "big.dat") newInPlace = bytes == newBig;
        if (bytes == oldBig) oldSurvives = true;
      }
      return true;
    };
    ContainerlessUpdateParams p = Params(v2_);
    p.oldBuildConfigKey = v1_.buildKey;
    p.useTempForNew = c.useTempForNew;
    p.earlyCleanup = c.earlyCleanup;
    std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(p, nullptr));
    ASSERT_TRUE(u);
    ASSERT_TRUE(RunUpdate(u.get())) << recorder_.Errors();
    recorder_.onProgress = nullptr;
    ASSERT_TRUE(seen);
    EXPECT_EQ(newInPlace, c.newInPlace);
    EXPECT_EQ(oldSurvives, c.oldSurvives);
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build2())));
  }
}

TEST_F(ContainerlessUpdateE2E, AcceptOptionsTakeAFileOfTheRightSizeWithoutHashingIt) {
  // A run to the installed build over a folder where one file kept its size
  // but not its bytes, and another lost its size. Collecting hashes what it
  // does not accept by the old manifest's key, and an entry accepted that way
  // is hashed again when installed unless it may go by size alone.
  struct Case {
    const char* name;
    bool acceptSizeWhenUncached, acceptUnchangedEntries;
    bool sameSizeKept;
    int reaccounted;  // entries accepted while collecting that needed work after all
  };
  const Case cases[] = {{"neither", false, false, false, 0},
                        {"size when uncached", true, false, false, 0},
                        {"unchanged entries", false, true, false, 1},
                        {"both", true, true, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1()));
    std::ofstream(folder_ + "/readme.txt", std::ios::binary) << "READ ME\n";
    std::ofstream(folder_ + "/share/loose.bin", std::ios::binary) << "short";
    int reaccounted = 0;
    recorder_.onProgress = [&](uint32_t phase, const char* name) {
      if (phase == 10 && name && !*name) ++reaccounted;
      return true;
    };
    ContainerlessUpdateParams p = Params(v1_);
    p.oldBuildConfigKey = v1_.buildKey;
    p.acceptSizeWhenUncached = c.acceptSizeWhenUncached;
    p.acceptUnchangedEntries = c.acceptUnchangedEntries;
    std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(p, nullptr));
    ASSERT_TRUE(u);
    ASSERT_TRUE(RunUpdate(u.get())) << recorder_.Errors();
    recorder_.onProgress = nullptr;
    Snapshot want = Expected(Linux(Build1()));
    if (c.sameSizeKept) want["readme.txt"] = "READ ME\n";
    EXPECT_TREE(Installed(folder_), want);
    EXPECT_EQ(reaccounted, c.reaccounted);
  }
}

TEST_F(ContainerlessUpdateE2E, EncryptedProductsNeedTheirKeys) {
  const std::string objectKey(32, '\x6b'), blockKeyId = "\x01\x23\x45\x67\x89\xab\xcd\xef", blockKey(16, '\x42');
  auto hex = [](const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) out += std::string{digits[b >> 4], digits[b & 15]};
    return out;
  };
  const std::string ring = "key-" + hex(blockKeyId) + " = " + hex(blockKey) + "\n";
  // The key file of the object key: the key, then the first 4 bytes of its MD5.
  const std::string keys = install_ / "keys";
  auto writeKeyFile = [&](const std::string& key) {
    fs::create_directories(keys);
    std::ofstream(keys + "/product.pk", std::ios::binary) << key + testing::Md5Of(key).substr(0, 4);
  };
  struct Case {
    const char* name;
    bool sealObjects, sealBlocks;
    std::string keyFile;  // empty: none
    std::string keyring;
    int createError;   // 0: created
    int installError;  // 0: the update succeeds
  };
  const Case cases[] = {
      {"objects, with their key", true, false, objectKey, "", 0, 0},
      {"objects, with another key", true, false, std::string(32, '\x11'), "", clupdater::CLU_ENCRYPTION_KEY, 0},
      {"objects, without a key file", true, false, "", "", clupdater::CLU_ENCRYPTION_KEY, 0},
      {"blocks, with the keyring", false, true, "", ring, 0, 0},
      {"blocks, without the keyring", false, true, "", "", 0, clupdater::CLU_INSTALL_CRYPTKEY},
      {"blocks and objects", true, true, objectKey, ring, 0, 0},
      {"a keyring that does not parse", false, true, "", "not a keyring\n", clupdater::CLU_KEYRING, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers::cdn::ProductOptions o = options_;
    if (c.sealObjects) o.objectKey = objectKey;
    if (c.sealBlocks) {
      o.blockKeyId = blockKeyId;
      o.blockKey = blockKey;
    }
    fs::remove_all(cdn_.path() + "/" + o.cdnPath);
    generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), o);
    v1_ = generator_->Build(Build1());
    v2_ = generator_->Build(Build2());
    fs::remove_all(keys);
    if (!c.keyFile.empty()) writeKeyFile(c.keyFile);
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1()));
    info_ = MakeInstallationInfo(v2_.buildKey, v2_.cdnKey, o.cdnPath.c_str(), {server_->BaseUrl()}, "1", "Linux",
                                 c.sealObjects ? "product" : "", Key(), "");
    ContainerlessUpdateParams p;
    p.sourceFolder = p.installFolder = folder_;
    p.installationInfo = &info_;
    p.reporter = &recorder_;
    p.retryPauseMs = 1;
    p.keyFolder = keys;
    p.keyringText = c.keyring;
    p.oldBuildConfigKey = v1_.buildKey;
    recorder_.errors.clear();
    recorder_.entries.clear();
    std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(p, nullptr));
    if (c.createError) {
      EXPECT_FALSE(u);
      ASSERT_FALSE(recorder_.errors.empty());
      EXPECT_EQ(recorder_.errors[0].first, c.createError) << recorder_.Errors();
      continue;
    }
    ASSERT_TRUE(u) << recorder_.Errors();
    EXPECT_EQ(RunUpdate(u.get()), c.installError == 0) << recorder_.Errors();
    if (c.installError) {
      ASSERT_FALSE(recorder_.errors.empty());
      EXPECT_EQ(recorder_.errors[0].first, c.installError) << recorder_.Errors();
      EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
    } else {
      EXPECT_TREE(Installed(folder_), Expected(Linux(Build2())));
      // Patches are objects too: the patched file took only its patch.
      EXPECT_NE(std::find(recorder_.entries.begin(), recorder_.entries.end(), "bin/app *"), recorder_.entries.end());
    }
  }
}

TEST_F(ContainerlessUpdateE2E, PatchesComeFromAPatchArchive) {
  options_.patchArchive = true;
  fs::remove_all(cdn_.path() + "/" + options_.cdnPath);
  generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
  v1_ = generator_->Build(Build1());
  v2_ = generator_->Build(Build2());
  ASSERT_FALSE(v2_.patchArchives.empty());
  // Only the archive holds the patch.
  const Key patch = v2_.files.at("bin/app").patchKey;
  ASSERT_FALSE(patch.IsEmpty());
  ASSERT_FALSE(fs::exists(generator_->ObjectPath("patch", patch)));
  WriteTree(folder_, Linux(Build1()));
  ASSERT_TRUE(Update(v2_, v1_.buildKey)) << recorder_.Errors();
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build2())));
  EXPECT_NE(std::find(recorder_.entries.begin(), recorder_.entries.end(), "bin/app *"), recorder_.entries.end());
}

TEST_F(ContainerlessUpdateE2E, APatchThatDoesNotMatchItsKeyIsNotAppliedAndTheFileComesWhole) {
  const Key patch = v2_.files.at("bin/app").patchKey;
  ASSERT_FALSE(patch.IsEmpty());
  const std::string path = generator_->ObjectPath("patch", patch);
  const auto size = fs::file_size(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, '\x33');
  WriteTree(folder_, Linux(Build1()));
  ASSERT_TRUE(Update(v2_, v1_.buildKey)) << recorder_.Errors();
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build2())));
  EXPECT_NE(std::find(recorder_.entries.begin(), recorder_.entries.end(), "bin/app"), recorder_.entries.end());
}

// Patched files are written side by side, yet placed and reported in entry order; one whose
// base is not what the hash cache says fails its check and comes whole, the others unharmed.
TEST_F(ContainerlessUpdateE2E, ManyPatchesAtOnceLandInEntryOrderAndAFailedOneComesWhole) {
  constexpr size_t kFiles = 24, kStale = 9;
  std::vector<ProductFile> from, to;
  for (size_t i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p/f%02zu", i);
    from.push_back({name, testing::CompressibleBytes(40000 + 1000 * i, 100 + i), {"Linux"}});
    to.push_back(from.back());
    to.back().data.replace(500 + 30 * i, 20, std::string(20, 'y'));
  }
  fs::remove_all(cdn_.path() + "/" + options_.cdnPath);
  generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
  v1_ = generator_->Build(from);
  v2_ = generator_->Build(to);
  WriteTree(folder_, from);
  // Changed behind the cache's back: same size, the hash noted for the old content.
  const std::string stale = folder_ + "/" + from[kStale].path;
  std::ofstream(stale, std::ios::binary | std::ios::trunc) << std::string(from[kStale].data.size(), 'q');
  struct stat st;
  ASSERT_EQ(::stat(stale.c_str(), &st), 0);
  NoteFileMD5(stale, st, v1_.files.at(from[kStale].path).cKey);
  test::LogCapture log;
  ASSERT_TRUE(Update(v2_, v1_.buildKey)) << recorder_.Errors();
  EXPECT_TREE(Installed(folder_), Expected(to));
  EXPECT_TRUE(log.Contains("The patched file differs from its key - " + from[kStale].path));
  std::vector<std::string> reported;
  for (const std::string& e : recorder_.entries)
    if (e.rfind("p/", 0) == 0) reported.push_back(e);
  std::vector<std::string> expected;
  for (size_t i = 0; i < kFiles; ++i) expected.push_back(to[i].path + " *");
  EXPECT_EQ(reported, expected);
}

TEST_F(ContainerlessUpdateE2E, FaultyCdnLeavesTheOldBuildAndNothingHalfWritten) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    int code;
  };
  const Case cases[] = {
      {"corrupt archive range",
       [&] {
         // Overwrite the whole changed file's bytes inside its archive.
         for (const Key& a : v2_.archives) {
           const std::string path = generator_->ObjectPath("data", a);
           std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(0);
           f << std::string(64, '\x5a');
         }
       },
       clupdater::CLU_INSTALL_DATA},
      {"a byte changed inside a block",
       [&] {
         // Refused whichever finds it: the block's MD5, its stream's checksum or the content's key.
         for (const Key& a : v2_.archives) {
           const std::string path = generator_->ObjectPath("data", a);
           std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
           f.seekg(0, std::ios::end);
           const std::streamoff middle = f.tellg() / 2;
           char c = 0;
           f.seekg(middle);
           f.get(c);
           f.seekp(middle);
           f.put(static_cast<char>(c ^ 0x20));
         }
       },
       clupdater::CLU_INSTALL_DATA},
      {"missing loose object",
       [&] { fs::remove(generator_->ObjectPath("data", v2_.files.at("new/dir/added.txt").eKey)); },
       clupdater::CLU_INSTALL_DOWNLOAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh CDN per case.
    generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
    v1_ = generator_->Build(Build1());
    v2_ = generator_->Build(Build2());
    options_.patches = true;
    c.breakIt();
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1()));
    recorder_.errors.clear();
    // Without patches every changed file comes from the archives.
    ASSERT_FALSE(Update(v2_, Key()));
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
    ASSERT_FALSE(recorder_.errors.empty());
    EXPECT_EQ(recorder_.errors[0].first, c.code) << recorder_.Errors();
  }
}

TEST_F(ContainerlessUpdateE2E, ServerDyingMidwayRollsBack) {
  // More changed files, each a request of its own (no patches), than the
  // update fetches ahead of the first one it places: some are still to be
  // fetched when the server dies at the first placed entry.
  options_.patches = false;
  std::vector<ProductFile> v1 = Build1(), v2 = Build2();
  for (int i = 0; i < 200; ++i) {
    const std::string path = "many/" + std::to_string(i);
    options_.loosePaths.insert(path);
    v1.push_back({path, testing::RandomBytes(3000, 100 + i), {"Linux"}});
    v2.push_back({path, testing::RandomBytes(3000, 200 + i), {"Linux"}});
  }
  generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
  v1_ = generator_->Build(v1);
  v2_ = generator_->Build(v2);
  WriteTree(folder_, Linux(v1));
  bool stopped = false;
  recorder_.onProgress = [&](uint32_t phase, const char* name) {
    if (phase == 10 && name && *name && !stopped) {
      stopped = true;
      server_.reset();
    }
    return true;
  };
  EXPECT_FALSE(Update(v2_, Key()));
  EXPECT_TRUE(stopped);
  EXPECT_TREE(Installed(folder_), Expected(Linux(v1)));
}

TEST_F(ContainerlessUpdateE2E, UnknownTagFailsBeforeAnythingIsWritten) {
  WriteTree(folder_, Linux(Build1()));
  ContainerlessUpdateParams p = Params(v2_, "Linux Bogus");
  p.oldBuildConfigKey = v1_.buildKey;
  std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(p, nullptr));
  ASSERT_TRUE(u);
  EXPECT_FALSE(RunUpdate(u.get()));
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
  ASSERT_FALSE(recorder_.errors.empty());
  EXPECT_EQ(recorder_.errors[0].first, clupdater::CLU_INSTALL_MANIFEST);
}

TEST_F(ContainerlessUpdateE2E, CancelAtSeveralPointsKeepsTheOldBuildAndALaterRunSucceeds) {
  for (uint32_t at : {2u, 5u, 10u, 11u}) {
    SCOPED_TRACE(at);
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1()));
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, go = false;
    recorder_.onProgress = [&](uint32_t phase, const char*) {
      std::unique_lock<std::mutex> lock(m);
      if (phase == at && !reached) {
        reached = true;
        cv.notify_all();
        // Hold the worker until the cancel has been requested.
        if (phase != 11) cv.wait(lock, [&] { return go; });
      }
      return true;
    };
    ContainerlessUpdateParams p = Params(v2_);
    std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(p, nullptr));
    ASSERT_TRUE(u);
    u->Start();
    {
      std::unique_lock<std::mutex> lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reached; }));
    }
    // The worker goes on once the cancel is requested: Cancel has returned,
    // or it waits for the worker held here.
    std::atomic<bool> cancelled{false};
    const pid_t canceller = Corvanta::Threads::testing::CurrentThreadId();
    std::thread release([&] {
      while (!cancelled && !Corvanta::Threads::testing::WaitUntilBlocked(canceller, std::chrono::milliseconds(1))) {
      }
      std::lock_guard<std::mutex> lock(m);
      go = true;
      cv.notify_all();
    });
    u->Cancel();
    cancelled = true;
    release.join();
    bool ok = true;
    for (int i = 0; i < 6000 && u->GetResult(&ok); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ok);
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
    recorder_.onProgress = nullptr;
    // The cancelled update still exists; its cancel must not reach the next
    // run, whose patch needs the hash of the installed file.
    recorder_.entries.clear();
    ASSERT_TRUE(Update(v2_, v1_.buildKey)) << recorder_.Errors();
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build2())));
    EXPECT_NE(std::find(recorder_.entries.begin(), recorder_.entries.end(), "bin/app *"), recorder_.entries.end());
  }
}

TEST_F(ContainerlessUpdateE2E, TheCancelOfOneUpdateDoesNotStopAnother) {
  // Two updates of two folders in one process; the other is cancelled while
  // this one collects its work, just before it hashes the installed files.
  // The patch of bin/app needs that hash: a hash stopped by the other's
  // cancel shows as the file fetched whole, or as a failed run.
  WriteTree(folder_, Linux(Build1()));
  ContainerlessUpdateParams p = Params(v2_);
  p.oldBuildConfigKey = v1_.buildKey;
  ContainerlessUpdateParams q = p;
  q.sourceFolder = q.installFolder = install_ / "other";
  q.reporter = nullptr;
  std::unique_ptr<IContainerLessClientUpdate> other(CreateContainerLessClientUpdate(q, nullptr));
  ASSERT_TRUE(other);
  std::unique_ptr<IContainerLessClientUpdate> update(CreateContainerLessClientUpdate(p, nullptr));
  ASSERT_TRUE(update);
  recorder_.onProgress = [&](uint32_t phase, const char*) {
    if (phase == 9) other->Cancel();
    return true;
  };
  const bool updated = RunUpdate(update.get());
  recorder_.onProgress = nullptr;
  ASSERT_TRUE(updated) << recorder_.Errors();
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build2())));
  EXPECT_NE(std::find(recorder_.entries.begin(), recorder_.entries.end(), "bin/app *"), recorder_.entries.end());
}

TEST_F(ContainerlessUpdateE2E, ASecondUpdaterOnTheSameFolderIsRefused) {
  WriteTree(folder_, Linux(Build1()));
  std::mutex m;
  std::condition_variable cv;
  bool reached = false, go = false;
  Recorder second;
  recorder_.onProgress = [&](uint32_t phase, const char*) {
    if (phase != 9) return true;
    std::unique_lock<std::mutex> lock(m);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return true;
  };
  ContainerlessUpdateParams firstParams = Params(v2_);
  firstParams.oldBuildConfigKey = v1_.buildKey;
  std::unique_ptr<IContainerLessClientUpdate> first(CreateContainerLessClientUpdate(firstParams, nullptr));
  ASSERT_TRUE(first);
  first->Start();
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reached; }));
  }
  ContainerlessUpdateParams p = Params(v2_);
  p.reporter = &second;
  std::unique_ptr<IContainerLessClientUpdate> other(CreateContainerLessClientUpdate(p, nullptr));
  ASSERT_TRUE(other);
  EXPECT_FALSE(RunUpdate(other.get()));
  ASSERT_FALSE(second.errors.empty());
  EXPECT_EQ(second.errors[0].first, clupdater::CLU_INSTALL_IO);
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
    cv.notify_all();
  }
  bool ok = false;
  for (int i = 0; i < 6000 && first->GetResult(&ok); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ok) << recorder_.Errors();
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build2())));
}

// The install folder on a volume too small for the build: the update says
// the disk is full (what the user can mend), not that a file failed to write.
TEST_F(ContainerlessUpdateE2E, AFullVolumeIsReportedAsDiskFull) {
  const std::string small = install_ / "small";
  std::filesystem::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a size-limited tmpfs here (" << std::strerror(errno) << ")";
  folder_ = small + "/game";
  const bool installed = Update(v1_, Key());
  const std::vector<std::pair<int, std::string>> errors = recorder_.errors;
  ::umount2(small.c_str(), MNT_DETACH);
  EXPECT_FALSE(installed);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].first, clupdater::CLU_INSTALL_DISK_FULL) << recorder_.Errors();
}

TEST_F(ContainerlessUpdateE2E, CheckInstalledFindsAndDeletesACorruptFile) {
  ASSERT_TRUE(Update(v1_, Key()));
  ContainerlessUpdateParams p = Params(v1_);
  std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(p, nullptr));
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->CheckInstalled());
  std::ofstream(folder_ + "/readme.txt") << "READ ME\n";
  EXPECT_FALSE(u->CheckInstalled());
  EXPECT_FALSE(fs::exists(folder_ + "/readme.txt"));
}

// A python CDN of the tests' own (testsupport/), started with its arguments;
// it prints the port it serves on.
class ScriptedCdn {
 public:
  ScriptedCdn(const char* script, const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string path =
        std::string(QH_SOURCE_DIR) + "/contrib/qhl_kavo/source/kavo/game/containerless/testsupport/" + script;
    std::vector<const char*> argv = {"python3", path.c_str()};
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execvp("python3", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    if (out && std::fscanf(out, "%d", &port_) != 1) port_ = 0;
    if (out) std::fclose(out);
  }
  ~ScriptedCdn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Url(const char* address = "127.0.0.1") const {
    return std::string("http://") + address + ":" + std::to_string(port_);
  }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The held CDN's record: the held requests that came, the answers given only when the wait ran out,
// and the requests failed.
struct HeldRecord {
  size_t arrived = 0, early = 0, failed = 0;
};
bool ReadHeldRecord(const std::string& path, HeldRecord& out) {
  std::ifstream in(path);
  std::string arrivedWord, earlyWord, failedWord;
  return static_cast<bool>(in >> arrivedWord >> out.arrived >> earlyWord >> out.early >> failedWord >> out.failed);
}

// Writes the build configuration of `built` with `from`, the first after
// `field`, replaced by `to`, under its own key, which `built` then names.
bool RewriteBuildConfig(const peers::cdn::ProductGenerator& generator, peers::cdn::BuiltProduct& built,
                        const std::string& field, const std::string& from, const std::string& to) {
  std::ifstream in(generator.ObjectPath("config", built.buildKey), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.find(from, text.find(field));
  if (text.find(field) == std::string::npos || at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  built.buildKey = kavo::testing::KeyOf(kavo::testing::Md5Of(text));
  const fs::path written = generator.ObjectPath("config", built.buildKey);
  fs::create_directories(written.parent_path());
  return static_cast<bool>(std::ofstream(written, std::ios::binary) << text);
}

// Enough files for an encoding table a new connection would need three round trips for.
std::vector<ProductFile> ManyFiles() {
  std::vector<ProductFile> files;
  for (int i = 0; i < 3000; ++i) files.push_back({"many/" + std::to_string(i), "file " + std::to_string(i), {"Linux"}});
  return files;
}

TEST_F(ContainerlessUpdateE2E, AnEncodingTableOfSeveralFirstWindowsComesInPiecesSideBySide) {
  // Its requests are answered only once two have been asked for, or after a
  // wait shorter than the one after which the downloader asks a second host.
  const std::vector<ProductFile> files = ManyFiles();
  test::TempDir root;
  const peers::cdn::BuiltProduct built = peers::cdn::ProductGenerator(root.path(), options_).Build(files);
  ASSERT_GT(built.artifacts.at("encoding").eSize, 3u * 14600);
  const std::string record = install_ / "held";
  ScriptedCdn cdn("held_cdn.py", {root.path(), "127.0.0.1", built.encodingEKey.ToHexString(), "2", "3", record, "120"});
  ASSERT_GT(cdn.Port(), 0);
  std::unique_ptr<IContainerLessClientUpdate> u(
      CreateContainerLessClientUpdate(Params(built, "Linux", {cdn.Url()}), nullptr));
  ASSERT_TRUE(u) << recorder_.Errors();
  EXPECT_TRUE(RunUpdate(u.get())) << recorder_.Errors();
  EXPECT_TREE(Installed(folder_), Expected(files));
  HeldRecord held;
  ASSERT_TRUE(ReadHeldRecord(record, held));
  EXPECT_GE(held.arrived, 2u);
  EXPECT_EQ(held.early, 0u) << "the table was asked for in one request";
}

TEST_F(ContainerlessUpdateE2E, AnEncodingTableWhosePiecesDoNotDecodeIsFetchedWhole) {
  // The configuration gives the table's encoded size short: the pieces end
  // early, and the whole object is fetched as one.
  const std::vector<ProductFile> files = ManyFiles();
  peers::cdn::ProductGenerator generator(cdn_.path(), options_);
  peers::cdn::BuiltProduct built = generator.Build(files);
  const uint64_t size = built.artifacts.at("encoding").eSize;
  ASSERT_TRUE(RewriteBuildConfig(generator, built, "encoding-size", " " + std::to_string(size) + "\n",
                                 " " + std::to_string(size - 1000) + "\n"));
  ASSERT_TRUE(Update(built, Key())) << recorder_.Errors();
  EXPECT_TREE(Installed(folder_), Expected(files));
}

TEST_F(ContainerlessUpdateE2E, ACancelWhileTheConfigurationsAreAskedForEndsTheCreation) {
  // The answers wait for a third request that never comes: only the cancel ends the wait.
  constexpr int kHeldSeconds = 60;
  ScriptedCdn cdn("held_cdn.py", {cdn_.path(), "127.0.0.1", v1_.buildKey.ToHexString() + "," + v1_.cdnKey.ToHexString(),
                                  "3", std::to_string(kHeldSeconds), install_ / "held", "120"});
  ASSERT_GT(cdn.Port(), 0);
  const ContainerlessUpdateParams p = Params(v1_, "Linux", {cdn.Url()});
  ContainerlessCanceler canceler;
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    canceler.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(p, &canceler));
  const auto took = std::chrono::steady_clock::now() - start;
  cancel.join();
  EXPECT_FALSE(u);
  EXPECT_LT(took, std::chrono::seconds(kHeldSeconds / 2)) << "the creation waited for the answers";
  ASSERT_FALSE(recorder_.errors.empty());
  EXPECT_EQ(recorder_.errors[0].first, clupdater::CLU_BUILD_CONFIG) << recorder_.Errors();
}

TEST_F(ContainerlessUpdateE2E, ACdnConfigurationThatFailsAtFirstIsAskedForAgainByTheRun) {
  // Asked for beside the build configuration, the CDN configuration fails
  // every attempt of that download; whether the run has it decides the run,
  // which reports as ever.
  const std::string hex = v1_.cdnKey.ToHexString();
  const uint32_t attempts = qhl::StandardDownloaderParameters{}.maxAttempts;
  const struct {
    uint32_t fails;
    bool ok;
  } cases[] = {{attempts, true}, {1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("failing " + std::to_string(c.fails));
    fs::remove_all(folder_);
    recorder_.errors.clear();
    const std::string record = install_ / "held";
    fs::remove(record);
    ScriptedCdn cdn("held_cdn.py", {cdn_.path(), "127.0.0.1", hex, "0", "0", record, "120", std::to_string(c.fails)});
    ASSERT_GT(cdn.Port(), 0);
    // The phases reported before the data of the CDN configuration.
    std::vector<uint32_t> phases;
    std::atomic<bool> configReported{false};
    recorder_.onProgress = [&](uint32_t phase, const char* name) {
      if (name && *name)
        configReported = configReported || phase == clupdater::CLU_PHASE_CDN_CONFIG;
      else if (!configReported)
        phases.push_back(phase);
      return true;
    };
    std::unique_ptr<IContainerLessClientUpdate> u(
        CreateContainerLessClientUpdate(Params(v1_, "Linux", {cdn.Url()}), nullptr));
    ASSERT_TRUE(u);
    EXPECT_TRUE(recorder_.errors.empty()) << recorder_.Errors();
    // Failed before the run.
    HeldRecord held;
    for (int i = 0; i < 50 && !(ReadHeldRecord(record, held) && held.failed >= attempts); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(held.failed, attempts);
    EXPECT_EQ(held.arrived, 0u);
    bool ok = RunUpdate(u.get());
    // A later run asks again.
    if (ok) ok = RunUpdate(u.get());
    u.reset();
    recorder_.onProgress = nullptr;
    const std::vector<uint32_t> reported = {clupdater::CLU_PHASE_BUILD_CONFIG, clupdater::CLU_PHASE_BUILD_CONFIG,
                                            clupdater::CLU_PHASE_BUILD_CONFIG, clupdater::CLU_PHASE_CDN_CONFIG};
    EXPECT_EQ(phases, reported);
    EXPECT_EQ(configReported, c.ok);
    EXPECT_EQ(ok, c.ok) << recorder_.Errors();
    if (!c.ok) {
      ASSERT_EQ(recorder_.errors.size(), 1u) << recorder_.Errors();
      EXPECT_EQ(recorder_.errors[0].first, clupdater::CLU_CDN_CONFIG);
      EXPECT_EQ(recorder_.errors[0].second, "Failed to fetch CDN config - " + hex);
      continue;
    }
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
    EXPECT_TRUE(recorder_.errors.empty()) << recorder_.Errors();
    // Then had by each run.
    ASSERT_TRUE(ReadHeldRecord(record, held));
    EXPECT_EQ(held.failed, attempts);
    EXPECT_EQ(held.arrived, 2u);
  }
}

TEST_F(ContainerlessUpdateE2E, WhatOneRoundTripCanFetchIsAllAskedForBeforeAnyIsAnswered) {
  // The hosts answer the objects of a case only once all of them have been
  // asked for (and as many connections accepted as the case gives): fetched
  // one after the other, each would come only when the wait ran out.
  ASSERT_GE(v1_.archives.size(), 2u);
  const char* kFourHosts = "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4";
  const struct {
    const char* what;
    std::string suffixes;
    size_t count;
    const char* hosts;
    size_t connections = 0;  // also accepted before the answers
  } cases[] = {
      {"the configurations, both named by the installation info",
       v1_.buildKey.ToHexString() + "," + v1_.cdnKey.ToHexString(), 2, kFourHosts},
      {"the configurations, and the connections of the objects they name (four to each host)",
       v1_.buildKey.ToHexString() + "," + v1_.cdnKey.ToHexString(), 2, kFourHosts, 16},
      {"the encoding table and the install manifest, both named by the build configuration",
       v1_.encodingEKey.ToHexString() + "," + v1_.installEKey.ToHexString(), 2, "127.0.0.1"},
      {"the archive indices", ".index", v1_.archives.size(), kFourHosts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    const std::string record = install_ / "held";
    ScriptedCdn cdn("held_cdn.py", {cdn_.path(), c.hosts, c.suffixes, std::to_string(c.count), "20", record, "120", "0",
                                    std::to_string(c.connections)});
    ASSERT_GT(cdn.Port(), 0);
    std::vector<std::string> servers;
    std::istringstream hosts(c.hosts);
    for (std::string host; std::getline(hosts, host, ',');) servers.push_back(cdn.Url(host.c_str()));
    std::unique_ptr<IContainerLessClientUpdate> u(
        CreateContainerLessClientUpdate(Params(v1_, "Linux", servers), nullptr));
    ASSERT_TRUE(u) << recorder_.Errors();
    EXPECT_TRUE(RunUpdate(u.get())) << recorder_.Errors();
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
    HeldRecord held;
    ASSERT_TRUE(ReadHeldRecord(record, held));
    EXPECT_EQ(held.arrived, c.count);
    EXPECT_EQ(held.early, 0u) << "answered only when the wait ran out";
  }
}

TEST_F(ContainerlessUpdateE2E, AManifestKeyTheConfigurationGetsWrongIsTakenFromTheTable) {
  // The configuration names another object as the manifest's: its bytes fail
  // the manifest's content key, and the manifest comes by the table's key.
  peers::cdn::BuiltProduct wrong = v1_;
  ASSERT_TRUE(RewriteBuildConfig(*generator_, wrong, "install =", v1_.installEKey.ToHexString(),
                                 v1_.encodingEKey.ToHexString()));
  ASSERT_TRUE(Update(wrong, Key())) << recorder_.Errors();
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
}

TEST_F(ContainerlessUpdateE2E, AServerThatLiesOrStallsEndsTheDownloadInsteadOfTheProcess) {
  // A terabyte announced must not be reserved, nor taken in as it comes; a
  // stalled body must not hold the update forever. Either way the build
  // configuration cannot be had.
  for (const char* mode : {"huge-length", "flood", "stall"}) {
    SCOPED_TRACE(mode);
    // The CDN appends to the record how much of each answer's body it handed over.
    const std::string record = install_ / (std::string(mode) + ".sent");
    ScriptedCdn cdn("misbehaving_cdn.py", {mode, "60", record});
    ASSERT_GT(cdn.Port(), 0);
    ContainerlessUpdateParams p = Params(v1_, "Linux", {cdn.Url()});
    p.stallSeconds = 1;
    recorder_.errors.clear();
    std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(p, nullptr));
    EXPECT_FALSE(u);
    ASSERT_FALSE(recorder_.errors.empty());
    EXPECT_EQ(recorder_.errors[0].first, clupdater::CLU_BUILD_CONFIG) << recorder_.Errors();
    std::ifstream sent(record);
    for (long long bytes; sent >> bytes;) EXPECT_LT(bytes, 64ll << 20);
  }
}

TEST_F(ContainerlessUpdateE2E, FoldersThatChangeShapeEndAsExactlyTheNewBuildInEitherStrategy) {
  const peers::cdn::BuiltProduct s1 = generator_->Build(WithShapes1(Build1())),
                                 s2 = generator_->Build(WithShapes2(Build2()));
  const Snapshot newBuild = Expected(Linux(WithShapes2(Build2())));
  const struct {
    bool useTempForNew, earlyCleanup;
  } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.useTempForNew ? "temp for new" : "temp for old") +
                 (c.earlyCleanup ? ", early cleanup" : ""));
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(WithShapes1(Build1())));
    ASSERT_TRUE(Update(s2, s1.buildKey, c.useTempForNew, c.earlyCleanup)) << recorder_.Errors();
    EXPECT_TREE(Installed(folder_), newBuild);
    // Run again: the installed build stays as it is.
    ASSERT_TRUE(Update(s2, s1.buildKey, c.useTempForNew, c.earlyCleanup)) << recorder_.Errors();
    EXPECT_TREE(Installed(folder_), newBuild);
    EXPECT_TRUE(recorder_.errors.empty()) << recorder_.Errors();
  }
}

TEST_F(ContainerlessUpdateE2E, AManifestNamingTheUpdatesOwnRecordsIsRefusedSayingWhich) {
  for (const char* name : {"update.lock", "cleanup.journal", "Cleanup.Marker", "update.hashes"}) {
    SCOPED_TRACE(name);
    std::vector<ProductFile> files = Build2();
    files.push_back({name, "a build file under a bookkeeping name\n", {"Linux"}});
    const peers::cdn::BuiltProduct v = generator_->Build(files);
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1()));
    recorder_.errors.clear();
    EXPECT_FALSE(Update(v, v1_.buildKey));
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
    ASSERT_EQ(recorder_.errors.size(), 1u) << recorder_.Errors();
    EXPECT_EQ(recorder_.errors[0].first, clupdater::CLU_INSTALL_MANIFEST);
    EXPECT_NE(recorder_.errors[0].second.find(std::string("'") + name + "'"), std::string::npos) << recorder_.Errors();
  }
}

TEST_F(ContainerlessUpdateE2E, ALinkWhereTheBuildHasAPathIsReportedOnceAndLeavesTheOldBuild) {
  // Each link leads to a copy of what it replaces, outside the install folder.
  const struct {
    const char* path;
    bool folder;
  } cases[] = {{"data", true}, {"bin/app", false}, {"Game.app/Contents", true}, {"new", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::TempDir outside;
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1()));
    const std::string inside = folder_ + "/" + c.path, away = outside / "away";
    if (fs::exists(inside))
      fs::rename(inside, away);
    else
      fs::create_directories(away);
    fs::create_directories(fs::path(inside).parent_path());
    if (c.folder)
      fs::create_directory_symlink(away, inside);
    else
      fs::create_symlink(away, inside);
    const Snapshot installed = Installed(folder_), elsewhere = Snap(outside.path());
    recorder_.errors.clear();
    EXPECT_FALSE(Update(v2_, v1_.buildKey));
    EXPECT_TREE(Snap(outside.path()), elsewhere);
    EXPECT_TREE(Installed(folder_), installed);
    ASSERT_EQ(recorder_.errors.size(), 1u) << recorder_.Errors();
    EXPECT_NE(recorder_.errors[0].second.find("link"), std::string::npos) << recorder_.Errors();
    EXPECT_NE(recorder_.errors[0].second.find(inside), std::string::npos) << recorder_.Errors();
    // Nothing is left to wedge a later run: with the link gone the update goes through.
    EXPECT_FALSE(fs::exists(folder_ + "/" + kavo_ContainerlessUpdate::UpdateJournal::kName));
    fs::remove(inside);
    fs::rename(away, inside);
    ASSERT_TRUE(Update(v2_, v1_.buildKey)) << recorder_.Errors();
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build2())));
  }
}

// Every file of either build is whole, old or new, and nothing else is there:
// what an early cleanup promises, file by file.
bool EachFileOldOrNew(const Snapshot& after, const Snapshot& oldBuild, const Snapshot& newBuild) {
  for (const auto& [path, bytes] : after) {
    if (path.back() == '/') continue;
    auto o = oldBuild.find(path), n = newBuild.find(path);
    if ((o == oldBuild.end() || o->second != bytes) && (n == newBuild.end() || n->second != bytes)) return false;
  }
  for (const auto& [path, bytes] : newBuild)
    if (path.back() != '/' && oldBuild.count(path) && !after.count(path)) return false;
  return true;
}

bool HasCommitted(const Snapshot& killed) {
  auto j = killed.find(kavo_ContainerlessUpdate::UpdateJournal::kName);
  return j != killed.end() && (j->second.rfind("C\n", 0) == 0 || j->second.find("\nC\n") != std::string::npos);
}

TEST_F(ContainerlessUpdateE2E, ALinkMadeAfterACrashIsReportedOnceAndWedgesNoLaterRun) {
  // A run cut short left its journal; the user then put a link where one of its steps leads.
  test::TempDir outside;
  WriteTree(folder_, Linux(Build1()));
  const std::string temp = folder_ + "/data/.big.dat.1.1.temp";
  {
    kavo_ContainerlessUpdate::UpdateJournal journal(folder_);
    ASSERT_TRUE(journal.Add('N', temp));
  }
  fs::rename(folder_ + "/data", outside / "data");
  fs::create_directory_symlink(outside / "data", folder_ + "/data");
  outside.WriteFile("data/.big.dat.1.1.temp", "not the update's");
  EXPECT_FALSE(Update(v2_, v1_.buildKey));
  ASSERT_EQ(recorder_.errors.size(), 1u) << recorder_.Errors();
  EXPECT_NE(recorder_.errors[0].second.find("link"), std::string::npos) << recorder_.Errors();
  EXPECT_EQ(outside.ReadFile("data/.big.dat.1.1.temp"), "not the update's");
  EXPECT_FALSE(fs::exists(folder_ + "/" + kavo_ContainerlessUpdate::UpdateJournal::kName));
  // The link gone, the next run goes through.
  fs::remove(folder_ + "/data");
  fs::remove(outside / "data/.big.dat.1.1.temp");
  fs::rename(outside / "data", folder_ + "/data");
  ASSERT_TRUE(Update(v2_, v1_.buildKey)) << recorder_.Errors();
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build2())));
}

// Swaps a folder of the install for a link to a copy outside just before the first rename
// inside it: between the update's look at the folder and its step.
std::string gSwapFolder, gSwapTo;
Snapshot gOutsideAtSwap;
void SwapHook(const char* what, const char* path) {
  if (gSwapFolder.empty() || std::strcmp(what, "rename") != 0 || std::string(path).rfind(gSwapFolder + "/", 0) != 0)
    return;
  fs::rename(gSwapFolder, gSwapTo);
  fs::create_directory_symlink(gSwapTo, gSwapFolder);
  gOutsideAtSwap = Snap(gSwapTo);
  gSwapFolder.clear();
}

TEST_F(ContainerlessUpdateE2E, AFolderSwappedForALinkUnderwayLeadsNothingOutside) {
  for (bool useTempForNew : {true, false}) {
    SCOPED_TRACE(useTempForNew ? "temp for new" : "temp for old");
    test::TempDir outside;
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1()));
    gSwapFolder = folder_ + "/data";
    gSwapTo = outside / "data";
    kavo_ContainerlessUpdate::SetFsStepHook(SwapHook);
    EXPECT_FALSE(Update(v2_, v1_.buildKey, useTempForNew));
    kavo_ContainerlessUpdate::SetFsStepHook(nullptr);
    ASSERT_TRUE(gSwapFolder.empty()) << "no rename inside the folder was reached";
    EXPECT_TREE(Snap(gSwapTo), gOutsideAtSwap);
  }
}

struct KillMode {
  const char* name;
  bool useTempForNew;
  bool failLate;      // a missing object at the end makes the run roll back
  bool wholeFiles;    // no old build named: no patches, and no file found obsolete
  bool earlyCleanup;  // old files go as their successors land: old or new file by file
};

void PrintTo(const KillMode& mode, std::ostream* out) { *out << mode.name; }

// One test per mode, so that each stays well inside the time a test may take.
class KillPointE2E : public ContainerlessUpdateE2E, public ::testing::WithParamInterface<KillMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, KillPointE2E,
                         ::testing::Values(KillMode{"TempForNew", true, false, false, false},
                                           KillMode{"TempForOld", false, false, false, false},
                                           KillMode{"TempForOldWholeFiles", false, false, true, false},
                                           KillMode{"EarlyCleanup", true, false, false, true},
                                           KillMode{"EarlyCleanupTempForOld", false, false, false, true},
                                           KillMode{"Rollback", true, true, false, false},
                                           KillMode{"RollbackTempForOld", false, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(KillPointE2E, KillAtEveryStepLeavesTheOldOrTheNewBuild) {
  // Small files: the update runs once per step.
  constexpr size_t kScale = 100;
  const KillMode& mode = GetParam();
  generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
  std::vector<ProductFile> build1 = WithShapes1(Build1(kScale)), build2 = WithShapes2(Build2(kScale));
  // Without the old build the update cannot tell z/w.txt from a file of the user's, and refuses to
  // replace the folder z with a file (tested on its own): z comes new.
  if (mode.wholeFiles)
    build1.erase(std::find_if(build1.begin(), build1.end(), [](const ProductFile& f) { return f.path == "z/w.txt"; }));
  const std::vector<ProductFile> files1 = Linux(build1);
  v1_ = generator_->Build(build1);
  v2_ = generator_->Build(build2);
  const Snapshot oldBuild = Expected(files1);
  const std::string killedCopy = install_ / "killed";
  {
    Snapshot newBuild = Expected(Linux(build2));
    if (mode.wholeFiles) {
      // Unknown to the update, the old-only files stay.
      test::AddFile(newBuild, "data/old.txt", oldBuild.at("data/old.txt"));
      test::AddFile(newBuild, "gone/deep/only.txt", oldBuild.at("gone/deep/only.txt"));
    }
    if (mode.failLate) fs::remove(generator_->ObjectPath("data", v2_.files.at("new/dir/added.txt").eKey));
    auto acceptable = [&](const Snapshot& after) {
      if (mode.earlyCleanup) return EachFileOldOrNew(after, oldBuild, newBuild);
      return after == oldBuild || (after == newBuild && !mode.failLate);
    };
    int total = -1;
    for (int killAt = 1;; ++killAt) {
      fs::remove_all(folder_);
      WriteTree(folder_, files1);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        gKillAt = total < 0 ? 0 : killAt;
        gSteps = 0;
        kavo_ContainerlessUpdate::SetFsStepHook(KillHook);
        ContainerlessUpdateParams p = Params(v2_);
        if (!mode.wholeFiles) p.oldBuildConfigKey = v1_.buildKey;
        p.useTempForNew = mode.useTempForNew;
        p.earlyCleanup = mode.earlyCleanup;
        p.reporter = nullptr;
        const bool ok = RunInChild(p);
        if (gKillAt == 0) std::ofstream(install_ / "steps") << gSteps;
        ::_exit(ok || mode.failLate ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (total < 0) {
        // The first run counts the steps.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        total = std::stoi(install_.ReadFile("steps"));
        ASSERT_GT(total, 5);
        EXPECT_TREE(Installed(folder_), mode.failLate ? oldBuild : newBuild);
        killAt = 0;
        continue;
      }
      if (killAt > total) break;
      if (RanThroughItsSteps(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << killAt;
        EXPECT_TREE(Installed(folder_), mode.failLate ? oldBuild : newBuild);
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << killAt;
      const Snapshot killed = Installed(folder_);
      const std::string journal = killed.count(kavo_ContainerlessUpdate::UpdateJournal::kName)
                                      ? killed.at(kavo_ContainerlessUpdate::UpdateJournal::kName)
                                      : std::string("none");
      // Killed in the commit or its cleanup: the recovery itself is killed at each of its steps,
      // and the one after it must still end in one of the builds.
      if (HasCommitted(killed)) {
        fs::remove_all(killedCopy);
        fs::copy(folder_, killedCopy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (int recoveryKillAt = 1;; ++recoveryKillAt) {
          fs::remove_all(folder_);
          fs::copy(killedCopy, folder_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
          const pid_t recovery = ::fork();
          ASSERT_GE(recovery, 0);
          if (recovery == 0) {
            gKillAt = recoveryKillAt;
            gSteps = 0;
            kavo_ContainerlessUpdate::SetFsStepHook(KillHook);
            ::_exit(RecoverInstallFolder(folder_) == E_SUCCESS ? 0 : 1);
          }
          ASSERT_EQ(::waitpid(recovery, &status, 0), recovery);
          const bool ranThrough = WIFEXITED(status);
          if (ranThrough)
            ASSERT_EQ(WEXITSTATUS(status), 0) << "step " << killAt;
          else
            ASSERT_EQ(RecoverInstallFolder(folder_), E_SUCCESS) << "step " << killAt;
          const Snapshot after = Installed(folder_);
          ASSERT_TRUE(acceptable(after)) << "killed at step " << killAt << " of " << total
                                         << ", the recovery at its step " << recoveryKillAt << ":\n"
                                         << Describe(after) << "journal:\n"
                                         << journal;
          if (ranThrough) break;
        }
        fs::remove_all(folder_);
        fs::copy(killedCopy, folder_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      }
      ASSERT_EQ(RecoverInstallFolder(folder_), E_SUCCESS) << "step " << killAt;
      const Snapshot after = Installed(folder_);
      ASSERT_TRUE(acceptable(after)) << "killed at step " << killAt << " of " << total << ":\n"
                                     << Describe(after) << "as killed:\n"
                                     << Describe(killed) << "journal:\n"
                                     << journal;
    }
  }
}

TEST_F(ContainerlessUpdateE2E, APowerCutAtAnyStepOfTheCommitLeavesTheOldOrTheNewBuild) { CutThePowerAtEachStep(-1); }

// Files are made only once the journal names them durably, the notes of several synced at once:
// a cut anywhere leaves no file of the run that a recovery would not know to remove. Without
// ordered data, a journal line not synced is lost even when a later file's name survives.
TEST_F(ContainerlessUpdateE2E, APowerCutAtAnyStepOfTheInstallationLeavesTheOldOrTheNewBuild) {
  CutThePowerAtEachStep(0, "data=writeback", true);
}

}  // namespace
}  // namespace kavo
