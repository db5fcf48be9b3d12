#pragma once

#include <cstdint>

#include "kavo/IFile.h"

namespace kavo {

// Process-wide registry that hands out one bit of the 64-bit file options per
// option name.
class FileOptionNames {
 public:
  // The mask of the name, registering it when new. A 65th name aborts.
  static uint64_t GetMask(const char* name);
  // Whether the name is registered and its bit is set.
  static bool IsSet(uint64_t options, const char* name);
};

// The reader expects to seek: the decoder does not reset at the object's end.
extern const uint64_t kRandomAccessOption;
// A read may return fewer bytes than asked when only part is present.
extern const uint64_t kShortReadOption;
// Answer from data already held locally; do not fetch.
extern const uint64_t kResidentOnlyOption;

// Adds options to a file for a scope and restores the old ones afterwards.
template <class FileType>
class ScopedFileOptions {
 public:
  ScopedFileOptions(FileType* file, uint64_t extra) : file_(file), saved_(file ? file->GetOptions() : 0) {
    if (file_ && extra) file_->SetOptions(saved_ | extra);
  }
  ~ScopedFileOptions() {
    if (file_) file_->SetOptions(saved_);
  }
  ScopedFileOptions(const ScopedFileOptions&) = delete;
  ScopedFileOptions& operator=(const ScopedFileOptions&) = delete;

 private:
  FileType* file_;
  uint64_t saved_;
};

using ScopedIFileOptions = ScopedFileOptions<IFile>;
using ScopedAsyncFileOptions = ScopedFileOptions<IAsyncFile>;

}  // namespace kavo
