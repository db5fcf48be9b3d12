/*
 * Checks an encoded object, pushed in pieces of any size, and reports damaged stretches as spans
 * of encoded bytes. Process first parses headers, then settles the span to check once, then
 * verifies either block by block or, without a block table, as a whole. feedPos_ is the encoded
 * offset of the next input byte and block_ the block being checked; both carry the state from call
 * to call. A bad block need not end the run, but once finished_ is set Process takes no more input
 * until a successful Seek clears it.
 */
#include "kavo/encoding/Verifier.h"

#include <algorithm>

#include "kavo/game/encoding/DecoderFrame.h"
#include "kavo/game/encoding/internal/Log.h"

namespace kavo {

using encoding::ErrorName;
using encoding::Log;
using encoding::SpanText;

namespace {
constexpr const char* kChannel = "Verifier";
}

Verifier::Verifier() : Decoder(nullptr, nullptr) {}

// Ends the run for good with e and blames the whole object, since no single block can be named.
Error Verifier::Finish(Error e, FileSpan* bad, bool* done) {
  if (bad) *bad = {0, eSize_};
  *done = true;
  finished_ = true;
  return e;
}

Error Verifier::Seek(uint64_t offset, uint32_t flags, uint64_t* resume) {
  if (kind_ == kSubNone) return E_DATA_ERROR;
  uint64_t fo = 0, is = 0, isz = 0, fi = 0;
  uint32_t idx = 0;
  // The block index is looked up before the decoder moves; block_, feedPos_ and finished_ change
  // only after both calls have succeeded, E_NOT_VERIFIED counting as success.
  Error e = GetSpan(offset, 1, &fo, &is, &isz, &fi, &idx);
  if (e != E_SUCCESS) return e;
  e = Decoder::Seek(offset, flags, resume);
  if (e != E_SUCCESS && e != E_NOT_VERIFIED) return e;
  block_ = idx;
  finished_ = false;
  // The caller must feed from *resume on, as later input is taken to start at this offset.
  feedPos_ = *resume;
  return e;
}

Error Verifier::Process(const uint8_t* p, size_t* length, bool* done, FileSpan* bad) {
  // On entry *length is the number of bytes offered, on return the number consumed.
  const size_t avail = *length;
  size_t used = 0;
  *length = 0;
  *done = false;
  if (finished_) {
    *done = true;
    return E_SUCCESS;
  }
  Error e = ProcessAvailable(p, avail, &used, done, bad);
  *length = used;
  return e;
}

Error Verifier::ProcessAvailable(const uint8_t* p, size_t avail, size_t* used, bool* done, FileSpan* bad) {
  Error e = ParseHeaders(p, avail, used, done, bad);
  // Still kSubNone without an error means that the header needs more input, so the caller is
  // simply to go on feeding.
  if (e != E_SUCCESS || kind_ == kSubNone) return e;
  const bool table = frame_ && !frame_->tableless();
  // The flag is set only after success, so a rejected span is examined again on the next call.
  if (!spansReady_) {
    e = PrepareSpans(table);
    if (e != E_SUCCESS) return e;
    spansReady_ = true;
  }
  return table ? VerifyBlocks(p, avail, used, done, bad) : VerifyTableless(p, avail, used, done, bad);
}

Error Verifier::ParseHeaders(const uint8_t* p, size_t avail, size_t* used, bool* done, FileSpan* bad) {
  while (kind_ == kSubNone && *used < avail) {
    uint32_t flags = kVerify;
    // The flag is raised once the bytes at hand reach the object's end: with eSize_ 100 and
    // feedPos_ 90, ten available bytes are enough.
    if (keySet_ && feedPos_ + (avail - *used) >= eSize_) flags |= kEndOfInput;
    size_t hu = 0;
    bool complete = false;
    Error e = ParseHeader(p + *used, avail - *used, &hu, flags, &complete);
    *used += hu;
    feedPos_ += hu;
    if (e == E_DATA_ERROR) return Finish(E_DATA_ERROR, bad, done);
    if (e != E_SUCCESS && e != E_MISSING_CRYPTKEY) {
      Log(encoding::kLogError, kChannel, "unexpected error processing file header for E-key %s: %s",
          {KeyText(), ErrorName(e)});
      // Unlike damaged data, these errors do not finish the run: the decoder and feedPos_ both
      // return to the start, and they must do so together to stay in step.
      Rewind();
      feedPos_ = 0;
      return e;
    }
    // No progress on the bytes at hand; without this exit the loop would spin on the same input.
    if (hu == 0) break;
  }
  return E_SUCCESS;
}

Error Verifier::PrepareSpans(bool table) {
  // A C-size of 0 or kNoSize counts as not given and is not compared.
  if (table && cSize_ != kNoSize && cSize_ != 0 && cSize_ != frame_->GetCSize()) {
    Log(encoding::kLogError, kChannel, "invalid C-size specified for E-key %s: expected %d, specified %d",
        {KeyText(), frame_->GetCSize(), cSize_});
    return E_INVALID_ARGUMENT;
  }
  uint64_t eSize = KnownESize();
  if (eSpan_.size) {
    // Subtracting after the offset check avoids the overflow that offset + size could have. With
    // E-size 100 and offset 90, a size of 20 exceeds the remaining 10 and is rejected.
    if (eSize == kNoSize || eSpan_.offset > eSize || eSpan_.size > eSize - eSpan_.offset) {
      Log(encoding::kLogError, kChannel, "invalid E-span %s for E-key %s (E-size %d)",
          {SpanText(eSpan_), KeyText(), eSize});
      return E_INVALID_ARGUMENT;
    }
    if (table) {
      block_ = 0;
      uint64_t bi, bo, be, bd;
      // Passes over blocks that end at or before the span. With blocks at 60 and 70, ten bytes
      // each, an offset of 70 selects the second, while 69 selects the first, which is then
      // checked from its own start.
      while (block_ < frame_->blockCount() && Decoder::GetBlockBoundaries(block_, &bi, &bo, &be, &bd) == E_SUCCESS &&
             bi + be <= eSpan_.offset)
        ++block_;
    }
  } else if (table && cSpan_.size) {
    uint64_t fo = 0, is = 0, isz = 0, fi = 0;
    uint32_t idx = 0;
    Error e = GetSpan(cSpan_.offset, cSpan_.size, &fo, &is, &isz, &fi, &idx);
    if (e != E_SUCCESS) {
      Log(encoding::kLogError, kChannel, "error converting C-span %s for E-key: %s", {SpanText(cSpan_), ErrorName(e)});
      return e;
    }
    // Widens the span back to fi while keeping its end: is 120, isz 50 and fi 100 give offset 100
    // and size 70, ending at 170 either way.
    eSpan_ = {fi, isz + (is - fi)};
    block_ = idx;
  } else {
    eSpan_ = {0, eSize == kNoSize ? 0 : eSize};
  }
  return E_SUCCESS;
}

Error Verifier::VerifyTableless(const uint8_t* p, size_t avail, size_t* used, bool* done, FileSpan* bad) {
  if (*used == avail) return E_SUCCESS;
  uint32_t flags = kVerify;
  if (keySet_ && feedPos_ + (avail - *used) >= eSize_) flags |= kEndOfInput;
  size_t n = avail - *used;
  bool vdone = false;
  Error e = Verify(p + *used, &n, &vdone, flags);
  *used += n;
  feedPos_ += n;
  if (e == E_DATA_ERROR) {
    Log(encoding::kLogWarning, kChannel, "bad data at offset %d for E-key %s", {inPos_, KeyText()});
    return Finish(E_DATA_ERROR, bad, done);
  }
  if (e != E_SUCCESS) {
    Log(encoding::kLogError, kChannel, "unexpected error from Verify(), E-Key %s: %s", {KeyText(), ErrorName(e)});
    return Finish(e, bad, done);
  }
  // Tested before the progress check, so that reaching the end counts as done even if this call
  // consumed nothing.
  if (keySet_ && feedPos_ >= eSize_) {
    *done = true;
    finished_ = true;
    return E_SUCCESS;
  }
  // Input was on hand here, so consuming none of it would have the caller offer the same bytes
  // forever.
  if (n == 0) {
    Log(encoding::kLogError, kChannel, "internal error: unable to make progress for E-key %s at offset %d",
        {KeyText(), feedPos_});
    return E_FAILURE;
  }
  return E_SUCCESS;
}

Error Verifier::VerifyBlocks(const uint8_t* p, size_t avail, size_t* used, bool* done, FileSpan* bad) {
  const uint64_t spanEnd = eSpan_.offset + eSpan_.size;
  while (*used < avail) {
    Block b;
    Error e = Decoder::GetBlockBoundaries(block_, &b.in, &b.out, &b.size, &b.decoded);
    if (e != E_SUCCESS) {
      Log(encoding::kLogError, kChannel, "unexpected error from GetBlockBoundaries(), E-Key %s: %s",
          {KeyText(), ErrorName(e)});
      return Finish(e, bad, done);
    }
    // Blocks are checked whole: one that starts before spanEnd is included even if it ends beyond
    // it.
    if (block_ >= frame_->blockCount() || b.in >= spanEnd) return Done(done);
    // For a block at 100 of 50 bytes, position 90 skips forward, 150 moves to the next block, and
    // 100 to 149 feeds this one.
    if (feedPos_ < b.in) {
      bool stalled = false;
      e = SkipToBlock(b, avail, used, &stalled);
      if (e != E_SUCCESS) return Finish(e, bad, done);
      if (stalled) break;
      continue;
    }
    if (feedPos_ >= b.in + b.size) {
      ++block_;
      if (block_ >= frame_->blockCount() || feedPos_ >= eSize_) return Done(done);
      continue;
    }
    const char* stage = "Verify";
    bool blockDone = false, stuck = false;
    e = FeedBlock(p, avail, used, b, &blockDone, &stuck, &stage);
    if (stuck) return E_FAILURE;
    if (e == E_DATA_ERROR) return BadBlock(b, spanEnd, done, bad);
    // A missing key is tolerated, and the loop goes on with the block.
    if (e != E_SUCCESS && e != E_MISSING_CRYPTKEY) {
      Log(encoding::kLogError, kChannel, "unexpected error from %s(), E-Key %s: %s", {stage, KeyText(), ErrorName(e)});
      return Finish(e, bad, done);
    }
    if (blockDone || feedPos_ >= b.in + b.size) {
      ++block_;
      if (block_ >= frame_->blockCount() || b.in + b.size >= spanEnd) return Done(done);
    }
  }
  return E_SUCCESS;
}

Error Verifier::Done(bool* done) {
  *done = true;
  finished_ = true;
  return E_SUCCESS;
}

// Consumes input unread up to the offset r at which the decoder wants to resume for block b. If
// less is available, the rest is skipped on later calls: from 100 to 150 with 20 bytes on hand,
// feedPos_ becomes 120.
Error Verifier::SkipToBlock(const Block& b, size_t avail, size_t* used, bool* stalled) {
  uint64_t r = 0;
  Error e = Decoder::Seek(b.out, kSeekVerify, &r);
  if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
    Log(encoding::kLogError, kChannel, "unexpected error from Seek(), E-Key %s: %s", {KeyText(), ErrorName(e)});
    return e;
  }
  // Pushed input cannot be taken back, so a resume point behind feedPos_ stops the loop with the
  // remaining bytes unconsumed.
  if (r < feedPos_) {
    *stalled = true;
    return E_SUCCESS;
  }
  uint64_t skip = std::min<uint64_t>(r - feedPos_, avail - *used);
  *used += size_t(skip);
  feedPos_ += skip;
  return E_SUCCESS;
}

