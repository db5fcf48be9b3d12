/*
 * Sets up a complete private world for a setup program: staged and signed bundles, three products
 * on a CDN tree with patch-service tables, and the local servers that answer for them.
 * StartServices has to succeed before Build, because staging writes the servers' addresses into
 * the bundles' settings, signing needs the issued signer, and the product tables carry the CDN's
 * address. Build stages the setup bundles first, since two of the staged copies are themselves the
 * contents of the "bts" product. CorruptAgentObject and PublishNewerClient then alter what Build
 * left on disk, while the CDN can be stopped and restarted under the same address.
 */
#include "peers/demo/DemoWorld.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>

#include "base/hash/MD5.h"
#include "peers/cdn/product/ProductGenerator.h"
#include "peers/demo/DemoFiles.h"
#include "peers/reporter/ReporterBundle.h"
#include "src/json/Elements.h"
#include "src/json/Reader.h"
#include "src/json/Writer.h"

namespace peers::demo {

namespace fs = std::filesystem;

namespace {

constexpr char kSetupBundleName[] = "Quillhaven Setup.app";
// Both the CodeSignature settings and the analytics CAFile refer to the anchor file by this bare
// name, so the file copied into Resources must keep it.
constexpr char kAnchors[] = "CodeSigningAnchors.pem";
constexpr char kConfigPath[] = "tpr/configs";
// The exact bytes matter: the MD5 of this text is its file name on the CDN and its checksum in the
// tables. Each use derives the key from this constant, so an edit here stays consistent.
constexpr char kProductConfig[] =
    R"({"all":{"config":{"update_method":"containerless_kvdn"}},"platform":{"mac":{"config":{"tags":["Linux"]}}}})";

// The arguments go into the XML unescaped, so they must not contain characters such as & or <. The
// version fills both version keys.
std::string InfoPlist(const std::string& executable, const std::string& version) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" + executable +
         "</string><key>CFBundleVersion</key><string>" + version + "</string><key>CorvantaFileVersion</key><string>" +
         version + "</string></dict></plist>";
}

// Takes the first match and allows whitespace between the key and its string. The result is empty
// when nothing matches, which Build treats as a failure.
std::string BundleExecutable(const std::string& bundle) {
  static const std::regex key("<key>CFBundleExecutable</key>\\s*<string>([^<]+)</string>");
  const std::string info = ReadFile(bundle + "/Contents/Info.plist");
  std::smatch m;
  return std::regex_search(info, m, key) ? m[1].str() : std::string();
}

kavo::Key Md5Key(const std::string& text) {
  const auto d = Corvanta::Hash::MD5(text.data(), text.size());
  return kavo::Key(d.data(), d.size());
}

// The files below `folder`, as product files below `prefix`.
std::vector<cdn::ProductFile> Collect(const std::string& folder, const std::vector<std::string>& tags) {
  return cdn::ProductGenerator::ReadFolder(folder, tags);
}

// Files of varied sizes summing to `total` bytes, half of them compressible,
// written one at a time.
void WriteBulk(const std::string& folder, uint64_t total) {
  // With a total of 0 no file is written at all, rather than 200 empty ones; this is the default
  // for the client.
  if (total == 0) return;
  constexpr size_t kFiles = 200;
  // Fixed seeds, here and per file below, give the same sizes and bytes on every run.
  std::mt19937_64 sizes(7);
  std::vector<uint64_t> weights(kFiles);
  uint64_t sum = 0;
  // Each weight is between 1 and 1000, so the sum can't be zero when it divides below.
  for (auto& w : weights) sum += (w = 1 + sizes() % 1000);
  for (size_t i = 0; i < kFiles; ++i) {
    // A file's share is proportional to its weight, rounded down: with a total of 1,000,000, a
    // weight of 500 and a sum of 100,000 it gets 5,000 bytes.
    const uint64_t size = total * weights[i] / sum;
    std::string data(size, '\0');
    std::mt19937_64 bytes(i);
    for (uint64_t at = 0; at < size; at += 8) {
      uint64_t v = bytes();
      // Odd-numbered files lose the high four bits of every byte, leaving 16 possible values, so
      // they compress to about half. Even-numbered files stay random.
      if (i % 2) v &= 0x0f0f0f0f0f0f0f0full;
      // The last step copies just what remains: for a size of 13 the second pass, at 8, copies 5
      // bytes.
      std::memcpy(&data[at], &v, std::min<uint64_t>(8, size - at));
    }
    WriteFile(folder + "/file" + std::to_string(i) + ".bin", data);
  }
}

Files AsFiles(const std::vector<cdn::ProductFile>& files) {
  Files out;
  for (const auto& f : files) out[f.path] = f.data;
  return out;
}

}  // namespace

