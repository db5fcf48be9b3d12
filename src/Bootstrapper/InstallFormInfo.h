#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// The install form as the screens receive it: what the Agent proposes and
// whether the folder it was given last is acceptable.
struct InstallFormInfo {
  std::string installFolder;  // where the client goes, "/" separators
  std::string parentFolder;   // the folder shown to the user, in which the install folder is made
  std::string folderName;     // appended to the folder the user picks
  uint64_t requiredSpace = 0;
  uint32_t error = 0;  // 0 when the form can be confirmed as it is
};

}  // namespace Bootstrapper
