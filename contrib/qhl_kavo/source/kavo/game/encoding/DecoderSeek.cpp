// The decoder's random access: seeking, positions, and the translation
// between decoded offsets and the stored blocks that hold them.

#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/Decompressor.h"
#include "kavo/game/encoding/DecoderCrypt.h"
#include "kavo/game/encoding/DecoderFrame.h"
#include "kavo/game/encoding/internal/Log.h"

namespace kavo {

using encoding::KeyHex;
using encoding::Log;

namespace {
constexpr const char* kChannel = "Decoder";
}  // namespace

// Passes the setting to whichever sub-streams exist, without touching rememberedRandomAccess_, so
// Seek can switch it on for a jump and later restore the remembered value.
void Decoder::ApplyRandomAccess(bool on) {
  randomAccess_ = on;
  if (frame_) frame_->SetRandomAccess(on);
  if (crypt_) crypt_->SetRandomAccess(on);
}

// Moves the sub-stream to a decoded offset. *resume counts from the start of the body, so Seek has
// to add headerSize_ to it. A stream that cannot jump leaves the distance in skip_, as decoded
// bytes still to be dropped.
Error Decoder::SeekSub(uint64_t offset, uint32_t flags, uint64_t* resume) {
  bool restart = flags & kSeekRestart;
  *resume = 0;
  switch (kind_) {
    case kSubPlain:
      *resume = offset;
      skip_ = 0;
      return E_SUCCESS;
    case kSubFrame: {
      skip_ = 0;
      if (restart) frame_->Reset();
      Error e = frame_->Seek(offset, flags & ~uint32_t(kSeekRestart), resume);
      // Seek settles on its own whether verification is possible and reports it through its tail,
      // so this answer from the frame counts as success.
      return e == E_NOT_VERIFIED ? E_SUCCESS : e;
    }
    case kSubCrypt:
      if (crypt_->cipher() == CryptStream::kSalsa20) {
        skip_ = 0;
        if (restart) crypt_->Reset();
        Error e = crypt_->Seek(offset, flags & ~uint32_t(kSeekRestart), resume);
        return e == E_NOT_VERIFIED ? E_SUCCESS : e;
      }
      // Any cipher but Salsa20 moves the way a compressed stream does: forward by decoding on,
      // backward by starting over.
      [[fallthrough]];
    case kSubDecompressor:
      // Input must have passed the header, or inPos_ - headerSize_ would wrap. skip_ is added to
      // because an earlier skip may be pending: with outPos_ at 100 and 30 bytes still to drop, a
      // seek to 150 makes it 80.
      if (!restart && offset >= outPos_ && inPos_ >= headerSize_) {
        // Forward inside the stream: keep decoding and drop the bytes in between.
        skip_ += offset - outPos_;
        *resume = inPos_ - headerSize_;
        return E_SUCCESS;
      }
      if (kind_ == kSubCrypt)
        crypt_->Reset();
      else
        ResetDecompressor(decompressor_);
      // *resume is still 0 here, so the body is fed again from its first byte and everything
      // before offset is decoded and dropped.
      skip_ = offset;
      return E_SUCCESS;
    case kSubNone:
      return E_SUCCESS;
  }
  return E_SUCCESS;
}

// Sets the decoded position and tells the caller, in *resume, which byte of the object to feed
// next. An error that has stuck is returned before any state changes. The sub-stream does the
// translation in SeekSub; this method keeps the object-level positions and the running MD5 in step
// with it.
Error Decoder::Seek(uint64_t offset, uint32_t flags, uint64_t* resume) {
  *resume = 0;
  if (sticky_ != E_SUCCESS) return sticky_;
  Error tail = E_SUCCESS;
  // Without a key there is nothing to verify against: the seek goes ahead unverified, and the
  // successful returns below carry E_NOT_VERIFIED.
  if ((flags & kSeekVerify) && !keySet_) {
    flags &= ~uint32_t(kSeekVerify);
    tail = E_NOT_VERIFIED;
  }
  bool verify = flags & kSeekVerify, restart = flags & kSeekRestart;
  // Already in place, so nothing is reset. A verifying seek may stop here only while the running
  // hash is still unbroken.
  if (offset == outPos_ && !restart && !(flags & kSeekForce) && !verifyMode_ && (!verify || hashing_)) {
    *resume = inPos_;
    return tail;
  }
  if (offset) {
    // A restart rewinds to the object's first byte, so it is accepted with offset 0 alone.
    if (restart) {
      Log(encoding::kLogError, kChannel, "Seek sanity check error - %x", {flags});
      return E_INVALID_ARGUMENT;
    }
    ApplyRandomAccess(true);
  } else {
    // Back at the start, the setting remembered before any jump applies again.
    ApplyRandomAccess(rememberedRandomAccess_);
  }

  // In these cases the key is checked against a hash over all the input, so a verifying seek
  // cannot leave any bytes out.
  bool whole = keySet_ && !hashOff_ && (blockMode_ || (frame_ && frame_->tableless()));
  if (verify && whole && kind_ != kSubNone) {
    // Going forward with the hash intact, decoding continues from inPos_ and the bytes in between
    // are hashed but not delivered.
    if (offset >= outPos_ && hashing_ && !verifyMode_) {
      skip_ += offset - outPos_;
      outPos_ = offset;
      *resume = inPos_;
      return tail;
    }
    uint64_t r = 0;
    // Otherwise everything is fed again from byte 0, header included. SeekSub sets skip_ itself,
    // so the real distance has to be stored after the call.
    Error e = SeekSub(0, flags | kSeekRestart, &r);
    if (e != E_SUCCESS) return e;
    inPos_ = 0;
    skip_ = offset;
    hashing_ = true;
    compared_ = false;
    md5_.Reset();
    hashed_ = 0;
    outPos_ = offset;
    verifyMode_ = false;
    *resume = 0;
    return tail;
  }
  // No sub-stream exists yet to translate the offset. It is kept as a count of decoded bytes to
  // drop, and input goes on from where the header reading stands.
  if (kind_ == kSubNone) {
    if (restart) {
      header_.clear();
      inPos_ = 0;
    }
    skip_ = offset;
    outPos_ = offset;
    verifyMode_ = false;
    *resume = inPos_;
    return tail;
  }
  uint64_t r = 0;
  Error e = SeekSub(offset, flags, &r);
  if (e != E_SUCCESS) return e;
  if (restart) {
    inPos_ = 0;
    hashing_ = keySet_ && !hashOff_;
    compared_ = false;
    md5_.Reset();
    hashed_ = 0;
  } else {
    // True when the streaming kinds simply went on from the current input. With an 8-byte header
    // and inPos_ at 50, SeekSub gives 42 and no input byte is missed. The last condition keeps a
    // wrapped subtraction from counting as a match.
    bool continued = (kind_ == kSubDecompressor || (kind_ == kSubCrypt && crypt_->cipher() == CryptStream::kArc4)) &&
                     r == inPos_ - headerSize_ && inPos_ >= headerSize_;
    // Input jumped, so the running MD5 no longer covers a contiguous object and is given up.
    if (!continued) hashing_ = false;
    inPos_ = headerSize_ + r;
  }
  outPos_ = offset;
  verifyMode_ = false;
  *resume = inPos_;
  return tail;
}

Error Decoder::GetPosition(uint64_t* inputPosition, uint64_t* outputPosition) const {
  if (sticky_ != E_SUCCESS) return sticky_;
  *inputPosition = inPos_;
  *outputPosition = outPos_;
  return E_SUCCESS;
}

// Finds the stored block holding a decoded offset. The frame counts input from the body, hence the
// added headerSize_. Without a table the whole body is one block, whose sizes come from the key.
Error Decoder::GetBoundaries(uint64_t offset, uint64_t* inputStart, uint64_t* outputStart, uint64_t* encodedSize,
                             uint64_t* decodedSize) const {
  if (sticky_ != E_SUCCESS) return sticky_;
  if (kind_ == kSubNone) {
    Log(encoding::kLogError, kChannel, "Can't go with Null frame - GetBoundaries");
    return E_INVALID_ARGUMENT;
  }
  if (frame_ && !frame_->tableless()) {
    Error e = frame_->GetBoundaries(offset, inputStart, outputStart, encodedSize, decodedSize);
    if (e == E_SUCCESS) *inputStart += headerSize_;
    return e;
  }
  uint64_t cS = KnownCSize();
  // eSize_ is used below, so the key is required first. An offset equal to the decoded size lies
  // in no block and is refused.
  if (!keySet_ || cS == kNoSize || offset >= cS) {
    Log(encoding::kLogError, kChannel, "For non-frame decoder, the E-key must be set - offset(%d)>cSize(%d)",
        {offset, cS});
    return E_INVALID_ARGUMENT;
  }
  *inputStart = headerSize_;
  *outputStart = 0;
  *encodedSize = eSize_ - headerSize_;
  *decodedSize = cS;
  return E_SUCCESS;
}

// Gives the input needed for a decoded range, together with the start and index of the first block
// it touches.
Error Decoder::GetSpan(uint64_t offset, uint64_t size, uint64_t* firstOutputStart, uint64_t* inputStart,
                       uint64_t* inputSize, uint64_t* firstInputStart, uint32_t* firstBlockIndex) const {
  if (sticky_ != E_SUCCESS) return sticky_;
  if (kind_ == kSubNone) {
    Log(encoding::kLogError, kChannel, "Can't go with Null frame - GetSpan");
    return E_INVALID_ARGUMENT;
  }
  if (frame_ && !frame_->tableless()) {
    uint64_t is = 0, isz = 0, fo = 0;
    uint32_t idx = 0;
    Error e = frame_->GetSpan(offset, size, &is, &isz, &fo, &idx);
    if (e != E_SUCCESS) return e;
    uint64_t bi = 0, bo = 0, be = 0, bd = 0;
    frame_->GetBlockBoundaries(idx, &bi, &bo, &be, &bd);
    *firstOutputStart = fo;
    *inputStart = is + headerSize_;
    *inputSize = isz;
    *firstInputStart = bi + headerSize_;
    *firstBlockIndex = idx;
    return E_SUCCESS;
  }
  uint64_t cS = KnownCSize();
  // Comparing size with cS - offset avoids overflow in offset + size: with cS 100 and offset 60, a
  // size of 50 exceeds 40 and is refused.
  if (!keySet_ || cS == kNoSize || offset > cS || size > cS - offset) {
    Log(encoding::kLogError, kChannel, "For non-frame decoder, the E-key must be set - %d+%d>%d", {offset, size, cS});
    return E_INVALID_ARGUMENT;
  }
  *firstOutputStart = 0;
  *firstInputStart = headerSize_;
  *firstBlockIndex = 0;
  // A plain body maps byte for byte: with an 8-byte header and a mode byte, decoded offset 50 is
  // input byte 59. Any other body has to be read whole.
  if (PlainBody()) {
    uint64_t extra = (frame_ && frame_->tableless()) ? 1 : 0;  // the single block's mode byte
    *inputStart = offset + headerSize_ + extra;
    *inputSize = size;
  } else {
    *inputStart = headerSize_;
    *inputSize = eSize_ - headerSize_;
  }
  return E_SUCCESS;
}

Error Decoder::GetBlockBoundaries(uint32_t index, uint64_t* inputStart, uint64_t* outputStart, uint64_t* encodedSize,
                                  uint64_t* decodedSize) const {
  if (sticky_ != E_SUCCESS) return sticky_;
  if (!frame_ || frame_->tableless()) {
    Log(encoding::kLogError, kChannel, "Invalid argument - GetBlockBoundaries: %d, %d",
        {unsigned(kind_), int(frame_ && frame_->IsFramed())});
    return E_INVALID_ARGUMENT;
  }
  Error e = frame_->GetBlockBoundaries(index, inputStart, outputStart, encodedSize, decodedSize);
  if (e == E_SUCCESS) *inputStart += headerSize_;
  return e;
}

// Same mapping as GetSpan, reduced to one input range; an offset at the very end is accepted with
// size 0.
Error Decoder::GetInputBlockSpan(uint64_t offset, uint64_t size, FileSpan* span) const {
  if (sticky_ != E_SUCCESS) return sticky_;
  if (kind_ == kSubNone) return E_INVALID_ARGUMENT;
  if (frame_ && !frame_->tableless()) {
    Error e = frame_->GetInputBlockSpan(offset, size, span);
    if (e == E_SUCCESS) span->offset += headerSize_;
    return e;
  }
  if (!keySet_) {
    Log(encoding::kLogError, kChannel, "missing E-key in GetInputBlockSpan()");
    return E_INVALID_ARGUMENT;
  }
  uint64_t cS = KnownCSize();
  if (cS == kNoSize || offset > cS || size > cS - offset) {
    Log(encoding::kLogError, kChannel, "output span out of bounds in GetInputBlockSpan()");
    return E_INVALID_ARGUMENT;
  }
  if (PlainBody()) {
    uint64_t extra = (frame_ && frame_->tableless()) ? 1 : 0;
    *span = {offset + headerSize_ + extra, size};
  } else {
    *span = {headerSize_, eSize_ - headerSize_};
  }
  return E_SUCCESS;
}

// The reverse direction: which decoded range a given piece of input yields.
Error Decoder::GetOutputBlockSpan(uint64_t offset, uint64_t size, FileSpan* span) const {
  if (sticky_ != E_SUCCESS) return sticky_;
  if (kind_ == kSubNone) return E_INVALID_ARGUMENT;
  if (frame_ && !frame_->tableless()) {
    // The frame knows nothing of the header, so that part is cut off. With a 60-byte header,
    // offset 50 and size 30 become body offset 0 and size 20; a range wholly inside the header
    // becomes empty.
    if (offset < headerSize_) {
      uint64_t cut = headerSize_ - offset;
      size = size > cut ? size - cut : 0;
      offset = headerSize_;
    }
    return frame_->GetOutputBlockSpan(offset - headerSize_, size, span);
  }
  if (!keySet_) {
    Log(encoding::kLogError, kChannel, "missing E-key in GetOutputBlockSpan()");
    return E_INVALID_ARGUMENT;
  }
  if (offset > eSize_ || size > eSize_ - offset) {
    Log(encoding::kLogError, kChannel, "input span out of bounds in GetOutputBlockSpan()");
    return E_INVALID_ARGUMENT;
  }
  uint64_t cS = KnownCSize();
  // The single block counts only if the input covers it completely. The sum cannot overflow after
  // the check above.
  if (offset <= headerSize_ && offset + size == eSize_ && cS != kNoSize)
    *span = {0, cS};
  else
    *span = {0, 0};
  return E_SUCCESS;
}

uint32_t Decoder::GetBlockCount() const { return frame_ && !frame_->tableless() ? frame_->blockCount() : 0; }

Error Decoder::GetBlockIndex(uint64_t offset, uint32_t* index) const {
  if (sticky_ != E_SUCCESS) return sticky_;
  if (!frame_ || frame_->tableless()) return E_INVALID_ARGUMENT;
  return frame_->GetBlockIndex(offset, index);
}

// Without a table, the one whole block is the full decoded range, and its size must be known.
bool Decoder::IsWholeBlock(uint64_t offset, uint64_t size) const {
  if (frame_ && !frame_->tableless()) return frame_->IsWholeBlock(offset, size);
  uint64_t cS = KnownCSize();
  return keySet_ && cS != kNoSize && offset == 0 && size == cS;
}

// Estimates the input needed to deliver amount more bytes, including what is left of the header.
// kNoSize means it cannot be told, as with compressed data or before the kind is known.
uint64_t Decoder::InputNeededFor(uint64_t amount) const {
  if (amount == 0 || sticky_ != E_SUCCESS) return 0;
  uint64_t header = inPos_ < headerSize_ ? headerSize_ - inPos_ : 0;
  uint64_t n = kNoSize;
  switch (kind_) {
    case kSubNone:
    case kSubDecompressor:
      return kNoSize;
    case kSubPlain:
      // Bytes still to be dropped cost input too: 100 wanted and 20 to skip need 120.
      n = amount + skip_;
      break;
    case kSubCrypt:
      n = crypt_->InputNeededFor(amount);
      break;
    case kSubFrame:
      n = frame_->InputNeededFor(amount);
      break;
  }
  // kNoSize is passed on as it is, since adding the header to it would turn it into an
  // ordinary-looking number.
  return n == kNoSize ? kNoSize : n + header;
}

// Both results are zeroed first, so a false return without a table leaves 0 in each.
bool Decoder::GetCurrentBlockRemainder(uint64_t* encoded, uint64_t* decoded) const {
  *encoded = *decoded = 0;
  if (!frame_ || frame_->tableless()) return false;
  return frame_->GetCurrentBlockRemainder(encoded, decoded);
}

}  // namespace kavo