// Feeds block b from feedPos_, which must lie inside it. The first byte goes through Process and
// the others through Verify; *stage names the call in progress for the caller's error message.
Error Verifier::FeedBlock(const uint8_t* p, size_t avail, size_t* used, const Block& b, bool* blockDone, bool* stuck,
                          const char** stage) {
  const uint64_t end = b.in + b.size;
  Error e = E_SUCCESS;
  if (feedPos_ == b.in) {
    // A block is entered through Process, which parses its mode header.
    uint64_t r = 0;
    e = Decoder::Seek(b.out, kSeekVerify, &r);
    if (e == E_NOT_VERIFIED) e = E_SUCCESS;
    if (e == E_SUCCESS) {
      // Just one byte is passed, with no output room. If it is the block's only byte, it is
      // flagged as the end of input and the block is done without reaching Verify.
      size_t one = 1, none = 0;
      *stage = "Decoder::Process";
      e = Decoder::Process(p + *used, &one, nullptr, &none,
                           kVerify | (end == feedPos_ + 1 ? uint32_t(kEndOfInput) : 0u));
      *used += one;
      feedPos_ += one;
      if (e == E_NOT_VERIFIED) e = E_SUCCESS;
      if (e == E_SUCCESS && end == feedPos_) *blockDone = true;
    }
  }
  if (e == E_SUCCESS && !*blockDone && *used < avail) {
    *stage = "Verify";
    // Capped at the block's end so that bytes of the next block are left for its own Seek: with
    // 500 bytes on hand and 120 left in the block, n is 120.
    size_t n = size_t(std::min<uint64_t>(avail - *used, end - feedPos_));
    e = Verify(p + *used, &n, blockDone, kVerify);
    *used += n;
    feedPos_ += n;
    if (e == E_SUCCESS && n == 0 && !*blockDone) {
      Log(encoding::kLogError, kChannel, "internal error: unable to make progress for E-key %s at offset %d",
          {KeyText(), feedPos_});
      *stuck = true;
    }
  }
  return e;
}

// Reports block b alone and moves on to its successor. While blocks remain in the span, *done
// stays false although an error is returned, so the caller can keep feeding. feedPos_ is left
// alone because the input has not moved; any unread rest of the bad block is skipped by
// SkipToBlock.
Error Verifier::BadBlock(const Block& b, uint64_t spanEnd, bool* done, FileSpan* bad) {
  Log(encoding::kLogWarning, kChannel, "bad block %d at offset %d for E-key %s", {block_, b.in, KeyText()});
  if (bad) *bad = {b.in, b.size};
  ++block_;
  if (block_ < frame_->blockCount() && b.in + b.size < spanEnd) {
    // Ready for the caller to go on with the next block.
    Rewind();
    uint64_t nbi, nbo, nbe, nbd, r;
    if (Decoder::GetBlockBoundaries(block_, &nbi, &nbo, &nbe, &nbd) == E_SUCCESS) Decoder::Seek(nbo, kSeekVerify, &r);
    return E_DATA_ERROR;
  }
  *done = true;
  finished_ = true;
  return E_DATA_ERROR;
}

}  // namespace kavo
