/*
 * Hands the run over to another program and reports how that one ended. PlanRestart turns a
 * request into a program and a command line; PerformRestart gives them to Respawn, which checks
 * the signature, launches and records the process id. WaitForRespawnedCopy takes that id later,
 * passes quit signals on while it waits, and returns the exit status for this program.
 */
#include "src/Bootstrapper/core/Respawn.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <sstream>

#include "base/log/qhav/Message.h"
#include "base/process/CodeSignature.h"
#include "base/process/Launch.h"
#include "src/Bootstrapper/BootstrapperException.h"
#include "src/Bootstrapper/SetupErrors.h"
#include "src/Bootstrapper/core/Locator.h"

namespace Bootstrapper {
namespace {

// The process id of the launched copy, -1 for none. Waiting takes it out, so a second wait returns
// at once.
std::atomic<int32_t> g_respawnedCopy{-1};
// Read inside a signal handler, hence the type.
volatile sig_atomic_t g_waitedCopy = -1;

// A quit asked of the waiting program is the copy's to answer.
void ForwardToCopy(int signal) {
  // The guard matters: kill with -1 would signal every process this user may signal.
  if (g_waitedCopy > 0) ::kill(g_waitedCopy, signal);
}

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

RestartPlan PlanRestart(const RestartRequest& request, const InstallerCommandLine& current, Locator& locator) {
  RestartPlan plan;
  // Starts from the current options, so whatever is not set below carries over unchanged.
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

  // A restarted copy names the program that began the run, not itself, so a later
  // RESTART_RUN_ORIGINAL leads back to that one.
  const std::string& original = locator.processPath.empty() ? locator.bundlePath : locator.processPath;
  switch (request.reason) {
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
    MAIN_LOG(LEVEL_ERROR) << "Corvanta code signature check failed on '" << program
                          << "', not launching. Error=" << signature.code << " OS err details1=" << signature.details1
                          << " OS err details2=" << signature.details2;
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
    // This list goes into the log, so each argument passes through RedactArgument first.
    list << (i ? ", " : "") << "[" << i << "]=" << RedactArgument(options.arguments[i]);
  }
  list << "}";
  MAIN_LOG(LEVEL_INFO) << "Respawning bootstrapper: path=" << program << " elevate=" << (elevate ? 1 : 0)
                       << " arguments=" << list.str();
  Corvanta::Process::LaunchStatus status;
  status.monitorRequested = false;
  if (!Corvanta::Process::Launch(program.c_str(), options, &status)) return false;
  // Stored only after a successful launch; WaitForRespawnedCopy depends on it.
  g_respawnedCopy.store(status.processId.load());
  return true;
}

int WaitForRespawnedCopy(int ownStatus) {
  const pid_t copy = g_respawnedCopy.exchange(-1);
  // A run that failed itself reports its own status and does not wait for the copy.
  if (copy <= 0 || ownStatus != 0) return ownStatus;
  // Set before the handlers are installed, so that the first signal already finds its target.
  g_waitedCopy = copy;
  struct sigaction forward {};
  forward.sa_handler = ForwardToCopy;
  sigemptyset(&forward.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) ::sigaction(signal, &forward, nullptr);
  int status = 0;
  while (::waitpid(copy, &status, 0) < 0) {
    // A forwarded signal interrupts the wait, which must then go on; any other error ends it with
    // the own status.
    if (errno != EINTR) return ownStatus;
  }
  // The shell's convention for death by signal: SIGTERM, 15, gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : ownStatus;
}

void PerformRestart(const RestartPlan& plan) {
  // An empty program counts as a failed restart and never reaches Respawn.
  if (plan.program.empty() || !Respawn(plan.program, *plan.commandLine, plan.elevate)) {
    throw BootstrapperException(kErrorRespawnFailed, {});
  }
}

}  // namespace Bootstrapper
