#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers/cdn/NginxServer.h"
#include "peers/collector/Collector.h"
#include "peers/demo/StepLog.h"
#include "peers/pki/TestAuthority.h"

namespace peers::demo {

// The patch service's host is the region followed by this suffix; only the
// demo's private network resolves it.
inline constexpr char kRegion[] = "us";
inline constexpr char kHostSuffix[] = ".patch.demo.invalid";
inline constexpr char kServiceHost[] = "us.patch.demo.invalid";
inline constexpr char kLocale[] = "enUS";
inline constexpr char kSigner[] = "Corvanta Entertainment, Inc.";
inline constexpr int kAgentBuild = 3001;
inline constexpr int kClientBuild = 5001;
inline constexpr int kNewerClientBuild = 5002;

// Where everything lies. The services' side (PKI, staging, CDN tree, screens,
// logs) is below the work folder; the user's side is a home in /tmp (named
// after the work folder), which any user can reach and whose Agent pipe name
// stays short: the downloaded setup program in ~/Downloads, the data folder
// the program installs to, the Agent's default game folder ~/Games and TMPDIR.
struct Layout {
  explicit Layout(const std::string& work);
  std::string work, pki, stage, cdn, userRoot, home, run, dataHome, configHome, cacheHome, tmp, platform, agentFolder,
      setupFolder, installFolder, screens, logs;
};

// What the build gives the demo.
struct Inputs {
  std::string setupBundle;        // the program that is run, as built
  std::string newerSetupBundle;   // the newer build the self-update installs
  std::string agentProgram;       // peers/agent_peer
  std::string clientStubProgram;  // peers/qh_client_stub
  std::string reporterProgram;    // peers/qh_error_reporter
  std::string collectorProgram;   // peers/qh_collector (checked for, started by peers::Collector)
  uint64_t clientBulkBytes = 0;   // data files of this size in all added to the client (benchmarks)
};

// A product as its folder must hold it once installed: relative path and bytes.
using Files = std::map<std::string, std::string>;

// Every party of the flow: the signed bundles, the three products on a CDN
// tree with their patch-service tables, nginx as patch service (port 1119),
// CDN and redirect service (geo-IP), and the analytics collectors (telemetry
// behind TLS with the demo's own certificate authority).
class World {
 public:
  World(const Layout& layout, StepLog& log);
  ~World();

  // What of the build is missing, "" when nothing is.
  static std::string Missing(const Inputs& inputs);
  // Bundles and products; false after logging what failed.
  bool Build(const Inputs& inputs);
  // `throttleAgent` slows the CDN's Agent objects so the CDN can be stopped midway.
  // An untrusted telemetry front shows a certificate of an authority the bundles do not know.
  bool StartServices(bool throttleAgent, bool untrustedTelemetry = false);
  void StopCdn();
  bool RestartCdn();
  // Damages one of the Agent's archives on the CDN; its name, "" when none.
  std::string CorruptAgentObject();
  // A newer build of the client (a changed and an added file) on the CDN and
  // in the patch service's tables; Client() becomes it.
  bool PublishNewerClient();
  void StopServices();

  const Files& NewerSetup() const { return newerSetup_; }
  const Files& Agent() const { return agent_; }
  const Files& Client() const { return client_; }
  // The program the demo starts, and the name of the executable inside any setup bundle.
  const std::string& RunningProgram() const { return runningProgram_; }
  const std::string& SetupExecutable() const { return setupExecutable_; }
  // The setup bundle as a user downloads it.
  const std::string& DownloadedBundle() const { return download_; }
  std::string CdnAccessLog() const;
  std::vector<CollectedRequest> AnalyticsRequests() const;
  std::vector<CollectedRequest> TelemetryRequests() const;
  std::string CdnUrl() const { return cdnUrl_; }

 private:
  bool StageSetupBundle(const std::string& built, const std::string& to);
  bool BuildProducts();
  // Builds a product's folders (oldest first) onto the CDN with its patch-service rows.
  bool BuildProduct(const std::string& code, const std::string& cdnPath, const std::vector<std::string>& folders,
                    const std::vector<std::string>& tags, const std::string& branch, uint32_t build,
                    const std::string& version, bool config, uint64_t archiveBytes, Files* installed);
  std::string SystemSettingsJson() const;

  const Layout& layout_;
  StepLog& log_;
  Inputs inputs_;
  std::unique_ptr<TestAuthority> authority_, stranger_;
  TestAuthority::Leaf signer_, tlsServer_;
  std::unique_ptr<NginxServer> cdn_, patchService_, redirect_, telemetryFront_;
  std::unique_ptr<Collector> analytics_, telemetry_;
  NginxOptions cdnOptions_;
  int cdnPort_ = 0, redirectPort_ = 0, analyticsPort_ = 0, telemetryPort_ = 0;
  std::string cdnUrl_;
  Files newerSetup_, agent_, client_;
  std::string runningProgram_, setupExecutable_, download_;
};

}  // namespace peers::demo
