// https endpoints are trusted through the system's store, or through the CA
// file the endpoints name (a build that runs against peers of its own).

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "peers/cdn/NginxServer.h"
#include "peers/pki/TestAuthority.h"
#include "src/BootstrapperAnalytics/Endpoints.h"
#include "src/BootstrapperAnalytics/PerformRequest.h"

namespace qha::analytics {
namespace {

// Calls one HTTPS server three times, changing only the CA file the endpoints name, and expects
// success just for the authority that signed the server's certificate.
TEST(PerformRequestTrust, AnHttpsPeerIsTrustedOnlyThroughTheNamedCaFile) {
  char pattern[] = "/tmp/qh-trust-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  peers::TestAuthority ca(dir, "peers");
  // This authority signs nothing the server presents, so naming its file shows that a CA file is
  // checked against the certificate, not merely present.
  peers::TestAuthority stranger(dir, "stranger");
  const auto leaf = ca.IssueServer("telemetry", {"localhost"}, {"127.0.0.1"});
  peers::NginxOptions o;
  o.root = dir;
  o.tlsCertificate = leaf.certificate;
  o.tlsKey = leaf.key;
  o.maxSeconds = 60;
  o.extraServerConfig = "location = /data { return 204; }\n";
  std::string error;
  auto server = peers::NginxServer::Start(o, &error);
  ASSERT_TRUE(server) << error;

  // The endpoints outlive this test, so they are put back at the end; otherwise later tests would
  // keep naming a CA file in a directory that is gone.
  const Endpoints saved = GetEndpoints();
  struct Case {
    std::string caFile;
    bool trusted;
  } cases[] = {{"", false}, {stranger.CertificateFile(), false}, {ca.CertificateFile(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caFile);
    Endpoints e = saved;
    e.caFile = c.caFile;
    SetEndpoints(e);
    const auto [result, status] =
        http::PerformRequest(server->BaseUrl() + "/data", nullptr, "POST", {}, "", 0, 1, "x", 1);
    EXPECT_EQ(result == CURLE_OK, c.trusted) << result;
    // A refused certificate ends the transfer before any HTTP exchange, so the status stays 0; 204
    // is what the /data location returns.
    EXPECT_EQ(status, c.trusted ? 204 : 0);
  }
  SetEndpoints(saved);
  server.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qha::analytics
