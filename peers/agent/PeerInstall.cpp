#include "peers/agent/PeerInstall.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/streaming/url/Download.h"
#include "kavo/Config.h"
#include "kavo/containerless/ContainerlessUpdate.h"
#include "kavo/encoding/Decoder.h"
#include "kavo/info/CDNInfo.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/info/VersionInfo.h"
#include "kavo/manifest/InstallManifest.h"
#include "peers/agent/FolderAccess.h"
#include "src/json/Elements.h"
#include "src/json/Lookup.h"
#include "src/json/Reader.h"
#include "src/json/Writer.h"

namespace peers::agent {
namespace {

constexpr size_t kMaxTable = 1u << 20;

std::string Text(const json::Object& object) {
  std::string out;
  json::Writer writer(out);
  writer.Visit(object);
  return out;
}

PeerReply Refusal(int status) {
  json::Object body;
  body["error"] = static_cast<double>(status);
  return {status, Text(body)};
}

struct Product {
  std::string build, cdn, path, tags, version = "1.0";
  std::vector<std::string> hosts;
};

bool ReadProduct(const std::string& file, Product& product) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, value;
    if (!(words >> name)) continue;
    std::getline(words, value);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "build")
      product.build = value;
    else if (name == "cdn")
      product.cdn = value;
    else if (name == "path")
      product.path = value;
    else if (name == "host")
      product.hosts.push_back(value);
    else if (name == "tags")
      product.tags = value;
    else if (name == "version")
      product.version = value;
  }
  return !product.build.empty() && !product.cdn.empty() && !product.hosts.empty();
}

// One small file, whole, on the calling thread.
class Fetch : public Corvanta::URL::DownloadCallback {
 public:
  bool WantsContent() override { return true; }
  void OnStatusCode(int status) override { status_ = status; }
  uint32_t GetTimeoutMs() override { return 15000; }
  bool IsCancelled() override { return false; }
  bool IsSynchronous() override { return true; }
  void Wait() override {}
  bool OnData(const uint8_t* bytes, uint32_t length) override {
    if (body.size() + length > kMaxTable) return false;
    body.append(reinterpret_cast<const char*>(bytes), length);
    return true;
  }
  void OnComplete(Corvanta::URL::DownloadResult result) override { ok_ = result == Corvanta::URL::URL_OK; }
  bool Ok() const { return ok_ && status_ == 200; }

  std::string body;

 private:
  int status_ = 0;
  bool ok_ = false;
};

bool Get(const std::string& url, std::string& out) {
  Fetch fetch;
  if (!Corvanta::URL::StartDownload(url.c_str(), &fetch) || !fetch.Ok()) return false;
  out = std::move(fetch.body);
  return true;
}

// "scheme://authority" of a URL, or "" when it is not http(s).
std::string ServerOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const std::string name = url.substr(0, scheme);
  if (name != "http" && name != "https") return {};
  return url.substr(0, url.find('/', scheme + 3));
}

