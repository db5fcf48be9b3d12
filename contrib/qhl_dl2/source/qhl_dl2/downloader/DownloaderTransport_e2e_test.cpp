// The downloader over https (nginx with certificates of a test authority) and
// through an HTTP proxy (the loopback proxy peer).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/lock/RefPtr.h"
#include "base/log/crv/testsupport/CapturingSink.h"
#include "peers/proxy/LoopbackProxy.h"
#include "qhl_dl2/fetcher/HTTPFetcher.h"
#include "qhl_dl2/proxy/EnvSyncProxyInfoService.h"
#include "qhl_dl2/proxy/StandardProxyInfoService.h"
#include "qhl_dl2/testsupport/CdnCluster.h"
#include "qhl_dl2/testsupport/DownloadTestbed.h"
#include "qhl_dl2/testsupport/LogMatch.h"
#include "qhl_dl2/testsupport/TLSTestPKI.h"
#include "qhl_dl2/tls/TLSNetwork.h"

namespace qhl {
namespace {

using testing::CdnCluster;
using testing::CollectingSink;
using testing::DownloadTestbed;
using testing::Logged;
using testing::PatternBytes;
using testing::ScriptedHosts;

// 2097169 bytes: 17 past 2 MiB, so the end of the file falls on no power-of-two boundary.
constexpr uint64_t kFile = 2 * 1024 * 1024 + 17;

// Serves data/f.bin with the given certificate and key. A failed start is recorded as a non-fatal
// failure and yields null, because ASSERT cannot be used in a function that returns a value; the
// caller has to check the pointer.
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
bool AddTrustingHttps(DownloadTestbed& bed, const std::shared_ptr<ProxyInfoService>& proxies = nullptr) {
  // The fetcher's parameters take this network as a raw pointer, so the bed is handed the owning
  // pointer below and keeps it alive.
  std::shared_ptr<Network> tls;
  if (TLSNetwork::Create(tls, &bed.Net(), testing::TLSTestPKI::Get().ca->CertificateFile()) != NET_OK) return false;
  HTTPFetcher::Parameters p;
  p.network = tls.get();
  p.proxyService = proxies;
  std::shared_ptr<HTTPFetcher> fetcher;
  HTTPFetcher::Create(fetcher, p);
  bed.Get().AddFetcher("https", fetcher);
  bed.Keep(tls);
  return true;
}

// Two hosts serve the same file and differ in who signed their certificate. A set holding both
// must still complete through the trusted one, and a set holding only the stranger must fail
// without delivering a byte.
TEST(DownloaderTransportE2E, HttpsFromATrustedHostWhileAnUntrustedOneIsPassedOver) {
  const auto& pki = testing::TLSTestPKI::Get();
  auto trusted = StartTLSHost(pki.good), stranger = StartTLSHost(pki.unknownCA);
  ASSERT_TRUE(trusted && stranger);
  {
    DownloadTestbed bed;
    ASSERT_TRUE(bed.Ok());
    ASSERT_TRUE(AddTrustingHttps(bed));
    ASSERT_TRUE(bed.AddServers("mixed", {HttpsUrl(*trusted), HttpsUrl(*stranger)}));
    ASSERT_TRUE(bed.AddServers("untrusted", {HttpsUrl(*stranger)}));

    Corvanta::Lock::RefPtr<CollectingSink> good(new CollectingSink), bad(new CollectingSink);
    // From offset 333 with no size given, the download runs to the end of the file: 2097169 - 333
    // = 2096836 bytes.
    auto ok = bed.Start(DownloadTestbed::Request("data/f.bin", 333, kDownloadSizeUnknown, "mixed"), good.Get());
    auto refused = bed.Start(DownloadTestbed::Request("data/f.bin", 0, 1000, "untrusted"), bad.Get());
    ASSERT_TRUE(bed.Finish({ok, refused}));
    EXPECT_EQ(ok->error, DOWNLOAD_OK);
    // gtest evaluates the streamed text only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(good->faults.empty()) << good->faults.front();
    EXPECT_TRUE(good->bytes == PatternBytes(kFile).substr(333)) << "delivered bytes differ from the file";
    EXPECT_EQ(refused->error, DOWNLOAD_ERR_NOT_AVAILABLE);
    EXPECT_TRUE(bad->bytes.empty());
    ASSERT_TRUE(bed.ShutDown());
  }
  // Only the trusted host delivered a byte over https.
  EXPECT_NE(trusted->Host(0).WaitForAccessLog(1).find("GET /data/f.bin"), std::string::npos);
  // Read without waiting, since no entry is expected: a GET here would mean a request was sent in
  // spite of the failed certificate check.
  EXPECT_EQ(stranger->Host(0).ReadAccessLog().find("GET /data/f.bin"), std::string::npos);
}

// The same origin is reached by two server sets, one by a name that needs the proxy and one by its
// own URL. The proxy's relay count tells the two routes apart.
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
  // The environment lambda below copies this string, so the pointer it returns from c_str() stays
  // valid as long as the lambda lives.
  const std::string proxyUrl = proxy->Url();

