// The decoder's header parsing: the object header, its block table and the
// first block's mode, before any content is decoded.

#include <algorithm>

#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/Decompressor.h"
#include "kavo/game/encoding/DecoderCrypt.h"
#include "kavo/game/encoding/DecoderFrame.h"
#include "kavo/game/encoding/internal/DecoderStatus.h"
#include "kavo/game/encoding/internal/Log.h"

namespace kavo {

using encoding::KeyHex;
using encoding::Log;

namespace {
constexpr const char* kChannel = "Decoder";
constexpr size_t kMinHeaderBuffer = 1024;
}  // namespace

// Picks the sub-decoder from the bytes at p: an object has a frame header, a block starts with a
// mode byte. While *need comes back above 0 nothing has been created, so the call can be repeated
// from the first byte with more data.
Error Decoder::ParseBytes(const uint8_t* p, size_t length, size_t* need, uint32_t* headerSize) {
  *need = 0;
  if (!blockMode_) {
    DecoderFrame* f = nullptr;
    Error e = DecoderFrame::Parse(p, length, need, &f, headerSize);
    if (e != E_SUCCESS) {
      Log(encoding::kLogWarning, kChannel, "bad frame header for E-key %s", {KeyText()});
      return e;
    }
    if (*need) return E_SUCCESS;
    f->Configure(keys_, context_, depth_, false);
    if (randomAccess_) f->SetRandomAccess(true);
    if (hashOff_) f->DisableHashChecks();
    frame_ = f;
    kind_ = kSubFrame;
    return E_SUCCESS;
  }
  if (length < 1) {
    *need = 1;
    return E_SUCCESS;
  }
  switch (p[0]) {
    case 'N':
      kind_ = kSubPlain;
      *headerSize = 1;
      return E_SUCCESS;
    case 'Z':
    case '4':
      decompressor_ = AcquireDecompressor(p[0] == 'Z' ? kDecompressZlib : kDecompressLz4);
      kind_ = kSubDecompressor;
      *headerSize = 1;
      return E_SUCCESS;
    case 'E': {
      DecoderCrypt* c = nullptr;
      Error e = DecoderCrypt::Parse(p, length, keys_, context_, depth_, need, &c, headerSize);
      // No object means either that bytes are lacking or that parsing failed. A missing key does
      // create one, which is kept below although e is an error.
      if (!c) {
        if (e == E_SUCCESS) return E_SUCCESS;  // more bytes needed
        if (e == E_DATA_ERROR) Log(encoding::kLogWarning, kChannel, "bad encryption header for E-key %s", {KeyText()});
        return e;
      }
      crypt_ = c;
      kind_ = kSubCrypt;
      // Parse isn't told the block index, so it has to be set before any content is decrypted.
      c->SetBlockIndex(blockIndex_);
      if (randomAccess_) c->SetRandomAccess(true);
      if (hashOff_) c->DisableHashChecks();
      if (e == E_MISSING_CRYPTKEY) missingKey_ = true;
      return e;
    }
    case 'F': {
      if (depth_ >= kMaxNesting) {
        Log(encoding::kLogWarning, kChannel, "blocks nested deeper than %d for E-key %s", {kMaxNesting, KeyText()});
        return E_DATA_ERROR;
      }
      DecoderFrame* f = nullptr;
      uint32_t inner = 0;
      Error e = DecoderFrame::Parse(p + 1, length - 1, need, &f, &inner);
      if (e != E_SUCCESS) {
        Log(encoding::kLogWarning, kChannel, "bad frame header for E-key %s", {KeyText()});
        return e;
      }
      if (*need) {
        *need += 1;
        return E_SUCCESS;
      }
      // The nested table must span the block exactly: a nested object cut short would never feed its
      // last block to its end, and that block's MD5 would go unchecked.
      if (keySet_ && !f->tableless() && f->GetESize() != eSize_ - 1) {
        Log(encoding::kLogWarning, kChannel, "nested object of %d bytes in a block of %d for E-key %s",
            {f->GetESize(), eSize_ - 1, KeyText()});
        // The frame isn't in frame_ yet, so nothing else would release it.
        DecoderFrame::Destroy(f);
        return E_DATA_ERROR;
      }
      // Blocks of a nested frame count as one level deeper, which is what lets the kMaxNesting
      // check end the recursion.
      f->Configure(keys_, context_, depth_ + 1, true);
      if (randomAccess_) f->SetRandomAccess(true);
      if (hashOff_) f->DisableHashChecks();
      frame_ = f;
      kind_ = kSubFrame;
      *headerSize = 1 + inner;
      return E_SUCCESS;
    }
    default:
      Log(encoding::kLogWarning, kChannel, "unrecognized encoding type for E-key %s", {KeyText()});
      return E_DATA_ERROR;
  }
}

// Tries to parse straight from the input and collects bytes in header_ only when they fall short.
// For a 60-byte header, a first call with 5 bytes stores them; a second call with 100 tops up to
// 8, 12 and then 60, and reports 55 used. *complete becomes true once the header is behind, and
// content starts at input + *used.
Error Decoder::ParseHeader(const uint8_t* input, size_t length, size_t* used, uint32_t flags, bool* complete) {
  *used = 0;
  *complete = false;
  if (kind_ != kSubNone) {
    // After a restart the header is fed again: hash it and pass over it.
    if (inPos_ < headerSize_) {
      size_t n = size_t(std::min<uint64_t>(length, headerSize_ - inPos_));
      HashBytes(input, n);
      inPos_ += n;
      *used = n;
    }
    *complete = inPos_ >= headerSize_;
    if (!*complete && (flags & kWholeBlocks)) return E_NOT_ALIGNED;
    return E_SUCCESS;
  }

  for (;;) {
    bool direct = header_.empty();
    const uint8_t* p = direct ? input : header_.data();
    size_t plen = direct ? length : header_.size();
    size_t need = 0;
    uint32_t hs = 0;
    Error e = ParseBytes(p, plen, &need, &hs);
    if (!Soft(e)) {
      // Kept so that the failure outlasts this call.
      sticky_ = e;
      return e;
    }
    if (need == 0) {
      if (direct) {
        *used = hs;
        inPos_ += hs;
      } else {
        size_t extra = header_.size() - hs;  // appended in this call beyond the header
        *used -= extra;
        inPos_ -= extra;
      }
      headerSize_ = hs;
      // The MD5 covers the header too, so hashing starts with its first byte, before any content
      // arrives.
      if (keySet_ && !hashOff_) {
        hashing_ = true;
        compared_ = false;
        md5_.Reset();
        hashed_ = 0;
        HashBytes(p, hs);
      }
      // For an object with a table the hash is compared as soon as the header is in, before a
      // block is decoded. The block contents have their own MD5s in the table.
      if (!blockMode_ && !frame_->tableless() && keySet_) {
        if (hashing_) {
          Error h = CompareHash();
          if (h != E_SUCCESS) return h;
        }
        if (frame_->GetESize() != eSize_) {
          Log(encoding::kLogWarning, kChannel, "encoded size mismatch for E-key %s", {KeyText()});
          sticky_ = E_DATA_ERROR;
          return E_DATA_ERROR;
        }
        // An expected decoded size of 0 or kNoSize counts as not known and isn't compared.
        if (cSize_ != kNoSize && cSize_ != 0 && cSize_ != frame_->GetCSize()) {
          sticky_ = E_INTERNAL_DATA_ERROR;
          return E_INTERNAL_DATA_ERROR;
        }
      }
      header_.clear();
      header_.shrink_to_fit();
      *complete = true;
      return e;
    }
    // The wanted size comes from the input itself, and a 24-bit block count can ask for about 400
    // MB, so it is refused before header_ grows.
    if (need > kMaxHeaderSize || (keySet_ && need > eSize_)) {
      Log(encoding::kLogWarning, kChannel, "header of %d bytes refused for E-key %s", {need, KeyText()});
      sticky_ = E_DATA_ERROR;
      return E_DATA_ERROR;
    }
    if (direct) header_.reserve(std::max(kMinHeaderBuffer, need));
    // Takes only what the header lacks, leaving content bytes in the caller's buffer.
    size_t n = std::min(length - *used, need - header_.size());
    header_.insert(header_.end(), input + *used, input + *used + n);
    *used += n;
    inPos_ += n;
    if (header_.size() < need) {
      // The end of input before a whole header, even before its first byte, is a truncated object;
      // only the caller's closing empty call after an object that just ended is not.
      bool closingCall = justCompleted_ && header_.empty() && length == 0;
      if ((flags & kEndOfInput) && *used == length && !closingCall) {
        Log(encoding::kLogWarning, kChannel, "truncated header for E-key %s", {KeyText()});
        sticky_ = E_DATA_ERROR;
        return E_DATA_ERROR;
      }
      // Running short of input isn't an error by itself: *complete stays false and the next call
      // goes on from header_.
      return (flags & kWholeBlocks) ? E_NOT_ALIGNED : E_SUCCESS;
    }
  }
}

}  // namespace kavo
