#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/Bootstrapper/CommandLine.h"

namespace Bootstrapper {

struct InstallerOptions {
  int32_t cmdver = 0;
  std::string locale;
  std::string region;
  std::string agentdir;
  std::string qhavdir;
  std::string clientdir;
  std::string setupdir;
  std::string tomepath;
  std::string mediadir;
  std::string processpath;
  std::string patchurl;
  bool elevated = false;
  int32_t error = 0;
  int32_t agenterror = 0;
  bool forceupdate = false;
  int32_t transport = 2;  // HTTP, then the named pipe
  int32_t crashdelay = 0;
  std::string session;
  std::string metadata;
  std::string mode;
  std::string gamepath;
  std::string game;
  bool selectlang = false;
  std::string installpath;
};

// The setup program's own options. The retained formatters are the options a
// restart may set before it re-emits the command line.
class InstallerCommandLine : public CommandLine {
 public:
  InstallerCommandLine();
  // An independent table over its own options, with the same values, the same
  // options given and the same unrecognised arguments.
  InstallerCommandLine(const InstallerCommandLine& other);
  InstallerCommandLine& operator=(const InstallerCommandLine&) = delete;

  InstallerOptions& Options() { return options_; }
  const InstallerOptions& Options() const { return options_; }

  std::shared_ptr<ArgumentFormatter<int32_t>> cmdver;
  std::shared_ptr<ArgumentFormatter<bool>> elevated;
  std::shared_ptr<ArgumentFormatter<std::string>> locale;
  std::shared_ptr<ArgumentFormatter<std::string>> region;
  std::shared_ptr<ArgumentFormatter<std::string>> mediadir;
  std::shared_ptr<ArgumentFormatter<std::string>> metadata;
  std::shared_ptr<ArgumentFormatter<std::string>> mode;
  std::shared_ptr<ArgumentFormatter<std::string>> processpath;
  std::shared_ptr<ArgumentFormatter<std::string>> session;
  std::shared_ptr<ArgumentFormatter<std::string>> tomepath;
  std::shared_ptr<ArgumentFormatter<std::string>> installpath;

 private:
  void Register();

  InstallerOptions options_;
};

// Parses the process arguments into the global table; once, on the main thread,
// before the worker starts. A relative install path is taken from the folder
// the program was started in.
void ParseCommandLine();
// The install folder a path names when given in the folder `current`: a full
// path as it is, a relative one below `current`, a leading "~" or "~/" in
// `home`, "." and ".." resolved; "" stays "", and so does a "~" without a home.
std::string AbsoluteInstallPath(const std::string& path, const std::string& current, const std::string& home);
InstallerCommandLine& GetInstallerCommandLine();
InstallerOptions& GetInstallerOptions();

}  // namespace Bootstrapper
