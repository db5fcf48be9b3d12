/*
 * Creates one temporary folder per process on first use and registers the exit handler that
 * deletes it, the two sharing the path in g_folder.
 */
#include "archive/testsupport/FuzzFolder.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace archive_testing {
namespace {

// A plain array: the exit handler runs after static objects are gone.
char g_folder[64] = "/tmp";

void RemoveFolder() {
  if (DIR* dir = opendir(g_folder)) {
    while (const dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      char path[sizeof g_folder + 256];
      std::snprintf(path, sizeof path, "%s/%s", g_folder, entry->d_name);
      // Removes plain files only: a subdirectory would stay, and rmdir would then fail.
      unlink(path);
    }
    closedir(dir);
  }
  rmdir(g_folder);
}

}  // namespace

const std::string& FuzzFolder(const char* pattern) {
  static const std::string folder = [pattern] {
    char made[sizeof g_folder];
    std::snprintf(made, sizeof made, "%s", pattern);
    // On failure g_folder stays "/tmp" and no handler is registered, so the exit cleanup can't
    // empty that shared directory.
    if (mkdtemp(made) != nullptr) {
      std::snprintf(g_folder, sizeof g_folder, "%s", made);
      std::atexit(RemoveFolder);
    }
    return std::string(g_folder);
  }();
  return folder;
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

}  // namespace archive_testing
