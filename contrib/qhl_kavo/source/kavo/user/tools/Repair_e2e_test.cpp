// The repair and installer tools over a real local container that a client
// handler filled from nginx serving a generated product: damage in the
// container and in the installed files is found, and the install comes back
// byte for byte.

#include "kavo/tools/Repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "kavo/Config.h"
#include "kavo/client_handler/ClientHandler.h"
#include "kavo/client_handler/DirectoryHandler.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/encoding/EncodingHandler.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/testsupport/FileBytes.h"
#include "kavo/testsupport/InstalledTree.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "kavo/testsupport/ToolRecorder.h"
#include "kavo/testsupport/TreeSnapshot.h"
#include "kavo/tools/InstallerTool.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using peers::cdn::BuiltProduct;
using peers::cdn::ProductFile;
using test::Snap;
using test::Snapshot;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += std::string{digits[b >> 4], digits[b & 15]};
  return out;
}

std::vector<ProductFile> Files() {
  return {
      {"bin/app", testing::RandomBytes(600000, 11), {"Linux"}},  // blocks of a table
      {"bin/app.exe", testing::RandomBytes(2000, 12), {"Windows"}},
      {"data/levels.pak", testing::RandomBytes(90000, 13), {"Linux"}},
      {"data/small.txt", "a small file\n", {"Linux"}},
      {"loose.bin", testing::RandomBytes(30000, 14), {"Linux"}},
      {"empty.dat", "", {"Linux"}},
  };
}

Snapshot Expected() { return test::InstalledTree(Files()); }

// What a host of the tools holds while it installs: a client handler over
// the local storage, the build's encoding table read through it, and the
// configuration folder of that storage.
struct Host {
  ClientHandler* client = nullptr;
  IEncodingHandler* encoding = nullptr;
  DirectoryHandler* config = nullptr;
  ~Host() {
    if (encoding) encoding->Release();
    if (config) config->Release();
    if (client) client->Release();
  }
};

class RepairE2E : public ::testing::Test {
 protected:
  void SetUp() override { Generate(peers::cdn::ProductOptions()); }

  void Generate(peers::cdn::ProductOptions o, const std::vector<ProductFile>& files = Files()) {
    o.patches = false;
    o.loosePaths = {"loose.bin", "data/small.txt"};
    server_.reset();
    fs::remove_all(tmp_ / "cdn");
    generator_ = std::make_unique<peers::cdn::ProductGenerator>(tmp_ / "cdn", o);
    built_ = generator_->Build(files);
    options_ = o;
    server_ = test::Serve(tmp_ / "cdn");
    ASSERT_TRUE(server_);
  }

  InstallInfoEntry Entry() const {
    InstallationInfo info = MakeInstallationInfo(built_.buildKey, built_.cdnKey, options_.cdnPath.c_str(),
                                                 {server_->BaseUrl()}, "1", "Linux", keyName_.c_str(), Key(), "");
    InstallInfoEntry e = *info.FindActiveEntry();
    e.branch = "main";
    return e;
  }

  // A client handler over the storage, as the host of the installer tool
  // makes it; false with the error when it cannot be made.
  bool Open(Host& host, Error* error = nullptr) {
    fs::create_directories(storage_);
    InstallationInfo info;
    info.AddEntry(Entry());
    info.MakeBranchActive("main");
    ClientHandlerParams p;
    p.installationInfo = &info;
    p.basePath = storage_;
    p.keyDirectory = keys_;
    p.keyRingKey = keyRing_;
    Error e = E_FAILURE;
    host.client = ClientHandler::Initialize(p, &e, nullptr);
    if (error) *error = e;
    if (!host.client) return false;
    EncodingHandlerOptions eo;
    eo.storage = host.client->GetDataStreamingHandler();
    eo.tableCKey = host.client->GetEncodingCKey();
    eo.tableEKey = host.client->GetEncodingEKey();
    eo.keyService = host.client->GetKeyService();
    std::string text(host.client->GetBuildConfigText(nullptr, 0), '\0');
    host.client->GetBuildConfigText(text.data(), text.size());
    BuildConfig config;
    if (!config.Parse(text.data(), text.size(), host.client->GetBuildConfigKey())) return false;
    eo.tableCSize = config.encodingSize[0];
    eo.tableESize = config.encodingSize[1];
    host.encoding = CreateEncodingHandler(eo, &e);
    const std::string configFolder = storage_ + "/config";
    DirectoryHandler::Parameters c;
    c.path = configFolder.c_str();
    host.config = CreateDirectoryHandler(c, &e);
    return host.encoding && host.config;
  }

