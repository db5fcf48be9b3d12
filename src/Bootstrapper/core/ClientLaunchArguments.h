#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/Bootstrapper/CommandLine.h"

namespace Bootstrapper {

class InstallerCommandLine;
class Locator;

// The desktop client's own options, as the setup program hands them on.
class AppCommandLine : public CommandLine {
 public:
  AppCommandLine();
  AppCommandLine(const AppCommandLine&) = delete;
  AppCommandLine& operator=(const AppCommandLine&) = delete;

  std::shared_ptr<ArgumentFormatter<std::string>> gamepath;
  std::shared_ptr<ArgumentFormatter<std::string>> game;
  std::shared_ptr<ArgumentFormatter<std::string>> installlocale;
  std::shared_ptr<ArgumentFormatter<std::string>> installregion;
  std::shared_ptr<ArgumentFormatter<std::string>> majorinstallver;
  std::shared_ptr<ArgumentFormatter<bool>> diskinstall;
  std::shared_ptr<ArgumentFormatter<bool>> encrypted;
  std::shared_ptr<ArgumentFormatter<bool>> install;
  std::shared_ptr<ArgumentFormatter<bool>> torrentinstall;
  std::shared_ptr<ArgumentFormatter<std::string>> setlanguage;
  std::shared_ptr<ArgumentFormatter<std::string>> setregion;
  std::shared_ptr<ArgumentFormatter<std::string>> detectedRegion;
  std::shared_ptr<ArgumentFormatter<std::string>> detectedCountry;
  std::shared_ptr<ArgumentFormatter<std::string>> tomepath;

 private:
  struct Values {
    std::string gamepath, game, installlocale, installregion, majorinstallver;
    bool diskinstall = false, encrypted = false, install = false, torrentinstall = false;
    std::string setlanguage, setregion, detectedRegion, detectedCountry, tomepath;
  } values_;
};

struct ClientLaunch {
  // To finish an install, else simply to run.
  bool toInstall = false;
  // The client was installed in this run: the language and region chosen
  // here become the client's.
  bool installedThisRun = false;
  // {region, country} of the geo-IP lookup; asked for by the launch to install.
  std::pair<std::string, std::string> detected;
};

// The client's argument list: its options sorted by name, then the setup
// program's unrecognised arguments (a client option among them overrides),
// then, for an install, the run's external metadata. setup is the setup
// program's own command line.
std::vector<std::string> BuildClientLaunchArguments(Locator& locator, const InstallerCommandLine& setup,
                                                    const ClientLaunch& launch);

}  // namespace Bootstrapper
