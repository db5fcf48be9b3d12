#pragma once

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "peers/demo/StepLog.h"

namespace peers::demo {

struct RunOptions {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // NAME=value, the whole environment
  std::string outputFile;                // the program's standard output and error
  std::string logFolder;                 // searched for the program's log files
  std::string screensFolder;             // a PNG per screen passed through
  std::string screenPrefix;
  std::vector<std::string> runFolders;  // processes started from below them belong to the run
  std::string agentFolder;              // except the Agent's, which outlive it
  int limitSeconds = 120;
  uid_t uid = 0;                 // not 0: the program runs as this user (and its group), through setpriv
  int copies = 1;                // copies of the program started at once (a double launch)
  std::function<void()> onPoll;  // called on every pass of the wait
  // Called once a screen has been photographed, with the processes showing it;
  // what a user does on that screen.
  std::function<void(const std::string& screen, const std::vector<pid_t>& pids)> onScreen;
};

struct RunResult {
  int exitStatus = -1;             // of the program started (the first copy); -1 when it had to be stopped
  std::vector<int> otherStatuses;  // of the other copies started with it, in order
  bool timedOut = false;
  bool errorScreen = false;
  std::set<std::string> executables;  // every executable below the run folder seen running
  std::vector<std::string> screens;   // in the order the program showed them
  std::string log;                    // the program's log files, joined
  std::string output;                 // what the program and its children printed
  bool crashed = false;               // ended by a signal, or started the error reporter
  // Each screen at which more windows of the run were mapped than copies were
  // started (one for a run of one copy), with the windows seen.
  std::vector<std::string> windowProblems;
  double seconds = 0;
};

// Presses a key in the window of the processes that is mapped and answers (its
// process is not waiting in waitpid), as a user at the keyboard would (the
// window is given the input focus first); false when there is no such window
// or xdotool fails.
bool PressKey(const std::vector<pid_t>& pids, const std::string& key);
// Clicks at a point of that window (window coordinates), as a user with the mouse would.
bool Click(const std::vector<pid_t>& pids, int x, int y);

// Runs the setup program and waits, bounded, until it and every process it
// started have ended (the Agent excepted), taking a screenshot of each screen
// it shows. An error screen is photographed and then closed as a user would.
RunResult RunSetup(const RunOptions& options, StepLog& log);

// The processes of this namespace whose executable lies below the folder.
std::vector<pid_t> ProcessesBelow(const std::string& folder);
// Every process of this namespace but this one, with its executable.
std::vector<std::pair<pid_t, std::string>> OtherProcesses();
// SIGTERM, then SIGKILL after a bounded wait; reaps what are children.
void StopProcesses(const std::vector<pid_t>& pids, int graceMs);

}  // namespace peers::demo