  // Declared before the bed, so that what is logged while the bed starts and servers are added is
  // captured too.
  crv::log::testing::CapturingSink log;
  auto p = DownloadTestbed::FastParameters();
  // Set explicitly, so the proxy service installed below is consulted whatever FastParameters
  // chooses.
  p.noProxy = false;
  {
    // The service is built inside this hook because it needs the bed's own network, which does not
    // exist before the bed does.
    DownloadTestbed bed(p, [&](DownloadTestbed& self, StandardDownloader::Parameters& params) {
      StandardProxyInfoService::Parameters sp;
      sp.network = self.NetPtr();
      // The environment source, reading a made-up environment.
      sp.service = std::make_shared<EnvSyncProxyInfoService>(
          [proxyUrl](const char* name) { return std::string(name) == "http_proxy" ? proxyUrl.c_str() : nullptr; });
      std::shared_ptr<ProxyInfoService> service;
      ASSERT_EQ(StandardProxyInfoService::Create(service, sp), FETCH_OK);
      // The parameters hold a raw pointer; Keep is what makes the service live as long as the bed.
      params.proxyService = service.get();
      self.Keep(service);
    });
    ASSERT_TRUE(bed.Ok());
    ASSERT_TRUE(bed.AddServers("proxied", {"http://cdn-one.test:" + port + "/"}));
    ASSERT_TRUE(bed.AddServers("direct", {cluster->Url(0)}));
    // The server's start-up lookup must have taken the proxy's address in place of one for
    // cdn-one.test.
    EXPECT_TRUE(Logged(log, "Downloader", "adding proxy network address 127.0.0.1:" + std::to_string(proxy->Port())));

    const std::string file = PatternBytes(kFile);
    Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
    auto download = bed.Start(DownloadTestbed::Request("data/f.bin", 1000, 1500000, "proxied"), sink.Get());
    ASSERT_TRUE(bed.Finish({download}));
    EXPECT_EQ(download->error, DOWNLOAD_OK);
    EXPECT_TRUE(sink->faults.empty()) << sink->faults.front();
    EXPECT_TRUE(sink->bytes == file.substr(1000, 1500000)) << "delivered bytes differ from the file";
    // Only a lower bound: how many requests one download is split into is not what this test
    // fixes.
    EXPECT_GE(proxy->Relayed(), 1u);
    // A plain http request names its whole URL to a proxy. rfind with position 0 matches at the
    // start only, so it serves as a prefix test.
    for (const auto& target : proxy->RelayedTargets())
      EXPECT_EQ(target.rfind("http://cdn-one.test:" + port + "/data/f.bin", 0), 0u) << target;

    // Taken between the two downloads; an unchanged count after the second proves that none of it
    // went through the proxy.
    const uint64_t relayed = proxy->Relayed();
    Corvanta::Lock::RefPtr<CollectingSink> direct(new CollectingSink);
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

// A downloader whose proxy settings are the given variables (a made-up
// environment) rather than the machine's.
StandardDownloader::Parameters ProxiedParameters() {
  auto p = DownloadTestbed::FastParameters();
  p.noProxy = false;
  return p;
}

// Makes the hook that installs a proxy service reading `variables`; a name not in the map reads as
// unset. If `made` is given, it receives the service while the bed is being constructed, so it
// must still exist then and holds nothing before.
DownloadTestbed::Prepare WithEnvironment(std::map<std::string, std::string> variables,
                                         std::shared_ptr<ProxyInfoService>* made = nullptr) {
  // The map is captured by value, here and again in the inner lambda: the hook runs after this
  // function has returned, and the c_str() pointers refer to the inner copy.
  return [variables, made](DownloadTestbed& self, StandardDownloader::Parameters& params) {
    StandardProxyInfoService::Parameters sp;
    sp.network = self.NetPtr();
    sp.service = std::make_shared<EnvSyncProxyInfoService>([variables](const char* name) -> const char* {
      auto found = variables.find(name);
      return found == variables.end() ? nullptr : found->second.c_str();
    });
    std::shared_ptr<ProxyInfoService> service;
    // A failed ASSERT leaves this hook only, not the test that uses it.
    ASSERT_EQ(StandardProxyInfoService::Create(service, sp), FETCH_OK);
    params.proxyService = service.get();
    self.Keep(service);
    if (made) *made = service;
  };
}

// For https the proxy only relays an encrypted tunnel, so the client still checks the origin's own
// certificate. The test looks at both ends: what the proxy was asked for and what the origin
// logged.
TEST(DownloaderTransportE2E, HttpsThroughTheProxyTravelsInATunnelToTheVerifiedOrigin) {
  const auto& pki = testing::TLSTestPKI::Get();
  // A name only the proxy can reach, on the origin's certificate.
  auto leaf = pki.ca->IssueServer("tunnelled", {"cdn-tls.test"}, {});
  auto cluster = StartTLSHost(leaf);
  ASSERT_TRUE(cluster);
  std::string error;
  auto proxy = peers::LoopbackProxy::Start(&error);
  ASSERT_TRUE(proxy) << error;
  ASSERT_TRUE(proxy->AddAlias("cdn-tls.test", "127.0.0.1"));
  // Host and port without scheme or path, the form in which a CONNECT request names its target.
  const std::string authority = "cdn-tls.test:" + std::to_string(cluster->Host(0).Port());

  std::shared_ptr<ProxyInfoService> proxies;
  {
    DownloadTestbed bed(ProxiedParameters(), WithEnvironment({{"https_proxy", proxy->Url()}}, &proxies));
    ASSERT_TRUE(bed.Ok());
    // Has to follow the bed's construction, which is what fills `proxies`; the https fetcher then
    // shares the downloader's proxy service.
    ASSERT_TRUE(AddTrustingHttps(bed, proxies));
    ASSERT_TRUE(bed.AddServers("tunnelled", {"https://" + authority + "/"}));
    Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
    auto download = bed.Start(DownloadTestbed::Request("data/f.bin", 4096, 300000, "tunnelled"), sink.Get());
    ASSERT_TRUE(bed.Finish({download}));
    EXPECT_EQ(download->error, DOWNLOAD_OK);
    EXPECT_TRUE(sink->faults.empty()) << sink->faults.front();
    EXPECT_TRUE(sink->bytes == PatternBytes(kFile).substr(4096, 300000)) << "delivered bytes differ from the file";
    ASSERT_TRUE(bed.ShutDown());
  }
  // This last outside reference is dropped only after the bed has shut down.
  proxies.reset();
  EXPECT_GE(proxy->Relayed(), 1u);
  EXPECT_EQ(proxy->Refused(), 0u);
  // The proxy sees the authority alone. A URL with a path here would mean that the request had
  // been sent to it in the clear.
  for (const auto& target : proxy->RelayedTargets()) EXPECT_EQ(target, authority);
  // Through the tunnel the origin got origin-form requests over TLS.
  EXPECT_NE(cluster->Host(0).WaitForAccessLog(1).find("\"GET /data/f.bin HTTP/1.1\" 206"), std::string::npos);
}

// The first host is reached through the proxy and redirects to a second one. The route must be
// chosen anew for the redirect's target, not carried over from the first request.
TEST(DownloaderTransportE2E, ARedirectTakesTheRouteItsNewUrlIsGiven) {
  ScriptedHosts hosts;
  const uint64_t size = 200000;
  std::string target = hosts.Url("ok", size);  // "http://127.0.0.1:PORT/m/ok/200000/"
  const std::string targetPort = target.substr(17, target.find('/', 17) - 17);
  std::string error;
  auto proxy = peers::LoopbackProxy::Start(&error);
  ASSERT_TRUE(proxy) << error;
  ASSERT_TRUE(proxy->AddAlias("cdn-one.test", "127.0.0.1"));
  ASSERT_TRUE(proxy->AddAlias("cdn-two.test", "127.0.0.1"));
  struct Case {
    const char* name;
    std::string redirectHost;  // where the first host sends the request
    bool secondThroughProxy;
  } cases[] = {
      // A name only the proxy knows: through the proxy again.
      {"to a proxied name", "cdn-two.test", true},
      // Loopback is never proxied: straight to it, in origin form.
      {"to loopback", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    std::string first = hosts.Url("redirect", size);
    ASSERT_TRUE(hosts.Ok());
    const std::string firstPort = first.substr(17, first.find('/', 17) - 17);
    // The redirect's destination is part of the path: size, then host, then port, as in
    // /m/redirect/200000/cdn-two.test/PORT/.
    const std::string server = "http://cdn-one.test:" + firstPort + "/m/redirect/" + std::to_string(size) + "/" +
                               c.redirectHost + "/" + targetPort + "/";
    // Both cases share one proxy, so this count marks where the current case's entries begin in
    // RelayedTargets().
    const uint64_t relayedBefore = proxy->Relayed();
    {
      DownloadTestbed bed(ProxiedParameters(), WithEnvironment({{"http_proxy", proxy->Url()}}));
      ASSERT_TRUE(bed.Ok());
      ASSERT_TRUE(bed.AddServers("redirected", {server}));
      Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
      auto download = bed.Start(DownloadTestbed::Request("f.bin", 1000, 150000, "redirected"), sink.Get());
      ASSERT_TRUE(bed.Finish({download})) << c.name;
      EXPECT_EQ(download->error, DOWNLOAD_OK) << c.name;
      EXPECT_TRUE(sink->bytes == PatternBytes(size).substr(1000, 150000)) << c.name << ": delivered bytes differ";
      ASSERT_TRUE(bed.ShutDown());
    }
    bool sawFirst = false, sawSecond = false;
    auto targets = proxy->RelayedTargets();
    for (size_t i = relayedBefore; i < targets.size(); ++i) {
      sawFirst = sawFirst || targets[i].rfind("http://cdn-one.test:" + firstPort + "/m/redirect/", 0) == 0;
      // "/m/ok/" occurs only in the second host's URL. In the loopback case it must be missing
      // here, while the delivered bytes show that the second host was reached all the same.
      sawSecond = sawSecond || targets[i].find("/m/ok/") != std::string::npos;
    }
    EXPECT_TRUE(sawFirst) << c.name;
    EXPECT_EQ(sawSecond, c.secondThroughProxy) << c.name;
  }
  EXPECT_EQ(proxy->Refused(), 0u);
}

}  // namespace
}  // namespace qhl
