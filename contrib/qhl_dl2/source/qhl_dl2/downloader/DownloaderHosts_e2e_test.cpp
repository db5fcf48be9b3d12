// The downloader against real hosts on loopback: nginx instances serving the
// same files, and scripted hosts that fail in the ways CDN hosts do.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/lock/RefPtr.h"
#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_dl2/downloader/StandardDownloadServerSet.h"
#include "qhl_dl2/downloader/StandardDownloaderImpl.h"
#include "qhl_dl2/testsupport/CdnCluster.h"
#include "qhl_dl2/testsupport/DownloadTestbed.h"
#include "qhl_dl2/testsupport/FaultySocketNetwork.h"
#include "qhl_dl2/testsupport/HeldDescriptors.h"
#include "qhl_dl2/testsupport/LogMatch.h"

namespace qhl {
namespace {

using testing::BlackHoleHost;
using testing::CdnCluster;
using testing::CollectingSink;
using testing::DownloadTestbed;
using testing::FaultySocketNetwork;
using testing::Logged;
using testing::PatternBytes;
using testing::RefusingHost;
using testing::ScriptedHosts;

// That is 3145733 bytes, five more than three whole MiB. The tests below derive their ranges from
// it, such as the last ten bytes from 3145723, so a smaller value would move or cut them.
constexpr uint64_t kBig = 3 * 1024 * 1024 + 5;
// 262144 bytes. A range asked of a scripted host has to end inside this for the substr comparisons
// to hold; the furthest one here ends at 4096 + 120000 = 124096.
constexpr uint64_t kScripted = 256 * 1024;

// Needs a URL with "//" in it. For the example, "//" is at 5, so the host starts at 7, the next
// slash is at 18 and 11 characters are kept. With no slash after the host, substr runs to the end
// of the string.
std::string HostOf(const std::string& url) {  // "http://127.0.0.1:5/x/" -> "127.0.0.1:5"
  size_t begin = url.find("//") + 2;
  return url.substr(begin, url.find('/', begin) - begin);
}

// A failed start is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then gets a null pointer and must check it with ASSERT_TRUE before using it.
std::unique_ptr<CdnCluster> StartCluster(int hosts) {
  CdnCluster::Options o;
  o.hosts = hosts;
  o.files = {{"data/big.bin", kBig}, {"data/small.bin", 1000}};
  std::string error;
  auto cluster = CdnCluster::Start(o, &error);
  EXPECT_TRUE(cluster) << error;
  return cluster;
}

// Seven ranges and one size request are all started before any is waited for, so they share the
// downloader and its hosts at the same time. Each has a sink of its own, which is compared with
// the matching slice of the pattern afterwards.
TEST(DownloaderHostsE2E, RangesFromFourHostsArriveWholeInOrderAndOnce) {
  auto cluster = StartCluster(4);
  ASSERT_TRUE(cluster);
  DownloadTestbed bed;
  ASSERT_TRUE(bed.Ok()) << DownloadErrorToString(bed.CreateError());
  ASSERT_TRUE(bed.AddServers(nullptr, cluster->Urls()));
  EXPECT_EQ(bed.Notices().counts.servers, 4u);
  EXPECT_EQ(bed.Notices().counts.hosts, 4u);

  const std::string big = PatternBytes(kBig), small = PatternBytes(1000);
  struct Case {
    const char* path;
    uint64_t offset, size;
    const std::string* file;
  };
  // Stands for "up to the end of the file". The comparison below has to turn it into npos to cut
  // the expected bytes the same way.
  const uint64_t all = kDownloadSizeUnknown;
  const std::vector<Case> cases = {
      {"data/big.bin", 0, all, &big},           {"data/big.bin", 1024 * 1024 + 3, 700001, &big},
      {"data/big.bin", kBig - 10, 10, &big},    {"data/big.bin", kBig - 10, all, &big},
      {"data/big.bin", kBig - 100, 1000, &big},  // past the end: what there is
      {"data/small.bin", 0, 1, &small},         {"data/small.bin", 999, all, &small},
  };
  // Entry i of cases, sinks and downloads belong together. The size request is appended to
  // downloads only, after the cases, so a loop up to cases.size() leaves it out and
  // downloads.back() finds it.
  std::vector<Corvanta::Lock::RefPtr<CollectingSink>> sinks;
  std::vector<std::shared_ptr<DownloadTestbed::Pending>> downloads;
  for (const Case& c : cases) {
    sinks.emplace_back(new CollectingSink);
    downloads.push_back(bed.Start(DownloadTestbed::Request(c.path, c.offset, c.size), sinks.back().Get()));
  }
  // A size request delivers the description only.
  DownloadRequest sizeRequest = DownloadTestbed::Request("data/big.bin");
  sizeRequest.type = DOWNLOAD_REQ_SIZE;
  Corvanta::Lock::RefPtr<CollectingSink> sizeSink(new CollectingSink);
  downloads.push_back(bed.Start(sizeRequest, sizeSink.Get()));
  ASSERT_TRUE(bed.Finish(downloads));

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const CollectingSink& sink = *sinks[i];
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.offset));
    EXPECT_EQ(downloads[i]->error, DOWNLOAD_OK);
    EXPECT_EQ(sink.error, DOWNLOAD_OK);
    EXPECT_EQ(sink.ends, 1u);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(sink.faults.empty()) << sink.faults.front();
    // substr clips at the end of the file just as the download should: offset kBig - 100 with size
    // 1000 gives 100 bytes, and offset 999 of the small file gives one.
    std::string expected = c.file->substr(c.offset, c.size == all ? std::string::npos : c.size);
    EXPECT_EQ(sink.bytes.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints this short message and not megabytes
    // of both strings.
    EXPECT_TRUE(sink.bytes == expected) << "delivered bytes differ from the file";
    EXPECT_EQ(sink.resource.offset, c.offset);
    // The total is that of the whole file, even when the request covered only part of it.
    EXPECT_EQ(sink.resource.totalSize, c.file->size());
  }
  EXPECT_EQ(downloads.back()->error, DOWNLOAD_OK);
  EXPECT_EQ(sizeSink->resource.totalSize, kBig);
  EXPECT_TRUE(sizeSink->bytes.empty());

