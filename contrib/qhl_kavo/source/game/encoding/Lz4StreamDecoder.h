#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kavo/encoding/CoreTypes.h"

namespace kavo {

// Decoder of the '4' block payload: a 10-byte stream header (version 1, the
// decoded size of the whole stream as big-endian 64-bit, a block-size shift)
// followed by linked raw LZ4 blocks with no length fields.
class Lz4StreamDecoder {
 public:
  static constexpr size_t kHeaderSize = 10;
  static constexpr size_t kMaxBlock = 65536;
  static constexpr size_t kMaxInput = kMaxBlock + kMaxBlock / 255 + 16;

  Lz4StreamDecoder();
  void Reset();
  // Output may be null: the decoded bytes (up to *outputLength) are dropped.
  Error Decode(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength, bool endOfInput);
  bool Complete() const { return blockSize_ != 0 && decoded_ == total_ && outRead_ == outFill_[cur_]; }

 private:
  Error Fail(const char* format, long long value = 0, long long value2 = 0, int args = 0);

  uint64_t total_ = 0;
  uint64_t decoded_ = 0;
  uint32_t blockSize_ = 0;
  size_t target_ = kHeaderSize;
  size_t inFill_ = 0;
  size_t inStart_ = 0;  // consumed prefix of the input buffer
  std::unique_ptr<uint8_t[]> in_;
  std::unique_ptr<uint8_t[]> out_[2];
  size_t outFill_[2] = {0, 0};
  size_t outRead_ = 0;
  size_t prevLength_ = 0;
  int cur_ = 0;
};

}  // namespace kavo