// Members are initialised in the order the header declares them, and later ones build on earlier
// ones (userRoot, home, dataHome, platform, agentFolder), so reordering the declarations would
// read strings not yet constructed. The remainder keeps the number in userRoot to at most ten
// digits however long the work folder's path is.
Layout::Layout(const std::string& w)
    : work(w),
      pki(w + "/pki"),
      stage(w + "/stage"),
      cdn(w + "/cdn"),
      userRoot("/tmp/qh-demo-" + std::to_string(std::hash<std::string>{}(w) % 1000000007u)),
      home(userRoot + "/home"),
      run(home + "/Downloads"),
      dataHome(home + "/.local/share"),
      configHome(home + "/.config"),
      cacheHome(home + "/.cache"),
      tmp(home + "/tmp"),
      platform(dataHome + "/Quillhaven"),
      agentFolder(platform + "/Agent"),
      setupFolder(platform + "/Setup/qhav_2"),
      installFolder(home + "/Games/Quillhaven"),
      screens(w + "/screens"),
      logs(w + "/logs") {}

// Both arguments are kept as references, so the layout and the log must outlive this object.
World::World(const Layout& layout, StepLog& log) : layout_(layout), log_(log) {}

World::~World() { StopServices(); }

// Starts the servers one by one and returns at the first failure. Those already started keep
// running until StopServices or the destructor.
bool World::StartServices(bool throttleAgent, bool untrustedTelemetry) {
  std::string error;
  fs::create_directories(layout_.cdn);
  fs::create_directories(layout_.pki);
  authority_ = std::make_unique<TestAuthority>(layout_.pki, "Demo Authority");
  // The signer comes from the demo's own authority even when the telemetry front is to be
  // untrusted, so bundle signatures still verify in that case and just the TLS certificate
  // differs.
  signer_ = authority_->IssueSigner("signer", kSigner);
  if (untrustedTelemetry) {
    fs::create_directories(layout_.pki + "/stranger");
    stranger_ = std::make_unique<TestAuthority>(layout_.pki + "/stranger", "Stranger Authority");
  }
  tlsServer_ = (stranger_ ? *stranger_ : *authority_).IssueServer("telemetry", {"localhost"}, {"127.0.0.1"});

  cdnOptions_.root = layout_.cdn;
  cdnOptions_.maxSeconds = 900;
  // nginx applies the rate to each request. The Agent's 3 MiB of filler, fetched one request after
  // another, takes at least 3072 / 96 = 32 seconds, which leaves time to call StopCdn.
  if (throttleAgent) cdnOptions_.extraServerConfig = "    location /tpr/agent/data/ { limit_rate 96k; }\n";
  cdn_ = NginxServer::Start(cdnOptions_, &error);
  if (!cdn_) return log_.Failed("CDN: " + error);
  // The port is stored back into the options so that RestartCdn listens on the same one. The
  // address is written into the product tables and would otherwise go stale.
  cdnOptions_.port = cdnPort_ = cdn_->Port();
  cdnUrl_ = cdn_->BaseUrl();

  NginxOptions patch;
  // Same root as the CDN, because BuildProduct writes the patch service's files into that tree
  // too. Being a separate server, it keeps answering after StopCdn.
  patch.root = layout_.cdn;
  patch.port = 1119;
  patch.maxSeconds = 900;
  patchService_ = NginxServer::Start(patch, &error);
  if (!patchService_) return log_.Failed("patch service on port 1119: " + error);

  NginxOptions redirect;
  redirect.root = layout_.cdn;
  redirect.maxSeconds = 900;
  // The answer lies entirely in the two headers; a 204 has no body.
  redirect.extraServerConfig =
      "    location = /geoip { add_header X-Geoip-Region EU always; add_header X-Geoip-Country DE always; "
      "return 204; }\n";
  redirect_ = NginxServer::Start(redirect, &error);
  if (!redirect_) return log_.Failed("redirect service: " + error);
  redirectPort_ = redirect_->Port();

  CollectorOptions collect;
  collect.status = 200;
  collect.lifetimeSeconds = 900;
  analytics_ = Collector::Start(collect, &error);
  if (!analytics_) return log_.Failed("analytics collector: " + error);
  telemetry_ = Collector::Start(collect, &error);
  if (!telemetry_) return log_.Failed("telemetry collector: " + error);
  NginxOptions front;
  front.root = layout_.cdn;
  front.maxSeconds = 900;
  front.tlsCertificate = tlsServer_.certificate;
  front.tlsKey = tlsServer_.key;
  // The collector speaks plain HTTP and nginx ends the TLS in front of it. telemetry_ must already
  // be running, since its port becomes part of this configuration. With no path after the port,
  // nginx passes the request's path on unchanged.
  front.extraServerConfig =
      "    location /data { proxy_pass http://127.0.0.1:" + std::to_string(telemetry_->Port()) + "; }\n";
  telemetryFront_ = NginxServer::Start(front, &error);
  if (!telemetryFront_) return log_.Failed("telemetry front: " + error);
  telemetryPort_ = telemetryFront_->Port();
  log_.Step("services: patch service " + std::string(kServiceHost) + ":1119, CDN " + cdnUrl_ + ", redirect " +
            redirect_->BaseUrl() + ", collectors " + analytics_->Url("") + " and " + telemetryFront_->BaseUrl() +
            " (TLS)");
  return true;
}

