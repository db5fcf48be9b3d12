// The download utility against real servers on loopback: nginx serving CDN
// archives and their indices, and the scripted hosts that misbehave.

#include "kavo/download/DownloadUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "kavo/download/DownloadSink.h"
#include "kavo/game/download/testsupport/LentDownloader.h"
#include "kavo/game/static_archive/testsupport/IndexBuilder.h"
#include "kavo/static_archive/StaticArchiveIndexGroup.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/ServedFolder.h"
#include "kavo/testsupport/TempDir.h"
#include "peers/cdn/NginxServer.h"
#include "qhl_dl2/downloader/StandardDownloader.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/shared/Dispatcher.h"
#include "qhl_dl2/testsupport/DownloadTestbed.h"
#include "qhl_dl2/testsupport/PatternFile.h"
#include "qhl_dl2/testsupport/ScriptedServer.h"

namespace kavo {
namespace {

using qhl::testing::PatternBytes;
using test::IndexBuilder;
using test::LentDownloader;
using test::TestKey;

Key K(const std::string& bytes) { return Key(bytes.data(), bytes.size()); }

constexpr uint32_t kArchiveCount = 3;
constexpr uint32_t kFilesPerArchive = 40;
// Leaves room after the last file: file 39 of archive 2 starts at 273002 and ends at 280002, below
// 300000.
constexpr uint64_t kArchiveSize = 300 * 1000;

// A CDN folder: archives of pattern bytes, each with an index of the files
// it holds (file i of archive a: 7000 bytes at 7000 * i + a), and one empty file.
class CdnFolder {
 public:
  CdnFolder() {
    dir_.MakeDir("data");
    // Each archive is named by the key of its index, as the CDN layout has it, so the index has to
    // be built before the archive can be written. Archive a is a bytes longer than the base size,
    // which gives each one a different length.
    for (uint32_t a = 0; a < kArchiveCount; ++a) {
      IndexBuilder b;
      for (uint32_t i = 0; i < kFilesPerArchive; ++i)
        b.entries.push_back({TestKey(a * 1000 + i), 7000, 7000ull * i + a});
      std::string bytes = b.Build();
      Key key = IndexBuilder::IndexKey(bytes);
      archives.push_back(key);
      dir_.WriteFile("data/" + key.ToHexString() + ".index", bytes);
      dir_.WriteFile("data/" + key.ToHexString(), PatternBytes(kArchiveSize + a));
    }
    dir_.WriteFile("data/empty", "");
    server_ = test::Serve(dir_.path());
  }
  // Must hold before Base is called, since Base dereferences the server.
  bool Ok() const { return server_ != nullptr; }
  std::string Base() const { return server_->BaseUrl(); }
  std::vector<Key> archives;