  // New downloads race the untested hosts, so more than one host was asked.
  size_t asked = 0;
  // The comparison yields 0 or 1, so a host counts once however many requests it logged. Either
  // file matches, as both are under /data/.
  for (size_t i = 0; i < cluster->Size(); ++i)
    asked += cluster->Host(i).ReadAccessLog().find("/data/") != std::string::npos;
  EXPECT_GE(asked, 2u);
}

// Requests made one after another, each waiting for the one before (the way
// an install reads its configurations), go over a connection that is already
// open rather than a new one on another untested host: a new connection costs
// a round trip more per request.
TEST(DownloaderHostsE2E, SerialRequestsReuseTheOpenConnection) {
  auto cluster = StartCluster(4);
  ASSERT_TRUE(cluster);
  DownloadTestbed bed;
  ASSERT_TRUE(bed.Ok()) << DownloadErrorToString(bed.CreateError());
  ASSERT_TRUE(bed.AddServers(nullptr, cluster->Urls()));
  const std::string small = PatternBytes(1000);
  constexpr size_t kSerial = 5;
  for (size_t i = 0; i < kSerial; ++i) {
    DownloadRequest request = DownloadTestbed::Request("data/small.bin");
    // With racing on, a new download may go to untested hosts, as the test above relies on, and
    // would open connections there.
    request.flags = DOWNLOAD_FLAG_DISABLE_HOST_RACING;
    Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
    auto download = bed.Start(request, sink.Get());
    // Waiting inside the loop is what makes the requests serial. Started together, they could not
    // all use the one connection.
    ASSERT_TRUE(bed.Finish({download}));
    ASSERT_EQ(download->error, DOWNLOAD_OK);
    EXPECT_TRUE(sink->bytes == small);
  }
  // nginx writes a line once its response has gone: wait for all of them.
  for (int waited = 0; cluster->CountRequests("/data/small.bin") < kSerial && waited < 5000; waited += 10)
    usleep(10000);
  std::vector<std::string> connections;  // "host connection" for each request
  for (size_t h = 0; h < cluster->Size(); ++h) {
    std::string log = cluster->Host(h).ReadAccessLog();
    // Only lines closed by a newline are taken, so a line still being written is not parsed half
    // way.
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1) {
      std::string line = log.substr(begin, end - begin);
      // The connection's serial number is the last field but one: a line ending in " 17 3" gives
      // "17". The host's index is put in front of it because two nginx instances can give out the
      // same serial number.
      size_t last = line.rfind(' '), serial = line.rfind(' ', last - 1);
      ASSERT_NE(serial, std::string::npos) << line;
      connections.push_back(std::to_string(h) + " " + line.substr(serial + 1, last - serial - 1));
    }
  }
  // Checked before the loop, so that front() has an element and a lost or extra request is not
  // mistaken for reuse.
  ASSERT_EQ(connections.size(), kSerial);
  for (const std::string& c : connections) EXPECT_EQ(c, connections.front()) << "a request opened a new connection";
}

