// The whole first-time web install on this machine, every party a real
// process on loopback:
//   qh_demo [--work DIR] [--setup-bundle APP] [--newer-setup-bundle APP]
//           [--fault none|cdn-stops|agent-exits|corrupt-object|untrusted-telemetry] [--limit SECONDS]
//           [--client-mib N]  (N MiB of data added to the client, for the benchmark)
//           [--clean]  (the work folder is removed when every check passed)
// It re-runs itself inside qh_netns, where the patch service's host name
// resolves to 127.0.0.1 and port 1119 is free; prints each step with its time
// and the checks of the flow, and exits 1 when any check fails.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "peers/demo/DemoChecks.h"
#include "peers/demo/DemoFiles.h"
#include "peers/demo/DemoRun.h"
#include "peers/demo/DemoWorld.h"
#include "peers/demo/StepLog.h"
#include "peers/netns/PrivateNetwork.h"
#include "src/BootstrapperApp/testsupport/VirtualDisplay.h"

namespace fs = std::filesystem;
using namespace peers::demo;

namespace {

struct Options {
  std::string work = std::string(QH_BINARY_DIR) + "/demo";
  std::string setupBundle = QH_SETUP_BUNDLE;
  std::string newerSetupBundle = QH_NEWER_SETUP_BUNDLE;
  std::string fault = "none";
  int limitSeconds = 90;
  uint64_t clientMiB = 0;
  bool clean = false;  // remove what the run made when every check passed
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--clean") {
      o.clean = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--work") o.work = value;
    else if (name == "--setup-bundle") o.setupBundle = value;
    else if (name == "--newer-setup-bundle") o.newerSetupBundle = value;
    else if (name == "--fault") o.fault = value;
    else if (name == "--limit") o.limitSeconds = std::atoi(value.c_str());
    else if (name == "--client-mib") o.clientMiB = std::strtoull(value.c_str(), nullptr, 10);
    else return false;
  }
  return o.limitSeconds > 0 && (o.fault == "none" || o.fault == "cdn-stops" || o.fault == "agent-exits" ||
                                o.fault == "corrupt-object" || o.fault == "untrusted-telemetry");
}

