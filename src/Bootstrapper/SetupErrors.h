#pragma once

#include <cstdint>

namespace Bootstrapper {

// The setup program's codes of the "BTS" table: the number the user sees in the
// error code text and the key of the text in resources/errors/BTS. A code keeps
// its number for good: help pages and reports are found by it.
enum SetupError : int32_t {
  kErrorAgentOfOtherUser = 10,         // the Agent runs for another user account
  kErrorOtherInstance = 11,            // another setup program runs
  kErrorDiskFull = 12,                 // "Your hard drive is full!"
  kErrorFileInUse = 13,                // {filename}: a file being patched is open
  kErrorFileInPlace = 14,              // {filename}: a file where the platform folder goes
  kErrorCreateFolder = 15,             // {directory}: a folder the user may not make
  kErrorNative = 16,                   // the platform beneath the program failed
  kErrorElevatedTwice = 35,            // rights were asked for and still missing
  kErrorElevatedTwiceTool = 36,        // the same, for the tool's setup
  kErrorPatchServiceUnreachable = 40,  // the patch service cannot be reached
  kErrorPatchInformation = 41,         // its answers are missing or unusable
  kErrorUpdateCreateFolder = 50,       // {directory}: the update's folder cannot be made
  kErrorUpdateWriteFile = 52,          // {file}: the update cannot write a file
  kErrorUpdateDownload = 74,           // an update's content did not arrive whole
  kErrorBrokenBundle = 75,             // the setup program's own files are damaged
  kErrorPathTooLong = 90,              // the setup program sits below too long a path
  kErrorRespawnFailed = 91,            // the program could not start itself again
  kErrorAgentUnresponsive = 92,        // the Agent cannot be started or does not answer
  kErrorLaunchFailed = 93,             // the client did not start
  kErrorLaunchBusy = 94,               // the client is busy
  kErrorInstallStalled = 100,          // an install stopped making progress
  kErrorAgent = 1000,                  // wraps an "AGT" code (BootstrapperException::agentCode)
  kErrorAgentWithoutText = 1001,       // {error_code}: shown for an "AGT" code without a text
  kErrorUnexpected = 2000,             // {message}: anything the program did not foresee
};

// "AGT" codes of the install form that the setup program gives a folder by
// itself or reads from the Agent's answers, so the form shows both alike.
enum FormError : uint32_t {
  kFormFolderUnusable = 800,  // "That install location is invalid"
  kFormNoSpace = 801,         // not enough free space on the drive
  kFormNotWritable = 804,     // a folder the user may not write
  kFormFolderExists = 805,    // a folder of that name is there already
  kFormInsideGame = 806,      // inside another game's installation
  kFormPathTooLong = 807,     // "The path of that folder is too long"
  kFormBadName = 808,         // a name with characters that cannot be used
};

// Ranges and codes of the "AGT" table the setup program treats apart.
inline constexpr int32_t kAgentImpedimentFirst = 800;  // an impediment the user can clear: shown as it is
inline constexpr int32_t kAgentImpedimentLast = 810;
inline constexpr int32_t kAgentInstallFirst = 2200;  // the Agent failed an install or update of its own
inline constexpr int32_t kAgentInstallLast = 2299;
inline constexpr int32_t kAgentFileRunning = 2602;  // {filename}: a file being patched is running

}  // namespace Bootstrapper
