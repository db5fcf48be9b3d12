#pragma once

// The MD5 cache kept beside an install: an update after an update hashes only
// the files that changed since they were last hashed or written.

#include <string>

namespace kavo_ContainerlessUpdate {

class HashCacheFile {
 public:
  // In the install folder itself; a save writes the second name and renames it over the first.
  static constexpr const char* kName = "update.hashes";
  static constexpr const char* kNewName = "update.hashes.new";

  // Adds what the folder's file holds to the process cache. A file that is
  // missing, a link, torn or altered adds nothing.
  static void Load(const std::string& installFolder);
  // Replaces the file with the process cache's entries for files below the
  // folder that are still as they were hashed (durable once it returns true);
  // with none, removes it.
  static bool Save(const std::string& installFolder);
};

}  // namespace kavo_ContainerlessUpdate
