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

Bn ToBn(const BigInt& value) {
    const std::vector<uint8_t> bytes = BigInt::ToBytes(value);
    return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free);
}

std::string Hex(const BIGNUM* value) {
    char* text = BN_bn2hex(value);
    std::string out = text;
    OPENSSL_free(text);
    return out;
}

std::string Hex(const BigInt& value) { return Hex(ToBn(value).get()); }

BigInt Random(std::mt19937* random, size_t maxLimbs) {
    BigInt value;
    const size_t limbs = 1 + (*random)() % maxLimbs;
    std::vector<uint8_t> bytes(limbs * 4);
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
        if (BigInt::Compare(a, b) >= 0) {
            BigInt::Subtract(&result, a, b);
            BN_sub(expected.get(), A.get(), B.get());
            ASSERT_EQ(Hex(result), Hex(expected.get())) << "subtract " << round;
        }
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
            if (m.IsZero()) continue;
            const Bn X = ToBn(x), M = ToBn(m);
            ASSERT_TRUE(BigInt::ModExp(&result, a, x, m));
            BN_mod_exp(expected.get(), A.get(), X.get(), M.get(), context.get());
            ASSERT_EQ(Hex(result), Hex(expected.get())) << "modexp " << round;
            const bool invertible = BigInt::ModInverse(&result, a, m);
            BIGNUM* inverse = BN_mod_inverse(expected.get(), A.get(), M.get(), context.get());
            ERR_clear_error();
            ASSERT_EQ(invertible, inverse != nullptr) << "inverse exists " << round;
            if (invertible) {
                ASSERT_EQ(Hex(result), Hex(expected.get())) << "inverse " << round;
            }
        }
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
    ASSERT_EQ(prefixed.size(), 303u);
    EXPECT_EQ(prefixed[0], 1);
    EXPECT_EQ(prefixed[1], 45);
    EXPECT_EQ(prefixed[2], 0xFF);
    BigInt back;
    EXPECT_EQ(BigInt::FromPrefixedBytes(&back, prefixed.data(), prefixed.size()), 303u);
    EXPECT_EQ(BigInt::Compare(back, value), 0);
    // A count beyond the bytes present reads the bytes there are.
    EXPECT_EQ(BigInt::FromPrefixedBytes(&back, prefixed.data(), 10), 10u);
    EXPECT_EQ(BigInt::ToBytes(back).size(), 7u);
}

TEST(BigIntTest, ModExpEdgesAndPrimes) {
    BigInt a, m, x, result;
    a.SetValue(1234567);
    m.SetValue(1000);
    x.SetZero();
    ASSERT_TRUE(BigInt::ModExp(&result, a, x, m));
    EXPECT_TRUE(result.IsOne());
    x.SetOne();
    ASSERT_TRUE(BigInt::ModExp(&result, a, x, m));
    EXPECT_EQ(result.LowLimb(), 567u);
    struct Case {
        uint32_t n;
        bool prime;
    } cases[] = {{1021, true}, {65537, true}, {1023, false}, {561, false}, {3, true}, {1, false},
                 {0, false},   {2, false},    {1009 * 1013, false}, {2147483647, true}, {1105, false}};
    for (const Case& c : cases) {
        BigInt n;
        n.SetValue(c.n);
        EXPECT_EQ(BigInt::IsProbablePrime(n), c.prime) << c.n;
    }
    BigInt start, e, prime;
    start.SetValue(0x12345678);
    e.SetValue(65537);
    BigInt::NextPrime(&prime, start, 32, e);
    EXPECT_EQ(prime.BitLength(), 32u);
    Bn p = ToBn(prime);
    EXPECT_EQ(BN_check_prime(p.get(), nullptr, nullptr), 1);
    BigInt state, bound, below;
    bound.SetValue(1000);
    for (int i = 0; i < 50; ++i) {
        BigInt::RandomBelow(&below, bound, &state);
        EXPECT_LT(BigInt::Compare(below, bound), 0);
    }
    BigInt pow;
    a.SetValue(3);
    BigInt::Pow(&pow, a, 100);
    EXPECT_EQ(BigInt::ToDecimal(pow), "515377520732011331036461129765621272702107522001");
}

}  // namespace
