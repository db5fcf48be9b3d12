/*
 * Arithmetic on unsigned integers of unlimited size, held as 32-bit limbs with the least
 * significant first. A value in normal form has no zero limb at the top, and zero has no limbs;
 * comparing and dividing depend on this. Add, subtract, multiply and shift build the result in a
 * new vector and move it to the output last, so the output may also be an operand. DivMod and
 * Reducer share one long division, and modular powers, inverses and the prime search are built on
 * these. Negative values don't exist, so code that needs a sign keeps it separately.
 */
#include "archive/signature/BigInt.h"

#include <algorithm>
#include <cstring>

namespace {

// One more than the largest limb; a quotient digit that reaches it no longer fits and has to be
// lowered.
constexpr uint64_t kBase = 1ull << 32;

}  // namespace

// Compare looks at the limb count first, and BitLength and the divisions count leading zeros of
// the top limb, which is undefined for 0. A result therefore has to pass through here, or trim
// itself, before it is used.
void BigInt::Normalize() {
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
}

// A value of 0 leaves one zero limb, which Normalize removes, giving the empty form of zero.
void BigInt::SetValue(uint32_t value) {
  limbs.assign(1, value);
  Normalize();
}

// Bit 40 gives 40 / 32 + 1 = 2 limbs with 1 << 8 in the upper one. The top limb is not zero, so
// there is nothing to normalise.
void BigInt::SetPowerOfTwo(uint32_t bit) {
  limbs.assign(bit / 32 + 1, 0);
  limbs.back() = 1u << (bit % 32);
}

// Reads little-endian bytes: 01 02 03 04 05 become the limbs 0x04030201 and 0x00000005. The limb
// count is rounded up, and high zero bytes vanish in Normalize.
void BigInt::FromBytes(BigInt* out, const uint8_t* bytes, size_t count) {
  std::vector<uint32_t> limbs((count + 3) / 4, 0);
  for (size_t i = 0; i < count; ++i) limbs[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  out->limbs = std::move(limbs);
  out->Normalize();
}

// The reverse of FromBytes, without zero bytes at the high end; zero gives an empty vector. A
// caller that needs a fixed width has to pad the result.
std::vector<uint8_t> BigInt::ToBytes(const BigInt& value) {
  std::vector<uint8_t> bytes(value.limbs.size() * 4);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(value.limbs[i / 4] >> (8 * (i % 4)));
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  return bytes;
}

// Copies the low bytes only, so a value longer than the buffer loses its high end. With a shorter
// value the rest of the buffer is not written, and the return value tells how much was.
size_t BigInt::ToBytes(const BigInt& value, uint8_t* buffer, size_t size) {
  const std::vector<uint8_t> bytes = ToBytes(value);
  const size_t count = std::min(size, bytes.size());
  if (count > 0) std::memcpy(buffer, bytes.data(), count);
  return count;
}

// The length comes first, in base 255 with the highest digit first, ended by 0xFF, which cannot be
// a digit. The bytes 01 2D FF announce 1 * 255 + 45 = 300 value bytes. Returns how many bytes were
// used up, so the caller can go on behind them.
size_t BigInt::FromPrefixedBytes(BigInt* out, const uint8_t* bytes, size_t count) {
  uint64_t length = 0;
  size_t i = 0;
  for (; i < count && bytes[i] != 0xFF; ++i) {
    length = length * 255 + bytes[i];
    // Cutting at every step also keeps a long run of digits from overflowing the 64-bit length.
    if (length > count) length = count;  // a count beyond the bytes present reads what is there
  }
  // The end mark was not found, so there is no value to read: the result is zero and the whole
  // input counts as used.
  if (i == count) {
    out->SetZero();
    return count;
  }
  ++i;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(length, count - i));
  FromBytes(out, bytes + i, take);
  return i + take;
}

