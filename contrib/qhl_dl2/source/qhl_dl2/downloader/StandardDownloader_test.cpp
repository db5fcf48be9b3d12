/*
 * Runs real downloads over loopback to check how a downloader is created, limited, fed by servers,
 * completed and shut down. The fixture owns the network, and callbacks arrive only while a test
 * pumps that network with RunUntil, so each wait is a loop with a time limit. A test that moves
 * data usually makes a downloader, adds servers to a server set, starts a request with a
 * CollectingSink, then compares the completion's error with what the sink saw. The failure cases
 * use servers that ignore ranges, stay silent or never accept.
 */
#include "qhl_dl2/downloader/StandardDownloader.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peers/cdn/NginxServer.h"
#include "qhl_dl2/downloader/StandardDownloaderImpl.h"
#include "qhl_dl2/fetcher/HTTPFetcher.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/LoopTesting.h"
#include "qhl_dl2/testsupport/ScriptedServer.h"

namespace qhl {
namespace {

using testing::RunUntil;

class StandardDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StandardNetwork::CreateDefault(network_), NET_OK); }
  void TearDown() override { network_->Shutdown(); }

  // Proxy lookup is off and only the HTTP fetcher is made by default. Passing 0 gives a downloader
  // with no fetchers, to which a test can add its own.
  std::shared_ptr<Downloader> Make(uint32_t fetchers = FETCHERS_HTTP) {
    StandardDownloader::Parameters p;
    p.network = network_.get();
    p.noProxy = true;
    p.fetchers = fetchers;
    std::shared_ptr<Downloader> downloader;
    EXPECT_EQ(StandardDownloader::Create(downloader, p), DOWNLOAD_OK);
    return downloader;
  }

  // Runs one download of `path` from the servers to its end.
  DownloadError RunDownload(Downloader& downloader, const char* path, uint64_t offset, uint64_t size,
                            DownloadSink* sink, Duration limit = 30 * kNanosecondsPerSecond) {
    DownloadRequest request;
    request.path = URL::FromPath(path);
    request.offset = offset;
    request.size = size;
    bool done = false;
    // Starts as a failure so that a run which hits the time limit cannot be taken for a success.
    DownloadError result = DOWNLOAD_ERR_FAILURE;
    Action completion;
    // MakeDownloadFn fills `completion` and returns the object whose `error` field Download is
    // given, which is how the lambda gets its DownloadError. `r` is used only before `completion`
    // has been moved away.
    auto* r = detail::MakeDownloadFn(completion, [&](DownloadError e) {
      done = true;
      result = e;
    });
    downloader.Download(request, sink, r->error, std::move(completion));
    EXPECT_TRUE(RunUntil(
        *network_, [&] { return done; }, limit))
        << path;
    return result;
  }

  // Shutdown completes asynchronously: it must return true at once, and the network must then be
  // run until the action fires.
  void ShutDown(Downloader& downloader) {
    bool shut = false;
    ASSERT_TRUE(downloader.Shutdown(MakeAction([&shut] { shut = true; })));
    ASSERT_TRUE(RunUntil(*network_, [&] { return shut; }));
  }

  // Downloaders get this as a raw pointer through their parameters, so the fixture has to keep it
  // alive while they work.
  std::shared_ptr<Network> network_;
};

TEST_F(StandardDownloaderTest, CreateWithoutANetworkLeavesTheOutputAlone) {
  StandardDownloader::Parameters p;
  std::shared_ptr<Downloader> out;
  // A non-null marker is needed here: had `out` been empty, a Create that reset it on failure
  // would look the same as one that left it alone.
  auto marker = std::make_shared<StandardDownloader>();
  out = marker;
  EXPECT_EQ(StandardDownloader::Create(out, p), DOWNLOAD_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, marker);
}

