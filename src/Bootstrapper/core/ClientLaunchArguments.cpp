/*
 * Turns the bootstrapper's state into the argument list for launching the client. The
 * AppCommandLine constructor ties each named option to a field of its own values_, and
 * BuildClientLaunchArguments fills those options from the locator, the setup options and the
 * launch request. It then parses the setup's unrecognised arguments into the same object and
 * formats everything into strings. External metadata bypasses the formatters and is appended last.
 */
#include "src/Bootstrapper/core/ClientLaunchArguments.h"

#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/ui/Settings.h"

namespace Bootstrapper {
namespace {

// The first two are compared with GetInstallSource(), the third with GetTomeKind(); they are
// separate scales.
constexpr int32_t kInstallFromMedia = 0;
constexpr int32_t kInstallFromNetwork = 1;
constexpr int32_t kEncryptedTome = 2;
constexpr char kExternalMetadataPrefix[] = "Client.ExternalMetadata=";

template <typename T>
std::shared_ptr<ArgumentFormatter<T>> Retained(const char* name, T* target) {
  return std::make_shared<ArgumentFormatter<T>>(name, target);
}

// Takes its argument by value because TrimTrailingBlanks edits in place; the locator's own strings
// stay unchanged.
std::string Trimmed(std::string text) {
  TrimTrailingBlanks(text);
  return text;
}

}  // namespace

AppCommandLine::AppCommandLine() {
  Values& v = values_;
  gamepath = Retained("gamepath", &v.gamepath);
  game = Retained("game", &v.game);
  installlocale = Retained("installlocale", &v.installlocale);
  installregion = Retained("installregion", &v.installregion);
  majorinstallver = Retained("majorinstallver", &v.majorinstallver);
  diskinstall = Retained("diskinstall", &v.diskinstall);
  encrypted = Retained("encrypted", &v.encrypted);
  install = Retained("install", &v.install);
  torrentinstall = Retained("torrentinstall", &v.torrentinstall);
  setlanguage = Retained("setlanguage", &v.setlanguage);
  setregion = Retained("setregion", &v.setregion);
  detectedRegion = Retained("detected-region", &v.detectedRegion);
  detectedCountry = Retained("detected-country", &v.detectedCountry);
  tomepath = Retained("tomepath", &v.tomepath);
  // A new option must be added to this list as well as created above, or it is never passed to
  // AddFormatter.
  for (const std::shared_ptr<ArgumentFormatterBase>& f : std::initializer_list<std::shared_ptr<ArgumentFormatterBase>>{
           gamepath, game, installlocale, installregion, majorinstallver, diskinstall, encrypted, install,
           torrentinstall, setlanguage, setregion, detectedRegion, detectedCountry, tomepath}) {
    AddFormatter(f);
  }
}

std::vector<std::string> BuildClientLaunchArguments(Locator& locator, const InstallerCommandLine& setup,
                                                    const ClientLaunch& launch) {
  AppCommandLine line;
  const InstallerOptions& options = setup.Options();
  // The desktop app's own tool is not a game: it gets no install or game options.
  const bool describesGame = !Settings::Instance().isAurelleTool;

  if (launch.toInstall) {
    if (describesGame) {
      line.SetOption(line.game, locator.GetUid());
      line.SetOption(line.installlocale, locator.locale);
      if (!locator.configuredRegion.empty()) line.SetOption(line.installregion, locator.configuredRegion);
      const bool fromMedia = locator.GetInstallSource() == kInstallFromMedia;
      // Source 0 gives diskinstall true and torrentinstall false, source 1 gives the reverse, and
      // any other source leaves both false.
      line.SetOption(line.diskinstall, fromMedia);
      line.SetOption(line.encrypted, locator.GetTomeKind() == kEncryptedTome);
      line.SetOption(line.install, true);
      line.SetOption(line.torrentinstall, locator.GetInstallSource() == kInstallFromNetwork);
      if (fromMedia) {
        const std::string version = ReadMediaInfo(locator);
        if (!version.empty()) line.SetOption(line.majorinstallver, version);
        line.SetOption(line.tomepath, Trimmed(locator.IsDiscInstall() ? locator.GetMediaDir() : locator.GetTomePath()));
      }
    }
    // Outside the describesGame check, so the desktop tool receives detected values too.
    if (!launch.detected.first.empty()) line.SetOption(line.detectedRegion, launch.detected.first);
    if (!launch.detected.second.empty()) line.SetOption(line.detectedCountry, launch.detected.second);
  } else if (describesGame) {
    std::string path = options.gamepath;
    // An explicit gamepath option wins; the process folder comes next, and the program folder is
    // the last resort.
    if (path.empty()) path = locator.hasProcessPath ? locator.processFolder : locator.programFolder;
    line.SetOption(line.gamepath, Trimmed(path));
    line.SetOption(line.game, locator.GetUid());
  }
  // Independent of toInstall, so these can accompany either branch above.
  if (launch.installedThisRun) {
    line.SetOption(line.setlanguage, locator.locale);
    if (!locator.configuredRegion.empty()) line.SetOption(line.setregion, locator.configuredRegion);
  }

  // Must run before FormatArguments, otherwise whatever Parse stores would miss the output.
  line.Parse(setup.Unrecognised());
  std::vector<std::string> arguments;
  line.FormatArguments(arguments);
  if (launch.toInstall && !locator.externalMetadata.empty()) {
    arguments.push_back(kExternalMetadataPrefix + Trimmed(locator.externalMetadata));
  }
  return arguments;
}

}  // namespace Bootstrapper
