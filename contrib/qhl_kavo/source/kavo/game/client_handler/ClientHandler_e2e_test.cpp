// The client handler over a generated product served by nginx: content read
// by key and by name, fetched once and then local; a host serving damaged
// objects, repaired from a sound host; a pre-download's progress told as its
// bytes arrive; an initialisation cancelled while its download hangs.

#include "kavo/client_handler/ClientHandler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kavo/MD5Util.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/game/download/testsupport/LentDownloader.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/manifest/InstallManifest.h"
#include "kavo/testsupport/FileBytes.h"
#include "kavo/testsupport/HandlerRef.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/QueryRead.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"
#include "qhl_dl2/testsupport/CdnCluster.h"
#include "qhl_dl2/testsupport/PatternFile.h"

namespace kavo {
namespace {

struct Steps : ClientHandlerReporter {
  std::vector<Key> archives;
  std::atomic<int> fetches{0};
  std::function<void(const char*)> onFetch;
  void OnArchive(const Key& key, uint64_t) override { archives.push_back(key); }
  void OnFetch(const char* name, const Key&) override {
    ++fetches;
    if (onFetch) onFetch(name);
  }
};

class ClientHandlerE2E : public testing::Test {
 protected:
  void SetUp() override {
    peers::cdn::ProductOptions o;
    o.patches = false;
    o.loosePaths = {"loose.bin"};
    gen_ = std::make_unique<peers::cdn::ProductGenerator>(root_.path(), o);
    files_ = {{"bin/app", qhl::testing::PatternBytes(70000), {"Linux"}},
              {"docs/readme.txt", "read me first\n", {"Linux"}},
              {"loose.bin", qhl::testing::PatternBytes(5000).substr(1000), {"Linux"}}};
    built_ = gen_->Build(files_);
    nginx_ = test::Serve(root_.path());
    ASSERT_TRUE(nginx_);
  }

  ClientHandlerParams Params(std::vector<std::string> servers) {
    info_ = MakeInstallationInfo(built_.buildKey, built_.cdnKey, "tpr/product", std::move(servers), "1.0", "Linux", "",
                                 Key(), "");
    ClientHandlerParams p;
    p.installationInfo = &info_;
    p.basePath = local_.path();
    return p;
  }

  // The install manifest names every file; its entries give the content keys.
  void ExpectEveryFileByName(ClientHandler* handler) {
    std::string manifest = test::Read(handler, built_.installCKey, 1 << 20);
    ASSERT_FALSE(manifest.empty());
    InstallManifest im;
    ASSERT_GT(im.ParseBinary(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()), 0u);
    size_t found = 0;
    for (const peers::cdn::ProductFile& f : files_) {
      for (const InstallEntry& e : im.Entries()) {
        if (e.installPath != f.path) continue;
        ++found;
        EXPECT_EQ(test::Read(handler, e.contentKey, e.contentSize), f.data) << f.path;
      }
    }
    EXPECT_EQ(found, files_.size());
  }

