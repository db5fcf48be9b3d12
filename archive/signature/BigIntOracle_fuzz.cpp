// Big-number arithmetic on fuzzed operands against OpenSSL's: the input is cut
// into a dividend, a divisor, an exponent and a modulus (each led by a length
// byte), and division, modular products and modular powers must agree.
#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "archive/signature/BigInt.h"

namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

struct Operand {
  BigInt value;
  Bn bn{BN_new(), BN_free};
};

// The next operand: a length byte (at most `limit` bytes follow), then its little-endian bytes.
bool Take(const uint8_t** data, size_t* size, size_t limit, Operand* out) {
  if (*size == 0) return false;
  const size_t length = std::min<size_t>(std::min<size_t>(**data, limit), *size - 1);
  const uint8_t* bytes = *data + 1;
  BigInt::FromBytes(&out->value, bytes, length);
  BN_lebin2bn(bytes, static_cast<int>(length), out->bn.get());
  *data += 1 + length;
  *size -= 1 + length;
  return true;
}

void Same(const BigInt& ours, const BIGNUM* theirs) {
  std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(theirs)));
  BN_bn2lebinpad(theirs, bytes.data(), static_cast<int>(bytes.size()));
  if (BigInt::ToBytes(ours) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Operand u, v, x, m;
  if (!Take(&data, &size, 255, &u) || !Take(&data, &size, 160, &v) || !Take(&data, &size, 32, &x) ||
      !Take(&data, &size, 160, &m))
    return 0;
  static BN_CTX* context = BN_CTX_new();
  Bn expected(BN_new(), BN_free), rest(BN_new(), BN_free);
  BigInt quotient, remainder, result;
  const bool divided = BigInt::DivMod(&quotient, &remainder, u.value, v.value);
  if (divided != !v.value.IsZero()) std::abort();
  if (divided) {
    BN_div(expected.get(), rest.get(), u.bn.get(), v.bn.get(), context);
    Same(quotient, expected.get());
    Same(remainder, rest.get());
  }
  if (m.value.IsZero()) return 0;
  if (!BigInt::MulMod(&result, u.value, v.value, m.value)) std::abort();
  BN_mod_mul(expected.get(), u.bn.get(), v.bn.get(), m.bn.get(), context);
  Same(result, expected.get());
  if (!BigInt::ModExp(&result, u.value, x.value, m.value)) std::abort();
  BN_mod_exp(expected.get(), u.bn.get(), x.bn.get(), m.bn.get(), context);
  Same(result, expected.get());
  return 0;
}
