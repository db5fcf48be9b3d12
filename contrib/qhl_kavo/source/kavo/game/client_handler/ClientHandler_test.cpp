/*
 * Checks how a client handler starts up and reads, against a complete installation built in
 * memory. The fixture encodes one random content file, an encoding table and a file tree that both
 * lead to it, and a build configuration whose MD5 is the build key, then offers the stores to
 * ClientHandler::Initialize through params_. The first test reads the content back by key and by
 * name; the others change a parameter, hold the container, cancel, or leave a marker on disk.
 * Since params_ points at info_ and reporter_, a test edits those in place and has to undo
 * whatever its next Initialize call should not see.
 */
#include "kavo/client_handler/ClientHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kavo/MD5Util.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/container/ContainerHandler.h"
#include "kavo/container/ContainerIndex.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/game/encoding_table/testsupport/TableBuilder.h"
#include "kavo/game/vfs/testsupport/ManifestBuilder.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;
using testing::Bytes;
using testing::EncodeTable;

Key Md5Key(const std::string& text) {
  Key key;
  ComputeMD5Key(key, text.data(), text.size());
  return key;
}

// Keeps what each callback was given, so that a test can compare whole sequences afterwards. The
// lists grow across Initialize calls, so a test with several calls has to clear a list or account
// for earlier entries.
struct Reporter : ClientHandlerReporter {
  std::vector<std::string> errors, fetched;
  std::vector<InitializationState> steps;
  std::vector<uint32_t> busy;
  uint32_t busyUntil = UINT32_MAX;  // OnBusy answers false from this attempt on
  void OnError(const char* text) override { errors.push_back(text); }
  void OnFetch(const char* name, const Key&) override { fetched.push_back(name); }
  void OnProgress(InitializationState state, uint64_t, uint64_t, uint64_t) override { steps.push_back(state); }
  // The attempt is recorded before the answer is formed, so the refused one is in the list too:
  // with busyUntil at 2, attempts 0 and 1 answer true, 2 answers false, and busy holds 0, 1, 2.
  bool OnBusy(uint32_t attempt) override {
    busy.push_back(attempt);
    return attempt < busyUntil;
  }
};