// A product code names a folder of the patch service.
bool IsProductCode(const std::string& code) {
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// What the patch service answers about a product, made into the product the
// update installs. Empty text on success, else why not.
std::string LookUp(const std::string& patchUrl, const std::string& code, const InstallSettings& settings,
                   Product& product) {
  const std::string server = ServerOf(patchUrl);
  if (server.empty()) return "the patch URL is not http: " + patchUrl;
  if (!IsProductCode(code)) return "not a product code: " + code;
  const std::string base = server + "/" + code + "/";
  std::string text;
  if (!Get(base + "versions", text)) return "no versions table at " + base;
  kavo::VersionInfo versions;
  std::istringstream versionsIn(text);
  const kavo::VersionInfoEntry* version = nullptr;
  if (versions.Parse(versionsIn)) {
    version = versions.FindRegion(settings.region.c_str());
    if (!version) version = versions.FindRegion("us");
  }
  if (!version) return "no version row for " + settings.region;
  if (!Get(base + "cdns", text)) return "no cdns table at " + base;
  kavo::CDNInfo cdns;
  std::istringstream cdnsIn(text);
  const kavo::CDNInfoEntry* cdn = nullptr;
  if (cdns.Parse(cdnsIn)) {
    cdn = cdns.FindEntry(settings.region.c_str());
    if (!cdn) cdn = cdns.FindEntry("us");
  }
  if (!cdn) return "no cdn row for " + settings.region;
  product.build = version->buildConfig.ToHexString();
  product.cdn = version->cdnConfig.ToHexString();
  product.path = cdn->path;
  product.hosts = cdn->GetServerUrls();
  product.version = version->versionsName.empty() ? std::to_string(version->buildId) : version->versionsName;
  product.tags = settings.tags;
  if (product.hosts.empty()) return "the cdn row names no server";
  // The product's configuration, when it has one, names the install tags.
  if (version->productConfig.size != 0 && !cdn->configPath.empty()) {
    char cdnPath[128];
    version->productConfig.ToCdnPath(cdnPath, sizeof cdnPath);
    std::string host = product.hosts.front();
    while (!host.empty() && host.back() == '/') host.pop_back();
    json::Object config;
    std::vector<std::string> tags;
    try {
      if (!Get(host + "/" + cdn->configPath + "/" + cdnPath, text)) return "no product configuration";
      json::Reader::Read(text, config);
      const json::Object* platform = json::GetObject(config, "platform");
      const json::Object* mac = platform ? json::GetObject(*platform, "mac") : nullptr;
      const json::Object* macConfig = mac ? json::GetObject(*mac, "config") : nullptr;
      if (macConfig) json::GetStringArray(*macConfig, "tags", tags);
    } catch (...) {
      return "the product configuration is not JSON";
    }
    if (tags.empty()) return "the product configuration names no tags";
    product.tags.clear();
    for (const std::string& tag : tags) product.tags += (product.tags.empty() ? "" : " ") + tag;
  }
  return {};
}

// Where a product's configuration or data object of a key lies on its CDN.
std::string CdnUrl(const Product& product, const char* kind, const kavo::Key& key) {
  std::string host = product.hosts.front();
  while (!host.empty() && host.back() == '/') host.pop_back();
  char path[128];
  key.ToCdnPath(path, sizeof path);
  return host + "/" + product.path + "/" + kind + "/" + path;
}

// The files of the install's tags as the build's install manifest lists
// them: what they take once installed, and where they go.
struct ProductFiles {
  uint64_t size = 0;
  std::vector<std::string> paths;
};

// Empty when the manifest cannot be read (the install itself then says why).
ProductFiles ReadProductFiles(const Product& product) {
  const kavo::Key buildKey = kavo::Key::FromHex(product.build.c_str());
  std::string text;
  if (product.hosts.empty() || !Get(CdnUrl(product, "config", buildKey), text)) return {};
  kavo::BuildConfig build;
  if (!build.Parse(text.data(), text.size(), buildKey) || build.install[1].IsEmpty()) return {};
  std::string encoded;
  if (!Get(CdnUrl(product, "data", build.install[1]), encoded)) return {};
  kavo::Decoder decoder;
  std::vector<uint8_t> decoded;
  uint64_t decodedSize = 0;
  if (decoder.DecodeAll(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(), &decoded, &decodedSize, 0) !=
      kavo::E_SUCCESS)
    return {};
  kavo::InstallManifest manifest;
  if (manifest.ParseBinary(decoded.data(), decoded.size()) == 0) return {};
  std::vector<uint8_t> selected((size_t{manifest.EntryCount()} + 7) / 8, 0);
  if (!manifest.SelectByTagQuery(selected.data(), product.tags.c_str())) return {};
  ProductFiles files;
  for (const kavo::InstallEntry& entry : manifest.Entries()) {
    if (entry.index >= manifest.EntryCount() || !(selected[entry.index / 8] & (0x80 >> (entry.index % 8)))) continue;
    files.size += entry.contentSize;
    files.paths.push_back(entry.installPath);
  }
  return files;
}

}  // namespace

// The install form's results: a folder the Agent cannot make or write to, and
// one in which a path of the product would be longer than the update takes.
constexpr int kFormFolderUnusable = 800;
constexpr int kFormPathTooLong = 807;

// The form's result for a folder the Agent may use, as far as the product's
// paths go: the update's own verdict on each, so that a folder it would refuse
// comes back in the form, where the user can choose another, and not as a
// failed install. Other refusals are the build's, whatever the folder.
int CheckPathsIn(const std::string& folder, const std::vector<std::string>& paths) {
  for (const std::string& path : paths)
    if (kavo::CheckManifestPath(folder, path) == kavo::PathRefusal::kTooLong) return kFormPathTooLong;
  return 0;
}

