/*
 * Runs BigInt and OpenSSL's BIGNUM side by side on the same operands and demands equal results.
 * Operands start as BigInt values or hex text, cross over as little-endian bytes, and most results
 * are compared as hexadecimal text, so a failure prints both numbers. A few tests use worked
 * literals instead, which also pin down the byte conversions that the comparisons rest on. The
 * std::mt19937 seeds are fixed, so those operands repeat from run to run and a reported round can
 * be replayed.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/signature/BigInt.h"

namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The null third argument makes BN_lebin2bn allocate the number, which the returned Bn then owns.
// Zero arrives as an empty vector and length 0, which gives a BIGNUM of zero.
Bn ToBn(const BigInt& value) {
  const std::vector<uint8_t> bytes = BigInt::ToBytes(value);
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free);
}

// BN_bn2hex allocates the text, so it is copied and handed back through OPENSSL_free, not delete.
std::string Hex(const BIGNUM* value) {
  char* text = BN_bn2hex(value);
  std::string out = text;
  OPENSSL_free(text);
  return out;
}

// The temporary Bn lives until the whole expression ends, so the raw pointer stays valid during
// the inner call.
std::string Hex(const BigInt& value) { return Hex(ToBn(value).get()); }

// Draws 1 to maxLimbs limbs' worth of bytes; with maxLimbs 40 that is 4 to 160 bytes. High bytes
// may come out zero, so the value can be shorter than drawn or even zero, and callers that divide
// or reduce by it must check.
BigInt Random(std::mt19937* random, size_t maxLimbs) {
  BigInt value;
  const size_t limbs = 1 + (*random)() % maxLimbs;
  std::vector<uint8_t> bytes(limbs * 4);
  // One generator draw per byte: adding or reordering draws changes every later operand of the
  // test.
  for (uint8_t& b : bytes) b = static_cast<uint8_t>((*random)());
  // Some operands with long runs of ones or zeros, where carries and estimates go wrong.
  if ((*random)() % 4 == 0)
    for (size_t i = 0; i < bytes.size() / 2; ++i) bytes[i] = (*random)() % 2 ? 0xFF : 0x00;
  BigInt::FromBytes(&value, bytes.data(), bytes.size());
  return value;
}

TEST(BigIntTest, ArithmeticAgreesWithOpenSsl) {
  std::mt19937 random(20261219);
  Bn expected(BN_new(), BN_free), remainder(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  for (int round = 0; round < 400; ++round) {
    const BigInt a = Random(&random, 40), b = Random(&random, 20);
    // DivMod refuses a zero divisor, so such a round has no quotient to compare.
    if (b.IsZero()) continue;
    const Bn A = ToBn(a), B = ToBn(b);
    BigInt result, rest;
    BigInt::Add(&result, a, b);
    BN_add(expected.get(), A.get(), B.get());
    ASSERT_EQ(Hex(result), Hex(expected.get())) << "add " << round;
    BigInt::Multiply(&result, a, b);
    BN_mul(expected.get(), A.get(), B.get(), context.get());
    ASSERT_EQ(Hex(result), Hex(expected.get())) << "multiply " << round;
    ASSERT_TRUE(BigInt::DivMod(&result, &rest, a, b));
    BN_div(expected.get(), remainder.get(), A.get(), B.get(), context.get());
    ASSERT_EQ(Hex(result), Hex(expected.get())) << "quotient " << round;
    ASSERT_EQ(Hex(rest), Hex(remainder.get())) << "remainder " << round;
    // BigInt is unsigned and Subtract requires a not below b.
    if (BigInt::Compare(a, b) >= 0) {
      BigInt::Subtract(&result, a, b);
      BN_sub(expected.get(), A.get(), B.get());
      ASSERT_EQ(Hex(result), Hex(expected.get())) << "subtract " << round;
    }
    // Shifts of 0 to 99 cover whole-limb moves, bit moves and both together: 70 is two limbs and 6
    // bits.
    const uint32_t bits = random() % 100;
    BigInt::ShiftLeft(&result, a, bits);
    BN_lshift(expected.get(), A.get(), static_cast<int>(bits));
    ASSERT_EQ(Hex(result), Hex(expected.get())) << "shift left " << round;
    BigInt::ShiftRight(&result, a, bits);
    BN_rshift(expected.get(), A.get(), static_cast<int>(bits));
    ASSERT_EQ(Hex(result), Hex(expected.get())) << "shift right " << round;
    BigInt::Gcd(&result, a, b);
    BN_gcd(expected.get(), A.get(), B.get(), context.get());
    ASSERT_EQ(Hex(result), Hex(expected.get())) << "gcd " << round;
    if (round % 8 == 0) {
      const BigInt x = Random(&random, 8), m = Random(&random, 16);
      // Leaves the whole round, so the decimal check below is skipped as well.
      if (m.IsZero()) continue;
      const Bn X = ToBn(x), M = ToBn(m);
      ASSERT_TRUE(BigInt::ModExp(&result, a, x, m));
      BN_mod_exp(expected.get(), A.get(), X.get(), M.get(), context.get());
      ASSERT_EQ(Hex(result), Hex(expected.get())) << "modexp " << round;
      const bool invertible = BigInt::ModInverse(&result, a, m);
      // Returns null when a and m share a factor, and otherwise the `expected` number passed in,
      // so there is nothing extra to free. The failure also leaves an entry in OpenSSL's error
      // queue, which the next line drops.
      BIGNUM* inverse = BN_mod_inverse(expected.get(), A.get(), M.get(), context.get());
      ERR_clear_error();
      ASSERT_EQ(invertible, inverse != nullptr) << "inverse exists " << round;
      if (invertible) {
        ASSERT_EQ(Hex(result), Hex(expected.get())) << "inverse " << round;
      }
    }
    // Decimal text is checked twice: against OpenSSL's digits, then by parsing it back to the same
    // value.
    const std::string decimal = BigInt::ToDecimal(a);
    char* openSslDecimal = BN_bn2dec(A.get());
    ASSERT_EQ(decimal, openSslDecimal);
    OPENSSL_free(openSslDecimal);
    BigInt back;
    ASSERT_TRUE(BigInt::FromDecimal(&back, decimal.c_str()));
    ASSERT_EQ(BigInt::Compare(back, a), 0);
  }
}

TEST(BigIntTest, BytesAndPrefixedForms) {
  BigInt value;
  value.SetValue(0x0100);
  EXPECT_EQ(BigInt::ToBytes(value), (std::vector<uint8_t>{0x00, 0x01}));
  value.SetZero();
  EXPECT_TRUE(BigInt::ToBytes(value).empty());
  std::vector<uint8_t> bytes(300, 0x5A);
  BigInt::FromBytes(&value, bytes.data(), bytes.size());
  const std::vector<uint8_t> prefixed = BigInt::ToPrefixedBytes(value);
  // 300 is 1 * 255 + 45, so the count takes the two digits 1 and 45; with the 0xFF marker that
  // makes 3 + 300 = 303 bytes.
  ASSERT_EQ(prefixed.size(), 303u);
  EXPECT_EQ(prefixed[0], 1);
  EXPECT_EQ(prefixed[1], 45);
  EXPECT_EQ(prefixed[2], 0xFF);
  BigInt back;
  EXPECT_EQ(BigInt::FromPrefixedBytes(&back, prefixed.data(), prefixed.size()), 303u);
  EXPECT_EQ(BigInt::Compare(back, value), 0);
  // A count beyond the bytes present reads the bytes there are.
  EXPECT_EQ(BigInt::FromPrefixedBytes(&back, prefixed.data(), 10), 10u);
  // Ten bytes less the three of the prefix leave seven, and the top one is 0x5A, so ToBytes trims
  // nothing.
  EXPECT_EQ(BigInt::ToBytes(back).size(), 7u);
}

TEST(BigIntTest, ModExpEdgesAndPrimes) {
  BigInt a, m, x, result;
  a.SetValue(1234567);
  m.SetValue(1000);
  x.SetZero();
  ASSERT_TRUE(BigInt::ModExp(&result, a, x, m));
  // Anything to the power zero is 1 here because the modulus is above 1; modulus 1 is covered in
  // the limb edge test.
  EXPECT_TRUE(result.IsOne());
  x.SetOne();
  ASSERT_TRUE(BigInt::ModExp(&result, a, x, m));
  EXPECT_EQ(result.LowLimb(), 567u);
  // The table fixes that 2 is reported as not prime, so a caller that cares about 2 must handle it
  // itself. 561 = 3 * 11 * 17 and 1105 = 5 * 13 * 17 are Carmichael numbers, which pass a plain
  // Fermat test for every base coprime to them.
  struct Case {
    uint32_t n;
    bool prime;
  } cases[] = {{1021, true}, {65537, true}, {1023, false},        {561, false},       {3, true},    {1, false},
               {0, false},   {2, false},    {1009 * 1013, false}, {2147483647, true}, {1105, false}};
  for (const Case& c : cases) {
    BigInt n;
    n.SetValue(c.n);
    EXPECT_EQ(BigInt::IsProbablePrime(n), c.prime) << c.n;
  }
  BigInt start, e, prime;
  start.SetValue(0x12345678);
  e.SetValue(65537);
  // The start value has only 29 bits, so the candidate must be raised to reach the 32 bits asked
  // for.
  BigInt::NextPrime(&prime, start, 32, e);
  EXPECT_EQ(prime.BitLength(), 32u);
  Bn p = ToBn(prime);
  EXPECT_EQ(BN_check_prime(p.get(), nullptr, nullptr), 1);
  // The state begins at zero and is carried from call to call, each one advancing it.
  BigInt state, bound, below;
  bound.SetValue(1000);
  for (int i = 0; i < 50; ++i) {
    BigInt::RandomBelow(&below, bound, &state);
    EXPECT_LT(BigInt::Compare(below, bound), 0);
  }
  BigInt pow;
  a.SetValue(3);
  BigInt::Pow(&pow, a, 100);
  // 3^100 has 159 bits, so the result grows from one limb to five.
  EXPECT_EQ(BigInt::ToDecimal(pow), "515377520732011331036461129765621272702107522001");
}

// The operations the first oracle test leaves out, and modular powers at the
// size of the signature keys with odd and even moduli.
TEST(BigIntTest, SmallOperandsPowersAndPrimesAgreeWithOpenSsl) {
  std::mt19937 random(4242);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  Bn expected(BN_new(), BN_free), small(BN_new(), BN_free);
  for (int round = 0; round < 300; ++round) {
    const BigInt a = Random(&random, 24), b = Random(&random, 12), m = Random(&random, 10);
    const Bn A = ToBn(a), B = ToBn(b), M = ToBn(m);
    BigInt result;
    BigInt::Square(&result, a);
    BN_sqr(expected.get(), A.get(), context.get());
    ASSERT_EQ(Hex(result), Hex(expected.get())) << "square " << round;
    // The random right shift spreads the values over all widths from 64 bits down to zero, hence
    // the zero check before dividing.
    const uint64_t wide = (static_cast<uint64_t>(random()) << 32 | random()) >> (random() % 64);
    BN_set_word(small.get(), wide);
    BigInt::MulSmall(&result, a, wide);
    BN_mul(expected.get(), A.get(), small.get(), context.get());
    ASSERT_EQ(Hex(result), Hex(expected.get())) << "multiply by " << wide;
    if (wide != 0) {
      uint32_t rest = 0;
      ASSERT_TRUE(BigInt::DivSmall(&result, a, wide, &rest));
      Bn remainder(BN_new(), BN_free);
      BN_div(expected.get(), remainder.get(), A.get(), small.get(), context.get());
      ASSERT_EQ(Hex(result), Hex(expected.get())) << "divide by " << wide;
      // DivSmall reports just the low 32 bits of the remainder, which can be wider when the
      // divisor is, so OpenSSL's is masked to match.
      ASSERT_EQ(rest, static_cast<uint32_t>(BN_get_word(remainder.get()) & 0xFFFFFFFF)) << "remainder of " << wide;
    }
    const uint32_t word = random();
    BigInt::AddSmall(&result, a, word);
    BN_copy(expected.get(), A.get());
    BN_add_word(expected.get(), word);
    ASSERT_EQ(Hex(result), Hex(expected.get())) << "add " << word;
    // Output and operand are the same object here, which also exercises the promise that results
    // may alias operands.
    BigInt::SubtractSmall(&result, result, word);
    ASSERT_EQ(BigInt::Compare(result, a), 0) << "subtract " << word;
    if (!m.IsZero()) {
      ASSERT_TRUE(BigInt::MulMod(&result, a, b, m));
      BN_mod_mul(expected.get(), A.get(), B.get(), M.get(), context.get());
      ASSERT_EQ(Hex(result), Hex(expected.get())) << "multiply mod " << round;
    }
    if (round % 10 == 0) {
      const uint32_t exponent = random() % 40;
      BigInt::Pow(&result, b, exponent);
      BN_set_word(small.get(), exponent);
      BN_exp(expected.get(), B.get(), small.get(), context.get());
      ASSERT_EQ(Hex(result), Hex(expected.get())) << "power " << exponent;
    }
  }
  for (int round = 0; round < 6; ++round) {
    // 2048-bit operands; every other modulus even.
    BigInt a = Random(&random, 64), x = Random(&random, 64), m = Random(&random, 64);
    // Random may return fewer limbs, so the missing ones are filled with 1. Setting the top bit
    // then gives exactly 64 * 32 = 2048 bits and keeps the top limb nonzero, as direct edits of
    // `limbs` must.
    m.limbs.resize(64, 1);
    m.limbs.back() |= 0x80000000u;
    // Rounds 1, 3 and 5 force an even modulus; the others keep the low bit as drawn.
    if (round % 2) m.limbs[0] &= ~1u;
    const Bn A = ToBn(a), X = ToBn(x), M = ToBn(m);
    BigInt result;
    ASSERT_TRUE(BigInt::ModExp(&result, a, x, m));
    BN_mod_exp(expected.get(), A.get(), X.get(), M.get(), context.get());
    ASSERT_EQ(Hex(result), Hex(expected.get())) << "modexp at key size " << round;
  }
  // Primes and products of two primes, then random odd numbers, judged by OpenSSL's own test.
  std::vector<Bn> numbers;
  // These primes come from OpenSSL's own random source, not the seeded generator, so they differ
  // between runs. The product must be formed before p is moved into the list.
  for (int bits : {20, 33, 64, 96, 160}) {
    Bn p(BN_new(), BN_free), q(BN_new(), BN_free), pq(BN_new(), BN_free);
    ASSERT_EQ(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(BN_generate_prime_ex(q.get(), bits, 0, nullptr, nullptr, nullptr), 1);
    BN_mul(pq.get(), p.get(), q.get(), context.get());
    numbers.push_back(std::move(p));
    numbers.push_back(std::move(pq));
  }
  // Carmichael numbers with four to seven prime factors, such as 41041 = 7 * 11 * 13 * 41; the
  // last one needs two limbs.
  for (uint64_t carmichael : {41041ull, 825265ull, 321197185ull, 5394826801ull}) {
    Bn c(BN_new(), BN_free);
    BN_set_word(c.get(), carmichael);
    numbers.push_back(std::move(c));
  }
  for (int i = 0; i < 200; ++i) {
    BigInt odd = Random(&random, 2);
    // Zero has no limbs, so it must become 1 before limbs[0] is touched.
    if (odd.IsZero()) odd.SetValue(1);
    odd.limbs[0] |= 1;
    numbers.push_back(ToBn(odd));
  }
  for (const Bn& n : numbers) {
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(n.get())));
    BN_bn2lebinpad(n.get(), bytes.data(), static_cast<int>(bytes.size()));
    BigInt value;
    BigInt::FromBytes(&value, bytes.data(), bytes.size());
    // Every number in the list is odd, so the differing verdicts on 2 never meet here.
    // BN_check_prime returns 1 for a probable prime, 0 for a composite and a negative value on
    // error.
    EXPECT_EQ(BigInt::IsProbablePrime(value), BN_check_prime(n.get(), context.get(), nullptr) == 1) << Hex(n.get());
  }
}

// Moduli and bases at limb edges, where one-limb reduction, products below the
// modulus and carries out of the top limb take their own paths.
TEST(BigIntTest, ModExpAtLimbEdgesAgreesWithOpenSsl) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  auto fromHex = [](const char* hex) {
    // A null pointer makes BN_hex2bn allocate the number, which Bn then owns.
    BIGNUM* raw = nullptr;
    BN_hex2bn(&raw, hex);
    return Bn(raw, BN_free);
  };
  auto toBig = [](const BIGNUM* value) {
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(value)));
    BN_bn2lebinpad(value, bytes.data(), static_cast<int>(bytes.size()));
    BigInt out;
    BigInt::FromBytes(&out, bytes.data(), bytes.size());
    return out;
  };
  // FFFFFFFF is the largest one-limb modulus and 100000000 the smallest with two limbs. Modulus 1
  // must give zero for every power, even exponent 0.
  const char* moduli[] = {"1",
                          "2",
                          "3",
                          "FFFFFFFF",
                          "100000000",
                          "100000001",
                          "FFFFFFFFFFFFFFFF",
                          "10000000000000000",
                          "FFFFFFFFFFFFFFFFFFFFFFFF00000001"};
  const char* exponents[] = {"0", "1", "2", "3", "10001", "FFFFFFFFFFFFFFFF"};
  Bn expected(BN_new(), BN_free), base(BN_new(), BN_free), one(BN_new(), BN_free);
  BN_one(one.get());
  for (const char* modulusHex : moduli) {
    const Bn m = fromHex(modulusHex);
    // Bases m and m + 1 are not below the modulus, so ModExp has to reduce them itself; modulo 3,
    // base 4 must act like 1.
    for (int b = 0; b < 5; ++b) {
      // 0, 1, m - 1, m, m + 1
      if (b == 0) BN_zero(base.get());
      if (b == 1) BN_one(base.get());
      if (b == 2) BN_sub(base.get(), m.get(), one.get());
      if (b == 3) BN_copy(base.get(), m.get());
      if (b == 4) BN_add(base.get(), m.get(), one.get());
      for (const char* exponentHex : exponents) {
        const Bn x = fromHex(exponentHex);
        BigInt result;
        ASSERT_TRUE(BigInt::ModExp(&result, toBig(base.get()), toBig(x.get()), toBig(m.get())));
        BN_mod_exp(expected.get(), base.get(), x.get(), m.get(), context.get());
        EXPECT_EQ(Hex(result), Hex(expected.get())) << Hex(base.get()) << " ^ " << exponentHex << " mod " << modulusHex;
      }
    }
  }
}

}  // namespace