// An installed build held locally: its build configuration in the config
// store, its encoding table and one content file in the data store.
class ClientHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Split into blocks of 4000 and 1000 bytes made by different helpers, so a full read has to
    // cross a block boundary and join both parts.
    plain_ = testing::RandomBytes(5000, 8);
    const Bytes file = testing::ObjectWithTable(
        {{testing::BlockN(plain_.substr(0, 4000)), 4000}, {testing::BlockZ(plain_.substr(4000)), 1000}});
    fileEKey_ = testing::EKeyOf(file);
    // The content key hashes the plain bytes, the encoding key belongs to the encoded object. The
    // data store is filled by encoding key while the tests ask by content key, so the table has to
    // link the two.
    fileCKey_ = Md5Key(plain_);
    testing::TableLayout l;
    l.cEntries = {{fileCKey_, plain_.size(), {fileEKey_}}};
    l.eEntries = {{fileEKey_, 0, file.size()}};
    const testing::BuiltTable built = testing::BuildEncodingTable(l);
    const Bytes table = EncodeTable(built);
    const Key tableCKey = Md5Key(Bytes(built.bytes.begin(), built.bytes.end()));
    const Key tableEKey = testing::EKeyOf(table);
    // The build's file tree: "docs/readme.txt" is 200 bytes at 100 of the file.
    test::Manifest tree;
    tree.eKeySize = 16;
    tree.paths = test::Dir({}, {test::Dir({"docs", ""}, {test::Leaf({"readme.txt"}, 0)})}).Encode();
    test::Put(tree.files, 1, 1), test::Put(tree.files, 100, 4), test::Put(tree.files, 200, 4),
        test::Put(tree.files, 0, 1);
    // The container record holds the encoding key, 16 bytes to match eKeySize, then the encoded
    // size and the plain size in that order.
    tree.containers.insert(tree.containers.end(), fileEKey_.bytes, fileEKey_.bytes + 16);
    test::Put(tree.containers, file.size(), 4);
    test::Put(tree.containers, plain_.size(), 4);
    const std::vector<uint8_t> treeBytes = tree.Build();
    const Bytes treePlain(treeBytes.begin(), treeBytes.end());
    const Bytes treeEncoded = testing::ObjectWithTable({{testing::BlockN(treePlain), uint32_t(treePlain.size())}});
    const Key treeEKey = testing::EKeyOf(treeEncoded);
    const std::string build =
        "# Build Configuration\n"
        "root = " +
        fileCKey_.ToHexString() +
        "\n"
        "vfs-root = " +
        Md5Key(treePlain).ToHexString() + " " + treeEKey.ToHexString() +
        "\n"
        "vfs-root-size = " +
        std::to_string(treePlain.size()) + " " + std::to_string(treeEncoded.size()) +
        "\n"
        "encoding = " +
        tableCKey.ToHexString() + " " + tableEKey.ToHexString() +
        "\n"
        "encoding-size = " +
        std::to_string(built.bytes.size()) + " " + std::to_string(table.size()) + "\n";
    // The configuration is addressed by the MD5 of its own text, so the text must be final here:
    // any change above gives another key, which the store entry and the info_ row both take from
    // buildKey_.
    buildKey_ = Md5Key(build);
    data_ = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
    patch_ = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
    config_ = RefPtr<MemoryHandler>::Adopt(CreateMemoryHandler({}));
    ASSERT_TRUE(data_->Put(fileEKey_, file.data(), uint32_t(file.size())));
    ASSERT_TRUE(data_->Put(tableEKey, table.data(), uint32_t(table.size())));
    ASSERT_TRUE(data_->Put(treeEKey, treeEncoded.data(), uint32_t(treeEncoded.size())));
    ASSERT_TRUE(config_->Put(buildKey_, build.data(), uint32_t(build.size())));
    // The slots are data, patch and configuration, in that order. The array holds bare pointers;
    // the RefPtr members keep the references and must outlive every use of params_.
    preloaded_[0] = data_.Get();
    preloaded_[1] = patch_.Get();
    preloaded_[2] = config_.Get();

    InstallInfoEntry entry;
    entry.branch = "main";
    entry.active = true;
    entry.buildKey = buildKey_;
    entry.cdnKey = Md5Key("cdn");
    info_.rows.push_back(entry);
    params_.installationInfo = &info_;
    params_.basePath = base_.path();
    params_.localOnly = true;
    params_.noPatching = true;
    params_.reporter = &reporter_;
    params_.preloadedMemory = preloaded_;
  }

  test::TempDir base_;
  Bytes plain_;
  Key fileEKey_, fileCKey_, buildKey_;
  RefPtr<MemoryHandler> data_, patch_, config_;
  MemoryHandler* preloaded_[3] = {};
  InstallationInfo info_;
  Reporter reporter_;
  ClientHandlerParams params_;
};

