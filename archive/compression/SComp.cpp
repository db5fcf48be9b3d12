/*
 * Packs a buffer into the smallest block its candidate methods give, and unpacks such blocks. Both
 * directions dispatch on the method byte through the switches below, which must agree on the
 * methods and on which have two stages. Packing runs the sparse stage first and unpacking runs it
 * last. A block as long as the plain data means stored data, so packing must never keep a
 * compressed block of that length. Scratch memory is brought in where input, output or the best
 * candidate would otherwise be overwritten.
 */
#include "archive/compression/SComp.h"

#include <cstring>
#include <memory>

#include "archive/compression/ScratchBuffer.h"
#include "base/file/ErrorState.h"
#include "base/string/Format.h"

namespace System_SComp {
namespace {

using Decoder = bool (*)(void*, uint32_t*, const void*, uint32_t);

constexpr int32_t kCategory = 4;
constexpr int32_t kInvalidParameter = 87;

// Treats the ranges as half-open, so buffers that merely touch do not overlap: 10 bytes at 100 and
// a range starting at 110 are separate. Integers are compared because ordering pointers into
// unrelated arrays is unspecified.
bool Overlaps(const void* a, uint32_t aLen, const void* b, uint32_t bLen) {
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bLen && pb < pa + aLen;
}

// The decoder list of a method byte; false for an unknown byte.
bool DecodersOf(uint8_t method, Decoder* first, Decoder* second) {
  *second = nullptr;
  switch (method) {
    case METHOD_ZLIB:
      *first = ZlibDecompress;
      return true;
    case METHOD_IMPLODE:
      *first = Explode;
      return true;
    case METHOD_LZMA:
      *first = LzmaDecompress;
      return true;
    case METHOD_BZIP2:
      *first = Bzip2Decompress;
      return true;
    case METHOD_SPARSE:
      *first = SparseDecompress;
      return true;
    case METHOD_SPARSE_ZLIB:
      *first = ZlibDecompress;
      *second = SparseDecompress;
      return true;
    case METHOD_SPARSE_BZIP2:
      *first = Bzip2Decompress;
      *second = SparseDecompress;
      return true;
    default:
      return false;
  }
}

using Encoder = void (*)(void*, uint32_t*, const void*, uint32_t, uint8_t);

// Asks the decoder switch, so Compress accepts only methods that Decompress can dispatch.
bool IsKnownMethod(uint8_t method) {
  Decoder first, second;
  return DecodersOf(method, &first, &second);
}

// For a two-stage method this is just the second encoder; Compress runs the sparse stage itself.
Encoder EncoderOf(uint8_t method) {
  switch (method) {
    case METHOD_ZLIB:
    case METHOD_SPARSE_ZLIB:
      return ZlibCompress;
    case METHOD_IMPLODE:
      return ImplodeCompress;
    case METHOD_BZIP2:
    case METHOD_SPARSE_BZIP2:
      return Bzip2Compress;
    case METHOD_LZMA:
      return LzmaCompress;
    case METHOD_SPARSE:
      return SparseCompress;
    default:
      return nullptr;
  }
}

// Must match the methods for which DecodersOf sets a second decoder.
bool IsTwoStage(uint8_t method) { return method == METHOD_SPARSE_ZLIB || method == METHOD_SPARSE_BZIP2; }

}  // namespace

bool Compress(void* dst, uint32_t* dstLen, uint8_t* needsChecksum, const void* src, uint32_t srcLen, uint32_t count,
              const CompressionItem* items) {
  *needsChecksum = 0;
  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  if (count == 0) {
    if (dst != src) std::memmove(dst, src, srcLen);
    *dstLen = srcLen;
    *needsChecksum = 1;
    return true;
  }
  // Checking the whole list first means an unknown method fails before dst is touched, and
  // EncoderOf cannot return null in the loop below.
  for (uint32_t i = 0; i < count; ++i) {
    if (!IsKnownMethod(items[i].method)) {
      Corvanta::PushError(items[i].method, "System_SComp::Compress - Unrecognized Compression Type", kCategory);
      return false;
    }
  }
  const bool overlap = Overlaps(dst, *dstLen, src, srcLen);
  // Candidates are built in dst unless that would clobber the input or the
  // best result so far; the scratch buffer holds two candidate areas and
  // the sparse stage of a two-stage method.
  ScratchBuffer scratch;
  bool needScratch = overlap || count > 1;
  for (uint32_t i = 0; i < count; ++i) needScratch = needScratch || IsTwoStage(items[i].method);
  if (srcLen >= 2 && needScratch && !scratch.Resize(3 * srcLen)) return false;

  const uint8_t* best = in;
  uint32_t bestLen = srcLen;
  // Stays 0 when no candidate wins, so stored data reports that it needs a checksum.
  uint8_t lastMethod = 0;
  // Inputs under 2 bytes are stored: one method byte plus a payload could not be shorter, and
  // srcLen - 1 would wrap for 0.
  for (uint32_t i = 0; srcLen >= 2 && i < count; ++i) {
    const uint8_t method = items[i].method;
    uint8_t* target = out;
    // Without overlap, winners alternate between out and the first scratch area. With overlap, out
    // is left alone until the end, and the two scratch areas take turns.
    if (overlap || best == out) {
      target = scratch.Data() == best ? scratch.Data() + srcLen : scratch.Data();
    }
    // One byte is kept for the method. For 100 input bytes the room is 99 and a payload must be at
    // most 98, so the block is at most 99 and cannot be mistaken for stored data.
    const uint32_t room = srcLen - 1;
    uint32_t length = room;
    if (IsTwoStage(method)) {
      uint8_t* sparse = scratch.Data() + 2 * srcLen;
      uint32_t sparseLength = room;
      SparseCompress(sparse, &sparseLength, in, srcLen, items[i].level);
      if (sparseLength >= room) continue;
      // The second stage has to shrink the sparse data further: from 60 sparse bytes, only a
      // result of 58 or less is kept.
      length = sparseLength - 1;
      EncoderOf(method)(target + 1, &length, sparse, sparseLength, items[i].level);
      if (length >= sparseLength - 1) continue;
    } else {
      EncoderOf(method)(target + 1, &length, in, srcLen, items[i].level);
      if (length >= room) continue;
    }
    if (length + 1 <= bestLen) {
      target[0] = method;
      best = target;
      bestLen = length + 1;
      lastMethod = method;
    }
  }
  // Comes last because out may overlap the input, which each encoder reads afresh. memmove is
  // needed as best may still be that input.
  if (best != out) std::memmove(out, best, bestLen);
  *dstLen = bestLen;
  *needsChecksum = lastMethod == METHOD_ZLIB || lastMethod == METHOD_BZIP2 || lastMethod == METHOD_LZMA ? 0 : 1;
  return true;
}

bool Decompress(void* dst, uint32_t* dstLen, const void* src, uint32_t srcLen) {
  const uint32_t expected = *dstLen;
  if (srcLen == 0 || srcLen > expected) {
    char message[Corvanta::String::kMessageSize];
    Corvanta::String::FormatMessage(message, "%s - size error %u %u %u", "Decompress", expected, srcLen,
                                    srcLen == 0 ? 0u : static_cast<unsigned>(*static_cast<const uint8_t*>(src)));
    Corvanta::PushError(kInvalidParameter, message, kCategory);
    return false;
  }
  // Must precede the method lookup: stored data has no method byte, and its first byte may look
  // like one.
  if (srcLen == expected) {
    if (dst != src) std::memmove(dst, src, srcLen);
    return true;
  }
  const auto* block = static_cast<const uint8_t*>(src);
  Decoder first = nullptr;
  Decoder second = nullptr;
  if (!DecodersOf(block[0], &first, &second)) {
    Corvanta::PushError(block[0], "System_SComp::Decompress - Unrecognized Compression Type", kCategory);
    return false;
  }
  const uint8_t* payload = block + 1;
  const uint32_t payloadLen = srcLen - 1;
  ScratchBuffer scratch;
  if (second == nullptr) {
    // A decoder writing over its own input gets a copy of the input: it
    // is the smaller of the two, and its size is what was really stored.
    if (Overlaps(dst, expected, payload, payloadLen)) {
      if (!scratch.Resize(payloadLen)) return false;
      std::memcpy(scratch.Data(), payload, payloadLen);
      payload = scratch.Data();
    }
    // Decoders may produce less than expected and still succeed, so callers needing an exact size
    // must compare *dstLen afterwards.
    uint32_t length = expected;
    if (!first(dst, &length, payload, payloadLen)) return false;
    *dstLen = length;
    return true;
  }
  // Two stages: the first writes into the scratch buffer, the second from
  // there into dst.
  if (!scratch.Resize(expected)) return false;
  // Compress keeps a sparse stage only if it is shorter than srcLen - 1, so the expected length is
  // room enough here. The payload is fully read before dst is written, so overlap needs no extra
  // copy.
  uint32_t middle = expected;
  if (!first(scratch.Data(), &middle, payload, payloadLen)) return false;
  uint32_t length = expected;
  if (!second(dst, &length, scratch.Data(), middle)) return false;
  *dstLen = length;
  return true;
}

}  // namespace System_SComp