// The options and the address survive, so RestartCdn can bring the server back where clients
// expect it.
void World::StopCdn() { cdn_.reset(); }

bool World::RestartCdn() {
  std::string error;
  // Drops the throttling, so a download resumed after the restart runs at full speed.
  cdnOptions_.extraServerConfig.clear();
  cdn_ = NginxServer::Start(cdnOptions_, &error);
  if (!cdn_) log_.Check(false, "CDN restart: " + error);
  return cdn_ != nullptr;
}

// The TLS front goes before the collector it forwards to. Calling this twice is harmless, as
// resetting an empty pointer does nothing.
void World::StopServices() {
  cdn_.reset();
  patchService_.reset();
  redirect_.reset();
  telemetryFront_.reset();
  analytics_.reset();
  telemetry_.reset();
}

// Gives an empty string while the CDN is stopped, so read the log before StopCdn if it is needed.
std::string World::CdnAccessLog() const { return cdn_ ? cdn_->ReadAccessLog() : std::string(); }

std::vector<CollectedRequest> World::AnalyticsRequests() const {
  return analytics_ ? analytics_->Requests() : std::vector<CollectedRequest>{};
}

std::vector<CollectedRequest> World::TelemetryRequests() const {
  return telemetry_ ? telemetry_->Requests() : std::vector<CollectedRequest>{};
}

// Dereferences the analytics, telemetry front and redirect servers without a check, so it may run
// only after StartServices has succeeded. The "/data" path must match the location the telemetry
// front forwards.
std::string World::SystemSettingsJson() const {
  json::Object analytics;
  analytics["BIIngestUrl"] = analytics_->Url("/submit/QHAV_APP");
  analytics["CollectUrl"] = analytics_->Url("/collect");
  analytics["TelemetryUrl"] = telemetryFront_->BaseUrl() + "/data";
  analytics["CAFile"] = kAnchors;  // the telemetry front's certificate is the demo authority's
  json::Object system;
  system["PatchServiceHostSuffix"] = kHostSuffix;
  system["RedirectServiceAddress"] = redirect_->BaseUrl();
  system["Analytics"] = analytics;
  std::string text;
  json::Writer(text).Visit(system);
  return text;
}