TEST(DownloaderHostsE2E, DownloadsWorkInAProcessThatAlreadyHoldsThousandsOfDescriptors) {
  auto cluster = StartCluster(2);
  ASSERT_TRUE(cluster);
  // Every socket and wake-up descriptor of the download stack comes above.
  testing::HeldDescriptors held(2100);
  // Skips rather than fails, because a low limit on open files is a property of the machine and
  // says nothing about the downloader.
  if (!held.Ok()) GTEST_SKIP() << "the limit on open files leaves no room above 2100";
  // Has to be created after the descriptors are held. The system hands out the lowest free number,
  // so a testbed made earlier would get low ones and the test would prove nothing.
  DownloadTestbed bed;
  ASSERT_TRUE(bed.Ok()) << DownloadErrorToString(bed.CreateError());
  ASSERT_TRUE(bed.AddServers(nullptr, cluster->Urls()));
  std::vector<Corvanta::Lock::RefPtr<CollectingSink>> sinks;
  std::vector<std::shared_ptr<DownloadTestbed::Pending>> downloads;
  // Three neighbouring slices of 1 MiB, at 0, 1048576 and 2097152. The check below rebuilds each
  // offset from the index as i << 20, so the order here matters.
  for (uint64_t offset : {uint64_t{0}, uint64_t{1} << 20, uint64_t{2} << 20}) {
    sinks.emplace_back(new CollectingSink);
    downloads.push_back(bed.Start(DownloadTestbed::Request("data/big.bin", offset, 1 << 20), sinks.back().Get()));
  }
  ASSERT_TRUE(bed.Finish(downloads));
  const std::string big = PatternBytes(kBig);
  for (size_t i = 0; i < downloads.size(); ++i) {
    EXPECT_EQ(downloads[i]->error, DOWNLOAD_OK);
    EXPECT_TRUE(sinks[i]->bytes == big.substr(i << 20, 1 << 20)) << "delivered bytes differ from the file";
  }
}

// The hosts of the default set, as the downloader keeps them.
std::vector<const detail::DlHostInfo*> HostRecords(DownloadTestbed& bed) {
  // The pointers lead into the downloader's own records and are not copies. They show its current
  // state and must not be used once the testbed is gone.
  std::vector<const detail::DlHostInfo*> records;
  // A cast to a reference throws std::bad_cast if the testbed ever holds another kind of
  // downloader, so the test fails there and does not go on with a null pointer.
  auto& downloader = dynamic_cast<StandardDownloader&>(bed.Get());
  // Servers added with a null set name are found here under "default".
  for (const auto& server : downloader.Impl()->FindServerSet("default")->Servers())
    for (const detail::DlHostInfo& host : server->hosts) records.push_back(&host);
  return records;
}

