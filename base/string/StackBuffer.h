#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::Util {

// A byte buffer kept inline up to 1024 bytes and on the heap beyond.
class StackBuffer {
 public:
  static constexpr size_t kInlineSize = 1024;

  explicit StackBuffer(size_t size = 0);
  ~StackBuffer();
  StackBuffer(const StackBuffer&) = delete;
  StackBuffer& operator=(const StackBuffer&) = delete;

  // Keeps the first min(old, new) bytes, moving between the inline area and
  // the heap as the size crosses 1024. False (unchanged) when out of memory.
  bool Resize(size_t size);

  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  bool IsInline() const { return data_ == inline_; }

 private:
  size_t size_ = 0;
  uint8_t* data_;
  uint8_t inline_[kInlineSize];
};

}  // namespace Corvanta::Util