// 0 when the Agent can install into the folder: a full path without "..",
// whose nearest existing folder it may write in.
int CheckFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/' || folder.find("/../") != std::string::npos ||
      (folder.size() >= 3 && folder.compare(folder.size() - 3, 3, "/..") == 0))
    return kFormFolderUnusable;
  std::filesystem::path at = folder;
  std::error_code error;
  while (!std::filesystem::exists(at, error)) {
    if (at == at.parent_path()) return kFormFolderUnusable;
    at = at.parent_path();
  }
  if (!std::filesystem::is_directory(at, error)) return kFormFolderUnusable;
  // Tried, not judged by the modes: root may write where its modes say no,
  // and nobody may write in some folders whatever they say.
  std::string probe = (at / ".agent-probe-XXXXXX").string();
  if (!::mkdtemp(probe.data())) return kFormFolderUnusable;
  ::rmdir(probe.c_str());
  return 0;
}

// The Agent's errors for a disk too full to install on, for downloads that
// failed after their retries, for downloaded data that was damaged, and for a
// build it cannot follow (its message says why): what its clients show, where
// the update's own codes have no text.
constexpr int kAgentDiskFull = 2160;
constexpr int kAgentDownloadFailed = 2120;
constexpr int kAgentDownloadDamaged = 2112;
constexpr int kAgentRequestFailed = 2800;

int AgentCodeOf(kavo::clupdater::ErrorCode code) {
  switch (code) {
    case kavo::clupdater::CLU_INSTALL_DISK_FULL:
      return kAgentDiskFull;
    case kavo::clupdater::CLU_BUILD_CONFIG:
    case kavo::clupdater::CLU_CDN_CONFIG:
    case kavo::clupdater::CLU_ARCHIVE_GROUP:
    case kavo::clupdater::CLU_INSTALL_MANIFEST:
    case kavo::clupdater::CLU_ENCODING_TABLE:
    case kavo::clupdater::CLU_INSTALL_DOWNLOAD:
      return kAgentDownloadFailed;
    case kavo::clupdater::CLU_INSTALL_DATA:
      return kAgentDownloadDamaged;
    default:
      return code;
  }
}

// States as the Agent reports them: waiting for the form, installing, done.
constexpr int kStateIdle = 1000, kStateInstalling = 1001, kStateDone = 1200;

struct PeerInstalls::Job : kavo::ContainerlessReporter {
  std::mutex mutex;
  std::condition_variable released;
  bool hold = false;  // stop at the first installed entry until released
  bool open = false;  // released (or aborted)
  std::string releaseFile;
  std::atomic<bool> aborted{false};
  std::string kind, uid, folder, patchUrl, productCode;
  std::string answeredFolder;  // the form's folder as last answered
  bool eula = false;
  int state = kStateIdle;
  double progress = 0;
  int error = 0;
  std::string errorText;
  std::string version;
  bool formAnswered = false;
  uint64_t requiredSpace = 0;             // what the product takes once installed, told in the form
  std::vector<std::string> productPaths;  // where its files go, to check an answered folder against
  bool pathRefused = false;               // the update refused a path of the build
  std::string shortcut;                   // the form's shortcut answer: "all" adds an application menu entry
  kavo::InstallationInfo info;
  std::unique_ptr<kavo::IContainerLessClientUpdate> update;

  void OnError(kavo::clupdater::ErrorCode code, const char* text) override {
    std::lock_guard<std::mutex> hold(mutex);
    // The first error is the cause; later ones follow from it. A full
    // disk is told with the Agent's own code for it, which its clients know.
    // A refused path is reported with the code of a manifest that could not
    // be fetched: it is told as a build the Agent cannot follow, not as a
    // network failure, and its text says which path and why.
    if (error == 0) {
      error = pathRefused ? kAgentRequestFailed : AgentCodeOf(code);
      errorText = text ? text : "";
    }
  }
  void OnPathRefused(const char*, kavo::PathRefusal) override {
    std::lock_guard<std::mutex> hold(mutex);
    pathRefused = true;
  }
  bool OnProgress(uint32_t phase, const char*, kavo::ContainerlessProgress p) override {
    // Entries installed (phase 10) carry the share of the work done.
    if (phase != 10 || p.total == 0) return !aborted;
    std::unique_lock<std::mutex> lock(mutex);
    const double share = std::min(0.99, static_cast<double>(p.completed) / static_cast<double>(p.total));
    progress = std::max(progress, share);
    while (hold && p.completed > 0 && !open) {
      released.wait_for(lock, std::chrono::milliseconds(100));
      if (!releaseFile.empty() && ::access(releaseFile.c_str(), F_OK) == 0) open = true;
    }
    return !aborted;
  }
  void OnCleanupError(const char*) override {}
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    released.notify_all();
  }
};