  // Installs the build (files already good are kept) and saves the table.
  int Install() {
    Host host;
    Error e = E_SUCCESS;
    if (!Open(host, &e)) {
      recorder_.messages.push_back(std::string("client handler: ") + GetErrorName(e) + "\n");
      return -1;
    }
    std::unique_ptr<InstallerTool> tool(
        CreateInstallerTool(host.config, host.client, host.encoding, install_.c_str(), &recorder_, storage_.c_str()));
    if (!tool) return -2;
    InstallInfoEntry entry = Entry();
    int code = tool->Prepare(entry);
    if (code == InstallerTool::kOk) code = tool->Install();
    if (code == InstallerTool::kOk && !tool->SaveInstallInfo(table_.c_str())) code = -3;
    return code;
  }

  bool RepairByHash() {
    return kavo::RepairByHash(install_.c_str(), storage_.c_str(), table_.c_str(), keys_.c_str(), keyName_.c_str());
  }

  // Every data file of the container, by name.
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(storage_ + "/data"))
      if (e.path().filename().string().rfind("data.", 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Flips one byte inside the stored copy of an object; false when the
  // container holds no copy of it.
  bool FlipStored(const Key& eKey) {
    std::string object = test::ReadFile(generator_->ObjectPath("data", eKey));
    for (const auto& [path, f] : built_.files)
      if (f.eKey == eKey && !f.loose)
        object = test::ReadFile(generator_->ObjectPath("data", f.archive)).substr(f.offset, f.eSize);
    if (object.size() < 64) return false;
    const std::string probe = object.substr(object.size() / 2 - 16, 32);
    for (const std::string& file : DataFiles()) {
      std::string bytes = test::ReadFile(file);
      const size_t at = bytes.find(probe);
      if (at == std::string::npos) continue;
      bytes[at + 16] = static_cast<char>(bytes[at + 16] ^ 0x5a);
      test::WriteFile(file, bytes);
      return true;
    }
    return false;
  }

  // Forgets an object the way storage deletes one.
  void RemoveStored(const Key& eKey) {
    Host host;
    ASSERT_TRUE(Open(host));
    QueryParams q;
    q.kind = QA_WRITE_DATA;
    q.key = eKey;
    q.span = kWholeKeySpan;
    q.flags = QF_NOT_RESIDENT | QF_DELETE_KEY;
    ASSERT_EQ(host.client->GetDataStorageHandler()->Query(q).error, E_SUCCESS);
  }

  // Changes the location of the object's entry in whichever index file maps
  // it, leaving the entry's check as it was.
  bool DamageIndexEntry(const Key& eKey) {
    const std::string key(reinterpret_cast<const char*>(eKey.bytes), 9);
    bool damaged = false;
    for (const auto& e : fs::directory_iterator(storage_ + "/data")) {
      if (e.path().extension() != ".idx") continue;
      std::string bytes = test::ReadFile(e.path());
      for (size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1)) {
        bytes[at + 11] = static_cast<char>(bytes[at + 11] ^ 0x10);
        damaged = true;
      }
      if (damaged) test::WriteFile(e.path(), bytes);
    }
    return damaged;
  }

  // One byte flipped in the middle of every archive index kept in storage.
  bool DamageArchiveIndices() {
    bool any = false;
    for (const auto& e : fs::directory_iterator(storage_ + "/indices")) {
      std::string bytes = test::ReadFile(e.path());
      if (bytes.empty()) continue;
      bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x20);
      test::WriteFile(e.path(), bytes);
      any = true;
    }
    return any;
  }

  // A product whose objects are sealed under a key file's key and whose files'
  // blocks are encrypted under a keyring key; the keyring is a configuration
  // file of its own, sealed like every object.
  void GenerateEncrypted() {
    peers::cdn::ProductOptions o;
    o.objectKey = kObjectKey;
    o.blockKeyId = kBlockKeyId;
    o.blockKey = kBlockKey;
    Generate(o);
    const std::string ring = "key-" + Hex(kBlockKeyId) + " = " + Hex(kBlockKey) + "\n";
    keyRing_ = testing::KeyOf(testing::Md5Of(ring));
    std::string sealed = ring;
    testing::Salsa20XorSodium(kObjectKey, keyRing_.bytes + keyRing_.size - 8, 0, sealed);
    const std::string path = generator_->ObjectPath("config", keyRing_);
    fs::create_directories(fs::path(path).parent_path());
    test::WriteFile(path, sealed);
    keyName_ = "product";
    WriteKeyFile(kObjectKey);
  }

  // The key file: the key, then the first 4 bytes of its MD5.
  void WriteKeyFile(const std::string& key) {
    fs::create_directories(keys_);
    test::WriteFile(keys_ + "/" + keyName_ + ".pk", key + testing::Md5Of(key).substr(0, 4));
  }

  static inline const std::string kObjectKey = "0123456789abcdefFEDCBA9876543210";
  static inline const std::string kBlockKeyId = "\x01\x23\x45\x67\x89\xab\xcd\xef", kBlockKey = std::string(16, '\x42');

  test::TempDir tmp_;
  std::string storage_ = tmp_ / "storage", install_ = tmp_ / "game", table_ = tmp_ / "table";
  std::string keys_ = tmp_ / "keys", keyName_;
  Key keyRing_;
  peers::cdn::ProductOptions options_;
  std::unique_ptr<peers::cdn::ProductGenerator> generator_;
  BuiltProduct built_;
  std::unique_ptr<peers::NginxServer> server_;
  test::ToolRecorder recorder_;
  test::LogCapture log_;
};

