// The setup program run the ways users start it, on this machine, every
// party a real process on loopback:
//   qh_demo [--work DIR] [--setup-bundle APP] [--newer-setup-bundle APP]
//           [--fault none|cdn-stops|agent-exits|corrupt-object|untrusted-telemetry|unwritable-folder|
//                    too-long-folder]
//           [--limit SECONDS]
//           [--uid N]  (the user the scenes run the program as, default 1000)
//           [--client-mib N]  (N MiB of data added to the client, for the benchmark: the first scene only)
//           [--clean]  (the work folder is removed when every check passed)
// Without a fault it plays six scenes as a user who is not root: the first
// install started with no arguments through the install form, a second run
// over it, a newer client build that the next run updates, a client install
// interrupted and the program run again, two copies started at once, and a
// first install cancelled at the install form and run again. A fault plays that failure
// instead. It re-runs itself inside qh_netns, where the patch service's host
// name resolves to 127.0.0.1 and port 1119 is free; prints "scene: ..." as
// each scene starts, each step with its time and the checks, and exits 1
// when any check fails.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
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
  uid_t uid = 1000;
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
    if (name == "--work")
      o.work = value;
    else if (name == "--setup-bundle")
      o.setupBundle = value;
    else if (name == "--newer-setup-bundle")
      o.newerSetupBundle = value;
    else if (name == "--fault")
      o.fault = value;
    else if (name == "--limit")
      o.limitSeconds = std::atoi(value.c_str());
    else if (name == "--client-mib")
      o.clientMiB = std::strtoull(value.c_str(), nullptr, 10);
    else if (name == "--uid")
      o.uid = static_cast<uid_t>(std::strtoul(value.c_str(), nullptr, 10));
    else
      return false;
  }
  return o.limitSeconds > 0 && o.uid != 0 &&
         (o.fault == "none" || o.fault == "cdn-stops" || o.fault == "agent-exits" || o.fault == "corrupt-object" ||
          o.fault == "untrusted-telemetry" || o.fault == "unwritable-folder" || o.fault == "too-long-folder");
}

std::vector<std::string> Environment(const Layout& layout) {
  std::vector<std::string> env = {"HOME=" + layout.home,
                                  "XDG_DATA_HOME=" + layout.dataHome,
                                  "XDG_CONFIG_HOME=" + layout.configHome,
                                  "XDG_CACHE_HOME=" + layout.cacheHome,
                                  "TMPDIR=" + layout.tmp,
                                  "LANG=C.UTF-8"};
  for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// A run of the program as the demo starts it: a fault's as root with the
// install folder given, a scene's as the user with no arguments.
RunOptions SetupRun(const World& world, const Layout& layout, const Options& o, const std::string& label, bool asUser) {
  RunOptions r;
  r.program = world.RunningProgram();
  if (asUser) {
    r.uid = o.uid;
  } else {
    r.arguments = {"--installpath=" + layout.installFolder, std::string("--locale=") + kLocale};
  }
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

// The logs the programs of a run wrote below the home, copied beside the driver's as "<label>-<name>".
void CollectLogs(const Layout& layout, const std::string& label) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(layout.home, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(error) || (it->path().extension() != ".log" && name != "Agent.requests")) continue;
    fs::copy_file(it->path(), layout.logs + "/" + label + "-" + name, fs::copy_options::overwrite_existing, error);
  }
}