PeerInstalls::PeerInstalls(InstallSettings settings, InstalledGames* installed)
    : settings_(std::move(settings)), installed_(installed) {}

PeerInstalls::~PeerInstalls() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& [id, job] : jobs_) {
    job->aborted = true;
    job->Open();
    if (job->update) job->update->Stop();
  }
}

bool PeerInstalls::Serve(const PeerRequest& request, PeerReply& reply) {
  if (request.method == "POST" && request.path == "/peer/release") {
    Release();
    reply = {200, "{}"};
    return true;
  }
  for (const char* kind : {"/install", "/update"}) {
    const std::string prefix = kind;
    if (request.path == prefix && request.method == "POST") {
      reply = Open(kind, request.body);
      return true;
    }
    if (request.path.compare(0, prefix.size() + 1, prefix + "/") != 0) continue;
    Job* job = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto found = jobs_.find(request.path);
      if (found == jobs_.end()) return false;
      job = found->second.get();
    }
    if (request.method == "POST")
      reply = Answer(*job, request.body, request.user);
    else if (request.method == "GET")
      reply = Report(*job);
    else if (request.method == "DELETE")
      reply = Abort(request.path);
    else
      reply = Refusal(405);
    return true;
  }
  return false;
}

void PeerInstalls::Release() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& [id, job] : jobs_) job->Open();
}

PeerReply PeerInstalls::Open(const std::string& kind, const std::string& body) {
  json::Object request;
  std::string uid, patchUrl, productCode;
  try {
    json::Reader::Read(body, request);
  } catch (...) {
    if (settings_.productFile.empty()) return Refusal(400);
  }
  json::GetString(request, "uid", uid);
  InstalledGames::Game installed;
  const bool update = kind == "/update" && !uid.empty() && installed_->Find(uid, &installed);
  if (update) {
    patchUrl = installed.patchUrl;
    productCode = installed.product;
  } else if (settings_.productFile.empty()) {
    // A real install names where its product is described.
    if (!json::GetString(request, "instructions_patch_url", patchUrl) ||
        !json::GetString(request, "instructions_product", productCode))
      return Refusal(400);
  }
  Job* job = nullptr;
  std::string uri;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A second client asking for a game the Agent is installing follows
    // that install: one job per game and folder.
    for (auto& [running, other] : jobs_) {
      if (uid.empty() || other->uid != uid || other->aborted) continue;
      std::unique_lock<std::mutex> state(other->mutex);
      if (other->state == kStateInstalling) {
        json::Object reply;
        reply["response_uri"] = running;
        return {200, Text(reply)};
      }
      if (other->state == kStateIdle && !other->formAnswered) {
        state.unlock();
        PeerReply form = Form(*other, 0);
        json::Object reply;
        json::Reader::Read(form.body, reply);
        reply["response_uri"] = running;
        return {201, Text(reply)};
      }
    }
    uri = kind + "/j" + std::to_string(next_++);
    auto made = std::make_unique<Job>();
    made->kind = kind;
    made->uid = uid;
    made->patchUrl = patchUrl;
    made->productCode = productCode;
    made->hold = settings_.hold;
    made->releaseFile = settings_.releaseFile;
    made->formAnswered = update;
    job = made.get();
    jobs_[uri] = std::move(made);
  }
  if (update) {
    // Nothing to ask: the game's folder and product are known.
    PeerReply started = Run(*job, installed.folder);
    if (started.status != 200) return started;
    json::Object reply;
    reply["response_uri"] = uri;
    return {200, Text(reply)};
  }
  // The form tells the space the product needs, as the Agent's form does.
  Product product;
  const bool described = !settings_.productFile.empty() ? ReadProduct(settings_.productFile, product)
                                                        : LookUp(patchUrl, productCode, settings_, product).empty();
  ProductFiles files = described ? ReadProductFiles(product) : ProductFiles();
  {
    std::lock_guard<std::mutex> hold(job->mutex);
    job->requiredSpace = files.size;
    job->productPaths = std::move(files.paths);
  }
  PeerReply form = Form(*job, 0);
  json::Object reply;
  json::Reader::Read(form.body, reply);
  reply["response_uri"] = uri;
  return {201, Text(reply)};
}

