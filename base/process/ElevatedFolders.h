#pragma once

#include <string>
#include <vector>

namespace Corvanta::Process {

// Folders a run cannot make itself, made for its user with administrator
// rights: the launch helper, started through the elevation back end, makes
// each missing folder and hands it to the user (ElevatedLaunch.h). Nothing
// else runs with those rights.
struct ElevatedFolders {
  enum Outcome {
    kMade,         // the helper ran; errors says how each folder fared
    kRefused,      // the user dismissed or was refused the rights, or nothing could answer the request
    kUnavailable,  // there is no way to ask for the rights here
    kFailed,       // the request could not be made or the helper failed
  };
  Outcome outcome = kFailed;
  // Per folder asked for, with kMade: 0 when it is the user's now, else an errno.
  std::vector<int> errors;
  // With any other outcome, why, in words for one line.
  std::string reason;
  // What the back end and the helper wrote, for the log only.
  std::string output;
};

ElevatedFolders MakeFoldersAsAdministrator(const std::vector<std::string>& folders);

}  // namespace Corvanta::Process