TEST_F(ClientHandlerTest, ReadsContentByKeyAndByNameFromLocalStorage) {
  Error e = E_FAILURE;
  ClientHandler* h = ClientHandler::Initialize(params_, &e, nullptr);
  ASSERT_NE(h, nullptr) << GetErrorName(e);
  // Comparing the whole list also shows that no other fetch was reported, although the table and
  // the file tree are needed as well.
  EXPECT_EQ(reporter_.fetched, (std::vector<std::string>{"build configuration"}));
  EXPECT_EQ(h->GetBuildConfigKey(), buildKey_);
  EXPECT_EQ(h->GetRootKey(), fileCKey_);
  // The call with a null buffer gives the length and the second one fills a string of that size.
  // Hashing the text back to buildKey_ shows it came through unchanged.
  std::string text(h->GetBuildConfigText(nullptr, 0), '\0');
  h->GetBuildConfigText(text.data(), text.size());
  EXPECT_EQ(Md5Key(text), buildKey_);

  Bytes got(plain_.size(), '\0');
  QueryParams q;
  q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
  q.key = fileCKey_;
  q.span = kWholeKeySpan;
  q.data = got.data();
  const QueryResult r = h->Query(q);
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.size, plain_.size());
  EXPECT_TRUE(got == plain_);

  // An unknown key does not fail the batch; the miss shows only in the state of that key.
  const Key keys[2] = {fileCKey_, Md5Key("unknown")};
  ResidencyInfo states[2];
  ASSERT_EQ(h->GetResidencyBatch(keys, states, 2), E_SUCCESS);
  EXPECT_EQ(states[0].state, KEY_STATE_FULLY_RESIDENT);
  EXPECT_EQ(states[1].state, KEY_STATE_NOT_FOUND);
  EXPECT_FALSE(h->CancelInitialize()) << "already initialised";
  EXPECT_EQ(h->GetStorageState(), E_SUCCESS) << "the container's index takes changes";

  // By name: through the build's file tree.
  ASSERT_TRUE(h->HasVFSRoot());
  RefPtr<VFSFileTree> tree;
  ASSERT_EQ(h->CreateVFSFileTree(tree, 0), E_SUCCESS);
  RefPtr<IFile> readme;
  ASSERT_EQ(tree->OpenFile(readme, Path("docs/readme.txt"), OPEN_READ), E_SUCCESS);
  // There is room for 300 bytes but the file has 200, so Read has to lower size to 200. After the
  // resize, a wrong count fails the comparison just as wrong bytes do.
  Bytes named(300, '\0');
  size_t size = named.size();
  ASSERT_EQ(readme->Read(named.data(), size), E_SUCCESS);
  named.resize(size);
  EXPECT_TRUE(named == plain_.substr(100, 200));
  h->Release();
}

TEST_F(ClientHandlerTest, RefusalsAndRetries) {
  test::LogCapture log;
  Error e = E_SUCCESS;
  ClientHandlerParams none;
  EXPECT_EQ(ClientHandler::Initialize(none, &e, nullptr), nullptr);
  EXPECT_EQ(e, E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("missing installation information"));

  // No build key: three attempts, each reported, after pauses of 10, 100
  // and 1000 ms.
  info_.rows.front().buildKey = Key();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ClientHandler::Initialize(params_, &e, nullptr), nullptr);
  // 10 + 100 + 1000 = 1110, so the third attempt is followed by a pause as well. Only a lower
  // bound is checked, because a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1110));
  EXPECT_EQ(e, E_INVALID_ARGUMENT);
  // The count covers the test so far; the first call was not given reporter_, so all three entries
  // come from this one.
  EXPECT_EQ(std::count(reporter_.errors.begin(), reporter_.errors.end(), "no build configuration key specified"), 3);
  info_.rows.front().buildKey = buildKey_;

  // A CDN source with no server to ask fails at its first fetch.
  params_.localOnly = false;
  EXPECT_EQ(ClientHandler::Initialize(params_, &e, nullptr), nullptr);
  // The exact error is left open; the log text shows which step failed.
  EXPECT_NE(e, E_SUCCESS);
  EXPECT_TRUE(log.Contains("failed to fetch CDN configuration file"));
  params_.localOnly = true;

  // A keyring key of 20 bytes.
  uint8_t twenty[20] = {1};
  // The length alone gets this key refused and ends the start, unlike the 16-byte key below, which
  // is well formed but leads to no keyring.
  params_.keyRingKey = Key(twenty, 20);
  EXPECT_EQ(ClientHandler::Initialize(params_, &e, nullptr), nullptr);
  EXPECT_EQ(e, E_FAILURE);
  EXPECT_TRUE(log.Contains("bad keyring key"));
  // A keyring that cannot be had leaves the keyring empty and goes on.
  params_.keyRingKey = Md5Key("no such keyring");
  ClientHandler* h = ClientHandler::Initialize(params_, &e, nullptr);
  ASSERT_NE(h, nullptr) << GetErrorName(e);
  EXPECT_TRUE(log.Contains("|failure=UnableToFetchRequiredKeyRing|build_config=" + buildKey_.ToHexString() +
                           "|keyring=" + params_.keyRingKey.ToHexString()))
      << log.All();
  h->Release();
}