  test::TempDir root_, local_;
  std::unique_ptr<peers::cdn::ProductGenerator> gen_;
  std::vector<peers::cdn::ProductFile> files_;
  peers::cdn::BuiltProduct built_;
  std::unique_ptr<peers::NginxServer> nginx_;
  InstallationInfo info_;
};

TEST_F(ClientHandlerE2E, ReadsAProductByKeyAndByNameAndKeepsWhatItFetched) {
  Steps steps;
  ClientHandlerParams p = Params({nginx_->BaseUrl() + "/"});
  p.reporter = &steps;
  p.preDownloadMask = 1 | 4;  // the encoding table and the install manifest ahead
  Error e = E_FAILURE;
  {
    test::LogCapture log;
    test::HandlerRef c{ClientHandler::Initialize(p, &e, nullptr)};
    ASSERT_EQ(e, E_SUCCESS) << log.All();
    ASSERT_TRUE(c.h);
    EXPECT_EQ(c.h->GetCdnConfigKey(), built_.cdnKey);
    EXPECT_EQ(steps.archives, built_.archives);
    for (const peers::cdn::ProductFile& f : files_) {
      const peers::cdn::BuiltFile& b = built_.files.at(f.path);
      EXPECT_EQ(test::Read(c.h, b.cKey, b.cSize), f.data) << f.path;
    }
    ExpectEveryFileByName(c.h);
    EXPECT_TRUE(std::filesystem::exists(local_ / "indices"));
  }
  // Everything read is local now: a second handler reads it with the CDN
  // gone, through a fresh stack over the same storage.
  const std::string log = nginx_->ReadAccessLog();
  nginx_.reset();
  ClientHandlerParams again = Params({"http://127.0.0.1:1/"});
  again.localOnly = true;
  test::HandlerRef local{ClientHandler::Initialize(again, &e, nullptr)};
  ASSERT_EQ(e, E_SUCCESS);
  for (const peers::cdn::ProductFile& f : files_) {
    const peers::cdn::BuiltFile& b = built_.files.at(f.path);
    EXPECT_EQ(test::Read(local.h, b.cKey, b.cSize), f.data) << f.path;
  }
  ExpectEveryFileByName(local.h);
  EXPECT_FALSE(log.empty());
}

TEST_F(ClientHandlerE2E, ADamagedObjectIsRefusedNotHandedOut) {
  // A host serves the same tree with the loose object's bytes damaged.
  test::TempDir bad;
  std::filesystem::copy(root_.path(), bad.path(), std::filesystem::copy_options::recursive);
  const peers::cdn::BuiltFile& loose = built_.files.at("loose.bin");
  ASSERT_TRUE(loose.loose);
  const std::string object = gen_->ObjectPath("data", loose.eKey);
  const std::string damaged = bad.path() + object.substr(root_.path().size());
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(loose.eSize - 100));
    f.write("XXXXXXXXXXXXXXXX", 16);
  }
  auto badHost = test::Serve(bad.path());
  ASSERT_TRUE(badHost);

  {
    Error e = E_FAILURE;
    test::TempDir other;
    ClientHandlerParams p = Params({badHost->BaseUrl() + "/"});
    p.basePath = other.path();
    test::HandlerRef c{ClientHandler::Initialize(p, &e, nullptr)};
    ASSERT_EQ(e, E_SUCCESS);
    Error read = E_SUCCESS;
    EXPECT_EQ(test::Read(c.h, loose.cKey, loose.cSize, 0, &read), "");
    EXPECT_NE(read, E_SUCCESS);
    // The host's sound objects still read.
    const peers::cdn::BuiltFile& app = built_.files.at("bin/app");
    EXPECT_EQ(test::Read(c.h, app.cKey, app.cSize), files_[0].data);
  }
}

void Damage(const std::string& path, uint64_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write("XXXXXXXXXXXXXXXX", 16);
  ASSERT_TRUE(f.good()) << path;
}

