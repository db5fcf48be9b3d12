/*
 * Judges a finished run of the setup program and enters each verdict in a StepLog, with the values
 * found in the sentence. The evidence comes from three places: the RunResult that was gathered
 * while the program ran, the folders it left behind, and the requests the collectors stored. A run
 * that went through must leave exact folders, while a failed one may lack files but must not hold
 * wrong ones. Each check of a whole run also covers the exit status, crashes and surplus windows.
 * All of it reads what is left afterwards, so the checks belong after the end of the run.
 */
#include "peers/demo/DemoChecks.h"

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "peers/demo/DemoFiles.h"

namespace peers::demo {
namespace {

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

// What a check found, on lines of its own below it.
std::string Detail(const std::string& found) {
  if (found.empty()) return {};
  // The differences come with a newline after each line; "extra a\n" turns into "\nextra a", which
  // can follow the sentence of a check directly. An empty finding adds nothing to it.
  return "\n" + found.substr(0, found.find_last_not_of('\n') + 1);
}

// Files the Agent and the client stub write beside their bundles, and the
// file hashes the update keeps in the install folder for the next run.
constexpr char kRuntimeFiles[] = ".dat .requests .launch .options .log .argv .plist update.hashes";

// The same, by path in each folder, for an exact comparison.
// Each folder the update installs may also hold the file hashes it keeps
// there for the next run.
constexpr char kAgentRuntime[] =
    "Agent.dat Agent.requests Agent.bodies Agent.launch Agent.options Agent.games Agent.release update.hashes";
// Matched as path patterns in which a star does not cross a slash: Logs/a.log is allowed,
// Logs/old/a.log is reported as extra.
constexpr char kSetupRuntime[] = "Logs/*.log update.hashes";
constexpr char kClientRuntime[] = "Quillhaven.argv update.hashes";

// An error screen is closed by the driver as a user would: the program then ends with 1.
constexpr int kExitAfterError = 1;

// Both conditions are needed: a run also counts as crashed when the error reporter was started,
// whatever its exit status. The window check is made here so that each kind of run gets it.
void CheckEndedWithoutCrash(const RunResult& run, int wanted, StepLog& log) {
  log.Check(run.exitStatus == wanted && !run.crashed,
            "the program ended with status " + std::to_string(run.exitStatus) + " (expected " + std::to_string(wanted) +
                ")" + (run.crashed ? ", after a crash" : ", no crash"));
  CheckOneWindow(run, log);
}

}  // namespace

void CheckOneWindow(const RunResult& run, StepLog& log) {
  std::string seen;
  // The windows are long gone by now; these lines were written down while the screens were up, one
  // for each screen with too many.
  for (const std::string& problem : run.windowProblems) seen += problem + "\n";
  log.Check(seen.empty(),
            "no more than one window of each copy of the program was mapped on any screen" + Detail(seen));
}

void CheckRunEndedWell(const RunResult& run, StepLog& log) {
  log.Check(!run.timedOut && !run.errorScreen,
            "the run ended by itself, without an error screen (" + std::to_string(run.seconds) + " s, screens: " +
                Joined(run.screens) + ")" + (run.errorScreen ? " code " + PostedErrorCode(run.log) : std::string()));
  CheckEndedWithoutCrash(run, 0, log);
}

void CheckTrees(const World& world, const Layout& layout, StepLog& log) {
  // The text of differences serves twice, as the condition when it is empty and as the explanation
  // when it is not. Each of the three folders gets its own entry, so one wrong folder does not
  // hide another.
  const std::string setupDiff = CompareTree(world.NewerSetup(), layout.setupFolder, kSetupRuntime);
  log.Check(setupDiff.empty(), "the setup folder holds exactly the newer build 1.15.1.2917" + Detail(setupDiff));
  const std::string agentDiff = CompareTree(world.Agent(), layout.agentFolder, kAgentRuntime);
  log.Check(agentDiff.empty(), "the Agent folder holds exactly the Agent" + Detail(agentDiff));
  const std::string clientDiff = CompareTree(world.Client(), layout.installFolder, kClientRuntime);
  log.Check(clientDiff.empty(),
            "the client folder " + layout.installFolder + " holds exactly the client" + Detail(clientDiff));
}

// The order counts. CheckCompleteRun compares this list element by element with the recorded lines
// and sorts neither, so a new argument must stand where the client receives it.
std::vector<std::string> ExpectedClientArguments() {
  // The geo-IP responder answers region EU, country DE; the settings' region is US.
  return {"--detected-country=DE", "--detected-region=EU", "--game=quillhaven",  "--install",
          "--installlocale=enUS",  "--installregion=US",   "--setlanguage=enUS", "--setregion=US",
          "--torrentinstall"};
}

std::string PostedErrorCode(const std::string& programLog) {
  // The search stays within the line of the posted exception and takes the first code on it: a
  // prefix, three capitals and eight hex digits, as in QHTBTS0000001A. Group 1 is the whole code,
  // group 2 its prefix alone.
  static const std::regex code("Posting exception to controller: [^\n]*?((CRV|QHT)[A-Z]{3}[0-9A-F]{8})");
  std::smatch m;
  if (std::regex_search(programLog, m, code)) return m[1].str();
  // With no posted exception, the first code of these two kinds anywhere in the log is taken, and
  // "" when there is none. Callers use that empty text as the sign that no error was reported.
  static const std::regex any("(QHT|CRV)(BTS|AGT)[0-9A-F]{8}");
  return std::regex_search(programLog, m, any) ? m[0].str() : std::string();
}

void CheckCompleteRun(const World& world, const Layout& layout, const RunResult& run, StepLog& log,
                      bool telemetryTrusted) {
  CheckRunEndedWell(run, log);
  CheckTrees(world, layout, log);
  const std::string installedProgram =
      layout.setupFolder + "/Quillhaven Setup.app/Contents/MacOS/" + world.SetupExecutable();
  // The set holds the paths of processes seen alive during the run, so this shows that the
  // installed copy really ran and not merely that its file is there.
  log.Check(run.executables.count(installedProgram) == 1, "the respawned copy ran from " + installedProgram);
  const std::string agentProgram = layout.agentFolder + "/Agent.app/Contents/MacOS/Agent";
  log.Check(run.executables.count(agentProgram) == 1, "the Agent ran from " + agentProgram);
  const std::string clientProgram = layout.installFolder + "/Quillhaven.app/Contents/MacOS/Quillhaven";
  // The processes are looked at about every 100 ms, and a client that ends quickly can fall
  // between two looks. The arguments file it leaves is then the proof that it started.
  log.Check(run.executables.count(clientProgram) == 1 || !ReadFile(layout.installFolder + "/Quillhaven.argv").empty(),
            "the client was started");

  std::vector<std::string> recorded;
  // A missing file reads as empty text, which leaves the recorded list empty and makes the
  // comparison below fail with the expected arguments shown.
  std::istringstream lines(ReadFile(layout.installFolder + "/Quillhaven.argv"));
  std::string line;
  std::getline(lines, line);  // its pid
  while (std::getline(lines, line)) recorded.push_back(line);
  log.Check(recorded == ExpectedClientArguments(),
            "the client's arguments: " + Joined(recorded) +
                (recorded == ExpectedClientArguments() ? std::string()
                                                       : "\n  expected: " + Joined(ExpectedClientArguments())));

  int starts = 0, stops = 0, selfPatches = 0, installReports = 0;
  std::string selfPatch;
  for (const CollectedRequest& r : world.AnalyticsRequests()) {
    if (r.decodedType == "QHAV.BI.BootstrapperSession") {
      // Each comparison adds 1 or 0, so a session message with another step adds to neither count.
      starts += r.Field("step") == "setup-start";
      stops += r.Field("step") == "setup-stop";
    } else if (r.decodedType == "QHAV.BI.BootstrapperSelfPatch") {
      ++selfPatches;
      // The last self-patch message received decides the comparison below. A version that was not
      // sent shows as "?" and cannot match.
      selfPatch = r.Field("old_version").value_or("?") + " -> " + r.Field("new_version").value_or("?");
    } else if (r.decodedType == "QHAV.BI.BootstrapperInstallReport") {
      ++installReports;
    }
  }
  log.Check(starts >= 1, "analytics: session start (" + std::to_string(starts) + ")");
  log.Check(selfPatches >= 1 && selfPatch == "2916 -> 2917", "analytics: self-patch " + selfPatch);
  log.Check(installReports >= 1, "analytics: install reports (" + std::to_string(installReports) + ")");
  log.Check(stops >= 1, "analytics: session end (" + std::to_string(stops) + ")");
  int telemetry = 0;
  std::string kinds;
  for (const CollectedRequest& r : world.TelemetryRequests()) {
    // Requests that could not be decoded do not count as telemetry that arrived.
    if (r.decodedType.empty() || r.decodedType == "unparsed") continue;
    ++telemetry;
    if (kinds.find(r.decodedType) == std::string::npos) kinds += " " + r.decodedType;
  }
  const std::string count = std::to_string(telemetry) + " decoded requests";
  if (telemetryTrusted) {
    log.Check(telemetry >= 1, "telemetry over TLS: " + count + ":" + kinds);
  } else {
    // The count of decoded requests is not enough here: even an unreadable request would mean that
    // the program had talked to the front, so the whole list must be empty.
    log.Check(telemetry == 0 && world.TelemetryRequests().empty(),
              "telemetry refused a front whose certificate it does not trust: " + count);
  }
}

void CheckFailedRun(const Files& product, const std::string& folder, const RunResult& run, StepLog& log) {
  log.Check(!run.timedOut, "the failure ended the run in bounded time (" + std::to_string(run.seconds) + " s)");
  const std::string code = PostedErrorCode(run.log);
  // The screen and the code come from different log lines; a screen without a posted code fails,
  // and so does a code without a screen.
  log.Check(run.errorScreen && !code.empty(), "the error screen showed code " + (code.empty() ? "(none)" : code));
  // The message the screen shows names no file of the product: the user can do nothing with one.
  static const std::regex internal("Posting exception to controller: [^\n]*message=[^\n}]*/");
  std::smatch shown;
  // A slash between "message=" and the next closing brace or line end counts as a path:
  // "message=no room in a/b}" is caught, "message=no room}" is not.
  const bool named = std::regex_search(run.log, shown, internal);
  log.Check(!named, "the error's message names no file of the product" + (named ? ": " + shown[0].str() : ""));
  CheckEndedWithoutCrash(run, kExitAfterError, log);
  // WrongFiles rather than CompareTree, because a failed install may lack files; what it did leave
  // must have the right bytes.
  const std::string wrong = WrongFiles(product, folder, kRuntimeFiles);
  log.Check(wrong.empty(), "nothing wrong or half-installed in " + folder + Detail(wrong));
}

void CheckAgentLost(const Files& client, const std::string& folder, const RunResult& run, StepLog& log) {
  log.Check(!run.timedOut, "the Agent's loss ended the run in bounded time (" + std::to_string(run.seconds) + " s)");
  // The Agent client starts the Agent again, and the Agent, no longer holding,
  // finishes the install: the run recovers with no error shown or reported.
  static const std::regex reported("Error reported by agent: target=[^ ]* code=([0-9]+)");
  std::smatch m;
  // An error the Agent reported counts even if no screen followed, so the recovery has to be
  // silent in the log as well as on the display.
  const bool agentError = std::regex_search(run.log, m, reported);
  const std::string code = PostedErrorCode(run.log);
  log.Check(!agentError && !run.errorScreen && code.empty(),
            "no error after the loss" + (agentError ? ": Agent error " + m[1].str() : std::string()) +
                (run.errorScreen ? ": error screen " + code : std::string()));
  const std::map<std::string, std::string> tree = ReadTree(folder);
  // The client's arguments file stands for its start, as in the checks of a complete run.
  log.Check(tree.count("Quillhaven.argv") != 0, "the Agent came back and the client was started");
  // The recovered install is held to the full comparison: here a missing file is a failure too.
  const std::string differences = CompareTree(client, folder, kClientRuntime);
  log.Check(differences.empty(), "every file of the client in place in " + folder + Detail(differences));
  CheckEndedWithoutCrash(run, 0, log);
  const std::string wrong = WrongFiles(client, folder, kRuntimeFiles);
  log.Check(wrong.empty(), "nothing wrong or half-installed in " + folder + Detail(wrong));
}

}  // namespace peers::demo
