/*
 * Reads an install folder into a map from relative path to file bytes, so that tests can compare
 * whole installs.
 */
#include "src/Agent/testsupport/InstalledFiles.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace Agent::testing {

std::map<std::string, std::string> InstalledFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = fs::relative(entry.path(), folder).generic_string();
    // Matches the full relative path, so a file such as "data/update.hashes" is still included.
    if (path == "update.hashes") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[path] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

}  // namespace Agent::testing