TEST_F(ClientHandlerTest, ABusyContainerIsAskedAgainUntilTheCallbackOrTheTimeoutGivesUp) {
  // A reconstruction holds the container: every other opener is busy.
  base_.MakeDir("data");
  // Must stay open across both cases and be destroyed only after the loop, since it is what makes
  // the container busy.
  ContainerIndex* rebuilding = nullptr;
  ASSERT_EQ(CreateContainerIndex(&rebuilding, (base_ / "data").c_str(), CREATE_RECONSTRUCT, ContainerHandler::kMaxSize,
                                 ContainerHandler::kSegmentBits, ContainerHandler::kHeaderSize),
            CCE_SUCCESS);
  struct Case {
    const char* name;
    uint32_t busyUntil;
    uint16_t timeout;
    const char* text;
    std::vector<uint32_t> attempts;
  };
  // Past the three attempts other errors get: 10, 100 and 1000 ms pauses put
  // the fourth attempt beyond a 600 ms timeout.
  const Case cases[] = {
      {"the callback says stop", 2, 60000, "Initialization has been cancelled by the busy-callback", {0, 1, 2}},
      {"the timeout passes", UINT32_MAX, 600, "Initialization has been cancelled by busy-timeout", {0, 1, 2, 3}},
  };
  // In the timeout case the pauses before attempts 1 and 2 add up to 110 ms, still under 600. The
  // next pause brings the total to 1110 ms, so attempt 3 is still reported and then the timeout
  // ends the start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    reporter_.busy.clear();
    reporter_.busyUntil = c.busyUntil;
    params_.busyTimeout = c.timeout;
    Error e = E_SUCCESS;
    EXPECT_EQ(ClientHandler::Initialize(params_, &e, nullptr), nullptr);
    EXPECT_EQ(e, E_BUSY);
    EXPECT_EQ(reporter_.busy, c.attempts);
    EXPECT_TRUE(log.Has(crv::log::LEVEL_INFO, "ClientHandler", c.text));
  }
  DestroyContainerIndex(rebuilding);
}

TEST_F(ClientHandlerTest, ACancelledOrMarkedInitialisationGivesNoHandler) {
  InitCancelState cancel;
  // Cancelled before Initialize is even called, so the result does not depend on timing between
  // threads.
  cancel.Cancel();
  Error e = E_SUCCESS;
  EXPECT_EQ(ClientHandler::Initialize(params_, &e, &cancel), nullptr);
  EXPECT_EQ(e, E_CANCEL);

  // A marker left by an earlier damaged read stops the next start.
  base_.MakeDir("data");
  // Written under the same base path that params_ carries, which is where the next start finds it.
  ASSERT_TRUE(WriteRepairMarker(base_.path().c_str(), REPAIR_CONTAINER_DAMAGED));
  test::LogCapture log;
  EXPECT_EQ(ClientHandler::Initialize(params_, &e, nullptr), nullptr);
  EXPECT_EQ(e, E_FAILURE);
  EXPECT_TRUE(log.Contains("repair marker detected in"));
  ASSERT_TRUE(RemoveRepairMarker(base_.path().c_str()));
  // The same parameters succeed once the marker is gone, so the marker alone caused the refusal
  // above.
  ClientHandler* h = ClientHandler::Initialize(params_, &e, nullptr);
  ASSERT_NE(h, nullptr);
  h->Release();
}

}  // namespace
}  // namespace kavo