std::vector<std::string> Environment(const Layout& layout) {
  std::vector<std::string> env = {"HOME=" + layout.home, "XDG_DATA_HOME=" + layout.dataHome,
                                  "XDG_CONFIG_HOME=" + layout.configHome, "XDG_CACHE_HOME=" + layout.cacheHome,
                                  "LANG=C.UTF-8"};
  for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

RunOptions SetupRun(const World& world, const Layout& layout, const Options& o, const std::string& label) {
  RunOptions r;
  r.program = world.RunningProgram();
  r.arguments = {"--installpath=" + layout.installFolder, std::string("--locale=") + kLocale};
  r.environment = Environment(layout);
  r.outputFile = layout.logs + "/" + label + ".out";
  r.logFolder = layout.home;
  r.screensFolder = layout.screens;
  r.screenPrefix = label + "-";
  r.runFolders = {layout.work, layout.home};
  r.agentFolder = layout.agentFolder;
  r.limitSeconds = o.limitSeconds;
  return r;
}

void Report(const RunResult& run, StepLog& log) {
  std::string screens;
  for (const auto& s : run.screens) screens += " " + s;
  log.Step("the setup program ended (status " + std::to_string(run.exitStatus) + ") after " +
           std::to_string(static_cast<int>(run.seconds)) + " s; screens:" + (screens.empty() ? " none" : screens));
}

void StopAgent(const Layout& layout) { StopProcesses(ProcessesBelow(layout.agentFolder), 5000); }

int Demo(const Options& o) {
  StepLog log;
  const Layout layout(fs::absolute(o.work).lexically_normal().string());
  std::error_code error;
  fs::remove_all(layout.work, error);
  fs::remove_all(layout.home, error);
  fs::create_directories(layout.home, error);
  fs::create_directories(layout.logs, error);
  if (layout.home != layout.work + "/home") fs::create_directory_symlink(layout.home, layout.work + "/home", error);
  // The tools the parties are made with talk on the error stream; the step log keeps to its own.
  const std::string driverErrors = layout.logs + "/driver.err";
  if (const int fd = ::open(driverErrors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); fd >= 0) {
    ::dup2(fd, 2);
    ::close(fd);
  }
  log.Step("work folder " + layout.work + ", fault: " + o.fault + " (the driver's own errors: " + driverErrors + ")");

  Inputs inputs;
  inputs.setupBundle = o.setupBundle;
  inputs.newerSetupBundle = o.newerSetupBundle;
  inputs.agentProgram = std::string(QH_BINARY_DIR) + "/peers/agent/agent_peer";
  inputs.clientStubProgram = std::string(QH_BINARY_DIR) + "/peers/qh_client_stub";
  inputs.reporterProgram = std::string(QH_BINARY_DIR) + "/peers/qh_error_reporter";
  inputs.collectorProgram = std::string(QH_BINARY_DIR) + "/peers/qh_collector";
  inputs.clientBulkBytes = o.clientMiB << 20;
  const std::string missing = World::Missing(inputs);
  if (!missing.empty()) return log.Failed(missing + ": nothing to run end to end"), 1;

  std::unique_ptr<Bootstrapper::testing::VirtualDisplay> display;
  if (!std::getenv("DISPLAY")) {
    display = std::make_unique<Bootstrapper::testing::VirtualDisplay>();
    if (!display->Running()) return log.Failed("no virtual display: " + display->Error()), 1;
    log.Step("virtual display " + display->Name());
  } else {
    log.Step(std::string("the window shows on display ") + std::getenv("DISPLAY"));
  }

  int status = 1;
  {
    World world(layout, log);
    if (world.StartServices(o.fault == "cdn-stops", o.fault == "untrusted-telemetry") && world.Build(inputs)) {
      if (o.fault == "corrupt-object") log.Step("damaged on the CDN: " + world.CorruptAgentObject());
      RunOptions run = SetupRun(world, layout, o, "run1");
      bool struck = false;
      if (o.fault == "cdn-stops") {
        run.onPoll = [&] {
          if (!struck && world.CdnAccessLog().find("/tpr/agent/data/") != std::string::npos) {
            struck = true;
            world.StopCdn();
            log.Step("the CDN stops, midway through the Agent's download");
          }
        };
      } else if (o.fault == "agent-exits") {
        // The Agent holds its install half done, so it is stopped in the middle of it.
        WriteFile(layout.agentFolder + "/Agent.options", "--hold-installs\n");
        run.onPoll = [&] {
          if (!struck && ReadFile(layout.agentFolder + "/Agent.requests").find("/install") != std::string::npos) {
            struck = true;
            for (pid_t pid : ProcessesBelow(layout.agentFolder)) ::kill(pid, SIGKILL);
            // An Agent started again afterwards installs without holding.
            fs::remove(layout.agentFolder + "/Agent.options");
            log.Step("the Agent exits during the client's install");
          }
        };
      }
      // The client's web install, from the Agent's install request to the client's start.
      using Clock = std::chrono::steady_clock;
      Clock::time_point asked{}, started{};
      const std::function<void()> fault = run.onPoll;
      run.onPoll = [&] {
        if (fault) fault();
        if (asked == Clock::time_point{} &&
            ReadFile(layout.agentFolder + "/Agent.requests").find("POST /install") != std::string::npos)
          asked = Clock::now();
        if (asked != Clock::time_point{} && started == Clock::time_point{} &&
            fs::exists(layout.installFolder + "/Quillhaven.argv"))
          started = Clock::now();
      };
      const RunResult first = RunSetup(run, log);
      if (asked != Clock::time_point{} && started != Clock::time_point{}) {
        char text[160];
        const double seconds = std::chrono::duration<double>(started - asked).count();
        if (o.clientMiB) {
          std::snprintf(text, sizeof text, "client web install of %llu MiB: %.2f s",
                        static_cast<unsigned long long>(o.clientMiB), seconds);
        } else {
          std::snprintf(text, sizeof text, "client web install: %.2f s", seconds);
        }
        log.Step(text);
      }
      Report(first, log);
      if (o.fault == "none" || o.fault == "untrusted-telemetry") {
        CheckCompleteRun(world, layout, first, log, o.fault == "none");
      } else {
        log.Check(struck || o.fault == "corrupt-object", "the fault struck (" + o.fault + ")");
        if (o.fault == "agent-exits") CheckAgentLost(world.Client(), layout.installFolder, first, log);
        else CheckFailedRun(world.Agent(), layout.agentFolder, first, log);
        if (o.fault == "cdn-stops") {
          StopAgent(layout);
          if (world.RestartCdn()) {
            log.Step("the CDN is back; a second run");
            const RunResult second = RunSetup(SetupRun(world, layout, o, "run2"), log);
            Report(second, log);
            CheckCompleteRun(world, layout, second, log);
          }
        }
      }
    }
    StopAgent(layout);
    world.StopServices();
  }
  display.reset();
  std::string left;
  for (const auto& [pid, exe] : OtherProcesses()) left += " " + std::to_string(pid) + ":" + exe;
  log.Check(left.empty(), "no process of the demo is left" + (left.empty() ? std::string() : ":" + left));
  log.Step("total " + std::to_string(static_cast<int>(log.Seconds())) + " s, " + std::to_string(log.Failures()) +
           " failed checks");
  status = log.Failures() ? 1 : 0;
  // A run's folders hold copies of every bundle and product: tests keep them
  // only when something failed.
  if (status == 0 && o.clean) {
    fs::remove_all(layout.home, error);
    fs::remove_all(layout.work, error);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: qh_demo [--work DIR] [--setup-bundle APP] [--newer-setup-bundle APP]\n"
                 "               [--fault none|cdn-stops|agent-exits|corrupt-object|untrusted-telemetry]\n"
                 "               [--limit SECONDS]\n"
                 "               [--client-mib N] [--clean]\n");
    return 2;
  }
  if (!peers::InPrivateNetwork()) {
    // Everything runs where the patch service's name and port are the demo's own.
    const std::string runner = std::string(QH_BINARY_DIR) + "/" + peers::kPrivateNetworkProgram;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    std::vector<std::string> args = {runner, "--host", kServiceHost, "--", self};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(runner.c_str(), raw.data());
    std::fprintf(stderr, "qh_demo: cannot run %s: %s\n", runner.c_str(), std::strerror(errno));
    return 1;
  }
  return Demo(o);
}