TEST_F(ClientHandlerE2E, DamagedObjectsComeFromTheOtherHostAndOnlySoundBytesAreStored) {
  // The preferred host serves the tree with a loose object, an archived
  // object, the encoding table, the install manifest and the CDN
  // configuration damaged; the other host is sound.
  test::TempDir bad;
  std::filesystem::copy(root_.path(), bad.path(), std::filesystem::copy_options::recursive);
  auto onBad = [&](const std::string& path) { return bad.path() + path.substr(root_.path().size()); };
  const peers::cdn::BuiltFile& loose = built_.files.at("loose.bin");
  const peers::cdn::BuiltFile& app = built_.files.at("bin/app");
  ASSERT_TRUE(loose.loose);
  ASSERT_FALSE(app.loose);
  const std::string archive = gen_->ObjectPath("data", app.archive);
  Damage(onBad(gen_->ObjectPath("data", loose.eKey)), loose.eSize - 100);
  Damage(onBad(archive), app.offset + app.eSize / 2);
  Damage(onBad(gen_->ObjectPath("config", built_.cdnKey)), 10);
  Damage(onBad(gen_->ObjectPath("data", built_.encodingEKey)), 200);
  Damage(onBad(gen_->ObjectPath("data", built_.installEKey)), 60);
  auto badHost = test::Serve(bad.path());
  ASSERT_TRUE(badHost);

  test::LentDownloader lent;
  auto set = lent.Get()->GetServerSet("default");
  qhl::DownloadServerInfo preferred = DownloadUtil::MakeServerInfo((badHost->BaseUrl() + "/").c_str());
  preferred.priority = 1;
  ASSERT_EQ(set->Add(preferred), qhl::DOWNLOAD_OK);
  ASSERT_EQ(set->Add(DownloadUtil::MakeServerInfo((nginx_->BaseUrl() + "/").c_str())), qhl::DOWNLOAD_OK);

  Error e = E_FAILURE;
  ClientHandlerParams p = Params({badHost->BaseUrl() + "/", nginx_->BaseUrl() + "/"});
  p.downloader = lent.Get();
  p.preDownloadMask = 1 | 4;  // the encoding table and the install manifest ahead
  test::LogCapture log;
  test::HandlerRef c{ClientHandler::Initialize(p, &e, nullptr)};
  ASSERT_EQ(e, E_SUCCESS) << log.All();
  EXPECT_EQ(c.h->GetCdnConfigKey(), built_.cdnKey);
  for (const peers::cdn::ProductFile& f : files_) {
    const peers::cdn::BuiltFile& b = built_.files.at(f.path);
    EXPECT_EQ(test::Read(c.h, b.cKey, b.cSize), f.data) << f.path;
  }
  ExpectEveryFileByName(c.h);

  // What storage holds of each object is the sound host's bytes.
  const std::string sound = test::ReadFile(archive);
  std::vector<std::pair<Key, std::string>> objects = {
      {built_.encodingEKey, test::ReadFile(gen_->ObjectPath("data", built_.encodingEKey))},
      {built_.installEKey, test::ReadFile(gen_->ObjectPath("data", built_.installEKey))}};
  for (const auto& [path, b] : built_.files)
    objects.emplace_back(b.eKey,
                         b.loose ? test::ReadFile(gen_->ObjectPath("data", b.eKey)) : sound.substr(b.offset, b.eSize));
  for (const auto& [eKey, expected] : objects) {
    QueryParams q;
    q.kind = QA_READ_DATA;
    q.key = eKey;
    q.span = {0, expected.size()};
    q.flags = QF_LOCAL_ONLY;
    std::string stored(expected.size(), '\0');
    q.data = stored.data();
    EXPECT_EQ(c.h->GetDataStorageHandler()->Query(q).error, E_SUCCESS) << eKey.ToHexString();
    EXPECT_TRUE(stored == expected) << eKey.ToHexString();
  }
  // Each damaged object was asked of the preferred host first, then of the
  // sound one.
  const std::string badLog = badHost->WaitForAccessLog(1), goodLog = nginx_->WaitForAccessLog(3);
  for (const std::string& object :
       {gen_->ObjectPath("data", loose.eKey), archive, gen_->ObjectPath("config", built_.cdnKey),
        gen_->ObjectPath("data", built_.encodingEKey), gen_->ObjectPath("data", built_.installEKey)}) {
    const std::string url = object.substr(root_.path().size());
    EXPECT_GE(test::CountOf(badLog, url), 1u) << url;
    EXPECT_GE(test::CountOf(goodLog, url), 1u) << url;
  }
}

// Every progress report of one initialisation step, in the order told.
struct StepProgress : ClientHandlerReporter {
  explicit StepProgress(InitializationState state) : state(state) {}
  void OnProgress(InitializationState s, uint64_t done, uint64_t total, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (s == state) reports.emplace_back(done, total);
  }
  const InitializationState state;
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> reports;
};

