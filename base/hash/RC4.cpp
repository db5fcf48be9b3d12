/*
 * Applies the RC4 key stream by XOR, so the same operation encrypts and decrypts. RC4Init must run
 * first; RC4Process and RC4Skip then continue from the permutation and indices the last call left
 * in the state, so data may be split across calls at any point.
 */
#include "base/hash/RC4.h"

#include <utility>

namespace Corvanta::Crypt {

void RC4Init(RC4State* state, const void* key, size_t keyLength) {
  static const uint8_t kZero = 0;
  const uint8_t* k = static_cast<const uint8_t*>(key);
  // An empty key would divide by zero in the schedule below.
  if (!k || keyLength == 0) {
    k = &kZero;
    keyLength = 1;
  }
  for (int n = 0; n < 256; ++n) state->s[n] = uint8_t(n);
  uint8_t j = 0;
  for (size_t n = 0; n < 256; ++n) {
    j = uint8_t(j + state->s[n] + k[n % keyLength]);
    std::swap(state->s[n], state->s[j]);
  }
  state->i = 0;
  state->j = 0;
}

void RC4Process(RC4State* state, void* buffer, size_t length) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint8_t i = state->i, j = state->j;
  uint8_t* s = state->s;
  for (size_t n = 0; n < length; ++n) {
    i = uint8_t(i + 1);
    const uint8_t si = s[i];
    j = uint8_t(j + si);
    const uint8_t sj = s[j];
    s[i] = sj;
    s[j] = si;
    // The swap leaves the sum unchanged, so the saved bytes serve; the cast wraps it modulo 256,
    // so 200 + 100 selects s[44].
    p[n] ^= s[uint8_t(si + sj)];
  }
  state->i = i;
  state->j = j;
}

void RC4Skip(RC4State* state, uint64_t length) {
  uint8_t i = state->i, j = state->j;
  uint8_t* s = state->s;
  for (uint64_t n = 0; n < length; ++n) {
    i = uint8_t(i + 1);
    j = uint8_t(j + s[i]);
    std::swap(s[i], s[j]);
  }
  state->i = i;
  state->j = j;
}

}  // namespace Corvanta::Crypt