// A copy of a built setup bundle that trusts the demo's authority, talks to the
// demo's services, and is signed by the demo's signer.
bool World::StageSetupBundle(const std::string& built, const std::string& to) {
  std::error_code error;
  // An earlier copy has to go first: fs::copy is given no overwrite option and would report an
  // error on files that already exist.
  fs::remove_all(to, error);
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(built, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) return log_.Failed("copying " + built + ": " + error.message());
  // The built bundle's signature no longer fits once the settings change. The new one is made at
  // the very end, after the settings and the anchor file are in place.
  fs::remove_all(to + "/Contents/_CodeSignature", error);
  const std::string resources = to + "/Contents/Resources";
  const std::string settingsPath = resources + "/Settings.json";
  json::Object settings;
  try {
    // Reads the bundle's own settings and replaces just the System and CodeSignature entries, so
    // the others stay as built. A parse error is caught below and fails the staging.
    json::Reader::Read(ReadFile(settingsPath), settings);
    json::Object system;
    json::Reader::Read(SystemSettingsJson(), system);
    settings["System"] = system;
    json::Object signature;
    signature["Organization"] = kSigner;
    signature["TrustAnchorFile"] = kAnchors;
    settings["CodeSignature"] = signature;
  } catch (const std::exception& e) {
    return log_.Failed("the settings of " + built + ": " + e.what());
  }
  std::string text;
  json::Writer(text).Visit(settings);
  WriteFile(settingsPath, text);
  fs::copy_file(authority_->CertificateFile(), resources + "/" + kAnchors, fs::copy_options::overwrite_existing, error);
  if (error || !SignBundle(to, signer_)) return log_.Failed("signing " + to);
  return true;
}

// Reports the first missing input in the order listed, not all of them.
std::string World::Missing(const Inputs& inputs) {
  for (const auto& [what, path] :
       std::vector<std::pair<std::string, std::string>>{{"the setup program's bundle", inputs.setupBundle},
                                                        {"the newer setup program's bundle", inputs.newerSetupBundle},
                                                        {"the Agent peer", inputs.agentProgram},
                                                        {"the client stub", inputs.clientStubProgram},
                                                        {"the error reporter stand-in", inputs.reporterProgram},
                                                        {"the analytics collector", inputs.collectorProgram}}) {
    if (!fs::exists(path)) return what + " is not built (looked for " + path + ")";
  }
  return {};
}

bool World::Build(const Inputs& inputs) {
  inputs_ = inputs;
  setupExecutable_ = BundleExecutable(inputs.setupBundle);
  if (setupExecutable_.empty()) return log_.Failed("no CFBundleExecutable in " + inputs.setupBundle);

  // Staged as it is downloaded; each user's home gets a copy of it (Download in the driver).
  download_ = layout_.stage + "/download/" + kSetupBundleName;
  // Nothing is put at this path here; it is where the downloaded copy is expected, and the program
  // to start is named from it.
  const std::string running = layout_.run + "/" + kSetupBundleName;
  if (!StageSetupBundle(inputs.setupBundle, download_)) return false;
  // The newer and the running bundle get the same name in separate folders, so that their files
  // have the same relative paths in both builds of the "bts" product.
  if (!StageSetupBundle(inputs.newerSetupBundle, layout_.stage + "/bts-newer/" + kSetupBundleName)) return false;
  if (!StageSetupBundle(inputs.setupBundle, layout_.stage + "/bts-running/" + kSetupBundleName)) return false;
  runningProgram_ = running + "/Contents/MacOS/" + setupExecutable_;
  log_.Step("setup bundles staged and signed: " + download_ + ", downloaded to " + running);
  return BuildProducts();
}