TEST_F(ClientHandlerE2E, APreDownloadTellsItsProgressAsTheBytesArriveAndNeverGoesBack) {
  // Enough files with long names for an install manifest that arrives in
  // more than one piece when its host sends it slowly.
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    Key a, b;
    ComputeMD5Key(a, n.data(), n.size());
    ComputeMD5Key(b, a.ToHexString().data(), 32);
    files_.push_back({"many/" + a.ToHexString() + "/" + b.ToHexString() + ".txt", "file " + n + "\n", {"Linux"}});
  }
  built_ = gen_->Build(files_);
  const std::string object = gen_->ObjectPath("data", built_.installEKey);
  const uint64_t size = std::filesystem::file_size(object);
  ASSERT_GT(size, 96u << 10);
  const std::string throttled = "    location = " + object.substr(root_.path().size()) + " { limit_rate 96k; }\n";
  nginx_ = test::Serve(root_.path(), throttled);
  ASSERT_TRUE(nginx_);
  // The same tree with the manifest damaged near its start: the refused read
  // has told some of it before the re-read from the sound host counts again
  // from 0.
  test::TempDir bad;
  std::filesystem::copy(root_.path(), bad.path(), std::filesystem::copy_options::recursive);
  Damage(bad.path() + object.substr(root_.path().size()), 100);
  auto badHost = test::Serve(bad.path(), throttled);
  ASSERT_TRUE(badHost);

  for (const bool damagedFirst : {false, true}) {
    SCOPED_TRACE(damagedFirst ? "a damaged copy first" : "one sound host");
    test::TempDir local;
    test::LentDownloader lent;
    auto set = lent.Get()->GetServerSet("default");
    if (damagedFirst) {
      qhl::DownloadServerInfo preferred = DownloadUtil::MakeServerInfo((badHost->BaseUrl() + "/").c_str());
      preferred.priority = 1;
      ASSERT_EQ(set->Add(preferred), qhl::DOWNLOAD_OK);
    }
    ASSERT_EQ(set->Add(DownloadUtil::MakeServerInfo((nginx_->BaseUrl() + "/").c_str())), qhl::DOWNLOAD_OK);
    StepProgress steps(INIT_FETCHING_INSTALLATION_MANIFEST);
    ClientHandlerParams p =
        damagedFirst ? Params({badHost->BaseUrl() + "/", nginx_->BaseUrl() + "/"}) : Params({nginx_->BaseUrl() + "/"});
    p.basePath = local.path();
    p.downloader = lent.Get();
    p.reporter = &steps;
    p.preDownloadMask = 1 | 4;
    Error e = E_FAILURE;
    test::LogCapture log;
    test::HandlerRef c{ClientHandler::Initialize(p, &e, nullptr)};
    ASSERT_EQ(e, E_SUCCESS) << log.All();
    std::lock_guard<std::mutex> lock(steps.mutex);
    const auto& r = steps.reports;
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r.front(), std::make_pair(uint64_t{0}, uint64_t{0})) << "the step's start";
    EXPECT_EQ(r.back(), std::make_pair(size, size));
    size_t between = 0;
    for (size_t i = 1; i < r.size(); ++i) {
      EXPECT_EQ(r[i].second, size) << i;
      EXPECT_GT(r[i].first, 0u) << i;
      if (i > 1) {
        EXPECT_GE(r[i].first, r[i - 1].first) << i;
      }
      if (r[i].first < size) ++between;
    }
    EXPECT_GE(between, 1u) << testing::PrintToString(r);
    EXPECT_EQ(log.Contains("downloaded bad data for key '" + built_.installEKey.ToHexString() + "'"), damagedFirst);
    // What was kept is the sound host's manifest.
    std::string stored(size, '\0');
    QueryParams q;
    q.kind = QA_READ_DATA;
    q.key = built_.installEKey;
    q.span = {0, size};
    q.flags = QF_LOCAL_ONLY;
    q.data = stored.data();
    EXPECT_EQ(c.h->GetDataStorageHandler()->Query(q).error, E_SUCCESS);
    EXPECT_TRUE(stored == test::ReadFile(object));
  }
}

constexpr const char* kMarker = "GET /marker ";

// One plain request for a path that does not exist, answered before it returns.
bool RequestMarker(const peers::NginxServer& server) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server.Port()));
  ::inet_pton(AF_INET, server.Address().c_str(), &to.sin_addr);
  const std::string request = "GET /marker HTTP/1.0\r\n\r\n";
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buffer[4096];
  while (ok) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
  }
  ::close(fd);
  return ok;
}

