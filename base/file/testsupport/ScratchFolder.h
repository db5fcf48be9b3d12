#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file/ErrorState.h"

namespace Corvanta::File::testing {

// A private temporary folder, removed with everything in it (links are
// removed, never followed) when the test ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/qh-file-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    if (!path_.empty()) nftw(path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file with the given contents; returns its path.
  std::string Write(const std::string& name, const std::string& contents) const {
    std::string file = *this / name;
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f) {
      std::fwrite(contents.data(), 1, contents.size(), f);
      std::fclose(f);
    }
    return file;
  }

 private:
  static int RemoveOne(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP)
      rmdir(path);
    else
      unlink(path);
    return 0;
  }
  std::string path_;
};

// Whether anything, a dangling link included, stands at the path.
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadFileText(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// Forgets the calling thread's error history.
inline void ResetErrorState(int32_t code = 0, int32_t native = 0) {
  ErrorState& state = GetErrorState();
  state.SetChain(nullptr);
  state.lastError = code;
  state.nativeError = native;
}

inline std::string NewestMessage() {
  const ErrorChain* chain = GetErrorState().chain;
  return chain ? chain->message : "";
}

}  // namespace Corvanta::File::testing
