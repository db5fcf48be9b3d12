/*
 * Works out where the launcher runs from, which folders, locale and region it uses, and what the
 * patch address and uid are. The constructor does the eager part in a fixed order: bundle path,
 * process path, platform folder, the agent and setup folders below it, then locale and region,
 * with later steps reading fields set by earlier ones. The getters fill the rest on first use and
 * keep it in members, where an empty string or -1 means not yet known. SetLocale drops the kept
 * values that must be built again.
 */
#include "src/Bootstrapper/core/Locator.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "archive/api/FileOpen.h"
#include "archive/frame/ArchiveLibrary.h"
#include "base/file/File.h"
#include "base/string/BundlePath.h"
#include "base/string/Path.h"
#include "base/string/Search.h"
#include "base/system/Folders.h"
#include "platform/folders/SpecialFolders.h"
#include "src/Bootstrapper/FileVersion.h"
#include "src/Bootstrapper/GameLocaleProbes.h"
#include "src/Bootstrapper/InstalledBundles.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/Bootstrapper/PlatformHelpers.h"
#include "src/Bootstrapper/core/CrashReporterSetUp.h"
#include "src/Bootstrapper/core/GeoIp.h"
#include "src/BootstrapperAnalytics/ProgramVersion.h"
#include "src/ui/LocaleProbeHooks.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/ProductInfo.h"
#include "src/ui/Settings.h"