bool World::BuildProducts() {
  std::error_code error;

  // The Agent folder: the signed Agent.app, its versioned copy that bundle
  // discovery reads the build from, and the error reporter.
  const std::string agentStage = layout_.stage + "/agent";
  // Whatever lies in this folder becomes part of the product, so leftovers of an earlier run must
  // be cleared.
  fs::remove_all(agentStage, error);
  const std::string agentApp = agentStage + "/Agent.app";
  fs::create_directories(agentApp + "/Contents/MacOS");
  fs::copy_file(inputs_.agentProgram, agentApp + "/Contents/MacOS/Agent", error);
  WriteFile(agentApp + "/Contents/Info.plist", InfoPlist("Agent", "1.0.0." + std::to_string(kAgentBuild)));
  // Incompressible filler, so the Agent's download takes long enough to be cut.
  std::string filler(3 << 20, '\0');
  // A xorshift generator: the start value must not be zero, because zero would only ever yield
  // zero. Being fixed, it gives the same filler each time.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : filler) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  WriteFile(agentApp + "/Contents/Resources/payload.bin", filler);
  // Signed before the versioned copy is made, so that both copies carry the same signature.
  if (!SignBundle(agentApp, signer_)) return log_.Failed("signing the Agent bundle");
  const std::string versioned = agentStage + "/Agent." + std::to_string(kAgentBuild);
  fs::create_directories(versioned, error);
  fs::copy(agentApp, versioned + "/Agent.app", fs::copy_options::recursive, error);
  if (error) return log_.Failed("copying the Agent bundle into " + versioned + ": " + error.message());
  if (MakeReporterBundle(agentStage, inputs_.reporterProgram, signer_).empty())
    return log_.Failed("making the error reporter's bundle");

  // The client: the signed stub in the folder the install form names.
  const std::string clientStage = layout_.stage + "/client";
  fs::remove_all(clientStage, error);
  const std::string clientApp = clientStage + "/Quillhaven.app";
  fs::create_directories(clientApp + "/Contents/MacOS");
  fs::copy_file(inputs_.clientStubProgram, clientApp + "/Contents/MacOS/Quillhaven", error);
  WriteFile(clientApp + "/Contents/Info.plist", InfoPlist("Quillhaven", "1.0.0." + std::to_string(kClientBuild)));
  // The first 1 MiB of the Agent's filler is reused. The Data folder lies beside the app bundle,
  // not inside it.
  WriteFile(clientStage + "/Data/data.001", filler.substr(0, 1 << 20));
  WriteBulk(clientStage + "/Data/bulk", inputs_.clientBulkBytes);
  if (!SignBundle(clientApp, signer_)) return log_.Failed("signing the client bundle");

  // The configuration is stored under a path made from its own MD5, the same key BuildProduct puts
  // in the tables of products that have one.
  const kavo::Key configKey = Md5Key(kProductConfig);
  char configCdnPath[128];
  configKey.ToCdnPath(configCdnPath, sizeof configCdnPath);
  WriteFile(layout_.cdn + "/" + kConfigPath + "/" + configCdnPath, kProductConfig);

  // The running setup build comes before the newer one, so the tables and newerSetup_ end up
  // describing the newer. The chain stops at the first product that fails.
  return BuildProduct("bts", "tpr/bts", {layout_.stage + "/bts-running", layout_.stage + "/bts-newer"}, {"OSX", "enUS"},
                      "qhav", 2917, "1.15.1.2917", false, 0, &newerSetup_) &&
         // The Agent in several archives, so that its download can be cut midway.
         BuildProduct("agent", "tpr/agent", {agentStage}, {"Linux", "enUS"}, kRegion, kAgentBuild,
                      "1.0.0." + std::to_string(kAgentBuild), true, 1 << 20, &agent_) &&
         BuildProduct("App", "tpr/app", {clientStage}, {"Linux", "enUS"}, kRegion, kClientBuild,
                      "1.0.0." + std::to_string(kClientBuild), true, 0, &client_);
}