TEST_F(RepairE2E, AHealthyInstallInAContainerPasses) {
  ASSERT_EQ(Install(), InstallerTool::kOk) << recorder_.All() << log_.All();
  EXPECT_TREE(Snap(install_), Expected());
  EXPECT_FALSE(DataFiles().empty());
  EXPECT_TRUE(RepairByHash()) << log_.All();
  EXPECT_TRUE(CheckBySize(install_.c_str(), storage_.c_str(), table_.c_str())) << log_.All();
}

TEST_F(RepairE2E, DamageInTheContainerAndTheInstallIsRepairedToTheProduct) {
  struct Case {
    const char* name;
    const char* file;  // the installed file that is broken too
    std::function<void()> damage;
    std::string fetched;  // the only object fetched again ("?": not checked)
    // Damage that only the install meets is marked there and repaired by
    // the next repair: two rounds.
    int rounds = 1;
  };
  const Key& levels = built_.files.at("data/levels.pak").archive;
  const std::vector<Case> cases = {
      {"bytes flipped in a stored object", "data/levels.pak",
       [this] { ASSERT_TRUE(FlipStored(built_.files.at("data/levels.pak").eKey)); }, levels.ToHexString()},
      {"bytes flipped in the stored install manifest", "bin/app",
       [this] { ASSERT_TRUE(FlipStored(built_.installEKey)); }, built_.installEKey.ToHexString()},
      {"an object removed", "loose.bin", [this] { RemoveStored(built_.files.at("loose.bin").eKey); },
       built_.files.at("loose.bin").eKey.ToHexString()},
      // The rebuilt index still maps every record: nothing is fetched again.
      {"an index entry damaged", "bin/app", [this] { ASSERT_TRUE(DamageIndexEntry(built_.files.at("bin/app").eKey)); },
       ""},
      {"a data file cut short", "bin/app",
       [this] {
         ASSERT_FALSE(DataFiles().empty());
         fs::resize_file(DataFiles().back(), fs::file_size(DataFiles().back()) / 2);
       },
       "?"},
      // The archive's index comes again, and so do the removed object's bytes from the archive: a
      // removed object never comes back from the rebuild.
      {"an archive index damaged", "data/levels.pak",
       [this] {
         ASSERT_TRUE(DamageArchiveIndices());
         RemoveStored(built_.files.at("data/levels.pak").eKey);
       },
       levels.ToHexString(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(storage_);
    fs::remove_all(install_);
    recorder_ = test::ToolRecorder();
    ASSERT_EQ(Install(), InstallerTool::kOk) << recorder_.All() << log_.All();
    c.damage();
    {
      std::fstream f(install_ + "/" + c.file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(1000);
      f.put('\x01');
    }
    EXPECT_FALSE(RepairByHash()) << log_.All();
    EXPECT_FALSE(fs::exists(install_ + "/" + c.file));
    EXPECT_FALSE(HasRepairMarker(storage_.c_str(), nullptr));
    size_t before = server_->ReadAccessLog().size();
    if (c.rounds == 2) {
      EXPECT_NE(Install(), InstallerTool::kOk);
      EXPECT_TRUE(HasRepairMarker(storage_.c_str(), nullptr));
      EXPECT_FALSE(RepairByHash()) << log_.All();
      EXPECT_FALSE(HasRepairMarker(storage_.c_str(), nullptr));
      before = server_->ReadAccessLog().size();
    }
    ASSERT_EQ(Install(), InstallerTool::kOk) << recorder_.All() << log_.All();
    const std::string requests = server_->ReadAccessLog().substr(before);
    if (c.fetched != "?") {
      std::istringstream lines(requests);
      size_t gets = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line.find("\"GET ") == std::string::npos) continue;
        ++gets;
        EXPECT_NE(line.find(c.fetched), std::string::npos) << line;
      }
      EXPECT_EQ(gets > 0, !c.fetched.empty()) << requests;
    }
    EXPECT_TREE(Snap(install_), Expected());
    EXPECT_TRUE(RepairByHash()) << log_.All();
  }
}

TEST_F(RepairE2E, AnEncryptedProductIsInstalledAndRepairedWithItsKeyFile) {
  GenerateEncrypted();
  ASSERT_EQ(Install(), InstallerTool::kOk) << recorder_.All() << log_.All();
  EXPECT_TREE(Snap(install_), Expected());
  EXPECT_TRUE(RepairByHash()) << log_.All();

  // Without local storage the manifest comes from the CDN, opened with the
  // key file before it is decoded.
  fs::remove_all(storage_);
  fs::remove(install_ + "/bin/app");
  {
    std::fstream f(install_ + "/data/levels.pak", std::ios::in | std::ios::out | std::ios::binary);
    f.put('\x7f');
  }
  EXPECT_FALSE(RepairByHash()) << log_.All();
  EXPECT_FALSE(fs::exists(install_ + "/data/levels.pak"));
  EXPECT_FALSE(log_.Contains("Repair: failed to read IM")) << log_.All();
  ASSERT_EQ(Install(), InstallerTool::kOk) << recorder_.All() << log_.All();
  EXPECT_TREE(Snap(install_), Expected());
  EXPECT_TRUE(RepairByHash()) << log_.All();
}

TEST_F(RepairE2E, AWrongOrMissingKeyIsAClearErrorAndWritesNothingWrong) {
  GenerateEncrypted();
  ASSERT_EQ(Install(), InstallerTool::kOk) << recorder_.All() << log_.All();
  const Snapshot installed = Snap(install_);
  const std::string goodTable = test::ReadFile(table_);
  struct Case {
    const char* name;
    std::function<void()> breakKeys;
    const char* repairSays;   // the repair's log, with the manifest from the CDN
    const char* installSays;  // the log of a fresh install's client handler
  };
  const std::vector<Case> cases = {
      {"another key in the key file", [this] { WriteKeyFile(std::string(32, '\x11')); }, "Repair: failed to decode IM",
       "failed to fetch CDN configuration file"},
      {"no key file", [this] { fs::remove_all(keys_); }, "Failed to open Pangolin Key",
       "failed to create download component"},
      {"a key file that fails its check",
       [this] {
         fs::create_directories(keys_);
         test::WriteFile(keys_ + "/" + keyName_ + ".pk", kObjectKey + "XXXX");
       },
       "Broken Pangolin Key", "failed to create download component"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(storage_);
    c.breakKeys();
    // A repair that cannot open the manifest deletes nothing, not even a
    // file that is really broken.
    fs::copy_file(install_ + "/loose.bin", tmp_ / "loose.bin", fs::copy_options::overwrite_existing);
    std::ofstream(install_ + "/loose.bin", std::ios::binary | std::ios::app) << "x";
    {
      test::LogCapture log;
      EXPECT_FALSE(RepairByHash());
      EXPECT_TRUE(log.Contains(c.repairSays)) << log.All();
      EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "repair", "Repair: failed to read IM")) << log.All();
    }
    EXPECT_TRUE(fs::exists(install_ + "/loose.bin"));
    fs::copy_file(tmp_ / "loose.bin", install_ + "/loose.bin", fs::copy_options::overwrite_existing);
    {
      test::LogCapture log;
      EXPECT_NE(Install(), InstallerTool::kOk);
      EXPECT_TRUE(log.Contains(c.installSays)) << log.All();
    }
    EXPECT_TREE(Snap(install_), installed);
    EXPECT_EQ(test::ReadFile(table_), goodTable);
    // Nothing the wrong key opened was stored.
    for (const char* area : {"config", "indices"}) {
      if (!fs::exists(storage_ + "/" + area)) continue;
      for (const auto& e : fs::recursive_directory_iterator(storage_ + "/" + area))
        EXPECT_FALSE(e.is_regular_file()) << e.path();
    }
    EXPECT_TRUE(!fs::exists(storage_ + "/data") || DataFiles().empty());
  }
  // With the right key again everything works from where it was left.
  WriteKeyFile(kObjectKey);
  fs::remove(install_ + "/bin/app");
  ASSERT_EQ(Install(), InstallerTool::kOk) << recorder_.All() << log_.All();
  EXPECT_TREE(Snap(install_), Expected());
}