namespace Bootstrapper {
namespace {

constexpr char kPlatformSuffix[] = "/Apps/Quillhaven";
constexpr char kAgentDatabase[] = ".agent.db";
constexpr char kLocaleFileName[] = "Launcher.db";
constexpr char kSetupFolderForGameMap[] = "super.strapper";
constexpr int kSetupFolderGeneration = 2;
constexpr int kPatchServicePort = 1119;
constexpr size_t kLocaleLength = 4;
constexpr size_t kProcessPathSize = 2048;

// A function-local static is built on first call, so the suffix is usable even during static
// initialisation. The setter writes through this same reference.
std::string& PatchServiceHostSuffix() {
  static std::string suffix = ".patch.corvanta.com";
  return suffix;
}

// The bundle path whole, however long: the start-up refuses one that is too
// long, which it cannot tell from a cut copy.
std::string WholeBundlePath() {
  std::vector<char> buffer(1024);
  while (Corvanta::System::GetBundlePath(buffer.data(), static_cast<ptrdiff_t>(buffer.size()))) {
    // A path that exactly fills the buffer counts as possibly cut: 1023 characters plus the
    // terminator make 1024, which is not below 1024, so the buffer doubles to 2048 and the path is
    // fetched again.
    if (std::strlen(buffer.data()) + 1 < buffer.size()) return buffer.data();
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

// Removes spaces, tabs and backslashes in any mix from the end; forward slashes stay. A string
// made up of nothing else comes back empty.
std::string StripFolderTail(std::string folder) {
  while (!folder.empty() && (folder.back() == ' ' || folder.back() == '\t' || folder.back() == '\\')) {
    folder.pop_back();
  }
  return folder;
}

// A path below the folder; empty without one, never one relative to the current folder.
std::string Below(const std::string& folder, const std::string& name) {
  return folder.empty() ? std::string() : Corvanta::Path::Join(folder, name);
}

}  // namespace

int32_t GetBuildNumber() { return qha::analytics::ProgramBuildNumber(); }
const char* GetVersionString() { return qha::analytics::ProgramVersionText(); }

const std::string& GetPatchServiceHostSuffix() { return PatchServiceHostSuffix(); }
void SetPatchServiceHostSuffix(const std::string& suffix) { PatchServiceHostSuffix() = suffix; }

// Strips trailing backslashes as well as blanks, since it shares StripFolderTail.
void TrimTrailingBlanks(std::string& text) { text = StripFolderTail(std::move(text)); }

Locator::Locator() {
  const InstallerOptions& options = GetInstallerOptions();

  bundlePath = WholeBundlePath();
  // Neither part can be longer than the whole path, so its length plus a terminator is enough for
  // both buffers.
  std::vector<char> folder(bundlePath.size() + 1);
  std::vector<char> file(bundlePath.size() + 1);
  Corvanta::Path::Split(bundlePath.c_str(), folder.data(), folder.size(), file.data(), file.size());
  programFolder = StripFolderTail(folder.data());
  bundleFileName = file.data();

  tomePathOption = options.tomepath;
  mediaFolder = options.mediadir;
  patchServiceBase_ = options.patchurl;
  processPath = options.processpath;
  if (!processPath.empty()) {
    char processDir[kProcessPathSize] = {};
    char processFile[kProcessPathSize] = {};
    Corvanta::Path::Split(processPath.c_str(), processDir, sizeof processDir, processFile, sizeof processFile);
    processFolder = processDir;
    processFileName = processFile;
    hasProcessPath = true;
  }

  platformFolder = options.qhavdir;
  if (platformFolder.empty()) {
    // ProcessOrProgramFolder draws on the fields filled above, so the search has to come after
    // both paths are split. When nothing is found, the shared data folder supplies a default and
    // platformFolderFound stays false, which tells a real find from a fallback.
    platformFolder = FindPlatformFolder(ProcessOrProgramFolder());
    platformFolderFound = !platformFolder.empty();
    if (!platformFolderFound) {
      char shared[Corvanta::System::kFolderBufferSize] = {};
      if (Corvanta::System::GetSharedDataFolder(shared, sizeof shared)) {
        platformFolder = Corvanta::Path::Join(shared, "Quillhaven");
      } else {
        // Left empty, never relative: the start-up reports it.
        missingDataFolder = platform::folders::Path(platform::folders::Folder::kSharedData);
      }
    }
  }

  // An explicit option wins; otherwise an empty platformFolder makes these empty too, thanks to
  // Below.
  agentFolder = options.agentdir.empty() ? Below(platformFolder, "Agent") : options.agentdir;
  setupBaseFolder = options.setupdir.empty() ? Below(platformFolder, "Setup") : options.setupdir;

  SetUpCrashReporter(agentFolder);
  agentAppPath = Below(agentFolder, "Agent.app");
  // Set ahead of InitLocale, which may open the setup archive.
  SFileSetRepairDisabled(true);

  // The product settings' locale detection reaches the probes through the hooks.
  SetLocaleProbe("qx2", DetectQX2Locale);
  SetLocaleProbe("asv", DetectAsvLocale);
  // Both probes must be registered by now, because InitLocale can reach game locale detection.
  const std::string found = InitLocale();
  if (!found.empty()) initialLocale = LocalizedStrings::GetLocaleCode(found);

  configuredRegion = InitRegion();
  // configuredRegion keeps what was configured, possibly nothing, while region_ may later be
  // filled by GetRegion from the GeoIP lookup.
  region_ = configuredRegion;
}

Locator::~Locator() = default;

std::string Locator::FindPlatformFolder(const std::string& folder) {
  char buffer[kProcessPathSize] = {};
  Corvanta::Path::ToForwardSlashes(folder.c_str(), buffer, sizeof buffer);
  std::string path = buffer;

  const std::string lowered = Corvanta::String::ToLower(path);
  // Takes the last match, ignoring case. For /Users/x/Apps/Quillhaven/Agent the match is at 8, so
  // path becomes /Users/x/Apps/Quillhaven and the database is looked for in /Users/x. The offset
  // comes from the lowered copy but cuts the original, so ToLower must keep the byte length.
  const size_t match = lowered.rfind(Corvanta::String::ToLower(kPlatformSuffix));
  if (match != std::string::npos) {
    path.resize(match + std::strlen(kPlatformSuffix));
    const std::string holder = path.substr(0, match);
    // A match at offset 0 leaves no holder, and the root stands in for it.
    if (Corvanta::File::IsFile(Corvanta::Path::Join(holder.empty() ? "/" : holder, kAgentDatabase).c_str()))
      return path;
  }
  const std::string candidate = path + kPlatformSuffix;
  if (candidate.size() < kProcessPathSize && Corvanta::File::IsDirectory(candidate.c_str())) return candidate;
  return {};
}

std::string Locator::ReadLocaleFile(const std::string& path) {
  if (!Corvanta::File::IsFile(path.c_str())) return {};
  std::ifstream in(path, std::ios::binary);
  char bytes[kLocaleLength + 1] = {};
  // Asks for one byte more than a locale has, so a longer file shows itself: enUS alone reads 4
  // bytes and is accepted, enUS with a newline reads 5 and is refused, as is a shorter file.
  in.read(bytes, sizeof bytes);
  if (in.gcount() != static_cast<std::streamsize>(kLocaleLength)) return {};
  return std::string(bytes, kLocaleLength);
}

std::string Locator::ReadSetupArchiveLocale() {
  const uint64_t archive = OpenSetupArchive();
  if (archive == 0) return {};
  void* buffer = nullptr;
  uint32_t size = 0;
  std::string code;
  // One byte more than the file, zero: the text runs to the first zero byte, unchecked in length.
  if (SFileLoadFile(archive, kLocaleFileName, &buffer, &size, 1, 0)) {
    // The text is copied into the string before the buffer is released.
    code = static_cast<const char*>(buffer);
    SFileUnloadFile(buffer);
  }
  // An archive from within the tome is the caller's to close; one from disk stays open.
  if (archive != setupArchive_.handle) SFileCloseArchive(archive);
  return code;
}

// The first source with an answer wins: command line, locale file in the game folder, locale file
// beside the program, setup archive, settings default, game detection, stored preference.
// Reordering them changes which locale users get. Empty means none of them answered.
std::string Locator::InitLocale() {
  const InstallerOptions& options = GetInstallerOptions();
  const Settings& settings = Settings::Instance();
  if (!options.locale.empty()) return options.locale;
  if (settings.hasGameMap && !options.gamepath.empty()) {
    std::string code = ReadLocaleFile(Corvanta::Path::Join(options.gamepath, kLocaleFileName));
    if (!code.empty()) return code;
  }
  if (std::string code = ReadLocaleFile(Corvanta::Path::Join(ProcessOrProgramFolder(), kLocaleFileName));
      !code.empty()) {
    return code;
  }
  if (std::string code = ReadSetupArchiveLocale(); !code.empty()) return code;
  if (!settings.defaultLocale.empty()) return settings.defaultLocale;
  {
    std::string code;
    const std::string& gameFolder = options.gamepath.empty() ? ProcessOrProgramFolder() : options.gamepath;
    if (ProductInfo::Instance().DetectGameLocale(gameFolder, code) && !code.empty()) return code;
  }
  std::string preference;
  ReadPreference("Launcher", "Locale", preference);
  // A stored preference of any other length is ignored, whereas the command line value is returned
  // without a length check.
  if (preference.size() == kLocaleLength) return preference;
  return {};
}

std::string Locator::InitRegion() const {
  const InstallerOptions& options = GetInstallerOptions();
  if (!options.region.empty()) return options.region;
  const Settings& settings = Settings::Instance();
  if (!settings.defaultRegion.empty()) return settings.defaultRegion;
  // The region is derived from the locale just when that locale came from the command line,
  // together with a process path and no positive cmdver. Otherwise it stays empty, leaving
  // GetRegion to look it up.
  if (!options.locale.empty() && hasProcessPath && options.cmdver <= 0) {
    return LocalizedStrings::GetLocaleRegion(options.locale);
  }
  return {};
}

const std::string& Locator::GetRegion() {
  // The lookup waits until a region is really needed. If it yields nothing, region_ stays empty
  // and the next call asks again.
  if (region_.empty()) region_ = qha::GetGeoIpInfo().first;
  return region_;
}

const std::string& Locator::GetSetupFolder() {
  if (setupFolder_.empty()) {
    const Settings& settings = Settings::Instance();
    std::string name = settings.hasGameMap ? kSetupFolderForGameMap : settings.productCode;
    // A product code of QX2 gives the folder qx2_2; with a game map the name is super.strapper_2.
    name += "_" + std::to_string(kSetupFolderGeneration);
    setupFolder_ = Below(setupBaseFolder, Corvanta::String::ToLower(name));
  }
  return setupFolder_;
}

const std::string& Locator::GetInstalledSetupPath() {
  if (installedSetupPath_.empty()) {
    installedSetupPath_ = Below(GetSetupFolder(), Settings::Instance().baseSetupName + ".app");
  }
  return installedSetupPath_;
}

int32_t Locator::GetInstalledSetupBuild() {
  // -1 marks a build not read yet, and 0 is kept when the version can't be read. Either way the
  // file is read once, so a bundle replaced later goes unnoticed by this object.
  if (installedSetupBuild_ == -1) {
    FileVersion version;
    installedSetupBuild_ = FileVersion::Read(GetInstalledSetupPath(), &version) ? version[3] : 0;
  }
  return installedSetupBuild_;
}

std::string Locator::BuildPatchUrl(const std::string& productCode) {
  if (patchServiceBase_.empty()) {
    // The region goes into the host in lower case, EU becoming eu. Once the base is filled, a
    // changed region or host suffix has no effect until it is cleared.
    patchServiceBase_ = "http://" + Corvanta::String::ToLower(GetRegion()) + GetPatchServiceHostSuffix() + ":" +
                        std::to_string(kPatchServicePort);
  }
  return patchServiceBase_ + "/" + productCode;
}

const std::string& Locator::GetUid() {
  if (uid_.empty()) {
    const Settings& settings = Settings::Instance();
    std::string uid = settings.productUid;
    // With a product uid of QX2 and locale enUS the result is qx2_enus, so the kept value depends
    // on the locale at the time of the call.
    if (settings.hasLocaleSpecificUid) uid += "_" + locale;
    uid_ = Corvanta::String::ToLower(uid);
  }
  return uid_;
}

void Locator::SetLocale(const std::string& code) {
  // Setting the same code again keeps the cached values; a real change clears them, as uid_ may
  // contain the old locale.
  if (code == locale) return;
  locale = code;
  patchServiceBase_.clear();
  uid_.clear();
}

int32_t Locator::GetLatestAgentBuild(int32_t kindMask) const {
  if (!Corvanta::File::LocalPathExists(agentAppPath.c_str())) return -1;
  FindInstalledBundles finder(kindMask);
  finder.Search(agentAppPath);
  // Separates two cases for the caller: -1 means there is no agent bundle at the path, while 0
  // means one exists but the search gave no positive build.
  return std::max(finder.GetBestBuild(), 0);
}

// Either entry is left out when its folder is unknown, so the list can be empty.
std::vector<std::pair<std::string, int32_t>> Locator::GetPermissionCheckPaths() const {
  std::vector<std::pair<std::string, int32_t>> paths;
  if (!platformFolder.empty()) paths.emplace_back(platformFolder, -1);
  char shared[Corvanta::System::kFolderBufferSize] = {};
  if (Corvanta::System::GetSharedDataFolder(shared, sizeof shared)) {
    paths.emplace_back(Corvanta::Path::Join(shared, "Corvanta"), 2);
  }
  return paths;
}

}  // namespace Bootstrapper
