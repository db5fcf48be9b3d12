/*
 * Reads whole folders into maps from relative path to bytes and compares them with the files a
 * product should have. CompareTree asks for an exact match and looks in both directions;
 * WrongFiles walks what is present and so accepts missing files. Both answer with one line for
 * each difference, and empty text means that nothing was found.
 */
#include "peers/demo/DemoFiles.h"

#include <fnmatch.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace peers::demo {

namespace fs = std::filesystem;

// A file that cannot be opened gives "", the same as an empty one. Reading up to the end of the
// stream instead of asking for a size also makes this work for files under /proc, which report a
// size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // Opening a stream creates the file but not the folders above it.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::map<std::string, std::string> ReadTree(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code error;
  // A folder that does not exist counts as an empty tree, so CompareTree lists each expected file
  // as missing instead of stopping with an exception.
  if (!fs::is_directory(folder, error)) return out;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) break;
    // Directories get no entry of their own; they show through the paths of their files, written
    // with forward slashes.
    if (it->is_regular_file(error)) out[fs::relative(it->path(), folder).generic_string()] = ReadFile(it->path());
  }
  return out;
}

std::string CompareTree(const std::map<std::string, std::string>& expected, const std::string& folder,
                        const std::string& runtime) {
  std::ostringstream out;
  const auto actual = ReadTree(folder);
  for (const auto& [path, bytes] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end())
      out << "missing " << path << "\n";
    else if (it->second != bytes)
      out << "different " << path << " (" << it->second.size() << " bytes, expected " << bytes.size() << ")\n";
  }
  for (const auto& [path, bytes] : actual) {
    // Files known to both sides were compared in the loop above.
    if (expected.count(path)) continue;
    bool allowed = false;
    std::istringstream patterns(runtime);
    // With FNM_PATHNAME a star stays within one folder level. An empty pattern list allows no
    // extra file.
    for (std::string pattern; !allowed && patterns >> pattern;)
      allowed = ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0;
    if (!allowed) out << "extra " << path << " (" << bytes.size() << " bytes)\n";
  }
  return out.str();
}

std::string WrongFiles(const std::map<std::string, std::string>& expected, const std::string& folder,
                       const std::string& allowedSuffixes) {
  std::ostringstream out;
  for (const auto& [path, bytes] : ReadTree(folder)) {
    const auto it = expected.find(path);
    if (it != expected.end()) {
      if (it->second != bytes) out << "wrong bytes in " << path << " (" << bytes.size() << " bytes)\n";
      // A known path is settled by its bytes; an allowed ending does not excuse wrong content.
      continue;
    }
    const std::string name = fs::path(path).filename().string();
    bool allowed = false;
    std::istringstream suffixes(allowedSuffixes);
    // Just the file name is tested, not its folder, so ".log" admits a log at any depth.
    for (std::string suffix; suffixes >> suffix;) {
      allowed = allowed ||
                (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
    }
    if (!allowed) out << "left behind " << path << " (" << bytes.size() << " bytes)\n";
  }
  return out.str();
}

}  // namespace peers::demo