 private:
  test::TempDir dir_;
  std::unique_ptr<peers::NginxServer> server_;
};

qhl::URL Url(const std::string& text) { return qhl::URL::FromString(text); }

TEST(DownloadUtilE2E, AnOwnDownloaderFetchesWholeFilesRangesAndSizes) {
  CdnFolder cdn;
  ASSERT_TRUE(cdn.Ok());
  DownloadUtil::Parameters p;
  // The first entry has a scheme that cannot be registered and should cost only a warning. The
  // second must still be added, or the relative downloads below would have no server.
  p.defaultServers = {"unsupported://127.0.0.1/", cdn.Base() + "/?maxhosts=2&fallback=0"};
  test::LogCapture log;
  DownloadUtil util(p);
  ASSERT_TRUE(util.downloader());
  EXPECT_TRUE(util.OwnsNetwork());
  EXPECT_TRUE(log.Has(crv::log::LEVEL_WARNING, "DownloadUtil", "failed to register download server 'unsupported://"));

  const std::string archive = "data/" + cdn.archives[1].ToHexString();
  const std::string expected = PatternBytes(kArchiveSize + 1);
  std::unique_ptr<uint8_t[]> data;
  uint64_t length = 0;
  // Relative: the "default" set.
  ASSERT_EQ(
      util.DownloadUrlToBuffer(qhl::URL::FromPath(archive.c_str()), data, length, 0, 0, qhl::kDownloadSizeUnknown),
      qhl::DOWNLOAD_OK);
  ASSERT_EQ(length, expected.size());
  EXPECT_EQ(std::memcmp(data.get(), expected.data(), length), 0);

  // Absolute: a set named by the origin; the request holds only path and query.
  const std::string absolute = cdn.Base() + "/" + archive + "?x=1";
  // The set's name is the origin alone; path and query are gone.
  EXPECT_EQ(std::string(util.GetServerSetForUrl(Url(absolute))), cdn.Base());
  // A range of 1000 bytes from 123456. The result is compared with the pattern at that same
  // offset, so a server or sink that started at 0 would be caught.
  ASSERT_EQ(
      util.DownloadUrlToBuffer(Url(cdn.Base() + "/" + archive), data, length, qhl::DOWNLOAD_FLAG_RETRY, 123456, 1000),
      qhl::DOWNLOAD_OK);
  ASSERT_EQ(length, 1000u);
  EXPECT_EQ(std::memcmp(data.get(), expected.data() + 123456, 1000), 0);

  uint64_t size = 0;
  ASSERT_EQ(util.GetUrlSize(Url(cdn.Base() + "/" + archive), size, 0), qhl::DOWNLOAD_OK);
  EXPECT_EQ(size, expected.size());

  // Stale values, so that null and 0 below prove that an empty download overwrites both outputs.
  data.reset(new uint8_t[4]);
  length = 99;
  ASSERT_EQ(util.DownloadUrlToBuffer(qhl::URL::FromPath("data/empty"), data, length, 0, 0, qhl::kDownloadSizeUnknown),
            qhl::DOWNLOAD_OK);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
}

// What the in-place update does: every archive index into memory, one group
// over them, then each file's bytes as a range of its archive.
TEST(DownloadUtilE2E, FilesAreFoundThroughAGroupOfDownloadedIndices) {
  CdnFolder cdn;
  ASSERT_TRUE(cdn.Ok());
  DownloadUtil::Parameters p;
  p.defaultServers = {cdn.Base() + "/"};
  DownloadUtil util(p);
  std::vector<Corvanta::Lock::RefPtr<StaticArchiveIndex>> indices;
  IndexBuilder expectedGroup;
  // Four bytes hold the offset within an archive and the one above them holds the archive's
  // number.
  expectedGroup.offsetBytes = 5;
  for (uint32_t a = 0; a < kArchiveCount; ++a) {
    std::unique_ptr<uint8_t[]> data;
    uint64_t length = 0;
    std::string path = "data/" + cdn.archives[a].ToHexString() + ".index";
    ASSERT_EQ(util.DownloadUrlToBuffer(qhl::URL::FromPath(path.c_str()), data, length, 0, 0, qhl::kDownloadSizeUnknown),
              qhl::DOWNLOAD_OK);
    indices.emplace_back(new StaticArchiveIndex);
    ASSERT_EQ(indices.back()->LoadFromBuffer(data, length, cdn.archives[a]), E_SUCCESS);
    // The archive number goes above the low 32 bits. File 17 of archive 1 lies at 7000 * 17 + 1 =
    // 119001, or 0x1D0D9, and is entered as 0x010001D0D9.
    for (uint32_t i = 0; i < kFilesPerArchive; ++i)
      expectedGroup.entries.push_back({TestKey(a * 1000 + i), 7000, (uint64_t{a} << 32) | (7000ull * i + a)});
  }
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
  // The group's key is computed from an index built here from the same entries, independently of
  // the group made out of the downloaded indices.
  ASSERT_EQ(StaticArchiveIndexGroup::Create(group, ".", IndexBuilder::IndexKey(expectedGroup.Build()),
                                            cdn.archives.data(), kArchiveCount, indices.data()),
            E_SUCCESS);
  // Thousands give the archive and the rest the file: 2 is file 2 of archive 0 at 14000, 1017 is
  // file 17 of archive 1 at 119001, and 2039 is the last file of the last archive at 273002.
  for (uint32_t n : {2u, 1017u, 2039u}) {
    FileSpan span;
    Key archive;
    ASSERT_EQ(group->Find(span, &archive, K(TestKey(n))), E_SUCCESS) << n;
    std::vector<uint8_t> bytes(span.size);
    // The sink writes straight into the vector, which is declared first and so outlives it. The
    // request starts at span.offset, so the file's first byte lands at index 0.
    Corvanta::Lock::RefPtr<DownloadFixedBufferSink> sink(new DownloadFixedBufferSink(bytes.data(), bytes.size()));
    std::string path = "data/" + archive.ToHexString();
    ASSERT_EQ(util.DownloadUrl(qhl::URL::FromPath(path.c_str()), Corvanta::Lock::RefPtr<qhl::DownloadSink>(sink.Get()),
                               0, span.offset, span.size),
              qhl::DOWNLOAD_OK);
    uint32_t a = n / 1000;
    std::string whole = PatternBytes(kArchiveSize + a);
    EXPECT_EQ(std::memcmp(bytes.data(), whole.data() + span.offset, span.size), 0) << n;
  }
}

TEST(DownloadUtilE2E, HostileHostsEndDownloadsCleanly) {
  qhl::testing::ScriptedServer hostile;
  ASSERT_NE(hostile.Port(), 0u);
  LentDownloader lent;
  ASSERT_TRUE(lent.Get());
  const std::string base = "http://127.0.0.1:" + std::to_string(hostile.Port());
  {
    DownloadUtil::Parameters p;
    p.downloader = lent.Get();
    // Has no effect, because a utility with a borrowed downloader registers no servers; the
    // downloads below use absolute URLs.
    p.defaultServers = {"http://never.registered/"};
    DownloadUtil util(p);
    EXPECT_FALSE(util.OwnsNetwork());
    // One host answers with an error status and the other breaks off its body. Either way the
    // caller's buffer and length must stay as they were, even if some bytes had already reached
    // the internal sink.
    for (const char* mode : {"/m/404/1000/f", "/m/cut/200000/f"}) {
      std::unique_ptr<uint8_t[]> data(new uint8_t[1]);
      uint8_t* before = data.get();
      uint64_t length = 77;
      qhl::DownloadError e = util.DownloadUrlToBuffer(Url(base + mode), data, length, 0, 0, qhl::kDownloadSizeUnknown);
      EXPECT_NE(e, qhl::DOWNLOAD_OK) << mode;
      EXPECT_EQ(data.get(), before) << mode;
      EXPECT_EQ(length, 77u) << mode;
    }
    // A sink that refuses ends the download as a cancellation.
    Corvanta::Lock::RefPtr<DownloadBufferSink> limited(new DownloadBufferSink(100));
    qhl::DownloadError e =
        util.DownloadUrl(Url(base + "/m/ok/5000/f"), Corvanta::Lock::RefPtr<qhl::DownloadSink>(limited.Get()), 0, 0,
                         qhl::kDownloadSizeUnknown);
    // The file has 5000 bytes and the sink allows 100, so it is the sink that ends the download.
    // The code differs from a network failure and maps to E_CANCEL.
    EXPECT_EQ(e, qhl::DOWNLOAD_ERR_REJECTED);
    EXPECT_EQ(DownloadErrorToError(e), E_CANCEL);
  }
  // The borrowed downloader outlives the utility, and the one-shot form uses it.
  uint64_t size = 0;
  // Runs after the utility above is destroyed, which shows that its destructor did not shut down
  // the lent downloader.
  EXPECT_EQ(DownloadUtil::GetUrlSize(lent.Get(), Url(base + "/m/ok/4321/f"), size, 0), qhl::DOWNLOAD_OK);
  EXPECT_EQ(size, 4321u);

  // Shuts down the downloader and then its network. The call below therefore asks for a second
  // shutdown, which is refused at once instead of running into the timeout.
  lent.Stop();
  test::LogCapture log;
  EXPECT_FALSE(DownloadUtil::Shutdown(lent.Get()));
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "DownloadUtil", "downloader shutdown requested after network shutdown"));
}

