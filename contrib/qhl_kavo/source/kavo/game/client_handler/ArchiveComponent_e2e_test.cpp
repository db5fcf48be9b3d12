// The archive component against nginx serving a CDN's archives and indices.

#include "kavo/client_handler/ArchiveComponent.h"
#include "kavo/client_handler/StorageComponent.h"
#include "kavo/client_handler/StreamingComponent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "kavo/MD5Util.h"
#include "kavo/download/DownloadSink.h"
#include "kavo/download/DownloadUtil.h"
#include "kavo/game/download/testsupport/LentDownloader.h"
#include "kavo/game/static_archive/testsupport/IndexBuilder.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "peers/cdn/NginxServer.h"
#include "qhl_dl2/testsupport/PatternFile.h"

namespace kavo {
namespace {

using qhl::testing::PatternBytes;
using test::IndexBuilder;
using test::TestKey;

// Takes the digest bytes themselves, not their hex: a string of 16 characters gives a key of 16
// bytes.
Key K(const std::string& bytes) { return Key(bytes.data(), bytes.size()); }

// Entry i of archive a: 900 bytes at 1000 * i + a of the archive's pattern,
// named by their MD5 as stored objects are.
std::string EntryKey(uint32_t a, uint32_t i) {
  const std::string bytes = PatternBytes(40000 + a).substr(1000 * i + a, 900);
  uint8_t digest[16];
  ComputeMD5(digest, bytes.data(), bytes.size());
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

// The layer that reads CDN objects: the key's hex under a prefix, with a
// suffix, fetched as a range of the object clipped to its size.
class CdnObjectHandler : public IQueryHandler {
 public:
  // The handler keeps a reference to util, so util has to outlive it; in the fixture the order of
  // the members sees to that.
  CdnObjectHandler(DownloadUtil& util, std::string prefix, std::string suffix)
      : util_(util), prefix_(std::move(prefix)), suffix_(std::move(suffix)) {}

  // The size is looked up whatever the kind asks for, so a query without QA_READ_DATA or without a
  // buffer still learns the object's size and transfers no content.
  QueryResult Query(const QueryParams& q) override {
    QueryResult r;
    qhl::URL url = qhl::URL::FromPath((prefix_ + q.key.ToHexString() + suffix_).c_str());
    uint64_t total = 0;
    qhl::DownloadError e = util_.GetUrlSize(url, total, 0);
    if (e != qhl::DOWNLOAD_OK) {
      r.error = DownloadErrorToError(e);
      return r;
    }
    r.size = total;
    if ((q.kind & QA_READ_DATA) && q.data) {
      // Clipping comes before the download because the sink is made for span.size bytes: the
      // buffer behind q.data has to hold the clipped span, and a span that clips to nothing
      // succeeds with 0 bytes.
      FileSpan span = q.span.Clip(total);
      if (span.size) {
        Corvanta::Lock::RefPtr<DownloadFixedBufferSink> sink(
            new DownloadFixedBufferSink(static_cast<uint8_t*>(q.data), span.size));
        e = util_.DownloadUrl(url, Corvanta::Lock::RefPtr<qhl::DownloadSink>(sink.Get()), 0, span.offset, span.size);
        if (e != qhl::DOWNLOAD_OK) {
          r.error = DownloadErrorToError(e);
          r.size = 0;
          return r;
        }
      }
      r.bytes = span.size;
    }
    return r;
  }

 private:
  DownloadUtil& util_;
  std::string prefix_, suffix_;
};

struct Steps : ArchiveComponentReporter {
  std::vector<std::tuple<bool, uint64_t, uint64_t>> seen;
  void OnStep(bool patch, uint64_t step, uint64_t count) override { seen.emplace_back(patch, step, count); }
};

// The tests rely on these numbers: they name archive 2, its entries 5 and 6, config_.archives[1]
// and step counts of 3 and 4, so a change here has to be carried through to them.
constexpr uint32_t kArchives = 3;
constexpr uint32_t kEntries = 30;

// Serves a fresh folder through nginx for each test; a read passes from the component to a
// CdnObjectHandler, then through util_ and the lent downloader to the server.
class ArchiveComponentE2E : public testing::Test {
 protected:
  void SetUp() override {
    cdn_.MakeDir("data");
    IndexBuilder group;
    // The group's offsets carry the archive number from bit 32 up, so 4 bytes would not do: entry
    // 5 of archive 2 becomes (2 << 32) | 5002, which takes 5.
    group.offsetBytes = 5;
    for (uint32_t a = 0; a < kArchives; ++a) {
      IndexBuilder b;
      for (uint32_t i = 0; i < kEntries; ++i) {
        b.entries.push_back({EntryKey(a, i), 900, 1000ull * i + a});
        group.entries.push_back({EntryKey(a, i), 900, (uint64_t{a} << 32) | (1000ull * i + a)});
      }
      // Put appends the index's key to config_.archives, and the next line takes it from there to
      // name the archive: both share one key and differ in the ".index" suffix.
      Put(b.Build(), &config_.archives);
      cdn_.WriteFile("data/" + config_.archives.back().ToHexString(), PatternBytes(40000 + a));
    }
    // The group index is not put on the CDN, just its key goes into the configuration, so the
    // component has to merge the three archive indices into one that has this key.
    config_.archiveGroup = IndexBuilder::IndexKey(group.Build());
    IndexBuilder files;
    // The object of this entry is not on the CDN: the tests load and verify the index but never
    // ask for the key in it.
    files.entries.push_back({TestKey(7777), 12, 34});
    std::vector<Key> one;
    Put(files.Build(), &one);
    config_.fileIndex = one[0];

    server_ = test::Serve(cdn_.path());
    ASSERT_TRUE(server_);
    DownloadUtil::Parameters p;
    p.downloader = lent_.Get();
    util_ = std::make_unique<DownloadUtil>(p);
    lent_.Get()->GetServerSet("default")->Add(DownloadUtil::MakeServerInfo((server_->BaseUrl() + "/").c_str()));
    download_.dataHandler = Corvanta::Lock::RefPtr<IQueryHandler>(new CdnObjectHandler(*util_, "data/", ""));
    download_.dataIndexHandler = Corvanta::Lock::RefPtr<IQueryHandler>(new CdnObjectHandler(*util_, "data/", ".index"));
    // The folder is not made here: the first test leaves that to Initialize, and the second makes
    // it itself to plant broken files.
    indices_ = local_ / "indices";
  }

  void Put(const std::string& bytes, std::vector<Key>* keys) {
    keys->push_back(IndexBuilder::IndexKey(bytes));
    cdn_.WriteFile("data/" + keys->back().ToHexString() + ".index", bytes);
  }
  std::set<std::string> LocalFiles() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(indices_)) names.insert(e.path().filename().string());
    return names;
  }