// The user's home as a new user has it: empty, theirs and private.
bool FreshHome(const Layout& layout, uid_t uid, StepLog& log) {
  std::error_code error;
  fs::remove_all(layout.userRoot, error);
  for (const std::string& folder :
       {layout.home, layout.run, layout.tmp, layout.dataHome, layout.configHome, layout.cacheHome}) {
    fs::create_directories(folder, error);
    if (error) return log.Failed("cannot make " + folder + ": " + error.message());
  }
  for (auto it = fs::recursive_directory_iterator(layout.userRoot, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (::lchown(it->path().c_str(), uid, uid) != 0) return log.Failed("cannot give " + it->path().string() + " away");
  }
  if (::chown(layout.userRoot.c_str(), uid, uid) != 0) return log.Failed("cannot give " + layout.userRoot + " away");
  // Private, as a new user's home is made.
  fs::permissions(layout.home, fs::perms::owner_all, error);
  return !error || log.Failed("cannot make " + layout.home + " private: " + error.message());
}

// A file the driver writes into the user's home, made the user's with the folders it needed.
void WriteUserFile(const Layout& layout, const std::string& path, const std::string& bytes, uid_t uid) {
  WriteFile(path, bytes);
  for (fs::path at = path; at.string().size() > layout.home.size(); at = at.parent_path()) {
    if (::lchown(at.c_str(), uid, uid) != 0) break;
  }
}

// The downloaded setup program in the user's ~/Downloads, as the user has it.
bool Download(const World& world, const Layout& layout, uid_t uid, StepLog& log) {
  const std::string bundle = layout.run + "/" + fs::path(world.DownloadedBundle()).filename().string();
  std::error_code error;
  fs::copy(world.DownloadedBundle(), bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) return log.Failed("cannot download the setup program to " + bundle + ": " + error.message());
  for (auto it = fs::recursive_directory_iterator(bundle, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (::lchown(it->path().c_str(), uid, uid) != 0) return log.Failed("cannot give " + it->path().string() + " away");
  }
  return ::chown(bundle.c_str(), uid, uid) == 0 || log.Failed("cannot give " + bundle + " away");
}

// What runs after a run ended, before the driver stops anything: the Agent,
// which outlives the program, and the demo's own services; nothing else.
void CheckNothingLeft(const Layout& layout, uid_t uid, StepLog& log) {
  std::string left;
  for (const auto& [pid, exe] : OtherProcesses()) {
    struct stat info;
    const bool mine = uid != 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == uid;
    const bool runs = exe.rfind(layout.home + "/", 0) == 0 || exe.rfind(layout.work + "/", 0) == 0 || mine;
    if (!runs || exe.rfind(layout.agentFolder + "/", 0) == 0) continue;
    left += " " + std::to_string(pid) + ":" + exe;
  }
  log.Check(left.empty(), "nothing of the run is left but the Agent" + (left.empty() ? std::string() : ":" + left));
}

// The client's recorded start: its pid line and its arguments.
std::vector<std::string> ClientStart(const Layout& layout) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(layout.installFolder + "/Quillhaven.argv"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void StopAgent(const Layout& layout) { StopProcesses(ProcessesBelow(layout.agentFolder), 5000); }

// The user in front of the install form: continues past the interstitial with
// the mouse and confirms the form, taking the folder it proposes, with its
// button (or Return).
// A screen that stays (the window not yet taking input) is acted on again.
class FormUser {
 public:
  explicit FormUser(StepLog& log) : log_(log) {}
  void OnScreen(const std::string& screen, const std::vector<pid_t>& pids) {
    screen_ = screen;
    pids_ = pids;
    Act();
  }
  void OnPoll() {
    if ((screen_ == "interstitial" || screen_ == "splash") &&
        std::chrono::steady_clock::now() - actedAt_ > std::chrono::seconds(3))
      Act();
  }
  bool Confirmed() const { return confirmed_; }

 private:
  void Act() {
    actedAt_ = std::chrono::steady_clock::now();
    if (screen_ == "interstitial") {
      // Its "continue" button, in the middle below the art.
      const bool clicked = Click(pids_, 300, 362);
      log_.Step(clicked ? "clicked continue on the interstitial" : "could not click continue on the interstitial");
    } else if (screen_ == "splash") {
      // Its "Install" button at the bottom right, then, if the form stays, Return.
      const bool retry = tries_++ % 2 == 1;
      const bool done = retry ? PressKey(pids_, "Return") : Click(pids_, 506, 362);
      confirmed_ = confirmed_ || done;
      log_.Step(std::string(done ? "" : "could not ") + (retry ? "press Return on" : "click Install on") +
                " the install form");
    }
  }

  StepLog& log_;
  std::string screen_;
  std::vector<pid_t> pids_;
  std::chrono::steady_clock::time_point actedAt_{};
  int tries_ = 0;
  bool confirmed_ = false;
};

// One of the failures, as root with the install folder given.
void PlayFault(World& world, const Layout& layout, const Options& o, StepLog& log) {
  log.Scene("a failure on the way: " + o.fault + ", as root with --installpath");
  if (!FreshHome(layout, 0, log) || !Download(world, layout, 0, log)) return;
  std::string damaged;
  if (o.fault == "corrupt-object") {
    damaged = world.CorruptAgentObject();
    log.Step("damaged on the CDN: " + damaged);
  }
  RunOptions run = SetupRun(world, layout, o, "run1", false);
  bool struck = false;
  if (o.fault == "unwritable-folder" || o.fault == "too-long-folder") {
    // Not even root may make a folder there, or a path of the client would be
    // too long for the Agent's update in a folder the form itself still takes:
    // the Agent refuses the answer and the form comes back with its notice,
    // long before any answer limit. (The bodies may write the folder's slashes
    // escaped: `mark` is a part of it without any.)
    std::string refusedFolder = "/proc/qh-demo/Quillhaven", mark = "qh-demo";
    if (o.fault == "too-long-folder") {
      // About 1000 bytes: under the form's own limit, past the update's with any path of the client.
      mark = std::string(100, 'l');
      refusedFolder = layout.home + "/Games";
      const size_t length = 1000 - std::strlen("/Quillhaven");
      while (refusedFolder.size() + 1 + mark.size() <= length) refusedFolder += "/" + mark;
      if (refusedFolder.size() + 1 < length) refusedFolder += "/" + std::string(length - refusedFolder.size() - 1, 'm');
      refusedFolder += "/Quillhaven";
    }
    run.arguments[0] = "--installpath=" + refusedFolder;
    run.onScreen = [&](const std::string& screen, const std::vector<pid_t>& pids) {
      if (screen == "interstitial") Click(pids, 300, 362);  // its "continue" button
      if (screen != "splash" || struck) return;
      struck = ReadFile(layout.agentFolder + "/Agent.bodies").find(mark) != std::string::npos;
      log.Step("the install form is back, the handed-in folder refused; the user closes the window");
      for (pid_t pid : pids) ::kill(pid, SIGTERM);
    };
    const RunResult refused = RunSetup(run, log);
    Report(refused, log);
    CollectLogs(layout, "run1");
    log.Check(struck,
              "the fault struck: the Agent was asked to install in " + refusedFolder.substr(0, 60) +
                  (refusedFolder.size() > 60 ? "... (" + std::to_string(refusedFolder.size()) + " bytes)" : ""));
    log.Check(!refused.timedOut && !refused.errorScreen && !refused.crashed,
              "the form came back at once, with no error screen and no crash (" +
                  std::to_string(static_cast<int>(refused.seconds)) + " s)");
    log.Check(refused.log.find("UpdateInstallStatus") != std::string::npos && !fs::exists(refusedFolder),
              "the install form showed the refusal and nothing was made there");
    if (o.fault == "too-long-folder")
      log.Check(refused.output.find("a path of the product would be too long there") != std::string::npos,
                "the Agent refused the folder as too long for the client's paths");
    CheckNothingLeft(layout, 0, log);
    return;
  }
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
  } else if (o.fault == "corrupt-object") {
    run.onPoll = [&] {
      // The damaged archive was fetched by the Agent's download.
      struck = struck || (!damaged.empty() && world.CdnAccessLog().find("/" + damaged) != std::string::npos);
    };
  }
  const RunResult first = RunSetup(run, log);
  Report(first, log);
  CollectLogs(layout, "run1");
  if (o.fault == "untrusted-telemetry") {
    CheckCompleteRun(world, layout, first, log, false);
    CheckNothingLeft(layout, 0, log);
    return;
  }
  log.Check(struck, "the fault struck (" + o.fault + ")");
  if (o.fault == "agent-exits") {
    CheckAgentLost(world.Client(), layout.installFolder, first, log);
  } else {
    CheckFailedRun(world.Agent(), layout.agentFolder, first, log);
  }
  CheckNothingLeft(layout, 0, log);
  if (o.fault != "cdn-stops") return;
  StopAgent(layout);
  if (!world.RestartCdn()) return;
  log.Step("the CDN is back; a second run");
  const RunResult second = RunSetup(SetupRun(world, layout, o, "run2", false), log);
  Report(second, log);
  CollectLogs(layout, "run2");
  CheckCompleteRun(world, layout, second, log);
  CheckNothingLeft(layout, 0, log);
}

// The six scenes of a user who is not root, each after the one before.
void PlayScenes(World& world, const Layout& layout, const Options& o, StepLog& log) {
  const std::string user = "uid " + std::to_string(o.uid);
  log.Scene("first install as " + user + ", no arguments, through the install form");
  if (!FreshHome(layout, o.uid, log) || !Download(world, layout, o.uid, log)) return;
  RunOptions first = SetupRun(world, layout, o, "scene1", true);
  FormUser firstUser(log);
  first.onScreen = [&](const std::string& screen, const std::vector<pid_t>& pids) { firstUser.OnScreen(screen, pids); };
  // The client's web install, from the confirmed form to the client's start.
  using Clock = std::chrono::steady_clock;
  Clock::time_point asked{}, started{};
  first.onPoll = [&] {
    firstUser.OnPoll();
    if (firstUser.Confirmed() && asked == Clock::time_point{}) asked = Clock::now();
    if (asked != Clock::time_point{} && started == Clock::time_point{} &&
        fs::exists(layout.installFolder + "/Quillhaven.argv"))
      started = Clock::now();
  };
  const RunResult firstRun = RunSetup(first, log);
  if (started != Clock::time_point{}) {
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
  Report(firstRun, log);
  CollectLogs(layout, "scene1");
  log.Check(firstUser.Confirmed(), "the install form was shown and confirmed with the Agent's folder");
  CheckCompleteRun(world, layout, firstRun, log);
  // The form's shortcut option, left ticked, put the client into the application menu.
  const std::string menuEntry = ReadFile(layout.dataHome + "/applications/quillhaven.desktop");
  log.Check(menuEntry.find("\nExec=\"" + layout.installFolder + "/Quillhaven.app/Contents/MacOS/") != std::string::npos,
            "the client is in the user's application menu");
  CheckNothingLeft(layout, o.uid, log);
  // The benchmark times the first install alone.
  if (o.clientMiB) return;

  log.Scene("second run as " + user + " over the finished install: it checks and launches");
  const std::vector<std::string> before = ClientStart(layout);
  const std::string requestsBefore = ReadFile(layout.agentFolder + "/Agent.requests");
  const RunResult secondRun = RunSetup(SetupRun(world, layout, o, "scene2", true), log);
  Report(secondRun, log);
  CollectLogs(layout, "scene2");
  CheckRunEndedWell(secondRun, log);
  const std::vector<std::string> after = ClientStart(layout);
  log.Check(!after.empty() && after != before, "the installed client was started again");
  const std::string askedAgain = ReadFile(layout.agentFolder + "/Agent.requests").substr(requestsBefore.size());
  log.Check(askedAgain.find("POST /install") == std::string::npos &&
                std::find(secondRun.screens.begin(), secondRun.screens.end(), "splash") == secondRun.screens.end(),
            "nothing was installed again and no install form shown");
  CheckTrees(world, layout, log);
  CheckNothingLeft(layout, o.uid, log);

  log.Scene("a newer client build on the CDN, which the next run as " + user + " installs");
  if (!world.PublishNewerClient()) return;
  const RunResult thirdRun = RunSetup(SetupRun(world, layout, o, "scene3", true), log);
  Report(thirdRun, log);
  CollectLogs(layout, "scene3");
  CheckRunEndedWell(thirdRun, log);
  CheckTrees(world, layout, log);
  log.Check(ClientStart(layout) != after, "the updated client was started");
  CheckNothingLeft(layout, o.uid, log);

  log.Scene("client install interrupted, then the program run again as " + user);
  StopAgent(layout);
  if (!FreshHome(layout, o.uid, log) || !Download(world, layout, o.uid, log)) return;
  // The Agent holds its install half done until the rerun follows it.
  WriteUserFile(layout, layout.agentFolder + "/Agent.options", "--hold-installs\n", o.uid);
  const std::string release = layout.agentFolder + "/Agent.release";
  RunOptions interrupted = SetupRun(world, layout, o, "scene4a", true);
  bool installing = false, struck = false;
  FormUser secondUser(log);
  interrupted.onScreen = [&](const std::string& screen, const std::vector<pid_t>& pids) {
    secondUser.OnScreen(screen, pids);
    installing = installing || screen == "install";
  };
  interrupted.onPoll = [&] {
    secondUser.OnPoll();
    // On the install screen while the Agent reports the install's progress (it holds it half done).
    if (struck || !installing ||
        ReadFile(layout.agentFolder + "/Agent.requests").find("GET /install/j") == std::string::npos)
      return;
    // The client's files are arriving: the program goes away in the middle.
    const std::vector<pid_t> agent = ProcessesBelow(layout.agentFolder);
    for (const std::string& folder : {layout.home, layout.work}) {
      for (pid_t pid : ProcessesBelow(folder))
        if (std::find(agent.begin(), agent.end(), pid) == agent.end()) ::kill(pid, SIGKILL);
    }
    struck = true;
    log.Step("the setup program is killed during the client's install");
  };
  const RunResult cut = RunSetup(interrupted, log);
  Report(cut, log);
  CollectLogs(layout, "scene4a");
  log.Check(struck && !cut.timedOut, "the fault struck: the program was killed during the client's install");
  const bool agentRuns = !ProcessesBelow(layout.agentFolder).empty();
  log.Check(agentRuns, "the Agent goes on with the install");
  RunOptions again = SetupRun(world, layout, o, "scene4b", true);
  bool followed = false;
  again.onScreen = [&](const std::string& screen, const std::vector<pid_t>&) {
    if (screen != "install" || followed) return;
    followed = true;
    // The rerun shows the install under way: the Agent may finish it now.
    WriteUserFile(layout, release, "", o.uid);
    log.Step("the rerun shows the install under way; the Agent is let go on");
  };
  const RunResult rerun = RunSetup(again, log);
  Report(rerun, log);
  CollectLogs(layout, "scene4b");
  log.Check(followed, "the rerun followed the install under way on its install screen");
  CheckRunEndedWell(rerun, log);
  CheckTrees(world, layout, log);
  log.Check(!ClientStart(layout).empty(), "the client was started once installed");
  CheckNothingLeft(layout, o.uid, log);

  log.Scene("two copies started at once as " + user + " over the finished install: one goes on, one yields");
  const std::vector<std::string> beforeDouble = ClientStart(layout);
  RunOptions twice = SetupRun(world, layout, o, "scene5", true);
  twice.copies = 2;
  const RunResult both = RunSetup(twice, log);
  Report(both, log);
  CollectLogs(layout, "scene5");
  // The copy started second yields: its window says another copy runs and
  // the user closes it; the first goes on and starts the client.
  log.Check(!both.timedOut && !both.crashed && both.exitStatus == 0,
            "the first copy went on and ended with status " + std::to_string(both.exitStatus));
  log.Check(
      both.otherStatuses == std::vector<int>{1} && PostedErrorCode(both.log).find("BTS0000000B") != std::string::npos,
      "the second copy said another copy runs (" + PostedErrorCode(both.log) + ") and ended when closed");
  size_t yielded = 0;
  for (size_t at = 0; (at = both.log.find("Another instance of bootstrapper is running", at)) != std::string::npos;
       ++at)
    ++yielded;
  log.Check(yielded == 1, "exactly one copy yielded to the other (" + std::to_string(yielded) + " did)");
  CheckOneWindow(both, log);
  const std::vector<std::string> afterDouble = ClientStart(layout);
  log.Check(!afterDouble.empty() && afterDouble != beforeDouble, "the copy that went on started the client");
  CheckNothingLeft(layout, o.uid, log);

  log.Scene("a first install as " + user + " cancelled at the install form, then the program run again");
  StopAgent(layout);
  if (!FreshHome(layout, o.uid, log) || !Download(world, layout, o.uid, log)) return;
  RunOptions cancelled = SetupRun(world, layout, o, "scene6a", true);
  bool closedAtForm = false;
  cancelled.onScreen = [&](const std::string& screen, const std::vector<pid_t>& pids) {
    if (screen == "interstitial") Click(pids, 300, 362);  // its "continue" button
    if (screen != "splash" || closedAtForm) return;
    closedAtForm = true;
    log.Step("the user closes the window at the install form");
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
  };
  const RunResult closed = RunSetup(cancelled, log);
  Report(closed, log);
  CollectLogs(layout, "scene6a");
  log.Check(closedAtForm && !closed.timedOut && !closed.errorScreen,
            "the window was closed at the install form and the run ended without an error screen");
  log.Check(!fs::exists(layout.installFolder + "/Quillhaven.argv"), "nothing was installed or started");
  RunOptions rerun6 = SetupRun(world, layout, o, "scene6b", true);
  FormUser thirdUser(log);
  rerun6.onScreen = [&](const std::string& screen, const std::vector<pid_t>& pids) {
    thirdUser.OnScreen(screen, pids);
  };
  rerun6.onPoll = [&] { thirdUser.OnPoll(); };
  const RunResult installed = RunSetup(rerun6, log);
  Report(installed, log);
  CollectLogs(layout, "scene6b");
  log.Check(thirdUser.Confirmed(), "the install form was shown again and confirmed");
  CheckRunEndedWell(installed, log);
  CheckTrees(world, layout, log);
  log.Check(!ClientStart(layout).empty(), "the client was installed into the folder the form showed and started");
  CheckNothingLeft(layout, o.uid, log);
}

int Demo(const Options& o) {
  StepLog log;
  const Layout layout(fs::absolute(o.work).lexically_normal().string());
  std::error_code error;
  fs::remove_all(layout.work, error);
  fs::remove_all(layout.userRoot, error);
  fs::create_directories(layout.home, error);
  fs::create_directories(layout.logs, error);
  fs::create_directory_symlink(layout.home, layout.work + "/home", error);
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
      if (o.fault == "none") {
        PlayScenes(world, layout, o, log);
      } else {
        PlayFault(world, layout, o, log);
      }
    }
    // What the program left running was checked after each run; the driver stops the Agent and its own services.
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
  if (status == 0) {
    // What the demo left in /tmp goes when it passed; otherwise it is kept for a look.
    fs::remove_all(layout.userRoot, error);
    fs::remove(layout.work + "/home", error);
    if (o.clean) fs::remove_all(layout.work, error);
  } else {
    std::printf("the user's home is kept in %s\n", layout.home.c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: qh_demo [--work DIR] [--setup-bundle APP] [--newer-setup-bundle APP]\n"
                 "               [--fault none|cdn-stops|agent-exits|corrupt-object|untrusted-telemetry|\n"
                 "                        unwritable-folder]\n"
                 "               [--limit SECONDS] [--uid N]\n"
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
