/*
 * Builds folder snapshots from disk or entry by entry, in one key format so that the two compare
 * equal.
 */
#include "kavo/testsupport/TreeSnapshot.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace kavo::test {

namespace fs = std::filesystem;

Snapshot Snap(const std::string& folder) {
  Snapshot s;
  if (!fs::exists(folder)) return s;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).generic_string();
    if (e.is_directory()) {
      // The trailing slash keeps an empty folder distinct from an empty file of the same name.
      s[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      s[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return s;
}

void AddFile(Snapshot& snapshot, const std::string& path, const std::string& data) {
  snapshot[path] = data;
  // For "a/b/c" this adds "a/" and "a/b/"; folders already present are simply set again.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    snapshot[path.substr(0, slash) + "/"] = "";
}

std::string Describe(const Snapshot& snapshot) {
  std::string out;
  for (const auto& [k, v] : snapshot) out += k + " (" + std::to_string(v.size()) + ")\n";
  return out;
}

}  // namespace kavo::test