// An archiveBytes of 0 keeps the generator's default. `installed` is assigned after the tables are
// written, so it keeps its old contents when an exception ends the build early.
bool World::BuildProduct(const std::string& code, const std::string& cdnPath, const std::vector<std::string>& folders,
                         const std::vector<std::string>& tags, const std::string& branch, uint32_t build,
                         const std::string& version, bool config, uint64_t archiveBytes, Files* installed) {
  const kavo::Key configKey = Md5Key(kProductConfig);
  try {
    cdn::ProductOptions o;
    o.tagTypes = {{"Linux", 1}, {"OSX", 1}, {"Windows", 1}, {"enUS", 3}};
    o.cdnPath = cdnPath;
    if (archiveBytes) o.archiveBytes = archiveBytes;
    cdn::ProductGenerator generator(layout_.cdn, o);
    cdn::BuiltProduct built;
    std::vector<cdn::ProductFile> files;
    // Each pass replaces files and built, so what follows uses the last folder alone.
    for (const std::string& folder : folders) {
      files = Collect(folder, tags);
      built = generator.Build(files);
    }
    cdn::PatchServiceRows rows;
    rows.product = code;
    rows.regions = {branch};
    rows.cdnName = kRegion;
    rows.servers = {cdnUrl_};
    rows.configPath = kConfigPath;
    rows.buildId = build;
    rows.versionsName = version;
    if (config) rows.productConfig = configKey;
    generator.WritePatchService(rows, built);
    if (config) {
      // Where a configuration is not on the CDN, the patch service's copy
      // is taken only with its checksum.
      WriteFile(layout_.cdn + "/" + code + "/blobs", "Region!STRING:0|InstallBlobMD5!HEX:16|GameBlobMD5!HEX:16\nall|" +
                                                         configKey.ToHexString() + "|" + configKey.ToHexString() +
                                                         "\n");
      WriteFile(layout_.cdn + "/" + code + "/blob/game", kProductConfig);
    }
    *installed = AsFiles(files);
    log_.Step("product " + code + " " + version + ": " + std::to_string(files.size()) + " files, " +
              std::to_string(built.archives.size()) + " archives");
  } catch (const std::exception& e) {
    return log_.Failed("product " + code + ": " + e.what());
  }
  return true;
}

// Changes the client folder that Build staged, so Build must have run. Call it once per Build: a
// second call would invert the same bytes of data.001 back to their old values.
bool World::PublishNewerClient() {
  const std::string clientStage = layout_.stage + "/client";
  const std::string clientApp = clientStage + "/Quillhaven.app";
  WriteFile(clientApp + "/Contents/Info.plist", InfoPlist("Quillhaven", "1.0.0." + std::to_string(kNewerClientBuild)));
  std::string data = ReadFile(clientStage + "/Data/data.001");
  // One byte in every 4096 is inverted, 256 in the 1 MiB file, and its size stays the same.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(~data[i]);
  WriteFile(clientStage + "/Data/data.001", data);
  WriteFile(clientStage + "/Data/data.002", "added by build " + std::to_string(kNewerClientBuild) + "\n");
  // The new Info.plist makes the earlier signature stale, so the bundle is signed again before it
  // is published.
  if (!SignBundle(clientApp, signer_)) return log_.Failed("signing the newer client bundle");
  return BuildProduct("App", "tpr/app", {clientStage}, {"Linux", "enUS"}, kRegion, kNewerClientBuild,
                      "1.0.0." + std::to_string(kNewerClientBuild), true, 0, &client_);
}

// Picks the largest file that isn't an index; on a tie the first one found stays. Nothing is found
// before Build has published the Agent, or when the folder can't be read, and the result is then
// empty.
std::string World::CorruptAgentObject() {
  const std::string data = layout_.cdn + "/tpr/agent/data";
  std::error_code error;
  std::string biggest;
  uintmax_t size = 0;
  for (auto it = fs::recursive_directory_iterator(data, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) break;
    if (it->is_regular_file(error) && it->path().extension() != ".index" && it->file_size(error) > size) {
      size = it->file_size(error);
      biggest = it->path().string();
    }
  }
  if (biggest.empty()) return {};
  std::string bytes = ReadFile(biggest);
  // In the middle of the archive: inside an object's data, not its framing.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64 && i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(~bytes[i]);
  WriteFile(biggest, bytes);
  // The path is relative to the CDN's root, so it begins with tpr/agent/data.
  return fs::relative(biggest, layout_.cdn).string();
}

}  // namespace peers::demo
