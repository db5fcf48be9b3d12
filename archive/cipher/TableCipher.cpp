#include "archive/cipher/TableCipher.h"

#include <cstring>

#include "archive/cipher/ScrambleConstants.h"

namespace {

using namespace System_Ulvik::Scramble;

// The accumulator always advances with the plain word, so one routine serves
// both directions: only which side of the XOR is the plain word differs.
template <bool kDecrypt>
void Run(void* data, uint32_t length, uint32_t key) {
  auto* bytes = static_cast<uint8_t*>(data);
  uint32_t k = key;
  uint32_t a = kCipherSeed;
  for (uint32_t i = 0; i + 4 <= length; i += 4) {
    uint32_t word;
    std::memcpy(&word, bytes + i, 4);
    a += Value(kCipherSegment, k & 0xFFu);
    const uint32_t mixed = word ^ (k + a);
    const uint32_t plain = kDecrypt ? mixed : word;
    std::memcpy(bytes + i, &mixed, 4);
    k = ((~k << kKeyShiftLeft) + kKeyConstant) | (k >> kKeyShiftRight);
    a = plain + a * kMultiplier + kAddend;
  }
}

}  // namespace

void DecryptBlock(void* data, uint32_t length, uint32_t key) { Run<true>(data, length, key); }

void EncryptBlock(void* data, uint32_t length, uint32_t key) { Run<false>(data, length, key); }
