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
  static constexpr size_t kHistory = 65536;
  static constexpr size_t kOutCapacity = kHistory + 2 * kMaxBlock;

  Lz4StreamDecoder();
  void Reset();
  // Output may be null: the decoded bytes (up to *outputLength) are dropped.
  Error Decode(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength, bool endOfInput);
  bool Complete() const { return blockSize_ != 0 && decoded_ == total_ && outRead_ == outFill_; }

 private:
  Error Fail(const char* format, long long value = 0, long long value2 = 0, int args = 0);
  // Decodes the next block from src (length bytes available); *used grows by its size.
  Error DecodeOne(const uint8_t* src, size_t length, size_t* used);
  Error Check(int result, size_t consumed, size_t expected);

  uint64_t total_ = 0;
  uint64_t decoded_ = 0;
  uint32_t blockSize_ = 0;
  size_t target_ = kHeaderSize;
  size_t inFill_ = 0;
  size_t inStart_ = 0;  // consumed prefix of the input buffer
  std::unique_ptr<uint8_t[]> in_;
  // Decoded bytes: the 64 KiB history the next block may refer to, then the
  // current block. Blocks decode in place after the history, so references
  // reach back across as many earlier blocks as the window holds.
  std::unique_ptr<uint8_t[]> out_;
  size_t pos_ = 0;      // start of the current block in out_
  size_t outFill_ = 0;  // decoded bytes of the current block
  size_t outRead_ = 0;  // of which handed out
};

}  // namespace kavo
