/*
 * Packs literals and copies into a bit stream, least significant bit first. The constructor writes
 * two header bytes, each token adds a flag bit and its codes, and End closes the stream. Bits
 * carries an unfinished byte from token to token.
 */
#include "archive/testsupport/ImplodeWriter.h"

namespace archive_testing {
namespace {

// Codes per length 1..13.
const uint8_t kLiteralCounts[14] = {0, 0, 0, 0, 1, 11, 20, 21, 16, 7, 5, 10, 91, 74};
const uint8_t kLengthCounts[14] = {0, 0, 1, 3, 3, 4, 3, 2};
const uint8_t kDistanceCounts[14] = {0, 0, 1, 0, 2, 4, 15, 26, 16};
const uint16_t kBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const uint8_t kExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

ImplodeWriter::ImplodeWriter(uint8_t mode, uint8_t dictionaryBits) : mode_(mode), dictionaryBits_(dictionaryBits) {
  Bits(mode, 8);
  Bits(dictionaryBits, 8);
}

void ImplodeWriter::Bits(uint32_t value, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    bitBuffer_ |= ((value >> i) & 1) << bitCount_;
    if (++bitCount_ == 8) {
      bytes_.push_back(static_cast<char>(bitBuffer_));
      bitBuffer_ = 0;
      bitCount_ = 0;
    }
  }
}

// Canonical codes: symbols take codes in order, shortest lengths first; the
// code goes out most significant bit first with every bit inverted.
void ImplodeWriter::Code(const uint8_t* counts, uint32_t symbol) {
  // For symbol 1 of kLengthCounts, one 2-bit code comes first, so the first 3-bit code is (0 + 1)
  // << 1 = 2: 010, sent inverted as 101.
  uint32_t code = 0, index = 0;
  for (uint32_t length = 1; length <= 13; ++length) {
    if (symbol < index + counts[length]) {
      code += symbol - index;
      for (uint32_t b = length; b-- > 0;) Bits(((code >> b) & 1) ^ 1, 1);
      return;
    }
    index += counts[length];
    code = (code + counts[length]) << 1;
  }
}

void ImplodeWriter::Literal(uint8_t byte) {
  Bits(0, 1);
  if (mode_ == 1)
    Code(kLiteralCounts, byte);
  else
    Bits(byte, 8);
}

void ImplodeWriter::Copy(uint32_t length, uint32_t distance) {
  Bits(1, 1);
  uint32_t symbol = 0;
  for (uint32_t s = 0; s < 16; ++s)
    if (length >= kBase[s] && length < kBase[s] + (1u << kExtra[s])) symbol = s;
  Code(kLengthCounts, symbol);
  Bits(length - kBase[symbol], kExtra[symbol]);
  // With 6 dictionary bits, distance 100 gives d = 99, symbol 1 and low bits 35. A 2-byte copy has
  // just 2 low bits, so the 64 symbols reach distance 256 at most.
  const uint32_t lowBits = length == 2 ? 2 : dictionaryBits_;
  const uint32_t d = distance - 1;
  Code(kDistanceCounts, d >> lowBits);
  Bits(d & ((1u << lowBits) - 1), lowBits);
}

void ImplodeWriter::End() {
  Bits(1, 1);
  // Base 264 plus 255 is length 519, which marks the end, so a copy must stay below it.
  Code(kLengthCounts, 15);
  Bits(255, 8);
}

std::string ImplodeWriter::Bytes() const {
  std::string out = bytes_;
  if (bitCount_ > 0) out.push_back(static_cast<char>(bitBuffer_));
  return out;
}

}  // namespace archive_testing
