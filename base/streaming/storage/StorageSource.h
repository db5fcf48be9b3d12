#pragma once

#include <cstdint>

namespace Corvanta::Storage {

// A byte range of a streamed file as the storage walks it.
struct StorageRange {
  uint64_t offset = 0;
  uint64_t count = 0;
  int32_t chunks = 0;
  bool reachesEnd = false;
};

// Where a storage entry's bytes come from: the network, the cache, or the
// partial file on disk.
class StorageSource {
 public:
  enum Kind : int32_t { KIND_HTTP = 0, KIND_PARTIAL_FILE = 3, KIND_CACHE = 4 };

  explicit StorageSource(int32_t kind) : kind(kind) {}
  virtual ~StorageSource() = default;
  StorageSource(const StorageSource&) = delete;
  StorageSource& operator=(const StorageSource&) = delete;

  virtual bool Read(void* buffer, uint64_t offset, uint64_t count) = 0;
  // Moves the range's start past present chunks; true when it stopped at a
  // missing one before the range's end.
  virtual bool SkipPresentChunks(StorageRange&) { return false; }
  // Sets the count to the run of missing chunks at the start; true when not empty.
  virtual bool MeasureMissingRun(StorageRange&) { return false; }
  // Widens the range to whole chunks, cut to the file size.
  virtual void AlignToChunks(StorageRange&) {}

  const int32_t kind;
};

class BackingStore : public StorageSource {
 public:
  using StorageSource::StorageSource;
};

}  // namespace Corvanta::Storage
