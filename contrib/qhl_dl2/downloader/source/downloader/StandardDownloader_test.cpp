/*
 * Tests creation, limits and shutdown of the standard downloader, then a real ranged download from
 * two local nginx servers. Asynchronous steps set a local flag in their completion, and RunUntil
 * waits on the fixture's network until the flag is set. CollectingSink records what the download
 * delivers, to be checked after completion.
 */
#include "downloader/StandardDownloader.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "downloader/StandardDownloaderImpl.h"
#include "net/StandardNetwork.h"
#include "peers/cdn/NginxServer.h"
#include "testsupport/LoopTesting.h"

namespace qhl {
namespace {

using testing::RunUntil;

class StandardDownloaderTest : public ::testing::Test {
 protected:
  // Each test gets its own network. It is shut down in TearDown, after the locals of the test body
  // are gone.
  void SetUp() override { ASSERT_EQ(StandardNetwork::CreateDefault(network_), NET_OK); }
  void TearDown() override { network_->Shutdown(); }

  std::shared_ptr<Network> network_;
};

TEST_F(StandardDownloaderTest, CreateWithoutANetworkLeavesTheOutputAlone) {
  StandardDownloader::Parameters p;
  std::shared_ptr<Downloader> out;
  // A non-null marker, since an output that starts empty could not show whether a failed Create
  // had cleared it.
  auto marker = std::make_shared<StandardDownloader>();
  out = marker;
  EXPECT_EQ(StandardDownloader::Create(out, p), DOWNLOAD_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, marker);
}

TEST_F(StandardDownloaderTest, FetchersFollowTheBitsAndTheEngineTakesTheLimits) {
  struct Case {
    uint32_t fetchers;
    bool http, https;
  } cases[] = {{0, false, false}, {FETCHERS_HTTP, true, false}, {FETCHERS_HTTP | FETCHERS_HTTPS, true, true}};
  for (const Case& c : cases) {
    StandardDownloader::Parameters p;
    p.network = network_.get();
    p.noProxy = true;
    p.fetchers = c.fetchers;
    // Outside the limits on purpose: 1 ms is expected to come back as 10 ms, and 9 hosts as 4.
    p.updateInterval = kNanosecondsPerMillisecond;
    p.hostsPerDownload = 9;
    std::shared_ptr<Downloader> out;
    ASSERT_EQ(StandardDownloader::Create(out, p), DOWNLOAD_OK);
    auto& impl = *std::static_pointer_cast<StandardDownloader>(out)->Impl();
    EXPECT_EQ(impl.GetFetcher("http") != nullptr, c.http) << c.fetchers;
    EXPECT_EQ(impl.GetFetcher("https") != nullptr, c.https) << c.fetchers;
    EXPECT_EQ(impl.Parameters().updateInterval, 10 * kNanosecondsPerMillisecond);
    EXPECT_EQ(impl.Parameters().hostsPerDownload, 4u);
    if (!c.http) {
      // A server needs a fetcher for its scheme.
      EXPECT_EQ(out->GetServerSet(nullptr)->Add(DownloadServerInfo{URL::FromCString("http://127.0.0.1:1/"), 0, false, -1}),
                DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED);
    }
    // The flag belongs to this round of the loop, so the wait has to finish before it goes out of
    // scope.
    bool done = false;
    Action completion = MakeAction([&done] { done = true; });
    ASSERT_TRUE(out->Shutdown(std::move(completion)));
    ASSERT_TRUE(RunUntil(*network_, [&] { return done; }));
  }
}

TEST_F(StandardDownloaderTest, ItsOwnProxyServiceIsMadeUnlessTurnedOff) {
  for (bool noProxy : {false, true}) {
    StandardDownloader::Parameters p;
    p.network = network_.get();
    p.noProxy = noProxy;
    std::shared_ptr<Downloader> out;
    ASSERT_EQ(StandardDownloader::Create(out, p), DOWNLOAD_OK);
    auto& impl = *std::static_pointer_cast<StandardDownloader>(out)->Impl();
    EXPECT_EQ(impl.HasProxyService(), !noProxy);
  }
}

// Collects what a download hands its sink.
struct CollectingSink : DownloadSink {
  std::vector<uint8_t> bytes;
  // Where the next piece has to start: set from the request, then moved on by each piece.
  uint64_t nextOffset = 0;
  bool inOrder = true;
  int begins = 0, ends = 0;
  // Starts as a failure, so that a download which never calls End cannot pass for a success.
  DownloadError error = DOWNLOAD_ERR_FAILURE;
  void Init(uint64_t, const DownloadRequest& request) override { nextOffset = request.offset; }
  bool Begin(uint64_t, const DownloadResource&) override { return ++begins, true; }
  bool Content(uint64_t, const DownloadContent& c) override {
    // Once false it stays false. After a piece covering 1000 to 1399, one that starts at 1500
    // clears it, because 1400 was due.
    inOrder = inOrder && c.offset == nextOffset;
    nextOffset = c.offset + c.length;
    bytes.insert(bytes.end(), c.data, c.data + c.length);
    return true;
  }
  void End(uint64_t, DownloadError e) override { ++ends, error = e; }
};

TEST_F(StandardDownloaderTest, ARangeRacedOverTwoHostsArrivesWholeAndInOrder) {
  // A writable array, because mkdtemp replaces the X's in place.
  char folder[] = "/tmp/dl-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::vector<uint8_t> file(700000);
  // i * 131 alone repeats every 256 bytes; adding i >> 9 shifts the pattern each 512 bytes, so a
  // misplaced block shows. Byte 0 is 0, and byte 512 is 67072 + 1, cut to 1.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // server starts.
  std::ofstream(std::string(folder) + "/data.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  std::string error;
  peers::NginxOptions a;
  a.root = folder;
  auto first = peers::NginxServer::Start(a, &error);
  ASSERT_TRUE(first) << error;
  // The same folder at a second loopback address gives two hosts with identical content.
  a.address = "127.0.0.2";
  auto second = peers::NginxServer::Start(a, &error);
  ASSERT_TRUE(second) << error;

  StandardDownloader::Parameters p;
  p.network = network_.get();
  p.noProxy = true;
  p.fetchers = FETCHERS_HTTP;
  std::shared_ptr<Downloader> downloader;
  ASSERT_EQ(StandardDownloader::Create(downloader, p), DOWNLOAD_OK);
  auto set = downloader->GetServerSet("cdn");
  for (const auto& server : {first->BaseUrl(), second->BaseUrl()})
    ASSERT_EQ(set->Add(DownloadServerInfo{URL::FromString(server + "/"), 0, false, -1}), DOWNLOAD_OK);

  RefPtr<CollectingSink> sink(new CollectingSink);
  DownloadRequest request;
  request.serverSet = "cdn";
  request.path = URL::FromPath("data.bin");
  request.offset = 1000;
  request.size = 600000;
  bool done = false;
  DownloadError result = DOWNLOAD_ERR_FAILURE;
  Action completion;
  auto* r = detail::MakeDownloadFn(completion, [&](DownloadError e) {
    done = true;
    result = e;
  });
  EXPECT_EQ(downloader->Download(request, sink.Get(), r->error, std::move(completion)), 1u);
  ASSERT_TRUE(RunUntil(*network_, [&] { return done; }, 30 * kNanosecondsPerSecond));
  EXPECT_EQ(result, DOWNLOAD_OK);
  EXPECT_EQ(sink->error, DOWNLOAD_OK);
  EXPECT_EQ(sink->begins, 1);
  EXPECT_EQ(sink->ends, 1);
  EXPECT_TRUE(sink->inOrder);
  // Offset 1000 plus 600000 bytes ends at 601000, inside the 700000 byte file.
  EXPECT_TRUE(sink->bytes == std::vector<uint8_t>(file.begin() + 1000, file.begin() + 601000));

  bool shut = false;
  ASSERT_TRUE(downloader->Shutdown(MakeAction([&shut] { shut = true; })));
  ASSERT_TRUE(RunUntil(*network_, [&] { return shut; }));
  std::string rm = std::string("rm -rf ") + folder;
  EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
}  // namespace qhl
