#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace System_SComp {

// A work buffer whose first 16384 bytes live inline (on the caller's stack);
// only larger sizes take heap memory. Contents survive a resize up to the
// smaller of the two sizes.
class ScratchBuffer {
 public:
  static constexpr uint32_t kInlineSize = 16384;

  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer() { std::free(heap_); }

  bool Resize(uint32_t size) {
    if (size <= kInlineSize) {
      if (heap_ != nullptr) {
        std::memcpy(inline_, heap_, size);
        std::free(heap_);
        heap_ = nullptr;
      }
    } else {
      auto* grown = static_cast<uint8_t*>(heap_ ? std::realloc(heap_, size) : std::malloc(size));
      if (grown == nullptr) return false;
      if (heap_ == nullptr) std::memcpy(grown, inline_, size_ < kInlineSize ? size_ : kInlineSize);
      heap_ = grown;
    }
    size_ = size;
    return true;
  }

  uint8_t* Data() { return heap_ ? heap_ : inline_; }
  uint32_t Size() const { return size_; }

 private:
  uint32_t size_ = 0;
  uint8_t* heap_ = nullptr;
  uint8_t inline_[kInlineSize];
};

}  // namespace System_SComp
