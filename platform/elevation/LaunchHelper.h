#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::elevation {

// The small program of ours that the elevation back end starts with
// administrator rights. It opens the program to run, checks that opened file
// against its bundle's signature when asked, and starts that very descriptor,
// so a file swapped after any earlier check never runs with those rights. It
// tells the launcher what happened on its standard input, a socket.

// Where the helper is: set explicitly, else "elevated-launch" beside our own executable.
std::string HelperPath();
void SetHelperPath(const std::string& path);

struct HelperCommand {
  std::string executable;
  // Non-empty: the executable must be a file of this bundle with a valid
  // signature by the organisation, under these anchors.
  std::string signedBundle;
  std::string trustAnchorFile;
  std::string trustAnchorFolder;
  std::string organization;
  std::vector<std::string> arguments;
  // "NAME=value" of the user's session: pkexec starts the helper with an
  // environment of its own, without the user's display and home.
  std::vector<std::string> environment;
};

// The session's variables a program started elevated keeps (display, home,
// the user's folders, language), as "NAME=value" from this process's
// environment, and whether an entry is one of them.
std::vector<std::string> SessionEnvironment();
bool IsSessionVariable(const std::string& entry);

// The helper's arguments (after its own path) for a command, and back.
std::vector<std::string> HelperArguments(const HelperCommand& command);
bool ParseHelperArguments(int argc, const char* const* argv, HelperCommand* command);

// What the helper reports, one record of a kind and a value each.
enum class HelperReport : uint8_t {
  kStarting = 'A',     // checked and about to start; the channel closes when the start succeeds
  kCheckFailed = 'V',  // value: the signature check's result code
  kStartFailed = 'E',  // value: the errno of the failed open or start
  kBadRequest = 'R',
};
bool WriteHelperReport(int fd, HelperReport report, int32_t value);

struct HelperOutcome {
  bool starting = false;  // the helper ran (so administrator rights were granted) and began the start
  bool failed = false;    // it reported a failure, in failure/value
  HelperReport failure = HelperReport::kBadRequest;
  int32_t value = 0;
};
// Reads the channel to its end: it ends when the program started, when the
// helper failed, or when the helper never ran (a refusal of the back end).
HelperOutcome ReadHelperOutcome(int fd);

}  // namespace platform::elevation
