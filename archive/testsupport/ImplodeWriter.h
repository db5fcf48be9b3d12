#pragma once

#include <cstdint>
#include <string>

namespace archive_testing {

// Writes implode streams token by token from the format's fixed codes, for
// the decoder's tests (the library itself never implodes).
class ImplodeWriter {
 public:
  // mode 0: literals as 8 plain bits; 1: literals through the literal code.
  ImplodeWriter(uint8_t mode, uint8_t dictionaryBits);

  void Literal(uint8_t byte);
  // A copy of `length` (2-518) bytes from `distance` back.
  void Copy(uint32_t length, uint32_t distance);
  void End();
  // The stream so far, its last byte padded with zero bits.
  std::string Bytes() const;

 private:
  void Bits(uint32_t value, uint32_t count);
  void Code(const uint8_t* counts, uint32_t symbol);

  uint8_t mode_;
  uint8_t dictionaryBits_;
  std::string bytes_;
  uint32_t bitBuffer_ = 0;
  uint32_t bitCount_ = 0;
};

}  // namespace archive_testing
