#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::launch {

struct SpawnRequest {
  // The program to run. When executableFd is not -1 the program is that open
  // file instead (the path then only names it in argv[0] and in errors), so
  // that what was checked is what runs.
  std::string executable;
  int executableFd = -1;
  std::vector<std::string> arguments;  // after argv[0]
  std::string workingDirectory;        // empty: the caller's
  // Extra environment entries "NAME=value", added to the caller's.
  std::vector<std::string> environment;
  bool captureOutput = false;  // the child's standard output to a pipe
  bool captureErrors = false;  // with captureOutput, its standard error to the same pipe
  int inputFd = -1;            // the child's standard input when not -1 (the caller keeps its copy)
};

struct SpawnedChild {
  pid_t pid = -1;
  int outputFd = -1;  // read end of the output pipe when captured, owned by the caller
};

// Starts a program directly, never through a shell. Returns 0 and fills *child,
// or the errno of the failed step (including a failed exec in the child).
int Spawn(const SpawnRequest& request, SpawnedChild* child);

}  // namespace platform::launch