TEST_F(RepairE2E, BlocksWithoutTheirKeyringAreNotInstalled) {
  GenerateEncrypted();
  const Key ring = keyRing_;
  keyRing_ = Key();
  EXPECT_EQ(Install(), InstallerTool::kReadFailed) << recorder_.All();
  EXPECT_TRUE(recorder_.Said("E_MISSING_CRYPTKEY")) << recorder_.All();
  // Nothing of the build stays, so no file holds what the blocks could not give.
  EXPECT_TREE(Snap(install_), Snapshot());
  keyRing_ = ring;
  recorder_ = test::ToolRecorder();
  ASSERT_EQ(Install(), InstallerTool::kOk) << recorder_.All() << log_.All();
  EXPECT_TREE(Snap(install_), Expected());
}

TEST_F(RepairE2E, AManifestEntryWithoutAnInstallPathStopsTheInstall) {
  std::vector<ProductFile> files = Files();
  files.insert(files.begin() + 2, {"", "a file without a name", {"Linux"}});
  Generate(peers::cdn::ProductOptions(), files);
  EXPECT_EQ(Install(), InstallerTool::kNoInstallPath);
  ASSERT_FALSE(recorder_.errors.empty());
  EXPECT_EQ(recorder_.errors[0], std::make_pair(int{InstallerTool::kNoInstallPath}, std::string()));
  EXPECT_TRUE(recorder_.Said("Failed to get install path for manifest entry (CKey = '" +
                             built_.files.at("").cKey.ToHexString() + "')\n"))
      << recorder_.All();
  // The files written before it are taken back; the table names no build.
  EXPECT_FALSE(fs::exists(install_ + "/bin/app"));
  EXPECT_FALSE(fs::exists(table_));
}

}  // namespace
}  // namespace kavo
