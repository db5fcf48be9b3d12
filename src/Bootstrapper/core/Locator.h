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

  // Install media: the option values; nothing is detected on media yet.
  int32_t GetInstallSource() const { return installSource; }
  int32_t GetTomeKind() const { return tomeKind; }
  const std::string& GetTomePath() const { return tomePathOption; }
  const std::string& GetMediaDir() const { return mediaFolder; }
  bool IsDiscInstall() const { return discFound; }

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
  std::string InitLocale() const;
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
};

// Removes every trailing blank, tab and backslash.
void TrimTrailingBlanks(std::string& text);

// The patch-service host suffix; the region is put in front of it.
const std::string& GetPatchServiceHostSuffix();
void SetPatchServiceHostSuffix(const std::string& suffix);

}  // namespace Bootstrapper
