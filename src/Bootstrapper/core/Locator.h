#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Bootstrapper {

int32_t GetBuildNumber();
const char* GetVersionString();

// Where things are and who the run is for: the running bundle, the platform
// folder with its Agent and Setup folders, the installed setup program, the
// locale, the region, the product uid and the patch-service address. Built
// once from the installer options, the settings and the file system; a few
// values are worked out on first use and kept.
class Locator {
 public:
  Locator();
  ~Locator();
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  const std::string& GetSetupFolder();
  const std::string& GetInstalledSetupPath();
  int32_t GetInstalledSetupBuild();
  std::string BuildPatchUrl(const std::string& productCode);
  // The configured region, else the region of the geo-IP lookup, asked again
  // on every call while it is still unknown.
  const std::string& GetRegion();
  const std::string& GetUid();
  void SetLocale(const std::string& code);
  // -1 when there is no Agent at the Agent application path; 0 when there is
  // no versioned copy of it.
  int32_t GetLatestAgentBuild(int32_t kindMask) const;
  // {path, depth} of the folders whose permissions are checked before install.
  std::vector<std::pair<std::string, int32_t>> GetPermissionCheckPaths() const;

  // Install media (a disc with "disc.id", or an installer tome), detected
  // once on first need; see InstallMedia.cpp.
  void DetectInstallMedia();
  int32_t GetInstallSource();
  int32_t GetTomeKind();
  const std::string& GetTomePath();
  std::string GetMediaDir() const { return mediaFolder; }
  bool IsDiscInstall() const { return discFound; }
  // The setup archive: beside the program, in its bundle's resources or
  // inside the tome; 0 when none opens. A handle opened from within a tome
  // belongs to the caller; one opened from disk stays with the locator.
  uint64_t OpenSetupArchive();
  uint64_t OpenSetupArchiveAt(const std::string& path);
  // Whether the setup archive holds the platform's files.
  bool HasSetupArchive();
  // The file the setup archive was opened from; empty when none, or when it
  // came from within a tome.
  const std::string& GetSetupArchivePath() const { return setupArchive_.path; }
  const std::string& FindTomePath();
  // The media's major install version from "Setup.db"; kept once found.
  std::string mediaInfo;

  std::string bundlePath;
  std::string programFolder;
  std::string bundleFileName;
  std::string platformFolder;
  std::string agentFolder;
  std::string setupBaseFolder;
  std::string locale;
  std::string initialLocale;
  std::string configuredRegion;
  std::string processPath;
  std::string processFileName;
  std::string processFolder;
  std::string agentAppPath;
  bool hasProcessPath = false;
  bool platformFolderFound = true;
  // Set when the platform folder is empty because the user's data folder,
  // which would hold it, cannot be had: the folder wanted, empty when not
  // even the home folder is known.
  std::string missingDataFolder;
  // Set by the start-up from the embedded data or the option "metadata".
  std::string externalMetadata;

  // The folder of the program that started this run when it is a restarted
  // copy, else this program's own folder.
  const std::string& ProcessOrProgramFolder() const { return processFolder.empty() ? programFolder : processFolder; }

  // The platform folder for a program in folder, when the layout around it
  // says where it is; empty otherwise.
  static std::string FindPlatformFolder(const std::string& folder);
  // The locale a file holds when it holds exactly four bytes; else empty.
  static std::string ReadLocaleFile(const std::string& path);

 private:
  std::string InitLocale();
  // The text of "Launcher.db" inside the setup archive; empty when there is none.
  std::string ReadSetupArchiveLocale();
  std::string InitRegion() const;

  std::string setupFolder_;
  std::string installedSetupPath_;
  int32_t installedSetupBuild_ = -1;
  std::string region_;
  std::string uid_;
  std::string patchServiceBase_;

  int32_t installSource = 1;
  std::string tomePathOption;
  int32_t tomeKind = 0;
  std::string mediaFolder;
  bool discFound = false;
  bool mediaDetected_ = false;
  std::string tomePath_;
  // The setup archive opened from disk, closed with the locator.
  struct SetupArchive {
    uint64_t handle = 0;
    std::string path;
    ~SetupArchive();
  } setupArchive_;
};

// Fixed names of install media.
extern const char* const kSetupArchiveName;      // "SetupOSX.uvk"
extern const char* const kMediaInfoFileName;     // "Setup.db"
extern const char* const kDiscMarkerName;        // "disc.id"
extern const char* const kPlainTomeName;         // "Installer Tome 1.UVK"
extern const char* const kOtherTomeName;         // "Installer Tome 1.UVKE"
extern const char* const kPlatformFilesPattern;  // "Quillhaven"

// The tome in a folder: "Installer Tome 1.UVKE" (kind 2) before "Installer Tome 1.UVK" (kind 1).
bool FindInstallerTome(std::string* path, const std::string& folder, int32_t* kind);
// The media's major install version text, empty when the media carry none.
std::string ReadMediaInfo(Locator& locator);
// Opens the candidate into the handle and, on success, stores it as the archive path.
bool TryOpenSetupArchive(uint64_t* handle, const std::string& candidate, std::string* archivePath);
// The setup archive inside the tome of a folder; the tome's own handle is closed again.
bool OpenSetupUVKFromInstallerTome(const std::string& folder, uint64_t* handle, std::string* tomePath);

// Removes every trailing blank, tab and backslash.
void TrimTrailingBlanks(std::string& text);

// The patch-service host suffix; the region is put in front of it.
const std::string& GetPatchServiceHostSuffix();
void SetPatchServiceHostSuffix(const std::string& suffix);

}  // namespace Bootstrapper