TEST_F(StandardDownloaderTest, FetchersFollowTheBitsAndTheEngineTakesTheLimits) {
  struct Case {
    uint32_t fetchers;
    bool http, https;
    // `perHost` also decides whether `all` is applied, so a row with `perHost` 0 tests the
    // defaults for both.
    uint32_t perHost, all, connecting;  // connection limits asked for; 0: the defaults
  } cases[] = {{0, false, false, 0, 0, 0},
               {FETCHERS_HTTP, true, false, 0, 0, 0},
               {FETCHERS_HTTP | FETCHERS_HTTPS, true, true, 0, 0, 0},
               {FETCHERS_HTTP | FETCHERS_HTTPS, true, true, 4, 16, 4}};
  for (const Case& c : cases) {
    StandardDownloader::Parameters p;
    p.network = network_.get();
    p.noProxy = true;
    p.fetchers = c.fetchers;
    // Both this value and the next lie outside the accepted range, to show the clamping: 1 ms
    // reads back as 10 ms below, and 9 hosts as 4.
    p.updateInterval = kNanosecondsPerMillisecond;
    p.hostsPerDownload = 9;
    // The comma operator puts both assignments under the one condition.
    if (c.perHost) p.maxConnectionsPerHost = c.perHost, p.maxConnections = c.all;
    if (c.connecting) p.maxConnectingPerHost = c.connecting;
    std::shared_ptr<Downloader> out;
    ASSERT_EQ(StandardDownloader::Create(out, p), DOWNLOAD_OK);
    auto& impl = *std::static_pointer_cast<StandardDownloader>(out)->Impl();
    EXPECT_EQ(impl.GetFetcher("http") != nullptr, c.http) << c.fetchers;
    EXPECT_EQ(impl.GetFetcher("https") != nullptr, c.https) << c.fetchers;
    // Every fetcher takes the limits; without any asked for, 2 to a host and
    // 10 in all, one of a host's connecting at a time.
    for (const char* scheme : {"http", "https"})
      if (auto fetcher = std::dynamic_pointer_cast<HTTPFetcher>(impl.GetFetcher(scheme))) {
        // A scheme without a fetcher yields a null cast and is skipped. The last row expects 4 per
        // host, 16 in all and 4 connecting; the others expect 2, 10 and 1.
        EXPECT_EQ(fetcher->Params().maxConnectionsPerHost, c.perHost ? c.perHost : 2u) << scheme;
        EXPECT_EQ(fetcher->Params().maxConnections, c.perHost ? c.all : 10u) << scheme;
        EXPECT_EQ(fetcher->Params().maxConnectingPerHost, c.connecting ? c.connecting : 1u) << scheme;
        EXPECT_EQ(fetcher->Params().pipelineMaxBytes, 4096u) << scheme;
      }
    EXPECT_EQ(impl.Parameters().updateInterval, 10 * kNanosecondsPerMillisecond);
    EXPECT_EQ(impl.Parameters().hostsPerDownload, 4u);
    // Only the first row gets here. Add refuses the server by its scheme, so nothing needs to
    // listen on port 1.
    if (!c.http) {
      // A server needs a fetcher for its scheme.
      EXPECT_EQ(
          out->GetServerSet(nullptr)->Add(DownloadServerInfo{URL::FromCString("http://127.0.0.1:1/"), 0, false, -1}),
          DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED);
    }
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
  // Offset at which the next chunk must start if nothing is missing or repeated.
  uint64_t nextOffset = 0;
  bool inOrder = true;
  int begins = 0, ends = 0;
  DownloadError error = DOWNLOAD_ERR_FAILURE;
  // Offsets in Content are positions in the resource, not in the range, so a request from 1000
  // expects its first chunk at 1000.
  void Init(uint64_t, const DownloadRequest& request) override { nextOffset = request.offset; }
  bool Begin(uint64_t, const DownloadResource&) override { return ++begins, true; }
  bool Content(uint64_t, const DownloadContent& c) override {
    // Once false it stays false, although nextOffset then follows the chunk that did arrive. A
    // chunk at 1000 of length 500 makes 1500 the next offset expected.
    inOrder = inOrder && c.offset == nextOffset;
    nextOffset = c.offset + c.length;
    bytes.insert(bytes.end(), c.data, c.data + c.length);
    return true;
  }
  void End(uint64_t, DownloadError e) override { ++ends, error = e; }
};

TEST_F(StandardDownloaderTest, ARangeRacedOverTwoHostsArrivesWholeAndInOrder) {
  char folder[] = "/tmp/dl-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::vector<uint8_t> file(700000);
  // The first term repeats every 256 bytes; the second adds one every 512, so byte 0 is 0 and byte
  // 512 is 1. Blocks swapped at such distances therefore show up in the comparison; the whole
  // pattern repeats only after 131072 bytes.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a server can read it.
  std::ofstream(std::string(folder) + "/data.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  std::string error;
  peers::NginxOptions a;
  a.root = folder;
  auto first = peers::NginxServer::Start(a, &error);
  ASSERT_TRUE(first) << error;
  // A second loopback address makes the same folder look like a different host.
  a.address = "127.0.0.2";
  auto second = peers::NginxServer::Start(a, &error);
  ASSERT_TRUE(second) << error;

  auto downloader = Make();
  ASSERT_TRUE(downloader);
  auto set = downloader->GetServerSet("cdn");
  for (const auto& server : {first->BaseUrl(), second->BaseUrl()})
    ASSERT_EQ(set->Add(DownloadServerInfo{URL::FromString(server + "/"), 0, false, -1}), DOWNLOAD_OK);

  Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
  DownloadRequest request;
  // Has to match the name given to GetServerSet above, since that set holds the two servers.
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
  ASSERT_TRUE(RunUntil(
      *network_, [&] { return done; }, 30 * kNanosecondsPerSecond));
  EXPECT_EQ(result, DOWNLOAD_OK);
  EXPECT_EQ(sink->error, DOWNLOAD_OK);
  // However many hosts take part, the sink must see a single download: one Begin, one End and no
  // overlap between chunks.
  EXPECT_EQ(sink->begins, 1);
  EXPECT_EQ(sink->ends, 1);
  EXPECT_TRUE(sink->inOrder);
  // The end is exclusive: 1000 + 600000 = 601000, well inside the 700000-byte file.
  EXPECT_TRUE(sink->bytes == std::vector<uint8_t>(file.begin() + 1000, file.begin() + 601000));

  bool shut = false;
  ASSERT_TRUE(downloader->Shutdown(MakeAction([&shut] { shut = true; })));
  ASSERT_TRUE(RunUntil(*network_, [&] { return shut; }));
  EXPECT_GT(std::filesystem::remove_all(folder), 0u);
}

TEST_F(StandardDownloaderTest, AHostThatIgnoresRangesIsGivenUpAfterItsAttempts) {
  testing::ScriptedServer server;
  ASSERT_NE(server.Port(), 0u);
  auto downloader = Make();
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  ASSERT_EQ(downloader->GetServerSet(nullptr)->Add(DownloadServerInfo{URL::FromString(url), 0, false, -1}),
            DOWNLOAD_OK);
  Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
  // It answers 200 with the whole body to a request for bytes 10 to 29.
  EXPECT_EQ(RunDownload(*downloader, "ignores-range", 10, 20, sink.Get()), DOWNLOAD_ERR_NOT_AVAILABLE);
  // The unwanted body must be dropped before it reaches the sink, yet End is still called once.
  EXPECT_TRUE(sink->bytes.empty());
  EXPECT_EQ(sink->ends, 1);
  ShutDown(*downloader);
}

TEST_F(StandardDownloaderTest, AHostThatNeverAnswersUsesUpItsAttempts) {
  testing::ScriptedServer server;
  ASSERT_NE(server.Port(), 0u);
  StandardDownloader::Parameters p;
  p.network = network_.get();
  p.noProxy = true;
  p.fetchers = FETCHERS_HTTP;
  p.updateInterval = 10 * kNanosecondsPerMillisecond;
  // Short start timeouts let the attempts run out well within RunDownload's 30-second limit.
  p.softStartTimeout = 50 * kNanosecondsPerMillisecond;
  p.hardStartTimeout = 150 * kNanosecondsPerMillisecond;
  std::shared_ptr<Downloader> downloader;
  ASSERT_EQ(StandardDownloader::Create(downloader, p), DOWNLOAD_OK);
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  ASSERT_EQ(downloader->GetServerSet(nullptr)->Add(DownloadServerInfo{URL::FromString(url), 0, false, -1}),
            DOWNLOAD_OK);
  Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
  EXPECT_EQ(RunDownload(*downloader, "stall", 0, 100, sink.Get()), DOWNLOAD_ERR_NOT_AVAILABLE);
  ShutDown(*downloader);
}

TEST_F(StandardDownloaderTest, AHostThatNeverAcceptsTheConnectionEndsTheDownload) {
  // A listener whose one-place queue is full: further connects hang.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  // Binding to port 0 made the system choose a free port, which is read back here for the URL.
  socklen_t length = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
  uint32_t port = ntohs(sin.sin_port);
  // Takes the only place in the queue and is never accepted, so it must be made before the
  // download starts and stay open until the end.
  int queued = testing::RawConnect(port);
  ASSERT_GE(queued, 0);

  // No built-in fetcher is wanted, because the test supplies one whose connect timeout is 100 ms.
  auto downloader = Make(0);
  HTTPFetcher::Parameters fp;
  fp.network = network_.get();
  fp.connectTimeout = 100 * kNanosecondsPerMillisecond;
  fp.updateInterval = 20 * kNanosecondsPerMillisecond;
  std::shared_ptr<HTTPFetcher> fetcher;
  ASSERT_EQ(HTTPFetcher::Create(fetcher, fp), 0);
  // Must come before the server is added, since Add rejects a scheme that has no fetcher.
  downloader->AddFetcher("http", fetcher);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  ASSERT_EQ(downloader->GetServerSet(nullptr)->Add(DownloadServerInfo{URL::FromString(url), 0, false, -1}),
            DOWNLOAD_OK);
  Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
  // Each attempt has to wait for its connect timeout, so the limit is raised to 60 seconds.
  EXPECT_EQ(RunDownload(*downloader, "a.bin", 0, 100, sink.Get(), 60 * kNanosecondsPerSecond),
            DOWNLOAD_ERR_NOT_AVAILABLE);
  ShutDown(*downloader);
  ::close(queued);
  ::close(fd);
}

}  // namespace
}  // namespace qhl
