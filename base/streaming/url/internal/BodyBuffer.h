#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::URL::internal {

// The body of a synchronous download, collected for one OnData call. Large
// bodies live in an anonymous mapping backed by huge pages where the system
// allows it: a 1 GiB body then costs hundreds of page faults instead of a
// quarter of a million, and growing it remaps instead of copying. One buffer
// serves a thread's synchronous downloads one after another: Clear hands the
// pages back lazily, so the system takes them when it needs memory and the
// next download reuses those it left without faulting them in again.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer();
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // Makes room for at least `capacity` bytes in all; false when it cannot.
  bool Reserve(size_t capacity);
  bool Append(const char* data, size_t length);
  // Empties the buffer and lets the system reclaim its pages.
  void Clear();

  const uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace Corvanta::URL::internal
