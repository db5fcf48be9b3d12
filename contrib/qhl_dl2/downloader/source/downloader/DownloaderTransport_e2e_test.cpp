// The downloader over https (nginx with certificates of a test authority) and
// through an HTTP proxy (the loopback proxy peer).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/crv/testsupport/CapturingSink.h"
#include "downloader/RefPtr.h"
#include "fetcher/HTTPFetcher.h"
#include "peers/proxy/LoopbackProxy.h"
#include "proxy/EnvSyncProxyInfoService.h"
#include "proxy/StandardProxyInfoService.h"
#include "testsupport/CdnCluster.h"
#include "testsupport/DownloadTestbed.h"
#include "testsupport/LogMatch.h"
#include "testsupport/TLSTestPKI.h"
#include "tls/TLSNetwork.h"

namespace qhl {
namespace {

using testing::CdnCluster;
using testing::CollectingSink;
using testing::DownloadTestbed;
using testing::Logged;
using testing::PatternBytes;

// 2097169 bytes: the extra 17 keep the size off the power-of-two block boundaries, so a download
// in such blocks ends with a short one.
constexpr uint64_t kFile = 2 * 1024 * 1024 + 17;

// The leaf decides whether clients trust the host. A failed start is reported here but still
// returns null, because ASSERT cannot be used in a function that returns a value; callers have to
// check.
std::unique_ptr<CdnCluster> StartTLSHost(const peers::TestAuthority::Leaf& leaf) {
  CdnCluster::Options o;
  o.files = {{"data/f.bin", kFile}};
  o.tlsCertificate = leaf.certificate;
  o.tlsKey = leaf.key;
  std::string error;
  auto cluster = CdnCluster::Start(o, &error);
  EXPECT_TRUE(cluster) << error;
  return cluster;
}

std::string HttpsUrl(CdnCluster& cluster) {
  // The certificate names "localhost": the host name is what gets verified.
  return "https://localhost:" + std::to_string(cluster.Host(0).Port()) + "/";
}

// Registers an https fetcher that trusts the test authority, with the
// fetcher parameters the downloader's own creation uses.
bool AddTrustingHttps(DownloadTestbed& bed) {
  std::shared_ptr<Network> tls;
  if (TLSNetwork::Create(tls, &bed.Net(), testing::TLSTestPKI::Get().ca->CertificateFile()) != NET_OK) return false;
  HTTPFetcher::Parameters p;
  p.network = tls.get();
  std::shared_ptr<HTTPFetcher> fetcher;
  HTTPFetcher::Create(fetcher, p);
  bed.Get().AddFetcher("https", fetcher);
  // `tls` is a local and the fetcher parameters carry only its raw pointer, so the bed is given a
  // reference.
  bed.Keep(tls);
  return true;
}

TEST(DownloaderTransportE2E, HttpsFromATrustedHostWhileAnUntrustedOneIsPassedOver) {
  const auto& pki = testing::TLSTestPKI::Get();
  // Both hosts serve the same file and differ only in their certificate, so verification is what
  // tells them apart.
  auto trusted = StartTLSHost(pki.good), stranger = StartTLSHost(pki.unknownCA);
  ASSERT_TRUE(trusted && stranger);
  {
    // The inner scope destroys the bed before the access logs are read.
    DownloadTestbed bed;
    ASSERT_TRUE(bed.Ok());
    ASSERT_TRUE(AddTrustingHttps(bed));
    // Two sets: "mixed" must succeed although one member fails verification, while "untrusted"
    // leaves no host to fall back on.
    ASSERT_TRUE(bed.AddServers("mixed", {HttpsUrl(*trusted), HttpsUrl(*stranger)}));
    ASSERT_TRUE(bed.AddServers("untrusted", {HttpsUrl(*stranger)}));

    RefPtr<CollectingSink> good(new CollectingSink), bad(new CollectingSink);
    // From offset 333 to the end, 2097169 - 333 = 2096836 bytes. The size is left unknown, so the
    // end has to be learned from the server.
    auto ok = bed.Start(DownloadTestbed::Request("data/f.bin", 333, kDownloadSizeUnknown, "mixed"), good.Get());
    auto refused = bed.Start(DownloadTestbed::Request("data/f.bin", 0, 1000, "untrusted"), bad.Get());
    ASSERT_TRUE(bed.Finish({ok, refused}));
    EXPECT_EQ(ok->error, DOWNLOAD_OK);
    EXPECT_TRUE(good->faults.empty()) << good->faults.front();
    EXPECT_TRUE(good->bytes == PatternBytes(kFile).substr(333)) << "delivered bytes differ from the file";
    EXPECT_EQ(refused->error, DOWNLOAD_ERR_NOT_AVAILABLE);
    EXPECT_TRUE(bad->bytes.empty());
    ASSERT_TRUE(bed.ShutDown());
  }
  // Only the trusted host delivered a byte over https.
  EXPECT_NE(trusted->Host(0).WaitForAccessLog(1).find("GET /data/f.bin"), std::string::npos);
  // No wait here: the request is expected not to show up, so there is no line to wait for.
  EXPECT_EQ(stranger->Host(0).ReadAccessLog().find("GET /data/f.bin"), std::string::npos);
}

TEST(DownloaderTransportE2E, AServerNamedThroughTheProxyIsFetchedThroughItAndLoopbackGoesDirect) {
  CdnCluster::Options o;
  o.files = {{"data/f.bin", kFile}};
  std::string error;
  auto cluster = CdnCluster::Start(o, &error);
  ASSERT_TRUE(cluster) << error;
  auto proxy = peers::LoopbackProxy::Start(&error);
  ASSERT_TRUE(proxy) << error;
  // The name is not a loopback literal, so it is proxied; only the proxy knows
  // where it is, so nothing else can reach it.
  ASSERT_TRUE(proxy->AddAlias("cdn-one.test", "127.0.0.1"));
  const std::string port = std::to_string(cluster->Host(0).Port());
  // The environment lambda below captures this by value and returns c_str() of its own copy, so
  // the pointer does not depend on this local.
  const std::string proxyUrl = proxy->Url();

  crv::log::testing::CapturingSink log;
  auto p = DownloadTestbed::FastParameters();
  p.noProxy = false;
  {
    DownloadTestbed bed(p, [&](DownloadTestbed& self, StandardDownloader::Parameters& params) {
      StandardProxyInfoService::Parameters sp;
      sp.network = self.NetPtr();
      // The environment source, reading a made-up environment.
      sp.service = std::make_shared<EnvSyncProxyInfoService>(
          [proxyUrl](const char* name) { return std::string(name) == "http_proxy" ? proxyUrl.c_str() : nullptr; });
      std::shared_ptr<ProxyInfoService> service;
      // ASSERT in a lambda leaves only the lambda, so the test body goes on to bed.Ok() after a
      // failure here.
      ASSERT_EQ(StandardProxyInfoService::Create(service, sp), FETCH_OK);
      // A raw pointer: without the Keep below, the service would lose its last local owner when
      // the callback returns.
      params.proxyService = service.get();
      self.Keep(service);
    });
    ASSERT_TRUE(bed.Ok());
    ASSERT_TRUE(bed.AddServers("proxied", {"http://cdn-one.test:" + port + "/"}));
    ASSERT_TRUE(bed.AddServers("direct", {cluster->Url(0)}));
    EXPECT_TRUE(Logged(log, "Downloader", "adding proxy network address 127.0.0.1:" + std::to_string(proxy->Port())));

    const std::string file = PatternBytes(kFile);
    RefPtr<CollectingSink> sink(new CollectingSink);
    // Bytes 1000 to 1500999, which stops short of the end of the file, so the size limit is tested
    // as well as the offset.
    auto download = bed.Start(DownloadTestbed::Request("data/f.bin", 1000, 1500000, "proxied"), sink.Get());
    ASSERT_TRUE(bed.Finish({download}));
    EXPECT_EQ(download->error, DOWNLOAD_OK);
    EXPECT_TRUE(sink->faults.empty()) << sink->faults.front();
    EXPECT_TRUE(sink->bytes == file.substr(1000, 1500000)) << "delivered bytes differ from the file";
    EXPECT_GE(proxy->Relayed(), 1u);
    // rfind with position 0 matches only at the start, so each relayed target must begin with the
    // full URL; more may follow it.
    for (const auto& target : proxy->RelayedTargets())
      EXPECT_EQ(target.rfind("http://cdn-one.test:" + port + "/data/f.bin", 0), 0u) << target;

    // Taken before the direct download: an equal count afterwards shows that this one bypassed the
    // proxy.
    const uint64_t relayed = proxy->Relayed();
    RefPtr<CollectingSink> direct(new CollectingSink);
    auto straight = bed.Start(DownloadTestbed::Request("data/f.bin", 0, kDownloadSizeUnknown, "direct"), direct.Get());
    ASSERT_TRUE(bed.Finish({straight}));
    EXPECT_EQ(straight->error, DOWNLOAD_OK);
    EXPECT_TRUE(direct->bytes == file);
    EXPECT_EQ(proxy->Relayed(), relayed);
    ASSERT_TRUE(bed.ShutDown());
  }
  EXPECT_EQ(proxy->Refused(), 0u);
  // The origin saw origin-form requests from the proxy.
  EXPECT_NE(cluster->Host(0).WaitForAccessLog(2).find("\"GET /data/f.bin HTTP/1.1\" 206"), std::string::npos);
}

}  // namespace
}  // namespace qhl