  // Members are destroyed in reverse order: first download_ with the handlers that refer to
  // *util_, then util_, the downloader and the server, and last the folders.
  test::TempDir cdn_, local_;
  std::string indices_;
  CdnConfig config_;
  std::unique_ptr<peers::NginxServer> server_;
  test::LentDownloader lent_;
  std::unique_ptr<DownloadUtil> util_;
  DownloadComponent download_;
};

TEST_F(ArchiveComponentE2E, FetchesMissingIndicesMergesTheGroupAndReadsThroughIt) {
  ArchiveComponent c;
  Steps steps;
  ASSERT_EQ(ArchiveComponent::Initialize(c, &download_, &config_, indices_.c_str(), &steps), E_SUCCESS);
  using Step = std::tuple<bool, uint64_t, uint64_t>;
  // The total given with step 0 is 3 and then becomes 4, so a reporter cannot take the first total
  // as final.
  EXPECT_EQ(steps.seen, (std::vector<Step>{{false, 0, 3}, {false, 1, 4}, {false, 2, 4}, {false, 3, 4}, {false, 4, 4}}));
  ASSERT_TRUE(c.dataGroup && c.fileIndex && c.dataArchiveHandler);
  EXPECT_EQ(c.dataGroup->GroupKey(), config_.archiveGroup);
  EXPECT_EQ(LocalFiles().size(), kArchives + 2) << "archive indices, file index, group index; no temporary file";

  // A read of 100 bytes at 50 of entry 5 of archive 2: 900 bytes at 5002.
  uint8_t bytes[100];
  QueryParams q;
  q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
  q.key = K(EntryKey(2, 5));
  q.span = {50, 100};
  q.data = bytes;
  QueryResult r = c.dataArchiveHandler->Query(q);
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 100u);
  EXPECT_EQ(r.size, 900u);
  // The span counts from the start of the entry, so its byte 50 is byte 5002 + 50 = 5052 of the
  // archive; r.size is the whole entry's 900, not the span's 100.
  EXPECT_EQ(std::memcmp(bytes, PatternBytes(40002).data() + 5052, 100), 0);

