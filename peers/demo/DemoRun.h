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
  std::string agentFolder;  // except the Agent's, which outlive it
  int limitSeconds = 120;
  std::function<void()> onPoll;  // called on every pass of the wait
};

struct RunResult {
  int exitStatus = -1;  // of the program started; -1 when it had to be stopped
  bool timedOut = false;
  bool errorScreen = false;
  std::set<std::string> executables;  // every executable below the run folder seen running
  std::vector<std::string> screens;   // in the order the program showed them
  std::string log;                    // the program's log files, joined
  double seconds = 0;
};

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