std::string InstallSettings::DefaultGamesFolder() {
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/Games";
}

std::string InstallSettings::DefaultMenuFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return std::string(data) + "/applications";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/applications";
}

namespace {

// A value of a desktop entry's Exec key: the program quoted, with the
// characters the quoting reserves escaped.
std::string QuotedExec(const std::string& program) {
  std::string out = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\";
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool PeerInstalls::AddMenuEntry(const Job& job) const {
  // The uid names the file; only a plain name may.
  if (!IsProductCode(job.uid) || job.folder.empty()) return false;
  std::error_code made;
  std::filesystem::create_directories(settings_.menuFolder, made);
  const std::string entry = settings_.menuFolder + "/" + job.uid + ".desktop";
  const std::string temporary = entry + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=" << settings_.folderName
        << "\nExec=" << QuotedExec(job.folder + "/" + settings_.binary) << "\nPath=" << job.folder
        << "\nTerminal=false\n";
    if (!out.flush()) return false;
  }
  std::error_code renamed;
  std::filesystem::rename(temporary, entry, renamed);
  if (renamed) {
    std::fprintf(stderr, "agent peer: cannot add the menu entry %s: %s\n", entry.c_str(), renamed.message().c_str());
    std::filesystem::remove(temporary, renamed);
    return false;
  }
  return true;
}

PeerReply PeerInstalls::Form(Job& job, int error) {
  json::Object reply, form, gameDir, eula;
  std::string proposed = settings_.defaultFolder;
  if (proposed.empty() || proposed.back() != '/') proposed += '/';
  gameDir["default"] = proposed;
  gameDir["dirname"] = settings_.folderName;
  {
    std::lock_guard<std::mutex> hold(job.mutex);
    gameDir["required_space"] = static_cast<double>(job.requiredSpace);
    if (!job.answeredFolder.empty()) gameDir["game_dir"] = job.answeredFolder;
    eula["eula"] = job.eula;
  }
  if (error) gameDir["error"] = static_cast<double>(error);
  form["game_dir"] = gameDir;
  form["eula"] = eula;
  form["finalized"] = false;
  reply["form"] = form;
  return {201, Text(reply)};
}

PeerReply PeerInstalls::Answer(Job& job, const std::string& body, uid_t user) {
  json::Object answer;
  try {
    json::Reader::Read(body, answer);
  } catch (...) {
    return Refusal(400);
  }
  std::string folder;
  bool finalized = false, eula = false;
  json::GetString(answer, "game_dir", folder);
  json::GetBool(answer, "finalized", finalized);
  json::GetBool(answer, "eula", eula);
  std::string shortcut;
  const bool shortcutAnswered = json::GetString(answer, "shortcut", shortcut);
  // Only a full path the Agent can make and its client may write is taken:
  // the peer writes nowhere it was not sent, nor where the Agent could write
  // and its client may not (another user's folder).
  int error = 0;
  if (!folder.empty() && !UserMayWrite(folder, user)) {
    std::fprintf(stderr, "agent peer: refusing install folder %s: user %d may not write it\n", folder.c_str(),
                 static_cast<int>(user));
    error = kFormFolderUnusable;
  } else if (!folder.empty()) {
    error = CheckFolder(folder);
  }
  {
    std::lock_guard<std::mutex> hold(job.mutex);
    if (job.formAnswered) return Refusal(409);
    if (!folder.empty() && error == 0) {
      error = CheckPathsIn(folder, job.productPaths);
      if (error)
        std::fprintf(stderr, "agent peer: refusing install folder %s: a path of the product would be too long there\n",
                     folder.c_str());
    }
    if (!folder.empty()) job.answeredFolder = folder;
    job.eula = job.eula || eula;
    if (shortcutAnswered) job.shortcut = shortcut;
    // The form goes back until it is confirmed with a folder that can be used.
    if (!finalized || folder.empty() || error) {
      if (finalized && folder.empty()) return Refusal(400);
    } else {
      job.formAnswered = true;
    }
  }
  if (!finalized || error) return Form(job, error);
  PeerReply started = Run(job, folder);
  if (started.status == 403) {
    std::lock_guard<std::mutex> hold(job.mutex);
    job.formAnswered = false;
  }
  return started.status == 403 ? Form(job, kFormFolderUnusable) : started;
}

PeerReply PeerInstalls::Run(Job& job, const std::string& folder) {
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return Refusal(403);

  Product product;
  std::string failure;
  if (!settings_.productFile.empty()) {
    if (!ReadProduct(settings_.productFile, product)) return Refusal(500);
  } else {
    failure = LookUp(job.patchUrl, job.productCode, settings_, product);
  }
  std::lock_guard<std::mutex> hold(job.mutex);
  if (!failure.empty()) {
    // Reported through the job, as a failed download of the product's description.
    job.state = kStateDone;
    job.error = kavo::clupdater::CLU_BUILD_CONFIG;
    job.errorText = failure;
    std::fprintf(stderr, "agent peer: %s\n", failure.c_str());
    return {200, "{}"};
  }
  job.version = product.version;
  job.folder = folder;
  job.info = kavo::MakeInstallationInfo(kavo::Key::FromHex(product.build.c_str()),
                                        kavo::Key::FromHex(product.cdn.c_str()), product.path.c_str(), product.hosts,
                                        product.version.c_str(), product.tags.c_str(), "", kavo::Key(), "");
  kavo::ContainerlessUpdateParams params;
  params.sourceFolder = params.installFolder = folder;
  params.installationInfo = &job.info;
  params.reporter = &job;
  // The setup program's own downloads' retries and stall limit: a CDN that
  // stops or answers an error is given up on as late, and told as a network failure.
  job.update = kavo::MakeContainerLessClientUpdate(params, nullptr);
  if (!job.update || !job.update->Start()) {
    job.state = kStateDone;
    if (job.error == 0) job.error = kavo::clupdater::CLU_INSTALL_IO;
    return {200, "{}"};
  }
  job.state = kStateInstalling;
  return {200, "{}"};
}

PeerReply PeerInstalls::Report(Job& job) {
  std::lock_guard<std::mutex> hold(job.mutex);
  bool succeeded = false;
  if (job.state == kStateInstalling && job.update && !job.update->GetResult(&succeeded)) {
    job.state = kStateDone;
    if (succeeded && !job.aborted) {
      job.progress = 1;
      if (!job.uid.empty() && job.kind == "/install") {
        installed_->Add(job.uid, {job.folder, job.patchUrl, job.productCode});
        if (job.shortcut == "all") AddMenuEntry(job);
      }
    } else if (job.error == 0 && !job.aborted)
      job.error = kavo::clupdater::CLU_INSTALL_IO;
  }
  json::Object body;
  const bool failed = job.state == kStateDone && (job.error || job.aborted);
  body["state"] = static_cast<double>(failed ? kStateIdle : job.state);
  body["progress"] = job.progress;
  if (job.state == kStateDone && !failed) {
    body["current_version"] = job.version;
    body["installed"] = true;
    body["playable"] = true;
  }
  if (job.error) {
    body["error"] = static_cast<double>(job.error);
    body["error_message"] = job.errorText;
    // The client's text for it names the message as a parameter.
    if (job.error == kAgentRequestFailed) {
      json::Object details;
      details["error_message"] = job.errorText;
      body["error_details"] = details;
    }
  }
  return {200, Text(body)};
}

PeerReply PeerInstalls::Abort(const std::string& uri) {
  Job* job = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    job = jobs_.at(uri).get();
  }
  job->aborted = true;
  job->Open();
  std::unique_ptr<kavo::IContainerLessClientUpdate> update;
  {
    std::lock_guard<std::mutex> hold(job->mutex);
    update = std::move(job->update);
  }
  // Answered once the update has stopped, so the folder no longer changes.
  // Outside the job's lock: the update reports into it while it stops.
  if (update) {
    update->Cancel();
    update.reset();
  }
  std::lock_guard<std::mutex> hold(job->mutex);
  job->state = kStateDone;
  json::Object body;
  body["state"] = static_cast<double>(kStateIdle);
  body["progress"] = job->progress;
  return {200, Text(body)};
}

}  // namespace peers::agent