  // Run again: everything is there, nothing is fetched or made twice.
  steps.seen.clear();
  IQueryHandler* handler = c.dataArchiveHandler.Get();
  // A null directory is accepted this time because nothing is left to set up; on a fresh component
  // it is refused, as RefusesMissingInputs shows.
  ASSERT_EQ(ArchiveComponent::Initialize(c, &download_, &config_, nullptr, &steps), E_SUCCESS);
  EXPECT_TRUE(steps.seen.empty());
  EXPECT_EQ(c.dataArchiveHandler.Get(), handler);
}

TEST_F(ArchiveComponentE2E, LocalCopiesThatFailVerificationAreFetchedAgain) {
  std::filesystem::create_directories(indices_);
  const std::string fileIndex = indices_ + "/" + config_.fileIndex.ToHexString() + ".index";
  const std::string archive = indices_ + "/" + config_.archives[1].ToHexString() + ".index";
  std::ofstream(fileIndex) << "not an index at all, but long enough";
  std::ofstream(archive) << "broken as well, and also long enough";
  ArchiveComponent c;
  test::LogCapture log;
  ASSERT_EQ(ArchiveComponent::Initialize(c, &download_, &config_, indices_.c_str(), nullptr), E_SUCCESS);
  EXPECT_TRUE(log.Contains("merge: base index '" + config_.archives[1].ToHexString()));
  ASSERT_TRUE(c.fileIndex) << "the forced fetch replaced the broken local file index";
  EXPECT_EQ(StaticArchiveIndex::VerifyFile(fileIndex.c_str()), E_SUCCESS);
  EXPECT_EQ(StaticArchiveIndex::VerifyFile(archive.c_str()), E_SUCCESS);
}

TEST_F(ArchiveComponentE2E, IndicesTheCdnCannotGiveFailTheInitialization) {
  struct Case {
    const char* name;
    std::string content;  // empty: not on the CDN
    Error expected;
    const char* message;
  };
  // The host's penalty for the missing file would refuse what follows it.
  const Case cases[] = {
      {"corrupt", "this is not the index that its key names", E_DATA_ERROR, "downloaded bad data for key '"},
      {"missing", "", E_NOT_AVAILABLE, "failed to fetch file '"},
  };
  for (const Case& c : cases) {
    CdnConfig config = config_;
    // The content's length sets the keys apart: 4242 + 40 in the corrupt case, 4242 in the missing
    // one.
    Key absent = K(TestKey(4242 + static_cast<uint32_t>(c.content.size())));
    config.archives.push_back(absent);
    if (!c.content.empty()) cdn_.WriteFile("data/" + absent.ToHexString() + ".index", c.content);
    ArchiveComponent component;
    test::LogCapture log;
    // Each case has an index folder of its own, so files left by the first cannot help the second.
    EXPECT_EQ(ArchiveComponent::Initialize(component, &download_, &config, (local_ / c.name).c_str(), nullptr),
              c.expected)
        << c.name;
    EXPECT_TRUE(log.Has(crv::log::LEVEL_WARNING, "HandlerFactory", c.message)) << c.name;
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "HandlerFactory", "failed to fetch CDN index '" + absent.ToHexString()))
        << c.name;
    EXPECT_FALSE(component.dataGroup) << c.name;
    EXPECT_FALSE(std::filesystem::exists(local_ / (std::string(c.name) + "/" + absent.ToHexString() + ".index")))
        << c.name;
  }
}

