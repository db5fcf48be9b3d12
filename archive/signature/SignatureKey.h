#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/frame/ArchiveHandle.h"

// The signing key an archive may carry. Its parts are secret: they are
// wiped before their memory is given back, and never copied around.
class SignatureKey {
 public:
  // Bytes kept inline up to `Inline`, on the heap beyond.
  template <size_t Inline>
  class Part {
   public:
    Part() = default;
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;
    ~Part() { Assign(nullptr, 0); }

    // Sizes the part to `length` and copies the bytes (none: zeros).
    void Assign(const uint8_t* bytes, uint32_t length);
    const uint8_t* Data() const { return heap_ ? heap_.get() : inline_; }
    uint32_t Length() const { return length_; }

   private:
    uint32_t length_ = 0;
    uint8_t inline_[Inline] = {};
    std::unique_ptr<uint8_t[]> heap_;
  };

  SignatureKey() = default;
  SignatureKey(const SignatureKey&) = delete;
  SignatureKey& operator=(const SignatureKey&) = delete;
  ~SignatureKey();

  void Assign(const uint8_t* first, uint32_t firstLength, const uint8_t* second, uint32_t secondLength,
              const uint8_t* third, uint32_t thirdLength, const char* name);

  Part<4> first;
  Part<256> second;
  Part<256> third;
  std::string name;
};

// Attaches (or replaces) the archive's signing key; false when the handle
// does not resolve. An archive still carrying a key reports its close as failed.
bool SetArchiveSigningKey(ArchiveHandle handle, const uint8_t* first, uint32_t firstLength, const uint8_t* second,
                          uint32_t secondLength, const uint8_t* third, uint32_t thirdLength, const char* name);