// Read twice by key and by name: every object the reads need crosses the
// network once; from then on it is answered from local storage.
TEST_F(ClientHandlerE2E, StreamedObjectsAreFetchedOnceThenResident) {
  Error e = E_FAILURE;
  test::HandlerRef c{ClientHandler::Initialize(Params({nginx_->BaseUrl() + "/"}), &e, nullptr)};
  ASSERT_EQ(e, E_SUCCESS);
  const std::string before = nginx_->ReadAccessLog();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    for (const peers::cdn::ProductFile& f : files_) {
      const peers::cdn::BuiltFile& b = built_.files.at(f.path);
      EXPECT_EQ(test::Read(c.h, b.cKey, b.cSize), f.data) << f.path;
    }
    ExpectEveryFileByName(c.h);
  }
  // nginx logs a request once its response has gone: a last request made
  // after the reads has its line after every line of theirs.
  ASSERT_TRUE(RequestMarker(*nginx_));
  std::string log = nginx_->ReadAccessLog();
  for (int i = 0; i < 500 && log.find(kMarker) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = nginx_->ReadAccessLog();
  }
  ASSERT_NE(log.find(kMarker), std::string::npos);
  ASSERT_GE(log.size(), before.size());
  const std::string reads = log.substr(before.size());
  // A size question may go ahead of a loose object's download; the bytes are
  // fetched by one GET.
  auto url = [&](const std::string& object) { return "\"GET " + object.substr(root_.path().size()) + " "; };
  const peers::cdn::BuiltFile& loose = built_.files.at("loose.bin");
  EXPECT_EQ(test::CountOf(log, url(gen_->ObjectPath("data", built_.encodingEKey))), 1u) << log;
  EXPECT_EQ(test::CountOf(reads, url(gen_->ObjectPath("data", built_.installEKey))), 1u) << reads;
  EXPECT_EQ(test::CountOf(reads, url(gen_->ObjectPath("data", loose.eKey))), 1u) << reads;
  // One range of the archive per archived file.
  size_t archived = 0;
  for (const auto& [path, b] : built_.files) archived += !b.loose;
  EXPECT_EQ(test::CountOf(reads, url(gen_->ObjectPath("data", built_.files.at("bin/app").archive))), archived) << reads;

  // Resident: the storage answers every object without the network.
  for (const auto& [path, b] : built_.files) {
    ResidencyInfo info;
    ASSERT_EQ(c.h->GetResidencyBatch(&b.cKey, &info, 1), E_SUCCESS);
    EXPECT_EQ(info.state, KEY_STATE_FULLY_RESIDENT) << path;
  }
}

