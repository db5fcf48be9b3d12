#pragma once

#include <map>
#include <string>

namespace Agent::testing {

// Every regular file below the folder with its bytes, by its path below it
// ("data/a.bin"); empty when there is no folder. The file hashes an update
// keeps in the install folder for its next run are no file of the product and
// are left out.
std::map<std::string, std::string> InstalledFiles(const std::string& folder);

}  // namespace Agent::testing