TEST(ArchiveComponentTest, RefusesMissingInputs) {
  DownloadComponent empty;
  DownloadComponent ready;
  struct Inert : IQueryHandler {
    QueryResult Query(const QueryParams&) override { return {}; }
  };
  // These two handlers are all that separates ready from empty, and they are enough to get past
  // the "not initialized" refusal.
  ready.dataHandler = Corvanta::Lock::RefPtr<IQueryHandler>(new Inert);
  ready.dataIndexHandler = Corvanta::Lock::RefPtr<IQueryHandler>(new Inert);
  CdnConfig config;
  struct Case {
    const DownloadComponent* download;
    const CdnConfig* config;
    const char* dir;
    const char* message;
  };
  // Each row spoils a single input and keeps the others good, so the message shows which check
  // refused it.
  const Case cases[] = {
      {nullptr, &config, "/tmp", "missing download component"},
      {&empty, &config, "/tmp", "download component not initialized"},
      {&ready, nullptr, "/tmp", "missing CDN configuration"},
      {&ready, &config, nullptr, "missing index directory"},
  };
  for (const Case& c : cases) {
    ArchiveComponent component;
    test::LogCapture log;
    EXPECT_EQ(ArchiveComponent::Initialize(component, c.download, c.config, c.dir, nullptr), E_INVALID_ARGUMENT)
        << c.message;
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "ArchiveComponent", c.message)) << c.message;
  }
  // Without archives the data handler serves reads itself.
  test::TempDir dir;
  ArchiveComponent component;
  ASSERT_EQ(ArchiveComponent::Initialize(component, &ready, &config, (dir / "indices").c_str(), nullptr), E_SUCCESS);
  EXPECT_EQ(component.dataArchiveHandler.Get(), ready.dataHandler.Get());
  EXPECT_FALSE(component.patchArchiveHandler);
}

// Streaming over the archives into the local container: a miss is fetched
// from the CDN once, then answered locally, also once the CDN is gone.
TEST_F(ArchiveComponentE2E, StreamingFetchesAMissOnceAndThenAnswersLocally) {
  ArchiveComponent archive;
  ASSERT_EQ(ArchiveComponent::Initialize(archive, &download_, &config_, indices_.c_str(), nullptr), E_SUCCESS);
  StorageComponent storage;
  StorageComponent::Parameters sp;
  sp.basePath = local_.path();
  ASSERT_EQ(CreateStorageComponent(storage, sp), E_SUCCESS);
  StreamingComponent streaming;
  StreamingComponent::Parameters p;
  p.archive = &archive;
  p.storage = &storage;
  p.download = &download_;
  ASSERT_EQ(CreateStreamingComponent(streaming, p), E_SUCCESS);

  const std::string archived = PatternBytes(40002).substr(5002, 900);
  uint8_t part[100];
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = K(EntryKey(2, 5));
  q.span = {50, 100};
  q.data = part;
  // This asks for 100 bytes, yet the miss has to store the whole entry: the read of all 900
  // further down runs with the server stopped.
  QueryResult r = streaming.dataHandler->Query(q);
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_EQ(r.bytes, 100u);
  EXPECT_EQ(r.size, 900u);
  EXPECT_EQ(std::memcmp(part, archived.data() + 50, 100), 0);

  server_.reset();  // nothing can be fetched from here on
  std::string whole(900, '\0');
  q.span = kWholeKeySpan;
  q.data = whole.data();
  r = streaming.dataHandler->Query(q);
  ASSERT_EQ(r.error, E_SUCCESS);
  EXPECT_TRUE(whole == archived);
  ResidencyInfo info;
  ASSERT_EQ(storage.dataHandler->GetResidency(K(EntryKey(2, 5)), &info), E_SUCCESS);
  EXPECT_EQ(info.state, KEY_STATE_FULLY_RESIDENT);
  // Entry 6 is the next one in the same archive; that it is not available shows that the miss
  // stored the object asked for and not its neighbour.
  q.key = K(EntryKey(2, 6));
  q.flags = QF_LOCAL_ONLY;
  EXPECT_EQ(streaming.dataHandler->Query(q).error, E_NOT_AVAILABLE) << "never fetched";
}

}  // namespace
}  // namespace kavo