TEST(DownloadUtilTest, ServerOptionsComeFromTheQuery) {
  struct Case {
    const char* url;
    bool fallback;
    int32_t maxHosts;
  };
  // Only the exact value 1 turns fallback on. A maxhosts that is present but has no number gives
  // 0, while an absent one leaves -1; "12x" is read up to the first character that is not a digit
  // and gives 12.
  const Case cases[] = {
      {"http://h/p/?fallback=1&maxhosts=3", true, 3}, {"http://h/p/?fallback=2", false, -1},
      {"http://h/p/?maxhosts=x", false, 0},           {"http://h/p/?maxhosts", false, 0},
      {"http://h/p/?maxhosts=12x", false, 12},        {"http://h/p/", false, -1},
  };
  for (const Case& c : cases) {
    qhl::DownloadServerInfo s = DownloadUtil::MakeServerInfo(c.url);
    EXPECT_EQ(s.fallback, c.fallback) << c.url;
    EXPECT_EQ(s.maxHosts, c.maxHosts) << c.url;
    // The query is gone in every row, also where its values were of no use.
    EXPECT_EQ(s.url.ToString(), "http://h/p/") << c.url;
    EXPECT_EQ(s.priority, 0u);
  }
}

TEST(DownloadUtilTest, DownloadErrorsMapToContentCodes) {
  // Plain numbers instead of enum names, so the test also pins the numeric value of each code.
  // 1000 is no named code and checks the fallback to E_FAILURE.
  const std::pair<uint32_t, Error> cases[] = {
      {0, E_SUCCESS},       {1, E_CANCEL},           {2, E_FAILURE},       {3, E_INVALID_ARGUMENT},
      {4, E_CANCEL},        {5, E_INVALID_ARGUMENT}, {6, E_NOT_AVAILABLE}, {7, E_INVALID_ARGUMENT},
      {8, E_NOT_AVAILABLE}, {9, E_FAILURE},          {1000, E_FAILURE},
  };
  for (auto [code, expected] : cases)
    EXPECT_EQ(DownloadErrorToError(static_cast<qhl::DownloadError>(code)), expected) << code;
}

TEST(DownloadUtilTest, AnInvalidUrlIsRefusedBeforeAnyDownload) {
  LentDownloader lent;
  DownloadUtil::Parameters p;
  p.downloader = lent.Get();
  DownloadUtil util(p);
  test::LogCapture log;
  Corvanta::Lock::RefPtr<DownloadSink> sink(new DownloadSink);
  // A default-constructed URL is not valid, so no server set is found and the call returns before
  // a request is made. Nothing here waits on the network.
  EXPECT_EQ(util.DownloadUrl(qhl::URL(), Corvanta::Lock::RefPtr<qhl::DownloadSink>(sink.Get()), 0, 0, 1),
            qhl::DOWNLOAD_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "DownloadUtil", "invalid request URL '"));
  // A relative path is valid even though it has no host, and goes to the default set without
  // asking the downloader.
  EXPECT_EQ(std::string(util.GetServerSetForUrl(qhl::URL::FromPath("a/b"))), "default");
}

}  // namespace
}  // namespace kavo