std::vector<uint8_t> BigInt::ToPrefixedBytes(const BigInt& value) {
  const std::vector<uint8_t> bytes = ToBytes(value);
  std::vector<uint8_t> digits;
  // The digits come out lowest first and are reversed below. For 300 bytes they are 45, then 1,
  // written as 1, 45, 0xFF. Zero has no digits at all and is stored as the end mark alone.
  for (size_t n = bytes.size(); n > 0; n /= 255) digits.push_back(static_cast<uint8_t>(n % 255));
  std::vector<uint8_t> out(digits.rbegin(), digits.rend());
  out.push_back(0xFF);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

bool BigInt::FromDecimal(BigInt* out, const char* text) {
  // The digits gather in a local value, so a bad character leaves the output as it was. An empty
  // text is accepted and gives zero.
  BigInt value;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    // Reads "42" as 0 * 10 + 4 = 4, then 4 * 10 + 2 = 42.
    MulSmall(&value, value, 10);
    AddSmall(&value, value, static_cast<uint32_t>(*c - '0'));
  }
  *out = std::move(value);
  return true;
}

std::string BigInt::ToDecimal(const BigInt& value) {
  // The loop below would give an empty text for zero.
  if (value.IsZero()) return "0";
  std::string digits;
  BigInt rest = value;
  while (!rest.IsZero()) {
    uint32_t digit = 0;
    DivSmall(&rest, rest, 10, &digit);
    digits.push_back(static_cast<char>('0' + digit));
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// More limbs mean a larger value only while neither side has a zero limb at the top. With equal
// counts the highest limb that differs decides.
int BigInt::Compare(const BigInt& a, const BigInt& b) {
  if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
  for (size_t i = a.limbs.size(); i-- > 0;)
    if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
  return 0;
}

// The limbs {0, 0x100} have 32 + (32 - 23) = 41 bits.
uint32_t BigInt::BitLength() const {
  if (limbs.empty()) return 0;
  return static_cast<uint32_t>(limbs.size() - 1) * 32 + (32 - static_cast<uint32_t>(__builtin_clz(limbs.back())));
}

void BigInt::Add(BigInt* out, const BigInt& a, const BigInt& b) {
  const size_t n = std::max(a.limbs.size(), b.limbs.size());
  // The extra limb takes the last carry; when that is 0, Normalize removes it.
  std::vector<uint32_t> sum(n + 1, 0);
  uint64_t carry = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t t = carry + (i < a.limbs.size() ? a.limbs[i] : 0) + (i < b.limbs.size() ? b.limbs[i] : 0);
    sum[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  sum[n] = static_cast<uint32_t>(carry);
  out->limbs = std::move(sum);
  out->Normalize();
}

// Requires a >= b. A borrow left after the top limb is dropped, and limbs of b beyond the length
// of a are not looked at.
void BigInt::Subtract(BigInt* out, const BigInt& a, const BigInt& b) {
  std::vector<uint32_t> difference(a.limbs.size(), 0);
  int64_t borrow = 0;
  for (size_t i = 0; i < a.limbs.size(); ++i) {
    int64_t t = static_cast<int64_t>(a.limbs[i]) - borrow - (i < b.limbs.size() ? b.limbs[i] : 0);
    borrow = t < 0 ? 1 : 0;
    // Borrows from the next limb. Taking 1 from {0, 1} turns the low limb into 0xFFFFFFFF, and the
    // upper limb then pays with 1 - 1 = 0.
    if (t < 0) t += static_cast<int64_t>(kBase);
    difference[i] = static_cast<uint32_t>(t);
  }
  out->limbs = std::move(difference);
  out->Normalize();
}

void BigInt::AddSmall(BigInt* out, const BigInt& a, uint32_t value) {
  BigInt small;
  small.SetValue(value);
  Add(out, a, small);
}

// As with Subtract, the value must not exceed a.
void BigInt::SubtractSmall(BigInt* out, const BigInt& a, uint32_t value) {
  BigInt small;
  small.SetValue(value);
  Subtract(out, a, small);
}

namespace {

// The shorter operand is read as if filled up with zero limbs. The result is trimmed here, since
// And, Xor and Not can clear the top limb.
template <typename Op>
void LimbWise(BigInt* out, const BigInt& a, const BigInt& b, Op op) {
  const size_t n = std::max(a.limbs.size(), b.limbs.size());
  std::vector<uint32_t> result(n);
  for (size_t i = 0; i < n; ++i)
    result[i] = op(i < a.limbs.size() ? a.limbs[i] : 0u, i < b.limbs.size() ? b.limbs[i] : 0u);
  out->limbs = std::move(result);
  while (!out->limbs.empty() && out->limbs.back() == 0) out->limbs.pop_back();
}

}  // namespace

void BigInt::And(BigInt* out, const BigInt& a, const BigInt& b) {
  LimbWise(out, a, b, [](uint32_t x, uint32_t y) { return x & y; });
}
void BigInt::Or(BigInt* out, const BigInt& a, const BigInt& b) {
  LimbWise(out, a, b, [](uint32_t x, uint32_t y) { return x | y; });
}
void BigInt::Xor(BigInt* out, const BigInt& a, const BigInt& b) {
  LimbWise(out, a, b, [](uint32_t x, uint32_t y) { return x ^ y; });
}
// Inverts only the limbs that a has, so the width depends on the value: 1 becomes 0xFFFFFFFE,
// while zero has no limbs and stays zero.
void BigInt::Not(BigInt* out, const BigInt& a) {
  BigInt none;
  LimbWise(out, a, none, [](uint32_t x, uint32_t) { return ~x; });
}

void BigInt::ShiftLeft(BigInt* out, const BigInt& a, uint32_t bits) {
  if (a.IsZero()) {
    out->SetZero();
    return;
  }
  const size_t whole = bits / 32;
  const uint32_t part = bits % 32;
  std::vector<uint32_t> result(a.limbs.size() + whole + 1, 0);
  for (size_t i = 0; i < a.limbs.size(); ++i) {
    // In 64 bits the part pushed out of the limb lands in the upper half and goes to the next
    // limb. With part 0 that half is simply 0, so no 32-bit shift by 32 arises. Shifting
    // 0x80000001 by 33 gives the limbs 0, 2, 1.
    const uint64_t t = static_cast<uint64_t>(a.limbs[i]) << part;
    result[i + whole] |= static_cast<uint32_t>(t);
    result[i + whole + 1] |= static_cast<uint32_t>(t >> 32);
  }
  out->limbs = std::move(result);
  out->Normalize();
}

void BigInt::ShiftRight(BigInt* out, const BigInt& a, uint32_t bits) {
  const size_t whole = bits / 32;
  const uint32_t part = bits % 32;
  if (whole >= a.limbs.size()) {
    out->SetZero();
    return;
  }
  std::vector<uint32_t> result(a.limbs.size() - whole, 0);
  for (size_t i = 0; i < result.size(); ++i) {
    uint64_t t = a.limbs[i + whole];
    // The next higher limb is put above this one, so its low bits move down into the gap left by
    // the shift.
    if (i + whole + 1 < a.limbs.size()) t |= static_cast<uint64_t>(a.limbs[i + whole + 1]) << 32;
    result[i] = static_cast<uint32_t>(t >> part);
  }
  out->limbs = std::move(result);
  out->Normalize();
}

void BigInt::Multiply(BigInt* out, const BigInt& a, const BigInt& b) {
  if (a.IsZero() || b.IsZero()) {
    out->SetZero();
    return;
  }
  std::vector<uint32_t> product(a.limbs.size() + b.limbs.size(), 0);
  for (size_t i = 0; i < a.limbs.size(); ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < b.limbs.size(); ++j) {
      // This cannot overflow: the largest product plus two largest limbs is exactly 2^64 - 1.
      const uint64_t t = static_cast<uint64_t>(a.limbs[i]) * b.limbs[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    // A plain assignment is enough, since the earlier rows have not reached this position yet.
    product[i + b.limbs.size()] = static_cast<uint32_t>(carry);
  }
  out->limbs = std::move(product);
  out->Normalize();
}

void BigInt::Square(BigInt* out, const BigInt& a) { Multiply(out, a, a); }

void BigInt::MulSmall(BigInt* out, const BigInt& a, uint64_t value) {
  BigInt small;
  // The 64-bit factor is split in two limbs; for a small one the upper limb is 0 and has to go
  // before Multiply.
  small.limbs = {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
  small.Normalize();
  Multiply(out, a, small);
}

bool BigInt::DivSmall(BigInt* quotient, const BigInt& a, uint64_t divisor, uint32_t* remainder) {
  if (divisor == 0) return false;
  // A divisor above 32 bits does not fit the single-limb loop below. Its upper limb is not zero
  // here, so v is already in normal form.
  if (divisor >= kBase) {
    BigInt v, r;
    v.limbs = {static_cast<uint32_t>(divisor), static_cast<uint32_t>(divisor >> 32)};
    if (!DivMod(quotient, &r, a, v)) return false;
    if (remainder) *remainder = r.LowLimb();
    return true;
  }
  std::vector<uint32_t> q(a.limbs.size(), 0);
  uint64_t rest = 0;
  for (size_t i = a.limbs.size(); i-- > 0;) {
    // The rest is below the divisor, so the quotient of this step fits in one limb. Working from
    // the top limb down carries the rest along as in division by hand.
    const uint64_t t = (rest << 32) | a.limbs[i];
    q[i] = static_cast<uint32_t>(t / divisor);
    rest = t % divisor;
  }
  // The quotient may be null when only the remainder is wanted. It may also be a itself, because q
  // was built apart.
  if (quotient) {
    quotient->limbs = std::move(q);
    quotient->Normalize();
  }
  if (remainder) *remainder = static_cast<uint32_t>(rest);
  return true;
}

namespace {

// Long division in place: `un` (the dividend shifted left with the divisor,
// one limb longer than the dividend) becomes the shifted remainder in its low
// `vn.size()` limbs; `vn` is the divisor shifted so that its top bit is set.
// Every quotient digit is estimated from the top two limbs and corrected at
// most twice; the digits go to `q` when given (m + 1 of them).
void LongDivide(std::vector<uint32_t>& un, const std::vector<uint32_t>& vn, uint32_t* q) {
  // At least two limbs are needed, as the estimate reads vn[n - 2]; the callers handle a divisor
  // of one limb themselves.
  const size_t n = vn.size();
  const size_t m = un.size() - 1 - n;
  for (size_t j = m + 1; j-- > 0;) {
    const uint64_t top = (static_cast<uint64_t>(un[j + n]) << 32) | un[j + n - 1];
    uint64_t qhat = top / vn[n - 1];
    uint64_t rhat = top % vn[n - 1];
    // The second limb of the divisor tests the estimate taken from the first. The test on qhat
    // comes first because the product on the right could overflow with a larger digit.
    while (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      // From here on rhat << 32 would no longer fit in 64 bits, and the estimate needs no more
      // lowering by this test.
      if (rhat >= kBase) break;
    }
    int64_t t = 0;
    uint64_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t p = qhat * vn[i];
      t = static_cast<int64_t>(un[i + j]) - static_cast<int64_t>(k) - static_cast<int64_t>(p & 0xFFFFFFFF);
      un[i + j] = static_cast<uint32_t>(t);
      // The shift of a negative t gives a negative number, so subtracting it adds the borrow to
      // the high half of the product for the next limb.
      k = (p >> 32) - static_cast<uint64_t>(t >> 32);
    }
    t = static_cast<int64_t>(un[j + n]) - static_cast<int64_t>(k);
    un[j + n] = static_cast<uint32_t>(t);
    // The digit was still one too large and the subtraction went below zero. Adding the divisor
    // back once corrects it, and the carry into the top limb cancels the borrow.
    if (t < 0) {
      --qhat;
      uint64_t carry = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t sum = static_cast<uint64_t>(un[i + j]) + vn[i] + carry;
        un[i + j] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
      }
      un[j + n] = static_cast<uint32_t>(un[j + n] + carry);
    }
    if (q != nullptr) q[j] = static_cast<uint32_t>(qhat);
  }
}

// `out` := `in` shifted left by `shift` (< 32) bits, with one more limb.
void ShiftLimbsLeft(std::vector<uint32_t>& out, const uint32_t* in, size_t count, uint32_t shift) {
  // Clears the output first, so it must not be the vector that `in` points into.
  out.assign(count + 1, 0);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t t = static_cast<uint64_t>(in[i]) << shift;
    // The low half joins the bits handed up by the limb before, while the slot above is still
    // unused and is simply set.
    out[i] |= static_cast<uint32_t>(t);
    out[i + 1] = static_cast<uint32_t>(t >> 32);
  }
}

// The low `count` limbs of `in` shifted right by `shift` (< 32) bits, normalised.
void ShiftLimbsRight(std::vector<uint32_t>& out, const uint32_t* in, size_t count, uint32_t shift) {
  out.resize(count);
  for (size_t i = 0; i < count; ++i) {
    uint64_t t = in[i];
    // Limbs from `count` upward are not pulled in. After LongDivide nothing is lost by that, as
    // the remainder fits in the divisor's length.
    if (i + 1 < count) t |= static_cast<uint64_t>(in[i + 1]) << 32;
    out[i] = static_cast<uint32_t>(t >> shift);
  }
  while (!out.empty() && out.back() == 0) out.pop_back();
}

// Products reduced by one modulus, with every temporary kept between calls:
// a modular power allocates nothing once its buffers have grown.
class Reducer {
 public:
  // Only a reference to the modulus is kept, so it must outlive the Reducer and stay unchanged.
  // The shifted divisor is prepared once for many products; for a single limb vn_ stays empty,
  // because Reduce then takes its short way.
  explicit Reducer(const BigInt& m) : modulus_(m) {
    if (m.limbs.size() > 1) {
      shift_ = static_cast<uint32_t>(__builtin_clz(m.limbs.back()));
      ShiftLimbsLeft(vn_, m.limbs.data(), m.limbs.size(), shift_);
      // The shift only moves the top bit to the end of its limb, so the extra limb is 0 and would
      // spoil the divisor's length.
      vn_.pop_back();
    }
  }

  // out := (a x b) mod m, for a and b already below m; out may be a or b.
  void MulMod(BigInt* out, const BigInt& a, const BigInt& b) {
    if (a.IsZero() || b.IsZero()) {
      out->SetZero();
      return;
    }
    // The product is finished in the buffer before Reduce writes the result, which is why the
    // output may be one of the factors.
    product_.assign(a.limbs.size() + b.limbs.size(), 0);
    for (size_t i = 0; i < a.limbs.size(); ++i) {
      uint64_t carry = 0;
      for (size_t j = 0; j < b.limbs.size(); ++j) {
        const uint64_t t = static_cast<uint64_t>(a.limbs[i]) * b.limbs[j] + product_[i + j] + carry;
        product_[i + j] = static_cast<uint32_t>(t);
        carry = t >> 32;
      }
      product_[i + b.limbs.size()] = static_cast<uint32_t>(carry);
    }
    while (!product_.empty() && product_.back() == 0) product_.pop_back();
    Reduce(out);
  }

  // out := a^2 mod m: each cross product once, doubled, then the squares added.
  void SquareMod(BigInt* out, const BigInt& a) {
    const size_t n = a.limbs.size();
    if (n == 0) {
      out->SetZero();
      return;
    }
    const uint32_t* x = a.limbs.data();
    product_.assign(2 * n, 0);
    // For two limbs x0 and x1 only x0 * x1 is formed here, at positions 1 and 2. After the
    // doubling, x0 squared is added at 0 and 1 and x1 squared at 2 and 3.
    for (size_t i = 0; i < n; ++i) {
      uint64_t carry = 0;
      for (size_t j = i + 1; j < n; ++j) {
        const uint64_t t = static_cast<uint64_t>(x[i]) * x[j] + product_[i + j] + carry;
        product_[i + j] = static_cast<uint32_t>(t);
        carry = t >> 32;
      }
      product_[i + n] = static_cast<uint32_t>(carry);
    }
    uint32_t high = 0;
    // Doubles the number by moving it up one bit. The last bit out of the top limb is 0, because
    // twice the cross products is no more than the square, which fits in 2n limbs.
    for (uint32_t& limb : product_) {
      const uint32_t next = limb >> 31;
      limb = limb << 1 | high;
      high = next;
    }
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t square = static_cast<uint64_t>(x[i]) * x[i];
      uint64_t t = static_cast<uint64_t>(product_[2 * i]) + static_cast<uint32_t>(square) + carry;
      product_[2 * i] = static_cast<uint32_t>(t);
      // Takes the upper half of the square together with the carry of the limb below; what is left
      // over goes on to the next pair.
      t = static_cast<uint64_t>(product_[2 * i + 1]) + (square >> 32) + (t >> 32);
      product_[2 * i + 1] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    while (!product_.empty() && product_.back() == 0) product_.pop_back();
    Reduce(out);
  }

 private:
  void Reduce(BigInt* out) {
    if (modulus_.limbs.size() == 1) {
      const uint64_t divisor = modulus_.limbs[0];
      uint64_t rest = 0;
      for (size_t i = product_.size(); i-- > 0;) rest = ((rest << 32) | product_[i]) % divisor;
      out->SetValue(static_cast<uint32_t>(rest));
      return;
    }
    // Fewer limbs than the modulus means the product is already reduced. With equal length it may
    // still be larger, so it goes through the division.
    if (product_.size() < modulus_.limbs.size()) {
      out->limbs.assign(product_.begin(), product_.end());
      return;
    }
    ShiftLimbsLeft(un_, product_.data(), product_.size(), shift_);
    LongDivide(un_, vn_, nullptr);
    // The division worked on shifted numbers, so its remainder has to be shifted back by the same
    // amount.
    ShiftLimbsRight(out->limbs, un_.data(), vn_.size(), shift_);
  }

  const BigInt& modulus_;
  uint32_t shift_ = 0;
  // Cleared or refilled by each use but not freed, so they keep their capacity from one product to
  // the next.
  std::vector<uint32_t> vn_, un_, product_;
};

}  // namespace

// Either output may be null. A zero divisor returns false and leaves both untouched.
bool BigInt::DivMod(BigInt* quotient, BigInt* remainder, const BigInt& u, const BigInt& v) {
  if (v.IsZero()) return false;
  // Besides saving work, this ensures that u has at least as many limbs as v, which the size of q
  // below relies on.
  if (Compare(u, v) < 0) {
    if (remainder) *remainder = u;
    if (quotient) quotient->SetZero();
    return true;
  }
  if (v.limbs.size() == 1) {
    uint32_t rest = 0;
    BigInt q;
    DivSmall(&q, u, v.limbs[0], &rest);
    if (remainder) remainder->SetValue(rest);
    if (quotient) *quotient = std::move(q);
    return true;
  }
  // Brings the divisor's top bit to the end of its limb, as LongDivide requires: a top limb of
  // 0x00010000 is shifted by 15. The dividend moves by the same amount, which leaves the quotient
  // as it is.
  const uint32_t shift = static_cast<uint32_t>(__builtin_clz(v.limbs.back()));
  std::vector<uint32_t> vn, un;
  ShiftLimbsLeft(vn, v.limbs.data(), v.limbs.size(), shift);
  vn.pop_back();
  ShiftLimbsLeft(un, u.limbs.data(), u.limbs.size(), shift);
  std::vector<uint32_t> q(u.limbs.size() - v.limbs.size() + 1, 0);
  LongDivide(un, vn, q.data());
  // Both inputs were copied into the shifted buffers, so writing an output can no longer disturb
  // them.
  if (remainder) ShiftLimbsRight(remainder->limbs, un.data(), vn.size(), shift);
  if (quotient) {
    quotient->limbs = std::move(q);
    quotient->Normalize();
  }
  return true;
}

// The factors need not be below m, unlike in Reducer::MulMod. Returns false when m is zero.
bool BigInt::MulMod(BigInt* out, const BigInt& a, const BigInt& b, const BigInt& m) {
  BigInt product;
  Multiply(&product, a, b);
  return DivMod(nullptr, out, product, m);
}

void BigInt::Pow(BigInt* out, const BigInt& a, uint32_t exponent) {
  BigInt result, base = a;
  result.SetOne();
  for (; exponent != 0; exponent >>= 1) {
    if (exponent & 1) Multiply(&result, result, base);
    // The square after the last bit would not be used, and it would be the largest of them. For
    // the exponent 5 the result goes from 1 to a, the base to a^4, and their product is a^5.
    if (exponent > 1) Square(&base, base);
  }
  *out = std::move(result);
}

bool BigInt::ModExp(BigInt* out, const BigInt& a, const BigInt& x, const BigInt& m) {
  if (m.IsZero()) return false;
  // Gives 1 mod m, which is 0 when m is 1.
  if (x.IsZero()) {
    out->SetOne();
    return DivMod(nullptr, out, *out, m);
  }
  // Two bits at a time over a^1, a^2 and a^3.
  Reducer reducer(m);
  BigInt t[4];
  // Reducer expects factors below the modulus, so the base is reduced first. t[0] stays unused,
  // since a zero pair needs no multiplication.
  if (!DivMod(nullptr, &t[1], a, m)) return false;
  reducer.MulMod(&t[2], t[1], t[1]);
  reducer.MulMod(&t[3], t[2], t[1]);
  BigInt r;
  r.SetOne();
  DivMod(nullptr, &r, r, m);
  bool leading = true;
  for (size_t limb = x.limbs.size(); limb-- > 0;) {
    for (int pair = 15; pair >= 0; --pair) {
      // Two squarings make room for the next two bits. The exponent 11 has the pairs 10 and 11:
      // the first gives a^2, the squarings a^8, and a^3 completes a^11.
      const uint32_t bits = (x.limbs[limb] >> (2 * pair)) & 3;
      // Zero pairs before the first set bit would only square 1, so they are skipped.
      if (leading && bits == 0) continue;
      leading = false;
      reducer.SquareMod(&r, r);
      reducer.SquareMod(&r, r);
      if (bits != 0) reducer.MulMod(&r, r, t[bits]);
    }
  }
  *out = std::move(r);
  return true;
}

// The larger value goes first and is replaced by the remainder until that is zero: 18 and 12 give
// 12 and 6, then 6 and 0, so 6. When one value is zero the result is the other.
void BigInt::Gcd(BigInt* out, const BigInt& a, const BigInt& b) {
  BigInt r0 = Compare(a, b) >= 0 ? a : b;
  BigInt r1 = Compare(a, b) >= 0 ? b : a;
  while (!r1.IsZero()) {
    BigInt rest;
    DivMod(nullptr, &rest, r0, r1);
    r0 = std::move(r1);
    r1 = std::move(rest);
  }
  *out = std::move(r0);
}

bool BigInt::ModInverse(BigInt* out, const BigInt& a, const BigInt& m) {
  if (m.IsZero()) return false;
  // Extended Euclid on (m, a) with unsigned coefficients whose signs alternate.
  BigInt r0 = m, r1;
  DivMod(nullptr, &r1, a, m);
  BigInt c0, c1;
  c0.SetZero();
  c1.SetOne();
  bool negative = false;  // sign of c1; c0 has the other sign
  while (!r1.IsZero() && !r1.IsOne()) {
    BigInt q, rest;
    DivMod(&q, &rest, r0, r1);
    // For a = 3 and m = 11 the quotients 3 and 1 take the coefficient from 1 to 3 and then to 4,
    // with two changes of sign. The result is 4, as 3 * 4 = 12 leaves 1.
    BigInt next;
    Multiply(&next, q, c1);
    Add(&next, next, c0);  // |c0 - q*c1| with alternating signs
    c0 = std::move(c1);
    c1 = std::move(next);
    negative = !negative;
    r0 = std::move(r1);
    r1 = std::move(rest);
  }
  // The rest reached 0 without passing 1, so a and m share a factor, or m is 1, and there is no
  // inverse. The output is left alone.
  if (!r1.IsOne()) return false;
  // The coefficient stands for -c1, so its distance to m is returned. For a = 5 and m = 11 it is 2
  // with a negative sign, which gives 9, and 5 * 9 = 45 leaves 1.
  if (negative) {
    BigInt reduced;
    DivMod(nullptr, &reduced, c1, m);
    if (reduced.IsZero())
      out->SetZero();
    else
      Subtract(out, m, reduced);
  } else {
    DivMod(nullptr, out, c1, m);
  }
  return true;
}

namespace {

// The odd primes below 1024.
std::vector<uint32_t> SmallOddPrimes() {
  std::vector<uint32_t> primes;
  for (uint32_t n = 3; n < 1024; n += 2) {
    bool prime = true;
    for (uint32_t p : primes) {
      // A composite number has a prime factor no larger than its square root, and the smaller odd
      // primes are already in the list.
      if (p * p > n) break;
      if (n % p == 0) {
        prime = false;
        break;
      }
    }
    if (prime) primes.push_back(n);
  }
  return primes;
}

}  // namespace

bool BigInt::IsProbablePrime(const BigInt& n) {
  if (n.IsZero() || n.IsEven() || n.IsOne()) return false;
  // Built on the first call and shared by later ones.
  static const std::vector<uint32_t> kPrimes = SmallOddPrimes();
  for (uint32_t p : kPrimes) {
    BigInt q;
    uint32_t rest = 0;
    DivSmall(&q, n, p, &rest);
    // A number divisible by p is prime only if it is p itself, that is, if the quotient is 1.
    if (rest == 0) return q.IsOne();
  }
  BigInt minusOne, d;
  SubtractSmall(&minusOne, n, 1);
  uint32_t s = 0;
  d = minusOne;
  // Writes n - 1 as d * 2^s with d odd: for 1033 that is 129 * 2^3. Since n is odd, s is at least
  // 1.
  while (d.IsEven()) {
    ShiftRight(&d, d, 1);
    ++s;
  }
  // The Miller-Rabin test: for a prime n, base^d is 1 or n - 1, or one of its next s - 1 squares
  // is n - 1. A base for which none of this holds proves that n is composite.
  for (uint32_t base : {3u, 5u, 7u, 11u, 13u, 17u}) {
    BigInt b;
    b.SetValue(base);
    if (Compare(b, n) >= 0) break;
    BigInt x;
    ModExp(&x, b, d, n);
    if (x.IsOne() || Compare(x, minusOne) == 0) continue;
    bool witness = true;
    for (uint32_t i = 1; i < s; ++i) {
      MulMod(&x, x, x, n);
      if (Compare(x, minusOne) == 0) {
        witness = false;
        break;
      }
      // Further squares would stay 1, so n - 1 can no longer appear.
      if (x.IsOne()) break;
    }
    if (witness) return false;
  }
  BigInt two, fermat;
  two.SetValue(2);
  // A last check with base 2: for an odd prime n, 2^n leaves 2.
  ModExp(&fermat, two, n, n);
  return Compare(fermat, two) == 0;
}

// Needs bits >= 1, and e must be odd: candidate - 1 is even, so an even e would share the factor 2
// with every candidate and the search would not end.
void BigInt::NextPrime(BigInt* out, const BigInt& start, uint32_t bits, const BigInt& e) {
  // The start value cut to `bits` bits, with the top two bits and the low bit set.
  BigInt candidate, mask, top;
  mask.SetPowerOfTwo(bits);
  SubtractSmall(&mask, mask, 1);
  And(&candidate, start, mask);
  top.SetPowerOfTwo(bits - 1);
  Or(&candidate, candidate, top);
  if (bits >= 2) {
    top.SetPowerOfTwo(bits - 2);
    // With both top bits set, the product of two such numbers has the full 2 * bits length. For 4
    // bits, the start value 5 becomes 13, and 13 * 13 = 169 has 8 bits.
    Or(&candidate, candidate, top);
  }
  BigInt one;
  one.SetOne();
  Or(&candidate, candidate, one);
  for (;;) {
    if (IsProbablePrime(candidate)) {
      if (e.IsOne()) break;
      BigInt pm1, g;
      SubtractSmall(&pm1, candidate, 1);
      Gcd(&g, pm1, e);
      // Having no common factor with candidate - 1 means that e has an inverse modulo that number,
      // which an RSA exponent needs.
      if (g.IsOne()) break;
    }
    AddSmall(&candidate, candidate, 2);
  }
  *out = std::move(candidate);
}

void BigInt::RandomBelow(BigInt* out, const BigInt& bound, BigInt* state) {
  constexpr uint32_t kSeedLow = 0x2545F491, kSeedHigh = 0x9E3779B9;
  constexpr uint32_t kMultiplier = (36969u << 16) | 18000u;
  // A state of fewer than two limbs is replaced by the fixed start values, so fresh states give
  // the same sequence. The state is kept at two limbs on purpose and not normalised, or a zero
  // upper limb would start it anew.
  if (state->limbs.size() <= 1) state->limbs = {kSeedLow, kSeedHigh};
  std::vector<uint32_t> words(bound.limbs.size(), 0);
  for (uint32_t& word : words) {
    // Multiply-with-carry: the low half times the multiplier plus the high half.
    const uint64_t value =
        (static_cast<uint64_t>(state->limbs.size() > 1 ? state->limbs[1] : 0) << 32) | state->limbs[0];
    // The product of two 32-bit numbers plus a third cannot exceed 64 bits.
    const uint64_t next = static_cast<uint64_t>(static_cast<uint32_t>(value)) * kMultiplier + (value >> 32);
    state->limbs = {static_cast<uint32_t>(next), static_cast<uint32_t>(next >> 32)};
    // From a zero state only zeros would follow.
    if (state->limbs[0] == 0 && state->limbs[1] == 0) state->limbs = {kSeedLow, kSeedHigh};
    word = static_cast<uint32_t>(next);
  }
  BigInt value;
  value.limbs = std::move(words);
  value.Normalize();
  if (bound.IsZero()) {
    out->SetZero();
    return;
  }
  // Brings the value into the range from 0 to bound - 1. The state has moved on by one step per
  // limb of the bound, so the next call continues the sequence.
  DivMod(nullptr, out, value, bound);
}