TEST(DownloaderHostsE2E, NoSocketsLeftOnThisMachineFailsTheDownloadWithoutBlamingAHost) {
  auto cluster = StartCluster(2);
  ASSERT_TRUE(cluster);
  auto sockets = std::make_shared<FaultySocketNetwork>();
  // The hook reads this flag through a reference at each call, so changing it later switches the
  // behaviour of a running testbed. It is declared before the testbed and so outlives it.
  bool exhausted = true;
  // The hook is stored in the object it calls back. Capturing the shared_ptr there would make the
  // object own itself and never be freed, hence the plain pointer.
  FaultySocketNetwork* real = sockets.get();
  // What socket() answers once the process is out of descriptors or buffers.
  sockets->onCreateSocket = [&exhausted, real](int* descriptor, NetworkAddressType type) {
    if (!exhausted) return real->RealCreateSocket(descriptor, type);
    *descriptor = -1;
    return NET_ERR_INSUFFICIENT_CAPACITY;
  };
  DownloadTestbed bed(DownloadTestbed::FastParameters(), {}, sockets);
  ASSERT_TRUE(bed.Ok());
  ASSERT_TRUE(bed.AddServers(nullptr, cluster->Urls()));
  Corvanta::Lock::RefPtr<CollectingSink> refused(new CollectingSink);
  auto first = bed.Start(DownloadTestbed::Request("data/small.bin"), refused.Get());
  ASSERT_TRUE(bed.Finish({first}));
  // The general failure, not the DOWNLOAD_ERR_NOT_AVAILABLE that the dead-host test below expects:
  // the trouble is local and no host was found wanting.
  EXPECT_EQ(first->error, DOWNLOAD_ERR_FAILURE);
  const std::vector<const detail::DlHostInfo*> records = HostRecords(bed);
  ASSERT_EQ(records.size(), 2u);
  for (const detail::DlHostInfo* host : records) {
    // Neither back-off nor exclusions may remain, or the second download would have to wait for
    // hosts that did nothing wrong.
    EXPECT_EQ(host->backoff.count, 0u) << host->AddressText();
    EXPECT_TRUE(host->exclusions.empty()) << host->AddressText();
  }
  // With descriptors to spare again, both hosts serve at once.
  exhausted = false;
  Corvanta::Lock::RefPtr<CollectingSink> served(new CollectingSink);
  auto second = bed.Start(DownloadTestbed::Request("data/small.bin"), served.Get());
  ASSERT_TRUE(bed.Finish({second}));
  EXPECT_EQ(second->error, DOWNLOAD_OK);
  EXPECT_TRUE(served->bytes == PatternBytes(1000));
}

