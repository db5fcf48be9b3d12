/*
 * Packs data that is rich in zero bytes. A stream is the unpacked length in four big-endian bytes,
 * then tokens: a token below 0x80 stands for token + 3 zeros (3 to 130), and one from 0x80 up is
 * followed by as many literal bytes as its low seven bits + 1 (1 to 128). The compressor sends
 * both kinds through one TokenWriter, whose failure sticks, and changes *outLen only when the
 * whole stream fits.
 */
#include <cstring>

#include "archive/compression/SComp.h"

namespace System_SComp {

bool SparseDecompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen) {
  if (inLen < 5) return false;
  const auto* p = static_cast<const uint8_t*>(in);
  const uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  if (length > *outLen) return false;
  auto* o = static_cast<uint8_t*>(out);
  const uint8_t* end = p + inLen;
  p += 4;
  uint32_t done = 0;
  while (p < end && done < length) {
    const uint8_t token = *p++;
    uint32_t run = token & 0x80 ? (token & 0x7Fu) + 1 : token + 3u;
    // The compressor's tail token may claim more than is left, such as 0x7F (130 zeros) for the
    // last two, so the run is clamped before it is checked against the input.
    if (run > length - done) run = length - done;
    if (token & 0x80) {
      if (run > static_cast<uint32_t>(end - p)) return false;
      std::memmove(o + done, p, run);
      p += run;
    } else {
      std::memset(o + done, 0, run);
    }
    done += run;
  }
  // Tokens that end early leave zeros: the stream is all zero runs from there.
  if (done < length) std::memset(o + done, 0, length - done);
  *outLen = length;
  return true;
}

}  // namespace System_SComp

namespace System_SComp {
namespace {

// Writes tokens strictly before the limit; stops for good once one does not fit.
class TokenWriter {
 public:
  TokenWriter(uint8_t* begin, uint8_t* limit) : at_(begin), limit_(limit) {}
  bool Put(uint8_t token, const uint8_t* bytes = nullptr, uint32_t count = 0) {
    // One byte of room stays unused: with 10 left, a token and 8 bytes fit, but a token and 9 do
    // not.
    if (failed_ || static_cast<size_t>(limit_ - at_) <= count + 1u) return !(failed_ = true);
    *at_++ = token;
    if (count > 0) std::memcpy(at_, bytes, count);
    at_ += count;
    return true;
  }
  uint8_t* At() const { return at_; }
  bool Failed() const { return failed_; }

 private:
  uint8_t* at_;
  uint8_t* limit_;
  bool failed_ = false;
};

void PutLiteral(TokenWriter& w, const uint8_t* p, uint32_t length) {
  while (length >= 130) {
    w.Put(0xFF, p, 128);
    p += 128;
    length -= 128;
  }
  // 129 - 1 does not fit in seven bits and would read back as a one-byte run, hence two tokens.
  if (length == 129) {
    w.Put(0x80, p, 1);
    w.Put(0xFF, p + 1, 128);
  } else if (length > 0) {
    w.Put(static_cast<uint8_t>((length - 1) | 0x80), p, length);
  }
}

// Emits the zero run; returns the zeros it covered (0-2 are left for the next scan).
uint32_t PutZeros(TokenWriter& w, uint32_t zeros) {
  uint32_t covered = 0;
  while (zeros >= 134) {
    w.Put(0x7F);
    zeros -= 130;
    covered += 130;
  }
  // Taking 130 from 131 would leave one zero, too few for a token, so 131 goes out as 3 + 128,
  // tokens 0x00 and 0x7D.
  if (zeros >= 131 && zeros <= 133) {
    w.Put(0x00);
    zeros -= 3;
    covered += 3;
  }
  if (zeros >= 3 && zeros <= 130) {
    w.Put(static_cast<uint8_t>(zeros - 3));
    covered += zeros;
  }
  return covered;
}

}  // namespace

void SparseCompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen, uint8_t) {
  const auto room = static_cast<int32_t>(*outLen);
  if (room < 5) return;
  auto* o = static_cast<uint8_t*>(out);
  const auto* src = static_cast<const uint8_t*>(in);
  o[0] = static_cast<uint8_t>(inLen >> 24);
  o[1] = static_cast<uint8_t>(inLen >> 16);
  o[2] = static_cast<uint8_t>(inLen >> 8);
  o[3] = static_cast<uint8_t>(inLen);
  TokenWriter w(o + 4, o + room);
  uint32_t p = 0;
  while (inLen - p > 3 && !w.Failed()) {
    uint32_t literalEnd = p, zeros = 0;
    for (uint32_t q = p; q < inLen; ++q) {
      if (src[q] == 0) {
        ++zeros;
      } else if (zeros > 2) {
        break;
      } else {
        // One or two zeros between other bytes stay in the literal: A 0 0 B is one run of four.
        literalEnd = q + 1;
        zeros = 0;
      }
    }
    PutLiteral(w, src + p, literalEnd - p);
    p = literalEnd + PutZeros(w, zeros);
  }
  if (p < inLen && !w.Failed()) {
    bool allZero = true;
    for (uint32_t q = p; q < inLen; ++q) allZero = allZero && src[q] == 0;
    if (allZero)
      w.Put(0x7F);
    else
      w.Put(0xFF, src + p, inLen - p);
  }
  if (!w.Failed()) *outLen = static_cast<uint32_t>(w.At() - o);
}

}  // namespace System_SComp
