// The implode format's decoder. Bits are taken least significant first;
// the three fixed codes are canonical, at most 13 bits long, and stored with
// every bit inverted.
#include <cstring>

#include "archive/compression/SComp.h"

namespace System_SComp {
namespace {

constexpr uint32_t kMaxCodeBits = 13;
constexpr uint32_t kWindowSize = 4096;
// Symbol 15 with all eight extra bits set gives 264 + 255 = 519, so the longest real copy is 518
// bytes.
constexpr uint32_t kEndLength = 519;

struct FixedCode {
  uint8_t counts[kMaxCodeBits + 1];  // codes per length 1..13 (index 0 unused)
};

constexpr FixedCode kLiteralCode = {{0, 0, 0, 0, 1, 11, 20, 21, 16, 7, 5, 10, 91, 74}};
// These counts fill the code space exactly: in 128ths, 32 + 48 + 24 + 16 + 6 + 2 = 128. A changed
// count would leave bit patterns that match no symbol, or too many symbols for the 16-entry tables
// below.
constexpr FixedCode kLengthCode = {{0, 0, 1, 3, 3, 4, 3, 2}};
constexpr FixedCode kDistanceCode = {{0, 0, 1, 0, 2, 4, 15, 26, 16}};

// A copy length is the base plus the extra bits: symbol 9 has base 12 and two extra bits, so it
// covers 12 to 15.
constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

enum Result { kDone = 0, kWriteStopped = 1, kInputEnded = 2, kBadMode = -1, kBadDictionary = -2, kTooFarBack = -3 };

// Decodes one stream per instance, since nothing resets the bit buffer, window or counters. The
// window is both the copy history and the output buffer, so its bytes must stay in place after
// they are written out.
class Decoder {
 public:
  Decoder(ExplodeRead read, void* readContext, ExplodeWrite write, void* writeContext)
      : read_(read), readContext_(readContext), write_(write), writeContext_(writeContext) {}

  int Run();

 private:
  bool Bits(uint32_t count, uint32_t* value);
  bool Symbol(const FixedCode& code, uint32_t* symbol);
  bool Emit(uint8_t byte);
  bool Flush();

