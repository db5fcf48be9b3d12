#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qhl_shmem/ShmemError.h"

namespace qhl {

struct ShmemOptions {
  uint32_t size;          // bytes to create; 0 = never create
  uint32_t waitMs;        // how long a binder waits for the process initialising the file
  uint32_t word2;         // 0, unread
  uint8_t checkDrive;     // 1 = refuse invalid and network volumes
  uint8_t everyoneReads;  // 1 = others may read the file; 0 = no one but its users may open it
};

// The shared index's block (its size is set before binding), which only the
// container's users may open, and the index files, which everyone may read;
// both check the drive type and wait up to 5 s for an initialiser.
extern const ShmemOptions kIndexShmemOptions;
extern const ShmemOptions kKeyMappingShmemOptions;

enum ShmemBindFlags : uint32_t {
  SHMEM_BIND_INIT_ONLY = 1,
  SHMEM_BIND_ZERO_FILL = 2,
  SHMEM_BIND_OPEN_ONLY = 4,
};

// A file mapped shared and read-write. The first process to bind it (no other
// holds it bound) initialises it while later binders wait (SHMEM_TIMEOUT
// after the options' bound); every binder keeps a shared lock on the file for
// as long as it stays bound.
class ShmemFile {
 public:
  using InitCallback = std::function<void(void* address, size_t length)>;

  explicit ShmemFile(const ShmemOptions& options) : options_(options) {}
  ~ShmemFile() { Unbind(); }
  ShmemFile(const ShmemFile&) = delete;
  ShmemFile& operator=(const ShmemFile&) = delete;

  ShmemError Bind(const char* path, const InitCallback& init, uint32_t flags);
  // Open-only: the file must exist and is never initialised here.
  ShmemError Bind(const char* path);
  void Unbind();

  // msync of a range of the mapping: 0, or 1 on failure (logged).
  int Flush(void* address, size_t length);
  ShmemError FlushRange(size_t offset, size_t length);

  int descriptor() const { return fd_; }
  void* address() const { return address_; }
  uint32_t length() const { return length_; }
  ShmemOptions& options() { return options_; }

 private:
  ShmemError Open(const char* path, uint32_t size, bool* initialising, uint32_t flags);

  ShmemOptions options_;
  int fd_ = -1;
  void* address_ = nullptr;
  uint32_t length_ = 0;
};

}  // namespace qhl