// A host that does not answer, met with four connects at once, costs the
// downloader what it cost met with one at a time: the same penalties, the
// same back-off, the same end.
TEST(DownloaderHostsE2E, ADeadHostMetWithSeveralConnectsAtOnceIsPenalisedAsBefore) {
  for (const std::string mode : {"refused", "black-hole"}) {
    // Both arrays are indexed by run: entry 0 is one connect at a time, entry 1 is four. The runs
    // are compared with each other at the end, so no fixed number of penalties is assumed.
    size_t penalties[2] = {0, 0};
    uint32_t backoffs[2] = {0, 0};
    const uint32_t connecting[2] = {1, 4};
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(mode + ", " + std::to_string(connecting[run]) + " connecting at once");
      RefusingHost refusing;
      BlackHoleHost hole;
      const std::string url = mode == "refused" ? refusing.Url() : hole.Url();
      auto p = DownloadTestbed::FastParameters();
      p.maxAttempts = 1;
      p.maxConnectionsPerHost = 4;
      p.maxConnections = 16;
      // The only parameter that differs between the two runs. The limit of four connections per
      // host and the four downloads below leave room for four connects at once.
      p.maxConnectingPerHost = connecting[run];
      p.maxFetchesPerHost = 7;
      crv::log::testing::CapturingSink log;
      DownloadTestbed bed(p);
      ASSERT_TRUE(bed.Ok());
      ASSERT_TRUE(bed.AddServers(nullptr, {url}));
      std::vector<Corvanta::Lock::RefPtr<CollectingSink>> sinks;
      std::vector<std::shared_ptr<DownloadTestbed::Pending>> downloads;
      for (uint64_t i = 0; i < 4; ++i) {
        sinks.emplace_back(new CollectingSink);
        downloads.push_back(bed.Start(DownloadTestbed::Request("f.bin", i * 1000, 1000), sinks.back().Get()));
      }
      ASSERT_TRUE(bed.Finish(downloads));
      for (size_t i = 0; i < downloads.size(); ++i) {
        EXPECT_EQ(downloads[i]->error, DOWNLOAD_ERR_NOT_AVAILABLE);
        EXPECT_EQ(sinks[i]->ends, 1u);
      }
      // Adds one for each matching line. The "<" closes the address, so that port 123 does not
      // also match a line about port 1234.
      for (const auto& line : log.Lines())
        penalties[run] += line.text.find("applying error penalty to host " + HostOf(url) + "<") != std::string::npos;
      const std::vector<const detail::DlHostInfo*> records = HostRecords(bed);
      ASSERT_EQ(records.size(), 1u);
      // Read while this run's testbed still exists; the record goes with it at the end of the
      // iteration.
      backoffs[run] = records[0]->backoff.count;
    }
    EXPECT_EQ(penalties[1], penalties[0]) << mode;
    EXPECT_EQ(backoffs[1], backoffs[0]) << mode;
  }
}

// The scripted good host is slow (about 160 KiB/s), so the bad host's answer
// always arrives while the download is still running.
struct BadHostCase {
  // Chooses the script the bad host plays and also gives the test case its name.
  const char* mode;
  const char* logged;      // "@" stands for the bad host's address
  const char* multiplier;  // of the penalty in that line, if any
};

class BadHostE2E : public ::testing::TestWithParam<BadHostCase> {};

TEST_P(BadHostE2E, IsPenalisedWhileTheDownloadCompletesFromAGoodHost) {
  ScriptedHosts hosts;
  std::string good = hosts.Url("slow", kScripted), bad = hosts.Url(GetParam().mode, kScripted);
  ASSERT_TRUE(hosts.Ok());
  crv::log::testing::CapturingSink log;
  DownloadTestbed bed;
  ASSERT_TRUE(bed.Ok());
  ASSERT_TRUE(bed.AddServers(nullptr, {good, bad}));

  Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
  // Not at 0, so a host that ignores the range answers the wrong bytes.
  auto download = bed.Start(DownloadTestbed::Request("f.bin", 4096, 120000), sink.Get());
  ASSERT_TRUE(bed.Finish({download}));
  EXPECT_EQ(download->error, DOWNLOAD_OK);
  EXPECT_TRUE(sink->faults.empty()) << sink->faults.front();
  EXPECT_TRUE(sink->bytes == PatternBytes(kScripted).substr(4096, 120000)) << "delivered bytes differ from the file";
  std::string text = std::string(GetParam().logged);
  if (size_t at = text.find('@'); at != std::string::npos) text.replace(at, 1, HostOf(bad));
  bool found = false;
  for (const auto& line : log.Lines()) {
    size_t at = line.text.find(text);
    if (at == std::string::npos) continue;
    if (const char* m = GetParam().multiplier) {
      // The penalty's multiplier is the one of the error: "(multiplier 10)" or "(multiplier 10.000000)".
      std::string wanted = std::string("(multiplier ") + m;
      size_t mat = line.text.find(wanted, at);
      // Without the digit check, "(multiplier 1" would also accept "(multiplier 10)". The
      // character after it must not be a digit, so "1)" and "1.000000)" pass. At the end of the
      // line the index reads the string's terminating null, which is allowed.
      if (mat == std::string::npos || std::isdigit(static_cast<unsigned char>(line.text[mat + wanted.size()])))
        continue;
    }
    found = true;
  }
  EXPECT_TRUE(found) << "no line containing: " << text;
}