  ExplodeRead read_;
  void* readContext_;
  ExplodeWrite write_;
  void* writeContext_;
  // Points into the reader's own piece, which must stay valid until the next read call.
  const uint8_t* in_ = nullptr;
  uint32_t left_ = 0;
  uint32_t bitBuffer_ = 0;
  uint32_t bitCount_ = 0;
  uint8_t window_[kWindowSize];
  uint32_t pending_ = 0;  // bytes in the window not yet written
  uint64_t produced_ = 0;
  bool flushedOnce_ = false;
  bool writeFailed_ = false;
};

// Refills a byte at a time, only when short of bits. With at most 8 bits asked for, the buffer
// never holds more than 15; a count of 0 yields 0 without reading.
bool Decoder::Bits(uint32_t count, uint32_t* value) {
  while (bitCount_ < count) {
    if (left_ == 0 && (left_ = read_(readContext_, &in_)) == 0) return false;
    bitBuffer_ |= uint32_t{*in_++} << bitCount_;
    --left_;
    bitCount_ += 8;
  }
  *value = bitBuffer_ & ((1u << count) - 1);
  bitBuffer_ >>= count;
  bitCount_ -= count;
  return true;
}

// Walks the code one bit at a time, tracking the first code of each length and the symbols already
// passed. With kLengthCode, the stored bits 0, 1, 1 invert to 1, 0, 0: at length 3, value is 4,
// first is 2 and index is 1, so the symbol is 1 + 2 = 3.
bool Decoder::Symbol(const FixedCode& code, uint32_t* symbol) {
  uint32_t value = 0, first = 0, index = 0;
  for (uint32_t length = 1; length <= kMaxCodeBits; ++length) {
    uint32_t bit = 0;
    if (!Bits(1, &bit)) return false;
    value |= bit ^ 1;
    const uint32_t count = code.counts[length];
    // The unsigned difference cannot wrap: a value that failed at the previous length was at least
    // first + count, and both sides are doubled together.
    if (value - first < count) {
      *symbol = index + (value - first);
      return true;
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return false;  // the codes are complete: not reached
}

bool Decoder::Flush() {
  if (pending_ == 0) return true;
  const uint32_t count = pending_;
  pending_ = 0;
  if (write_(writeContext_, window_, count) != 0) {
    writeFailed_ = true;
    return false;
  }
  return true;
}

// Writes out only when the window is full, so pending_ returns to 0 exactly where the circular
// history wraps.
bool Decoder::Emit(uint8_t byte) {
  window_[pending_++] = byte;
  ++produced_;
  if (pending_ < kWindowSize) return true;
  flushedOnce_ = true;
  return Flush();
}

int Decoder::Run() {
  uint32_t mode = 0, dictionaryBits = 0;
  if (!Bits(8, &mode) || !Bits(8, &dictionaryBits)) return kInputEnded;
  if (mode > 1) return kBadMode;
  if (dictionaryBits < 4 || dictionaryBits > 6) return kBadDictionary;
  int result = kDone;
  for (;;) {
    uint32_t flag = 0;
    if (!Bits(1, &flag)) {
      result = kInputEnded;
      break;
    }
    if (flag == 0) {
      uint32_t literal = 0;
      if (!(mode == 1 ? Symbol(kLiteralCode, &literal) : Bits(8, &literal))) {
        result = kInputEnded;
        break;
      }
      if (!Emit(static_cast<uint8_t>(literal))) return kWriteStopped;
      continue;
    }
    uint32_t symbol = 0, extra = 0;
    if (!Symbol(kLengthCode, &symbol) || !Bits(kLengthExtra[symbol], &extra)) {
      result = kInputEnded;
      break;
    }
    const uint32_t length = kLengthBase[symbol] + extra;
    if (length == kEndLength) break;
    uint32_t high = 0, low = 0;
    // Two-byte copies take only 2 low bits, which limits their distance to (63 << 2) + 3 + 1 =
    // 256. Otherwise, 6 bits reach at most 4096, the window size.
    const uint32_t lowBits = length == 2 ? 2 : dictionaryBits;
    if (!Symbol(kDistanceCode, &high) || !Bits(lowBits, &low)) {
      result = kInputEnded;
      break;
    }
    const uint32_t distance = (high << lowBits) + low + 1;
    // Keeps copies away from window bytes not yet set. After one full window, even the largest
    // distance lands on real output.
    if (!flushedOnce_ && distance > produced_) {
      result = kTooFarBack;
      break;
    }
    // Going byte by byte lets a copy read its own output: distance 1 and length 5 repeat the last
    // byte five times.
    for (uint32_t i = 0; i < length; ++i) {
      // pending_ is the window position; the window is circular after a flush.
      const uint8_t byte = window_[(pending_ + kWindowSize - distance) % kWindowSize];
      if (!Emit(byte)) return kWriteStopped;
    }
  }
  // Output decoded before an error is still handed over, and the earlier error outranks a failed
  // write.
  if (!Flush() && result == kDone) result = kWriteStopped;
  return result;
}

struct WholeInput {
  const uint8_t* data;
  uint32_t length;
  bool given;
};

uint32_t ReadOnce(void* context, const uint8_t** data) {
  auto* input = static_cast<WholeInput*>(context);
  if (input->given) return 0;
  input->given = true;
  *data = input->data;
  return input->length;
}

struct BoundedOutput {
  uint8_t* data;
  uint32_t capacity;
  uint32_t used;
};

int WriteBounded(void* context, const uint8_t* data, uint32_t count) {
  auto* output = static_cast<BoundedOutput*>(context);
  // used never exceeds capacity, so the subtraction cannot wrap. A chunk that does not fit is
  // refused whole.
  if (count > output->capacity - output->used) return 1;
  std::memcpy(output->data + output->used, data, count);
  output->used += count;
  return 0;
}

}  // namespace

int ExplodeStream(ExplodeRead read, void* readContext, ExplodeWrite write, void* writeContext) {
  Decoder decoder(read, readContext, write, writeContext);
  return decoder.Run();
}

// On failure *outLen keeps its old value, though out may already hold some decoded chunks.
bool Explode(void* out, uint32_t* outLen, const void* in, uint32_t inLen) {
  WholeInput input{static_cast<const uint8_t*>(in), inLen, false};
  BoundedOutput output{static_cast<uint8_t*>(out), *outLen, 0};
  if (ExplodeStream(ReadOnce, &input, WriteBounded, &output) != kDone) return false;
  *outLen = output.used;
  return true;
}

void ImplodeCompress(void*, uint32_t*, const void*, uint32_t, uint8_t) {}

}  // namespace System_SComp
