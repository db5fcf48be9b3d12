#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Arbitrary-precision unsigned integer on 32-bit limbs, least significant
// first, always normalised (no zero limbs at the top; zero has no limbs).
// Results may alias operands.
class BigInt {
 public:
  std::vector<uint32_t> limbs;

  void SetZero() { limbs.clear(); }
  void SetOne() { SetValue(1); }
  void SetValue(uint32_t value);
  void SetPowerOfTwo(uint32_t bit);

  static void FromBytes(BigInt* out, const uint8_t* bytes, size_t count);
  // Little-endian without most significant zero bytes (0 gives none).
  static std::vector<uint8_t> ToBytes(const BigInt& value);
  // Into a buffer of `size` bytes; returns the count written.
  static size_t ToBytes(const BigInt& value, uint8_t* buffer, size_t size);
  // The byte count as base-255 digits (most significant first), 0xFF, then the bytes.
  static size_t FromPrefixedBytes(BigInt* out, const uint8_t* bytes, size_t count);
  static std::vector<uint8_t> ToPrefixedBytes(const BigInt& value);
  // False on a character that is not a digit.
  static bool FromDecimal(BigInt* out, const char* text);
  static std::string ToDecimal(const BigInt& value);

  static int Compare(const BigInt& a, const BigInt& b);
  bool IsZero() const { return limbs.empty(); }
  bool IsOne() const { return limbs.size() == 1 && limbs[0] == 1; }
  bool IsOdd() const { return !limbs.empty() && (limbs[0] & 1); }
  bool IsEven() const { return !IsOdd(); }
  uint32_t BitLength() const;
  uint32_t LowLimb() const { return limbs.empty() ? 0 : limbs[0]; }

  static void Add(BigInt* out, const BigInt& a, const BigInt& b);
  // a must not be below b.
  static void Subtract(BigInt* out, const BigInt& a, const BigInt& b);
  static void AddSmall(BigInt* out, const BigInt& a, uint32_t value);
  static void SubtractSmall(BigInt* out, const BigInt& a, uint32_t value);
  static void And(BigInt* out, const BigInt& a, const BigInt& b);
  static void Or(BigInt* out, const BigInt& a, const BigInt& b);
  static void Xor(BigInt* out, const BigInt& a, const BigInt& b);
  // Inverts the limbs the number has.
  static void Not(BigInt* out, const BigInt& a);
  static void ShiftLeft(BigInt* out, const BigInt& a, uint32_t bits);
  static void ShiftRight(BigInt* out, const BigInt& a, uint32_t bits);

  static void Multiply(BigInt* out, const BigInt& a, const BigInt& b);
  static void Square(BigInt* out, const BigInt& a);
  static void MulSmall(BigInt* out, const BigInt& a, uint64_t value);
  // Returns the remainder's low 32 bits; false for a zero divisor.
  static bool DivSmall(BigInt* quotient, const BigInt& a, uint64_t divisor, uint32_t* remainder);
  // Either output may be null; false for a zero divisor.
  static bool DivMod(BigInt* quotient, BigInt* remainder, const BigInt& u, const BigInt& v);
  static bool MulMod(BigInt* out, const BigInt& a, const BigInt& b, const BigInt& m);
  static void Pow(BigInt* out, const BigInt& a, uint32_t exponent);
  static bool ModExp(BigInt* out, const BigInt& a, const BigInt& x, const BigInt& m);
  static void Gcd(BigInt* out, const BigInt& a, const BigInt& b);
  // False when no inverse exists.
  static bool ModInverse(BigInt* out, const BigInt& a, const BigInt& m);
  static bool IsProbablePrime(const BigInt& n);
  // The first probable prime p of `bits` bits at or above a candidate made
  // from `start`, with gcd(p - 1, e) = 1 (any p when e is 1).
  static void NextPrime(BigInt* out, const BigInt& start, uint32_t bits, const BigInt& e);
  // A pseudo-random number below `bound`, advancing the generator state.
  static void RandomBelow(BigInt* out, const BigInt& bound, BigInt* state);

 private:
  void Normalize();
};