INSTANTIATE_TEST_SUITE_P(Modes, BadHostE2E,
                         ::testing::Values(BadHostCase{"503", "applying error penalty to host @<", "10"},
                                           BadHostCase{"404", "applying error penalty to host @<", "5"},
                                           BadHostCase{"reset", "applying error penalty to host @<", "1"},
                                           BadHostCase{"cut", "applying error penalty to host @<", "1"},
                                           BadHostCase{"ignore-range", "applying error penalty to host @<", "2"},
                                           BadHostCase{"stall-head", "failed to start (soft timeout)", nullptr},
                                           BadHostCase{"stall-body", "failed deliver data (soft timeout)", nullptr},
                                           BadHostCase{"short-unknown-total", "applying error penalty to host @<", "1"},
                                           BadHostCase{"short-chunked", "applying error penalty to host @<", "2"},
                                           BadHostCase{"no-content", "applying error penalty to host @<", "2"},
                                           BadHostCase{"past-total", "applying error penalty to host @<", "2"},
                                           BadHostCase{"gzip", "applying error penalty to host @<", "2"},
                                           BadHostCase{"interim-flood", "applying error penalty to host @<", "2"}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "ignore-range" becomes "mode_ignore_range".
                           std::string name = info.param.mode;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return "mode_" + name;
                         });

TEST(DownloaderHostsE2E, AHostAloneNeverCompletesADownloadWithBytesItDidNotSend) {
  ScriptedHosts hosts;
  // These modes also run in BadHostE2E, where a good host can finish the job. Here nothing can
  // make up for the bad answer, so the download itself has to fail.
  const char* modes[] = {"short-unknown-total", "short-chunked", "no-content", "past-total", "gzip", "interim-flood"};
  std::vector<std::string> urls;
  for (const char* mode : modes) urls.push_back(hosts.Url(mode, kScripted));
  std::string chunked = hosts.Url("chunked-range", kScripted);
  ASSERT_TRUE(hosts.Ok());
  DownloadTestbed bed;
  ASSERT_TRUE(bed.Ok());
  std::vector<std::shared_ptr<DownloadTestbed::Pending>> downloads;
  std::vector<Corvanta::Lock::RefPtr<CollectingSink>> sinks;
  for (size_t i = 0; i < urls.size(); ++i) {
    // Each mode gets a server set named after it, and the request names the same set. In one
    // shared set the hosts could stand in for each other.
    ASSERT_TRUE(bed.AddServers(modes[i], {urls[i]}));
    sinks.emplace_back(new CollectingSink);
    downloads.push_back(bed.Start(DownloadTestbed::Request("f.bin", 4096, 120000, modes[i]), sinks.back().Get()));
  }
  // A correct chunked range, its last chunk a moment after its last byte.
  ASSERT_TRUE(bed.AddServers("chunked", {chunked}));
  Corvanta::Lock::RefPtr<CollectingSink> whole(new CollectingSink);
  auto good = bed.Start(DownloadTestbed::Request("f.bin", 4096, 120000, "chunked"), whole.Get());
  // Appended last, so the loop over urls below does not take it for one of the failing downloads.
  downloads.push_back(good);
  ASSERT_TRUE(bed.Finish(downloads));
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_NE(downloads[i]->error, DOWNLOAD_OK) << modes[i];
    EXPECT_TRUE(sinks[i]->faults.empty()) << modes[i] << ": " << sinks[i]->faults.front();
    // Some correct bytes may have arrived before the failure; what must not happen is a full count
    // of 120000.
    EXPECT_LT(sinks[i]->bytes.size(), 120000u) << modes[i];
  }
  EXPECT_EQ(good->error, DOWNLOAD_OK);
  EXPECT_TRUE(whole->bytes == PatternBytes(kScripted).substr(4096, 120000));
}

