/*
 * Checks an encoded file that arrives in pieces of any size and reports which encoded bytes are
 * bad, without producing decoded output. Process first feeds the header to ParseHeader, then
 * settles the span to check once, and then either streams everything through Verify or, with a
 * block table, walks the blocks one by one. feedPos_ is the encoded offset of the next byte
 * expected and block_ the current block; both persist between calls. The caller must therefore
 * continue from the count returned in *length, or from *resume after a Seek. Once finished_ is
 * set, further calls consume nothing until Seek clears it.
 */
#include "kavo/encoding/Verifier.h"

#include <algorithm>

#include "game/encoding/DecoderFrame.h"
#include "game/encoding/internal/Log.h"

namespace kavo {

using encoding::ErrorName;
using encoding::Log;
using encoding::SpanText;

namespace {
constexpr const char* kChannel = "Verifier";
}

Verifier::Verifier() : Decoder(nullptr, nullptr) {}

// Ends the run for good: the entire encoded file is reported as bad, whatever the error was,
// because no single block can be blamed.
Error Verifier::Finish(Error e, FileSpan* bad, bool* done) {
  if (bad) *bad = {0, eSize_};
  *done = true;
  finished_ = true;
  return e;
}

// Works only after the header has been parsed. The one-byte GetSpan finds the block that holds the
// offset; the verifier's own position changes only once both lookups succeed. E_NOT_VERIFIED still
// counts as a completed seek and is passed on to the caller.
Error Verifier::Seek(uint64_t offset, uint32_t flags, uint64_t* resume) {
  if (kind_ == kSubNone) return E_DATA_ERROR;
  uint64_t fo = 0, is = 0, isz = 0, fi = 0;
  uint32_t idx = 0;
  Error e = GetSpan(offset, 1, &fo, &is, &isz, &fi, &idx);
  if (e != E_SUCCESS) return e;
  e = Decoder::Seek(offset, flags, resume);
  if (e != E_SUCCESS && e != E_NOT_VERIFIED) return e;
  block_ = idx;
  finished_ = false;
  feedPos_ = *resume;
  return e;
}

// On entry *length is the number of bytes offered, on return the number used. E_DATA_ERROR with
// *done still false means one bad block, and feeding can go on.
Error Verifier::Process(const uint8_t* p, size_t* length, bool* done, FileSpan* bad) {
  size_t avail = *length, used = 0;
  *length = 0;
  *done = false;
  if (finished_) {
    *done = true;
    return E_SUCCESS;
  }
  // *length was zeroed above, so each return below has to be preceded by this call or the caller
  // would feed the same bytes again.
  auto consumed = [&] {
    *length = used;
  };

  while (kind_ == kSubNone && used < avail) {
    uint32_t flags = kVerify;
    // The end flag needs a known size: with eSize_ 1000, feedPos_ 900 and 100 bytes left, this
    // piece is the last.
    if (keySet_ && feedPos_ + (avail - used) >= eSize_) flags |= kEndOfInput;
    size_t hu = 0;
    bool complete = false;
    Error e = ParseHeader(p + used, avail - used, &hu, flags, &complete);
    used += hu;
    feedPos_ += hu;
    if (e == E_DATA_ERROR) {
      consumed();
      return Finish(E_DATA_ERROR, bad, done);
    }
    if (e != E_SUCCESS && e != E_MISSING_CRYPTKEY) {
      Log(encoding::kLogError, kChannel, "unexpected error processing file header for E-key %s: %s",
          {KeyText(), ErrorName(e)});
      // Neither done nor finished_ is set here, so the next call expects the file again from
      // offset 0.
      Rewind();
      feedPos_ = 0;
      consumed();
      return e;
    }
    if (hu == 0) break;
  }
  if (kind_ == kSubNone) {
    consumed();
    return E_SUCCESS;
  }
  bool table = frame_ && !frame_->tableless();

  // Runs once, after the header. An error return leaves spansReady_ false, so the next call
  // repeats these checks.
  if (!spansReady_) {
    if (table && cSize_ != kNoSize && cSize_ != 0 && cSize_ != frame_->GetCSize()) {
      Log(encoding::kLogError, kChannel, "invalid C-size specified for E-key %s: expected %d, specified %d",
          {KeyText(), frame_->GetCSize(), cSize_});
      consumed();
      return E_INVALID_ARGUMENT;
    }
    uint64_t eSize = KnownESize();
    if (eSpan_.size) {
      // Subtracting instead of adding offset and size avoids wraparound: with size 1000, a span of
      // 200 at 900 fails because 200 > 100.
      if (eSize == kNoSize || eSpan_.offset > eSize || eSpan_.size > eSize - eSpan_.offset) {
        Log(encoding::kLogError, kChannel, "invalid E-span %s for E-key %s (E-size %d)",
            {SpanText(eSpan_), KeyText(), eSize});
        consumed();
        return E_INVALID_ARGUMENT;
      }
      if (table) {
        // Skips blocks that end at or before the span; a block covering 100 to 199 is skipped for
        // a span starting at 200.
        block_ = 0;
        uint64_t bi, bo, be, bd;
        while (block_ < frame_->blockCount() &&
               Decoder::GetBlockBoundaries(block_, &bi, &bo, &be, &bd) == E_SUCCESS && bi + be <= eSpan_.offset)
          ++block_;
      }
    } else if (table && cSpan_.size) {
      uint64_t fo = 0, is = 0, isz = 0, fi = 0;
      uint32_t idx = 0;
      Error e = GetSpan(cSpan_.offset, cSpan_.size, &fo, &is, &isz, &fi, &idx);
      if (e != E_SUCCESS) {
        Log(encoding::kLogError, kChannel, "error converting C-span %s for E-key: %s", {SpanText(cSpan_), ErrorName(e)});
        consumed();
        return e;
      }
      // Widens the range back to the start of its first block, since a block is checked as a
      // whole. With is 500, isz 300 and fi 450 the span becomes 350 bytes at 450, still ending at
      // 800.
      eSpan_ = {fi, isz + (is - fi)};
      block_ = idx;
    } else {
      eSpan_ = {0, eSize == kNoSize ? 0 : eSize};
    }
    spansReady_ = true;
  }

  // Without a block table the data is one continuous stream; each call makes a single Verify call
  // and the span is not consulted.
  if (!table) {
    if (used == avail) {
      consumed();
      return E_SUCCESS;
    }
    uint32_t flags = kVerify;
    if (keySet_ && feedPos_ + (avail - used) >= eSize_) flags |= kEndOfInput;
    size_t n = avail - used;
    bool vdone = false;
    Error e = Verify(p + used, &n, &vdone, flags);
    used += n;
    feedPos_ += n;
    consumed();
    if (e == E_DATA_ERROR) {
      Log(encoding::kLogWarning, kChannel, "bad data at offset %d for E-key %s", {inPos_, KeyText()});
      return Finish(E_DATA_ERROR, bad, done);
    }
    if (e != E_SUCCESS) {
      Log(encoding::kLogError, kChannel, "unexpected error from Verify(), E-Key %s: %s", {KeyText(), ErrorName(e)});
      return Finish(e, bad, done);
    }
    if (keySet_ && feedPos_ >= eSize_) {
      *done = true;
      finished_ = true;
      return E_SUCCESS;
    }
    // Reported as a failure so that a caller looping until done does not spin.
    if (n == 0) {
      Log(encoding::kLogError, kChannel, "internal error: unable to make progress for E-key %s at offset %d",
          {KeyText(), feedPos_});
      return E_FAILURE;
    }
    return E_SUCCESS;
  }

  uint64_t spanEnd = eSpan_.offset + eSpan_.size;
  while (used < avail) {
    uint64_t bi = 0, bo = 0, be = 0, bd = 0;
    Error e = Decoder::GetBlockBoundaries(block_, &bi, &bo, &be, &bd);
    if (e != E_SUCCESS) {
      Log(encoding::kLogError, kChannel, "unexpected error from GetBlockBoundaries(), E-Key %s: %s",
          {KeyText(), ErrorName(e)});
      consumed();
      return Finish(e, bad, done);
    }
    if (block_ >= frame_->blockCount() || bi >= spanEnd) {
      *done = true;
      finished_ = true;
      break;
    }
    // The feed is in front of the block, so bytes are discarded up to the resume point. With
    // feedPos_ 40, a resume point of 100 and 25 bytes at hand, 25 are dropped now and the other 35
    // by later calls.
    if (feedPos_ < bi) {
      uint64_t r = 0;
      e = Decoder::Seek(bo, kSeekVerify, &r);
      if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
        Log(encoding::kLogError, kChannel, "unexpected error from Seek(), E-Key %s: %s", {KeyText(), ErrorName(e)});
        consumed();
        return Finish(e, bad, done);
      }
      if (r < feedPos_) break;
      uint64_t skip = std::min<uint64_t>(r - feedPos_, avail - used);
      used += size_t(skip);
      feedPos_ += skip;
      continue;
    }
    if (feedPos_ >= bi + be) {
      ++block_;
      if (block_ >= frame_->blockCount() || feedPos_ >= eSize_) {
        *done = true;
        finished_ = true;
        break;
      }
      continue;
    }
    const char* stage = "Verify";
    bool bdone = false;
    if (feedPos_ == bi) {
      // A block is entered through Process, which parses its mode header.
      uint64_t r = 0;
      e = Decoder::Seek(bo, kSeekVerify, &r);
      if (e == E_NOT_VERIFIED) e = E_SUCCESS;
      if (e == E_SUCCESS) {
        // One input byte and no output room: Process sees just the first byte of the block, and
        // the rest goes to Verify.
        size_t one = 1, none = 0;
        stage = "Decoder::Process";
        e = Decoder::Process(p + used, &one, nullptr, &none, kVerify | (bi + be == feedPos_ + 1 ? uint32_t(kEndOfInput) : 0u));
        used += one;
        feedPos_ += one;
        if (e == E_NOT_VERIFIED) e = E_SUCCESS;
        if (e == E_SUCCESS && bi + be == feedPos_) bdone = true;
      }
    }
    if (e == E_SUCCESS && !bdone && used < avail) {
      stage = "Verify";
      // Stops at the block's end so that bytes of the next block never enter this one's check.
      size_t n = size_t(std::min<uint64_t>(avail - used, bi + be - feedPos_));
      e = Verify(p + used, &n, &bdone, kVerify);
      used += n;
      feedPos_ += n;
      if (e == E_SUCCESS && n == 0 && !bdone) {
        Log(encoding::kLogError, kChannel, "internal error: unable to make progress for E-key %s at offset %d",
            {KeyText(), feedPos_});
        consumed();
        return E_FAILURE;
      }
    }
    if (e == E_DATA_ERROR) {
      Log(encoding::kLogWarning, kChannel, "bad block %d at offset %d for E-key %s", {block_, bi, KeyText()});
      // Narrows the report to this block and returns at once, so each bad block reaches the caller
      // as its own span.
      if (bad) *bad = {bi, be};
      ++block_;
      consumed();
      if (block_ < frame_->blockCount() && bi + be < spanEnd) {
        // Clears the failed block's state and positions the decoder at the next block. feedPos_
        // stays where it is; the skip above discards what remains of the bad block.
        Rewind();
        uint64_t nbi, nbo, nbe, nbd, r;
        if (Decoder::GetBlockBoundaries(block_, &nbi, &nbo, &nbe, &nbd) == E_SUCCESS) Decoder::Seek(nbo, kSeekVerify, &r);
        return E_DATA_ERROR;
      }
      *done = true;
      finished_ = true;
      return E_DATA_ERROR;
    }
    if (e != E_SUCCESS && e != E_MISSING_CRYPTKEY) {
      Log(encoding::kLogError, kChannel, "unexpected error from %s(), E-Key %s: %s", {stage, KeyText(), ErrorName(e)});
      consumed();
      return Finish(e, bad, done);
    }
    if (bdone || feedPos_ >= bi + be) {
      ++block_;
      if (block_ >= frame_->blockCount() || bi + be >= spanEnd) {
        *done = true;
        finished_ = true;
        break;
      }
    }
  }
  consumed();
  return E_SUCCESS;
}

}  // namespace kavo
