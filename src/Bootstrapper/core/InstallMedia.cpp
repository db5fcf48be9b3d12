// The install-media side of the locator: disc or tome detection, the media
// description file and the setup archive.
#include <pcre.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "archive/api/ArchiveOpen.h"
#include "archive/api/Enumerator.h"
#include "archive/api/FileOpen.h"
#include "archive/frame/ArchiveLibrary.h"
#include "base/file/File.h"
#include "base/log/qhav/Channel.h"
#include "base/log/qhav/Message.h"
#include "base/string/Compare.h"
#include "base/string/Path.h"
#include "src/Bootstrapper/PlatformHelpers.h"
#include "src/Bootstrapper/core/Locator.h"

namespace Bootstrapper {

const char* const kSetupArchiveName = "SetupOSX.uvk";
const char* const kMediaInfoFileName = "Setup.db";
const char* const kDiscMarkerName = "disc.id";
// FindInstallerTome looks for the other name first, so this one counts only where that file is
// absent.
const char* const kPlainTomeName = "Installer Tome 1.UVK";
const char* const kOtherTomeName = "Installer Tome 1.UVKE";
const char* const kPlatformFilesPattern = "Quillhaven";

namespace {

constexpr int32_t kNoTome = 0;
constexpr int32_t kPlainTome = 1;
constexpr int32_t kOtherTome = 2;
constexpr int32_t kFromMedia = 0;
constexpr uint32_t kSetupArchivePriority = 1;
constexpr uint32_t kLoadTablesOnOpen = 0x800;
// The second group is the value that ReadMediaInfo keeps. Case is ignored when the pattern is
// compiled, and the first match in the file wins.
constexpr const char* kMediaInfoPattern = "(expansion|majorinstallver)\\s*=\\s*(.*)";

std::string FolderOf(const std::string& path) {
  char folder[1024] = {};
  Corvanta::Path::Split(path.c_str(), folder, sizeof folder, nullptr, 0);
  return folder;
}

void LogMain(const std::string& text) { MAIN_LOG(LEVEL_INFO) << text; }

}  // namespace

// Closes just the handle kept in this record. One opened from within a tome is not stored here and
// stays with whoever called OpenSetupArchive.
Locator::SetupArchive::~SetupArchive() {
  if (handle != 0) SFileCloseArchive(handle);
}

// Both results are reset first, so a miss leaves an empty path and kNoTome. As path is cleared
// before folder is read, the two must not be the same string.
bool FindInstallerTome(std::string* path, const std::string& folder, int32_t* kind) {
  path->clear();
  *kind = kNoTome;
  for (const auto& [name, found] : {std::pair{kOtherTomeName, kOtherTome}, std::pair{kPlainTomeName, kPlainTome}}) {
    const std::string candidate = Corvanta::Path::Join(folder, name);
    if (Corvanta::File::IsFile(candidate.c_str())) {
      *path = candidate;
      *kind = found;
      return true;
    }
  }
  return false;
}

// Settles source and tome kind once per locator. The disc marker goes first, then a tome path
// already given, then a search of the media folder. The source stays 1 unless one of them is
// found; a failed search also leaves the kind at kNoTome instead of the plain default.
void Locator::DetectInstallMedia() {
  if (mediaDetected_) return;
  tomeKind = kPlainTome;
  installSource = 1;
  if (mediaFolder.empty()) mediaFolder = ProcessOrProgramFolder();
  if (Corvanta::File::IsFile(Corvanta::Path::Join(mediaFolder, kDiscMarkerName).c_str())) {
    installSource = kFromMedia;
    discFound = true;
  } else if (!tomePathOption.empty()) {
    // A given path that is no file leaves the source at 1, and the media folder is not searched in
    // its place.
    if (Corvanta::File::IsFile(tomePathOption.c_str())) {
      installSource = kFromMedia;
      tomeKind =
          Corvanta::String::CompareNoCase(Corvanta::Path::GetFileName(tomePathOption.c_str()), kOtherTomeName) == 0
              ? kOtherTome
              : kPlainTome;
    }
  } else if (FindInstallerTome(&tomePathOption, mediaFolder, &tomeKind)) {
    // The search has written the path into tomePathOption, so GetTomePath returns this tome from
    // now on.
    installSource = kFromMedia;
  }
  mediaDetected_ = true;
}

int32_t Locator::GetInstallSource() {
  DetectInstallMedia();
  return installSource;
}

int32_t Locator::GetTomeKind() {
  DetectInstallMedia();
  return tomeKind;
}

// Does not start the detection: before it has run, and with no path given, the answer comes from
// the process and program folders, not from the media folder.
const std::string& Locator::GetTomePath() { return tomePathOption.empty() ? FindTomePath() : tomePathOption; }

const std::string& Locator::FindTomePath() {
  // Only a path that was found is kept; after a miss the next call searches again.
  if (tomePath_.empty()) {
    int32_t kind = kNoTome;
    if (!FindInstallerTome(&tomePath_, processFolder, &kind)) FindInstallerTome(&tomePath_, programFolder, &kind);
  }
  return tomePath_;
}

std::string ReadMediaInfo(Locator& locator) {
  const std::string folder = locator.GetMediaDir();
  // A value once read is kept. While it is empty, each call tries the file again.
  if (!locator.mediaInfo.empty() || folder.empty()) return locator.mediaInfo;
  std::ifstream file(Corvanta::Path::Join(folder, kMediaInfoFileName), std::ios::binary);
  if (!file) return locator.mediaInfo;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const char* error = nullptr;
  int offset = 0;
  pcre* compiled = pcre_compile(kMediaInfoPattern, PCRE_CASELESS, &error, &offset, nullptr);
  if (compiled == nullptr) return locator.mediaInfo;
  // PCRE wants a multiple of three: two numbers for each of the whole match and the two groups,
  // which makes six, and the last third as its own workspace.
  int groups[9] = {};
  // A result of 3 means both groups matched, and groups[4] and groups[5] bound the second. In
  // "expansion = 2" they are 12 and 13, which gives "2".
  if (pcre_exec(compiled, nullptr, text.data(), static_cast<int>(text.size()), 0, 0, groups, 9) >= 3)
    locator.mediaInfo = text.substr(static_cast<size_t>(groups[4]), static_cast<size_t>(groups[5] - groups[4]));
  pcre_free(compiled);
  return locator.mediaInfo;
}

// The path is written only on success, so a caller that keeps both never names an archive that
// failed to open.
bool TryOpenSetupArchive(uint64_t* handle, const std::string& candidate, std::string* archivePath) {
  if (!SFileOpenArchive(candidate.c_str(), kSetupArchivePriority, kLoadTablesOnOpen, handle)) return false;
  *archivePath = candidate;
  return true;
}

// Opens the setup archive nested in the plain tome; the other tome kind is not tried. The caller
// owns the handle. tomePath is filled in even when the call fails, so the result, not the path,
// tells success.
bool OpenSetupUVKFromInstallerTome(const std::string& folder, uint64_t* handle, std::string* tomePath) {
  *handle = 0;
  *tomePath = Corvanta::Path::Join(folder, kPlainTomeName);
  ArchiveHandle tome = 0;
  if (!SFileOpenArchive(tomePath->c_str(), kSetupArchivePriority, kLoadTablesOnOpen, &tome)) return false;
  ArchiveFileHandle* file = nullptr;
  if (SFileOpenFile(tome, kSetupArchiveName, 0, &file))
    SFileOpenArchiveFromFile(file, kSetupArchiveName, kSetupArchivePriority, kLoadTablesOnOpen, handle);
  // The nested archive keeps what it needs of the file and the tome.
  SFileCloseFile(file);
  SFileCloseArchive(tome);
  if (*handle != 0) LogMain(std::string("Setup archive (") + kSetupArchiveName + ") opened from within " + *tomePath);
  return *handle != 0;
}

// Looks beside the given path first, then among the bundle's resources. A hit is stored in
// setupArchive_, so the locator owns it and the caller must not close it.
uint64_t Locator::OpenSetupArchiveAt(const std::string& path) {
  const std::string candidates[] = {Corvanta::Path::Join(FolderOf(path), kSetupArchiveName),
                                    GetBundleResourcePath(path, kSetupArchiveName)};
  for (const std::string& candidate : candidates)
    if (TryOpenSetupArchive(&setupArchive_.handle, candidate, &setupArchive_.path)) return setupArchive_.handle;
  return 0;
}

// Returns the kept archive if there is one. Otherwise, with a process path, the order is beside
// the process, inside the tome, then the bundle; without one, only the bundle is tried.
uint64_t Locator::OpenSetupArchive() {
  if (!setupArchive_.path.empty() && setupArchive_.handle != 0) return setupArchive_.handle;
  if (setupArchive_.path.empty() && setupArchive_.handle != 0) {
    SFileCloseArchive(setupArchive_.handle);
    setupArchive_.handle = 0;
  }
  uint64_t handle = 0;
  if (hasProcessPath) {
    handle = OpenSetupArchiveAt(processPath);
    if (handle == 0) {
      std::string tome;
      // This handle is not put into setupArchive_, so unlike the other results it belongs to the
      // caller, and the next call opens the tome anew.
      if (OpenSetupUVKFromInstallerTome(processFolder, &handle, &tome)) return handle;
      handle = OpenSetupArchiveAt(bundlePath);
    }
  } else {
    handle = OpenSetupArchiveAt(bundlePath);
  }
  if (handle == 0) return 0;
  if (!setupArchive_.path.empty())
    LogMain(std::string("Setup archive (") + kSetupArchiveName + ") opened at " + setupArchive_.path);
  return handle;
}

bool Locator::HasSetupArchive() {
  const uint64_t handle = OpenSetupArchive();
  if (handle == 0) return false;
  Corvanta::Ulvik::Enumerator* opened = nullptr;
  if (!SFileOpenArchiveEnumerator(handle, kPlatformFilesPattern,
                                  Corvanta::Ulvik::kEnumerateFiles | Corvanta::Ulvik::kEnumerateDirectories, &opened))
    return false;
  std::unique_ptr<Corvanta::Ulvik::Enumerator, bool (*)(Corvanta::Ulvik::Enumerator*)> enumerator(
      opened, SFileCloseArchiveEnumerator);
  int32_t state = 0;
  // Deleted entries are passed over, so the state left after the loop is that of the first live
  // entry or of the end of the enumeration. The name itself is not used.
  do {
    char name[1025] = {};
    state = Corvanta::Ulvik::EnumeratorNext(enumerator.get(), name, sizeof name);
  } while (state == Corvanta::Ulvik::kEnumeratedDeleted);
  // Closed before the archive below it, since it still works on that archive.
  enumerator.reset();
  // A handle from within a tome is this call's own: nothing else closes it.
  if (handle != setupArchive_.handle) SFileCloseArchive(handle);
  return state == Corvanta::Ulvik::kEnumeratedFile || state == Corvanta::Ulvik::kEnumeratedDirectory;
}

}  // namespace Bootstrapper