TEST(DownloaderHostsE2E, AHostWithoutTheFileIsLeftOutForThatFile) {
  ScriptedHosts hosts;
  std::string good = hosts.Url("slow", kScripted), missing = hosts.Url("404", kScripted);
  ASSERT_TRUE(hosts.Ok());
  crv::log::testing::CapturingSink log;
  auto p = DownloadTestbed::FastParameters();
  p.hostExclusionTime = 60 * kNanosecondsPerSecond;  // outlasts the first download however slow the machine
  DownloadTestbed bed(p);
  ASSERT_TRUE(bed.Ok());
  ASSERT_TRUE(bed.AddServers(nullptr, {good, missing}));
  const std::string file = PatternBytes(kScripted);
  // Both rounds use one testbed, since the downloader keeps the exclusion learnt from the 404 in
  // the first round and applies it in the second.
  for (int round = 0; round < 2; ++round) {
    Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
    auto download = bed.Start(DownloadTestbed::Request("data/f.bin", 100, 40000), sink.Get());
    ASSERT_TRUE(bed.Finish({download}));
    EXPECT_EQ(download->error, DOWNLOAD_OK);
    EXPECT_TRUE(sink->bytes == file.substr(100, 40000));
  }
  // The second download of the file passes the host over (for a while).
  EXPECT_TRUE(Logged(log, "Downloader", "Selected as a bad server '" + missing));
}

TEST(DownloaderHostsE2E, StatisticsNameEveryHostWithItsBytes) {
  auto cluster = StartCluster(2);
  ASSERT_TRUE(cluster);
  ScriptedHosts hosts;
  std::string missing = hosts.Url("404", kBig);
  ASSERT_TRUE(hosts.Ok());
  // Lives outside the block below because the per-host lines are written when the testbed is
  // destroyed, and they are read after that.
  crv::log::testing::CapturingSink analytic(0, "analytic");
  {
    DownloadTestbed bed;
    ASSERT_TRUE(bed.Ok());
    ASSERT_TRUE(bed.AddServers(nullptr, {cluster->Url(0), cluster->Url(1), missing}));
    Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
    auto download = bed.Start(DownloadTestbed::Request("data/big.bin"), sink.Get());
    ASSERT_TRUE(bed.Finish({download}));
    ASSERT_EQ(download->error, DOWNLOAD_OK);
    DownloadStatistics s;
    // Polls until the statistics cover the file, as a single reading right after the download
    // might come too early.
    ASSERT_TRUE(testing::RunUntil(bed.Net(), [&] {
      bed.Get().GetStatistics(s);
      return s.totalBytes >= kBig;
    }));
  }
  // One line per host when the downloader goes; the bytes add up to at least
  // the file, and the host without it delivered none.
  uint64_t total = 0;
  std::vector<std::string> seen;
  for (const auto& line : analytic.Lines()) {
    // The downloader's lines; the fetcher writes its own under the same summary.
    if (line.text.find("|summary=performance") == std::string::npos ||
        line.text.find("|totalbytes=") == std::string::npos)
      continue;
    size_t ip = line.text.find("|hostip="), bytes = line.text.find("|totalbytes=");
    ASSERT_NE(ip, std::string::npos) << line.text;
    ASSERT_NE(bytes, std::string::npos) << line.text;
    // The 8 is the length of "|hostip=". The search for the closing bar starts at ip + 1 to step
    // over the field's own leading bar.
    std::string host = line.text.substr(ip + 8, line.text.find('|', ip + 1) - ip - 8);
    // The 12 is the length of "|totalbytes=". stoull stops at the first character that is not a
    // digit, so later fields do no harm.
    uint64_t n = std::stoull(line.text.substr(bytes + 12));
    seen.push_back(host);
    total += n;
    if (host == HostOf(missing)) {
      EXPECT_EQ(n, 0u) << line.text;
    }
  }
  // Two nginx hosts and the one answering 404: a host that delivered nothing still gets its line.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_GE(total, kBig);
}

}  // namespace
}  // namespace qhl
