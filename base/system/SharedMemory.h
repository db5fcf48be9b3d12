#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvanta {

// A named shared-memory segment: a header page whose first word is the
// process-owned lock, then the user's data, rounded up to whole pages.
class SharedMemory {
 public:
  static constexpr size_t kNameSize = 33;  // 32 hex digits and NUL
  static constexpr size_t kHeaderBytes = 264;

  // MD5 of the lower-cased path with separators normalised, followed by the
  // number, as 32 upper-case hex digits.
  static bool MakeName(const char* path, int number, char name[kNameSize]);

  // Opens or creates the segment with room for dataSize bytes, for one user
  // only: mode 0600, owned by us or, when running as root for an invoking
  // user, by that user. An existing segment of anyone else, or one open to
  // others, is refused. Null when any step fails.
  static SharedMemory* Open(const char* name, size_t dataSize);
  static void Close(SharedMemory* segment);

  // The header size: kHeaderBytes rounded up to the page size.
  static size_t HeaderSize();

  void* Header() const { return header_; }
  void* Data() const { return data_; }
  size_t DataSize() const { return dataSize_; }
  const std::string& Name() const { return name_; }
  std::atomic<uint32_t>* LockWord() const { return static_cast<std::atomic<uint32_t>*>(header_); }

  // Remembers who holds a segment's lock so that the holder can release it.
  struct ProcessLock {
    uint32_t pid = 0;
    SharedMemory* segment = nullptr;
  };
  // Takes the lock word for pid, taking it over from a holder that no longer
  // exists; waits (yielding) while a live process holds it.
  static void LockByProcess(ProcessLock* lock, uint32_t pid, SharedMemory* segment);
  static bool UnlockByProcess(ProcessLock* lock);

 private:
  SharedMemory() = default;

  std::string name_;
  size_t dataSize_ = 0;
  int fd_ = -1;
  void* header_ = nullptr;
  void* data_ = nullptr;
  size_t dataMapped_ = 0;
};

}  // namespace Corvanta