// No network at all: the configuration files lie in the storage's "config"
// folder as an installer would leave them, and the encoded objects come from
// preloaded memory, stored into the container (or kept in memory storage).
TEST_F(ClientHandlerE2E, ReadsAProductFromItsFolderAndPreloadedMemoryWithoutANetwork) {
  const peers::cdn::BuiltFile& app = built_.files.at("bin/app");
  const std::string archive = test::ReadFile(gen_->ObjectPath("data", app.archive));
  MemoryHandler::Parameters mp;
  auto data = Corvanta::Lock::RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler(mp));
  auto config = Corvanta::Lock::RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler(mp));
  auto put = [](MemoryHandler* h, const Key& key, const std::string& bytes) {
    ASSERT_TRUE(h->Put(key, bytes.data(), static_cast<uint32_t>(bytes.size())));
  };
  put(data.Get(), built_.encodingEKey, test::ReadFile(gen_->ObjectPath("data", built_.encodingEKey)));
  put(data.Get(), built_.installEKey, test::ReadFile(gen_->ObjectPath("data", built_.installEKey)));
  for (const auto& [path, b] : built_.files) {
    ASSERT_EQ(b.archive.IsEmpty(), b.loose) << path;
    put(data.Get(), b.eKey,
        b.loose ? test::ReadFile(gen_->ObjectPath("data", b.eKey))
                : test::ReadFile(gen_->ObjectPath("data", b.archive)).substr(b.offset, b.eSize));
  }
  for (const Key& key : {built_.buildKey, built_.cdnKey})
    put(config.Get(), key, test::ReadFile(gen_->ObjectPath("config", key)));
  nginx_.reset();

  struct Case {
    const char* name;
    bool memoryStorage;
  };
  for (const Case& c : {Case{"folder and container", false}, Case{"memory storage", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir base;
    MemoryHandler* preloaded[3] = {data.Get(), nullptr, c.memoryStorage ? config.Get() : nullptr};
    if (!c.memoryStorage) {
      // The CDN tree and the folder share the layout below "config".
      std::filesystem::copy(root_.path() + "/tpr/product/config", base / "config",
                            std::filesystem::copy_options::recursive);
    }
    ClientHandlerParams p = Params({"http://127.0.0.1:1/"});
    p.basePath = base.path();
    p.localOnly = true;
    p.memoryStorage = c.memoryStorage;
    p.preloadedMemory = preloaded;
    Error e = E_FAILURE;
    test::LogCapture log;
    test::HandlerRef h{ClientHandler::Initialize(p, &e, nullptr)};
    ASSERT_EQ(e, E_SUCCESS) << log.All();
    for (const peers::cdn::ProductFile& f : files_) {
      const peers::cdn::BuiltFile& b = built_.files.at(f.path);
      EXPECT_EQ(test::Read(h.h, b.cKey, b.cSize), f.data) << f.path;
    }
    ExpectEveryFileByName(h.h);
    EXPECT_EQ(std::filesystem::exists(base / "data"), !c.memoryStorage);
  }

  // Without the build configuration in the folder there is nothing to read.
  test::TempDir empty;
  ClientHandlerParams p = Params({"http://127.0.0.1:1/"});
  p.basePath = empty.path();
  p.localOnly = true;
  Error e = E_SUCCESS;
  test::LogCapture log;
  test::HandlerRef none{ClientHandler::Initialize(p, &e, nullptr)};
  EXPECT_EQ(none.h, nullptr);
  EXPECT_NE(e, E_SUCCESS);
  EXPECT_TRUE(log.Contains("failed to fetch build configuration file")) << log.All();
}

TEST_F(ClientHandlerE2E, AManifestThePreDownloadCannotFindInTheEncodingTableEndsTheStart) {
  // The build names a manifest by a content key its encoding table lacks.
  const Key unknown = Key::FromHex("00112233445566778899aabbccddeeff");
  struct Case {
    const char* field;
    Key cKey;
    uint32_t mask;
    std::string text;
  };
  const Case cases[] = {
      {"download", built_.downloadCKey, 2,
       "failed to get the eKey of DM('" + unknown.ToHexString() + "'): E_NOT_FOUND"},
      {"install", built_.installCKey, 4, "failed to get eKey of IM('" + unknown.ToHexString() + "'): E_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ASSERT_FALSE(c.cKey.IsEmpty());
    std::string text = test::ReadFile(gen_->ObjectPath("config", built_.buildKey));
    const std::string line = std::string(c.field) + " = " + c.cKey.ToHexString();
    ASSERT_NE(text.find(line), std::string::npos);
    text.replace(text.find(line), line.size(), std::string(c.field) + " = " + unknown.ToHexString());
    Key buildKey;
    ComputeMD5Key(buildKey, text.data(), text.size());
    const std::string path = gen_->ObjectPath("config", buildKey);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;

    ClientHandlerParams p = Params({nginx_->BaseUrl() + "/"});
    info_.rows.front().buildKey = buildKey;
    p.preDownloadMask = c.mask;
    test::LogCapture log;
    Error e = E_SUCCESS;
    test::HandlerRef h{ClientHandler::Initialize(p, &e, nullptr)};
    EXPECT_EQ(h.h, nullptr);
    EXPECT_EQ(e, E_NOT_FOUND);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "ClienHandler", c.text)) << log.All();
    EXPECT_TRUE(log.Contains("failed to pre-download: E_NOT_FOUND"));
  }
}

TEST_F(ClientHandlerE2E, CancelEndsAnInitializationWhoseDownloadHangs) {
  qhl::testing::ScriptedHosts hosts;
  InitCancelState cancel;
  Steps steps;
  std::thread canceller;
  // Cancelled once the first configuration fetch has begun; the host never
  // finishes its body, so only the cancel can end that download.
  steps.onFetch = [&](const char*) {
    if (!canceller.joinable()) canceller = std::thread([&] { cancel.Cancel(); });
  };
  ClientHandlerParams p = Params({hosts.Url("stall-body", 100000)});
  ASSERT_TRUE(hosts.Ok());
  p.reporter = &steps;
  Error e = E_FAILURE;
  test::HandlerRef c{ClientHandler::Initialize(p, &e, &cancel)};
  if (canceller.joinable()) canceller.join();
  EXPECT_EQ(c.h, nullptr);
  EXPECT_EQ(e, E_CANCEL);
  EXPECT_EQ(steps.fetches.load(), 1) << "nothing after the cancelled fetch";
}

}  // namespace
}  // namespace kavo
