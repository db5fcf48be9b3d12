#include "src/Bootstrapper/core/Respawn.h"

#include <sstream>

#include "base/log/qhav/Message.h"
#include "base/process/CodeSignature.h"
#include "base/process/Launch.h"
#include "src/Bootstrapper/BootstrapperException.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/ui/Settings.h"

namespace Bootstrapper {
namespace {

constexpr int32_t kErrorElevatedTwice = 35;
constexpr int32_t kErrorElevatedTwiceTool = 36;
constexpr int32_t kErrorRespawnFailed = 91;

}  // namespace

const char* RestartReasonName(int32_t reason) {
  switch (reason) {
    case RESTART_RUN_SETUP:
      return "RESTART_RUN_SETUP";
    case RESTART_RUN_ORIGINAL:
      return "RESTART_RUN_ORIGINAL";
    case RESTART_ELEVATE:
      return "RESTART_ELEVATE";
    default:
      return "Unknown";
  }
}

const std::set<std::string>& ElevatedCopyOptions() {
  // What the restart itself sets, and the folders and service the elevated
  // run must repair and use; no diagnostic switch. Unrecognised arguments are
  // the client's and go on to it.
  static const std::set<std::string> names = {
      "cmdver",   "elevated", "locale",  "region",   "mediadir", "metadata", "mode",    "processpath",
      "session",  "tomepath", "installpath", "qhavdir", "agentdir", "setupdir", "clientdir", "patchurl",
      "gamepath", "game",     "transport",
  };
  return names;
}

RestartPlan PlanRestart(const RestartRequest& request, const InstallerCommandLine& current, Locator& locator) {
  RestartPlan plan;
  plan.commandLine = std::make_unique<InstallerCommandLine>(current);
  InstallerCommandLine& copy = *plan.commandLine;
  const InstallerOptions& options = current.Options();

  copy.SetOption(copy.cmdver, int32_t{1});
  if (locator.GetInstallSource() != 1) {
    if (!locator.GetTomePath().empty()) copy.SetOption(copy.tomepath, locator.GetTomePath());
    if (!locator.GetMediaDir().empty()) copy.SetOption(copy.mediadir, locator.GetMediaDir());
  }
  if (!request.sessionHash.empty()) copy.SetOption(copy.session, request.sessionHash);
  if (!request.embeddedMetadata.empty()) copy.SetOption(copy.metadata, request.embeddedMetadata);
  copy.SetOption(copy.mode, std::string(request.setupMode ? "setup" : "launcher"));
  if (!options.installpath.empty()) copy.SetOption(copy.installpath, options.installpath);
  if (!locator.locale.empty()) copy.SetOption(copy.locale, locator.locale);
  if (!locator.configuredRegion.empty()) copy.SetOption(copy.region, locator.configuredRegion);

  const std::string& original = locator.processPath.empty() ? locator.bundlePath : locator.processPath;
  switch (request.reason) {
    case RESTART_ELEVATE:
      if (options.elevated) {
        throw BootstrapperException(Settings::Instance().isAurelleTool ? kErrorElevatedTwiceTool
                                                                       : kErrorElevatedTwice,
                                    {});
      }
      copy.SetOption(copy.elevated, true);
      copy.KeepOnly(ElevatedCopyOptions(), true);
      plan.holdWindow = true;
      plan.program = locator.bundlePath;
      plan.elevate = true;
      break;
    case RESTART_RUN_ORIGINAL:
      plan.program = original;
      break;
    case RESTART_RUN_SETUP:
      plan.program = locator.GetInstalledSetupPath();
      copy.SetOption(copy.processpath, original);
      break;
    default:
      break;
  }
  return plan;
}

bool Respawn(const std::string& program, const CommandLine& commandLine, bool elevate) {
  const Corvanta::System::CodeSignatureResult signature = Corvanta::System::CheckCodeSignature(program.c_str());
  if (signature.code != Corvanta::System::kSignatureValid) {
    QHAV_LOG(qhav::log::MainChannel(), qhav::log::LEVEL_ERROR)
        << "Corvanta code signature check failed on '" << program << "', not launching. Error=" << signature.code
        << " OS err details1=" << signature.details1 << " OS err details2=" << signature.details2;
    return false;
  }

  Corvanta::Process::LaunchOptions options;
  commandLine.FormatArguments(options.arguments);
  options.elevationMode = elevate ? Corvanta::Process::kElevateAlways : Corvanta::Process::kElevateWhenRoot;
  // The program is checked again as it is started, and the checked file is
  // the one that runs.
  options.requireSignature = true;

  std::ostringstream list;
  list << "{";
  for (size_t i = 0; i < options.arguments.size(); ++i) {
    list << (i ? ", " : "") << "[" << i << "]=" << RedactArgument(options.arguments[i]);
  }
  list << "}";
  QHAV_LOG(qhav::log::MainChannel(), qhav::log::LEVEL_INFO)
      << "Respawning bootstrapper: path=" << program << " elevate=" << (elevate ? 1 : 0)
      << " arguments=" << list.str();
  return Corvanta::Process::Launch(program.c_str(), options, nullptr);
}

void PerformRestart(const RestartPlan& plan) {
  if (plan.program.empty() || !Respawn(plan.program, *plan.commandLine, plan.elevate)) {
    throw BootstrapperException(kErrorRespawnFailed, {});
  }
}

}  // namespace Bootstrapper
