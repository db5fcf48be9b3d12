#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::elevation {

// The small program of ours that the elevation back end starts with
// administrator rights. Nothing the unprivileged user can write may run with
// those rights, so only a copy that root alone can change is ever started:
// the one installed at the path the build names, never the one in a bundle a
// user downloaded. It does one of two things and tells the launcher what
// happened on its standard input, a socket:
//   - it makes folders for the user on whose behalf it runs (the invoking
//     user, PKEXEC_UID), for a run that cannot make them itself;
//   - it opens a program, checks that opened file against its bundle's
//     signature under anchors root alone can change (beside the helper,
//     never the caller's), and starts that very descriptor, with the
//     environment the back end gives and nothing of the caller's session.

// The helper the back end starts: the build's installed copy, or the one a
// test set (empty restores it).
std::string HelperPath();
void SetHelperPath(const std::string& path);
// Why the helper cannot be started with administrator rights; empty when it can.
std::string HelperProblem();

// True when only root can change what lies at path: it and every folder
// above it belong to root, none of them is a link, and none may be written by
// group or others, except a sticky folder (whose entries stay their owners').
// Otherwise false with the reason.
bool WritableByRootAlone(const std::string& path, std::string* why);

// Beside the helper, where only root can change them: the certificates a
// program started with administrator rights must be signed under, and the
// organisation (the first line of its file) that must have signed it.
inline constexpr const char kRootAnchorFile[] = "CodeSigningAnchors.pem";
inline constexpr const char kRootOrganizationFile[] = "CodeSigningOrganization";

enum class HelperTask : uint8_t {
  kMakeFolders,
  kRun,
};

struct HelperCommand {
  HelperTask task = HelperTask::kRun;
  // kRun: the program, a file of the signed bundle.
  std::string executable;
  std::string signedBundle;
  // kRun: the program's arguments; kMakeFolders: the folders, absolute.
  std::vector<std::string> arguments;
};

// More folders than this are refused in one request.
inline constexpr size_t kMaxFolders = 16;

// The helper's arguments (after its own path) for a command, and back.
std::vector<std::string> HelperArguments(const HelperCommand& command);
bool ParseHelperArguments(int argc, const char* const* argv, HelperCommand* command);

// What the helper reports, one record of a kind and a value each.
enum class HelperReport : uint8_t {
  kStarting = 'A',     // checked and about to start; the channel closes when the start succeeds
  kCheckFailed = 'V',  // value: the signature check's result code
  kStartFailed = 'E',  // value: the errno of the failed open or start
  kBadRequest = 'R',
  kFolder = 'D',  // one per folder asked for, in order; value: 0 when it is the user's now, else an errno
};
bool WriteHelperReport(int fd, HelperReport report, int32_t value);

struct HelperOutcome {
  bool starting = false;  // the helper ran (so administrator rights were granted) and began the start
  bool failed = false;    // it reported a failure, in failure/value
  HelperReport failure = HelperReport::kBadRequest;
  int32_t value = 0;
  // The kFolder values, in order; the helper ran when there is any.
  std::vector<int32_t> folders;
};
// Reads the channel to its end: it ends when the helper is done, when it
// failed, or when it never ran (a refusal of the back end).
HelperOutcome ReadHelperOutcome(int fd);
// The outcome that the bytes read from the channel tell.
HelperOutcome ParseHelperReports(const std::string& bytes);

}  // namespace platform::elevation
