/*
 * Decodes a stream of linked LZ4 blocks across calls that may cut input and output anywhere. A
 * block takes one of three routes: from the caller's input straight to the caller's output, from
 * that input into the window out_, or through in_ when it arrives in pieces. Whichever route is
 * taken, the last 64 KiB decoded must lie directly before the next block, because its matches may
 * refer to them. total_, decoded_ and blockSize_ carry the stream's progress between calls.
 */
#include "kavo/game/encoding/Lz4StreamDecoder.h"

#include <algorithm>
#include <cstring>

#include "base/string/BigEndian.h"
#include "kavo/game/encoding/Lz4Block.h"
#include "kavo/game/encoding/internal/Bytes.h"
#include "kavo/game/encoding/internal/Log.h"

namespace kavo {

namespace {
constexpr const char* kChannel = "LZ4";
// Lets a block that ends at kOutCapacity still have the slack Lz4DecodeBlock wants for its
// fixed-size copies.
constexpr size_t kOutSlack = 32;
}  // namespace

Lz4StreamDecoder::Lz4StreamDecoder() : in_(new uint8_t[kMaxInput]), out_(new uint8_t[kOutCapacity + kOutSlack]) {}

// The buffers keep old bytes, which no longer count once the positions are zero.
void Lz4StreamDecoder::Reset() {
  total_ = decoded_ = 0;
  blockSize_ = 0;
  target_ = kHeaderSize;
  inFill_ = inStart_ = 0;
  pos_ = outFill_ = outRead_ = 0;
}

// args says how many of the values are passed to the log.
Error Lz4StreamDecoder::Fail(const char* format, long long value, long long value2, int args) {
  using encoding::Log;
  if (args == 0)
    Log(encoding::kLogError, kChannel, format);
  else if (args == 1)
    Log(encoding::kLogError, kChannel, format, {value});
  else
    Log(encoding::kLogError, kChannel, format, {value, value2});
  return E_DATA_ERROR;
}

Error Lz4StreamDecoder::Decode(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength,
                               bool endOfInput) {
  size_t inAvail = *inputLength, outRoom = *outputLength;
  size_t used = 0, produced = 0;
  bool decodedDirect = false;  // blocks went straight to the caller's output
  auto finish = [&](Error e) {
    // Direct blocks bypassed out_, so their tail becomes the window's history. produced is at
    // least h, since a direct block starts only with its history already in this output.
    if (decodedDirect) {
      // Keep the stream's recent history for the next call.
      size_t h = size_t(std::min<uint64_t>(decoded_, kHistory));
      std::memcpy(out_.get(), output + produced - h, h);
      pos_ = h;
      outFill_ = outRead_ = 0;
    }
    *inputLength = used;
    *outputLength = produced;
    return e;
  };
  for (;;) {
    bool moved = false;
    // Compact the buffer before topping it up so a whole block fits.
    if (inStart_) {
      std::memmove(in_.get(), in_.get() + inStart_, inFill_ - inStart_);
      inFill_ -= inStart_;
      inStart_ = 0;
    }
    // Blocks have no length field, so a whole one is certain only with target_ bytes at hand or at
    // the end of input. Buffered input and undelivered output must go first to keep the order.
    if (blockSize_ && inFill_ == 0 && outRead_ == outFill_ && decoded_ < total_ &&
        (inAvail - used >= target_ || (endOfInput && used < inAvail))) {
      uint64_t left = total_ - decoded_;
      size_t expected = left < blockSize_ ? size_t(left) : blockSize_;
      size_t history = size_t(std::min<uint64_t>(decoded_, kHistory));
      if (output && outRoom - produced >= expected && produced >= history) {
        // The history this block may refer to already sits in this call's
        // output: decode straight into it, with no copy through the window.
        uint8_t* dst = output + produced;
        size_t consumed = 0;
        int r = encoding::Lz4DecodeBlock(input + used, inAvail - used, dst, expected, outRoom - produced, dst - history,
                                         history, &consumed);
        Error e = Check(r, consumed, expected);
        if (e != E_SUCCESS) return finish(e);
        used += consumed;
        produced += size_t(r);
        decoded_ += uint64_t(r);
        decodedDirect = true;
        continue;
      }
      if (!decodedDirect) {
        // A whole block is in the caller's input: decode it from there.
        Error e = DecodeOne(input + used, inAvail - used, &used);
        if (e != E_SUCCESS) return finish(e);
        continue;
      }
    }
    // Input may be left over here; the caller passes it again in the next call.
    if (decodedDirect) return finish(E_SUCCESS);  // the window must catch up first
    if (inFill_ < target_ && used < inAvail) {
      size_t n = target_ - inFill_ < inAvail - used ? target_ - inFill_ : inAvail - used;
      std::memcpy(in_.get() + inFill_, input + used, n);
      inFill_ += n;
      used += n;
      moved = true;
    }

    if (outRead_ < outFill_) {
      if (produced == outRoom) return finish(E_SUCCESS);
      size_t n = outFill_ - outRead_;
      if (n > outRoom - produced) n = outRoom - produced;
      // With a null output the bytes are dropped but still counted.
      if (output) std::memcpy(output + produced, out_.get() + pos_ + outRead_, n);
      outRead_ += n;
      produced += n;
      if (outRead_ < outFill_) return finish(E_SUCCESS);
      pos_ += outFill_;
      outFill_ = outRead_ = 0;
      // With 64 KiB blocks pos_ goes 65536, 131072, 196608; at the last there is no room for
      // another block, so the newest 64 KiB move to the front and pos_ returns to 65536.
      if (pos_ + kMaxBlock > kOutCapacity) {
        std::memmove(out_.get(), out_.get() + pos_ - kHistory, kHistory);
        pos_ = kHistory;
      }
      moved = true;
    }

    if (inFill_ == 0) return finish(E_SUCCESS);
    if (!endOfInput && inFill_ < target_) {
      // Topping up or draining may have opened another route, so the loop tries again before
      // giving up.
      if (moved) continue;
      return finish(E_SUCCESS);
    }

    if (blockSize_ == 0) {
      if (inFill_ < kHeaderSize) return finish(Fail("truncated LZ4 stream"));
      const uint8_t* h = in_.get();
      if (h[0] != 1) return finish(Fail("unsupported LZ4 stream version %d", h[0], 0, 1));
      unsigned shift = h[9];
      // Tested before the shift, because shifting a 64-bit value by 64 or more is undefined.
      if (shift > 31) return finish(Fail("invalid LZ4 block size shift value %d", shift, 0, 1));
      uint64_t size = uint64_t{1} << shift;
      if (size < 1024 || size > kMaxBlock) return finish(Fail("invalid LZ4 block size %d", (long long)size, 0, 1));
      total_ = Corvanta::BigEndian::Load64(h + 1);
      blockSize_ = uint32_t(size);
      // The most input a full block can need: 65536 + 257 + 16 = 65809 for the largest size, which
      // is exactly kMaxInput.
      target_ = blockSize_ + blockSize_ / 255 + 16;
      inStart_ = kHeaderSize;
      continue;
    }

    size_t consumed = 0;
    Error e = DecodeOne(in_.get(), inFill_, &consumed);
    if (e != E_SUCCESS) return finish(e);
    // Bytes after the block belong to the next one and move to the front on the next pass.
    inStart_ = consumed;
  }
}

// Accepted blocks have consumed input and produced output, so the loop in Decode makes progress
// with each.
Error Lz4StreamDecoder::Check(int r, size_t consumed, size_t expected) {
  if (r < 0) return Fail("LZ4 decompression error (%d)", r, 0, 1);
  if (consumed == 0) return Fail("LZ4 input sequence too long");
  if (r == 0) return Fail("LZ4 empty output block");
  if (size_t(r) != expected)
    return Fail("output block size mismatch (expected %d, actual %d)", (long long)expected, r, 2);
  return E_SUCCESS;
}

// Decodes into the window at pos_ and leaves delivery to Decode. The previous block must be fully
// handed out, as outFill_ and outRead_ are overwritten.
Error Lz4StreamDecoder::DecodeOne(const uint8_t* src, size_t length, size_t* used) {
  if (decoded_ == total_) return Fail("LZ4 data after the end of the stream");
  uint64_t left = total_ - decoded_;
  size_t expected = left < blockSize_ ? size_t(left) : blockSize_;
  size_t consumed = 0;
  size_t history = pos_ < kHistory ? pos_ : kHistory;
  uint8_t* dst = out_.get() + pos_;
  // At pos_ 131072 the capacity is 65568, one full block plus the slack.
  int r = encoding::Lz4DecodeBlock(src, length, dst, expected, kOutCapacity + kOutSlack - pos_, dst - history, history,
                                   &consumed);
  Error e = Check(r, consumed, expected);
  if (e != E_SUCCESS) return e;
  *used += consumed;
  outFill_ = size_t(r);
  outRead_ = 0;
  decoded_ += uint64_t(r);
  return E_SUCCESS;
}

}  // namespace kavo
