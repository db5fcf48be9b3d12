/*
 * Parses a frame header with its table of block sizes and MD5s, then turns a stream of encoded
 * bytes into decoded ones by driving the decoder of the block it stands in. Running sums of the
 * sizes map input positions to output positions and back, which also answers the span and boundary
 * queries without decoding. Parse comes first, then Configure, since opening a block uses the key
 * service and context set there. Process, Verify and Seek share inPos_, outPos_ and handled_, and
 * Process closes a block's decoder when it moves to another. A header without a table gives one
 * block of unknown size that follows a separate path.
 */
#include "kavo/game/encoding/DecoderFrame.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/string/BigEndian.h"
#include "kavo/game/encoding/internal/Bytes.h"
#include "kavo/game/encoding/internal/Log.h"

namespace kavo {

using encoding::Log;

namespace {
constexpr const char* kChannel = "DecoderFrame";
constexpr uint8_t kMagic[4] = {'K', 'V', 'B', 'E'};

// Recycled frame objects; their tables are freed on return.
class FramePool {
 public:
  // Calls make outside the lock, so an allocation doesn't hold up other threads. A recycled frame
  // still has its old scalar fields.
  template <typename Make>
  DecoderFrame* Take(Make make) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        DecoderFrame* f = free_.back();
        free_.pop_back();
        return f;
      }
    }
    return make();
  }
  // Returns false once 64 frames are kept; the caller then still owns the frame and must delete
  // it.
  bool Give(DecoderFrame* f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() >= kKeep) return false;
    free_.push_back(f);
    return true;
  }

 private:
  static constexpr size_t kKeep = 64;
  std::mutex mutex_;
  std::vector<DecoderFrame*> free_;
};

FramePool& Pool() {
  // Never deleted, so frames can still be destroyed by static destructors at exit.
  static FramePool* pool = new FramePool;
  return *pool;
}
}  // namespace

// Bytes 0 to 3 are the magic, 4 to 7 the header size, 8 the table format and 9 to 11 the block
// count, all big-endian. Because *need grows as more becomes known, the caller repeats the call
// from the first header byte with at least that many bytes.
Error DecoderFrame::Parse(const uint8_t* b, size_t length, size_t* need, DecoderFrame** frame, uint32_t* headerSize) {
  *need = 0;
  *frame = nullptr;
  if (length < kMagicSize) {
    *need = kMagicSize;
    return E_SUCCESS;
  }
  if (std::memcmp(b, kMagic, 4) != 0) {
    Log(encoding::kLogWarning, kChannel, "frame header mismatch (bad KVBE file)");
    return E_DATA_ERROR;
  }
  uint32_t hsize = Corvanta::BigEndian::Load32(b + 4);
  uint32_t count = 1;
  // A header size of 0 means that no table follows: the header ends after 8 bytes and the sizes
  // stay unknown.
  bool tableless = hsize == 0;
  if (!tableless) {
    if (length < kTableHeader) {
      *need = kTableHeader;
      return E_SUCCESS;
    }
    count = Corvanta::BigEndian::Load24(b + 9);
    if (b[8] != kTableFormat || count == 0) {
      Log(encoding::kLogWarning, kChannel, "bad table format 0x%x", {unsigned(b[8])});
      return E_DATA_ERROR;
    }
    // Ties the count to the stated size before anything is allocated for it. Two blocks need 12 +
    // 2 * 24 = 60 bytes.
    if (uint64_t{hsize} != kTableHeader + uint64_t{kEntrySize} * count) {
      Log(encoding::kLogWarning, kChannel, "header size mismatch");
      return E_DATA_ERROR;
    }
    if (length < hsize) {
      *need = hsize;
      return E_SUCCESS;
    }
  }

  // The frame may come from the pool, so the lines below have to set every field; one left out
  // would carry over from an earlier object.
  DecoderFrame* f = Pool().Take([] { return new DecoderFrame; });
  f->blocks_.clear();
  f->blocks_.resize(count);
  f->inStart_.assign(count + 1, 0);
  f->outStart_.assign(count + 1, 0);
  f->count_ = count;
  f->tableless_ = tableless;
  f->headerSize_ = tableless ? uint32_t(kMagicSize) : hsize;
  if (!tableless) {
    const uint8_t* e = b + kTableHeader;
    for (uint32_t i = 0; i < count; ++i, e += kEntrySize) {
      FrameBlockInfo& info = f->blocks_[i];
      info.encodedSize = Corvanta::BigEndian::Load32(e);
      info.decodedSize = Corvanta::BigEndian::Load32(e + 4);
      std::memcpy(info.md5, e + 8, 16);
      // Entry i is where block i starts and the last entry is the total: sizes 100 and 50 give 0,
      // 100, 150. The sums are 64-bit because the 32-bit sizes can add up to more than 32 bits
      // hold.
      f->inStart_[i + 1] = f->inStart_[i] + info.encodedSize;
      f->outStart_[i + 1] = f->outStart_[i] + info.decodedSize;
    }
  }
  // The encoded size includes the header while inStart_ doesn't: a 60-byte header and 150 bytes of
  // blocks make 210.
  f->eSize_ = tableless ? 0 : hsize + f->inStart_[count];
  f->cSize_ = tableless ? 0 : f->outStart_[count];
  f->inPos_ = f->outPos_ = 0;
  f->handled_ = kNone;
  f->keys_ = nullptr;
  f->context_ = nullptr;
  f->depth_ = 0;
  f->nested_ = false;
  f->randomAccess_ = f->hashOff_ = f->missingKey_ = false;
  *frame = f;
  *headerSize = f->headerSize_;
  return E_SUCCESS;
}

// Clearing blocks_ deletes the block decoders here, and shrinking frees the tables, so a pooled
// frame holds no large memory.
void DecoderFrame::Destroy(DecoderFrame* frame) {
  if (!frame) return;
  frame->blocks_.clear();
  frame->blocks_.shrink_to_fit();
  frame->inStart_.clear();
  frame->inStart_.shrink_to_fit();
  frame->outStart_.clear();
  frame->outStart_.shrink_to_fit();
  if (!Pool().Give(frame)) delete frame;
}

void DecoderFrame::Configure(IKeyService* keys, QueryContext* context, int depth, bool nested) {
  keys_ = keys;
  context_ = context;
  depth_ = depth;
  nested_ = nested;
}

// Searches the block ends for the first one above the offset, so an offset on a boundary belongs
// to the later block and empty blocks are passed over. With outStart_ 0, 100, 100, 150, offset 100
// gives block 2. The total or more gives count_, which is no valid block.
uint32_t DecoderFrame::BlockByOutput(uint64_t offset) const {
  if (offset >= outStart_[count_]) return count_;
  return uint32_t(std::upper_bound(outStart_.begin() + 1, outStart_.end(), offset) - (outStart_.begin() + 1));
}

uint32_t DecoderFrame::BlockByInput(uint64_t offset) const {
  if (offset >= inStart_[count_]) return count_;
  return uint32_t(std::upper_bound(inStart_.begin() + 1, inStart_.end(), offset) - (inStart_.begin() + 1));
}

// With inStart_ 0, 40, 70 and outStart_ 0, 100, 200, input 40 points to block 1, but at output 60
// block 0 still owes 40 bytes and is returned. Once all input is taken the search starts from
// count_ and steps back the same way, so count_ is returned only when no output is owed.
uint32_t DecoderFrame::CurrentBlock() const {
  uint32_t b = BlockByInput(inPos_);
  // At a block's first input byte the block before keeps going until its
  // output is complete (a decompressor may still hold decoded bytes).
  while (b > 0 && inPos_ == inStart_[b] && outPos_ < outStart_[b]) --b;
  return b;
}

// Does nothing for a block that is already open. Otherwise the new decoder gets the MD5 and sizes
// from the table, and the frame's settings, which it can't have received when they were set.
Error DecoderFrame::Open(uint32_t index) {
  FrameBlockInfo& info = blocks_[index];
  if (info.decoder) return E_SUCCESS;
  std::unique_ptr<Decoder> d(Decoder::CreateBlockDecoder(keys_, context_, index, depth_));
  if (!tableless_) {
    Error e = d->SetEKey(encoding::MakeKey(info.md5, 16), info.encodedSize, info.decodedSize);
    if (e != E_SUCCESS) {
      Log(encoding::kLogError, kChannel, "empty block %d", {index});
      return E_DATA_ERROR;
    }
  }
  if (randomAccess_) d->SetRandomAccess(true);
  if (hashOff_) d->DisableHashChecks();
  info.decoder = std::move(d);
  return E_SUCCESS;
}

void DecoderFrame::Close(uint32_t index) {
  if (index >= count_ || !blocks_[index].decoder) return;
  // The decoder's knowledge of a missing key goes with it, so it is saved in the frame first;
  // AllKeysAvailable depends on it.
  if (blocks_[index].decoder->missingKeySeen()) missingKey_ = true;
  blocks_[index].decoder.reset();
}

Error DecoderFrame::ProcessTableless(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength,
                                     uint32_t flags) {
  size_t inAvail = *inputLength;
  *inputLength = 0;
  size_t room = *outputLength;
  *outputLength = 0;
  Error e = Open(0);
  if (e != E_SUCCESS) return e;
  Decoder* d = blocks_[0].decoder.get();
  uint64_t resume = 0;
  // Seeking to the current output position tells where the decoder wants its next input. If that
  // is 500 and the frame is at 300 with 120 bytes given, all 120 are passed over and the decoder
  // gets none in this call.
  e = d->Seek(outPos_, 0, &resume);
  if (e != E_SUCCESS && e != E_NOT_VERIFIED) return e;
  size_t used = 0;
  if (resume > inPos_) {
    uint64_t skip = std::min<uint64_t>(resume - inPos_, inAvail);
    used = size_t(skip);
    inPos_ += skip;
  }
  size_t in = inAvail - used, out = room;
  e = d->Process(input + used, &in, output, &out, flags);
  inPos_ += in;
  outPos_ += out;
  *inputLength = used + in;
  *outputLength = out;
  if (e == E_MISSING_CRYPTKEY) missingKey_ = true;
  // After a hard error the decoder is dropped, and the next call opens a new one.
  if (e != E_SUCCESS && e != E_MISSING_CRYPTKEY && e != E_NOT_VERIFIED) blocks_[0].decoder.reset();
  return e;
}

// Each pass picks the current block, opens and positions its decoder if the block changed, and
// offers it no more input and output than the block has left. The lengths go in as what is
// available and come out as what was used, on errors too, so that they agree with inPos_ and
// outPos_.
Error DecoderFrame::Process(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength,
                            uint32_t flags) {
  if (tableless_) return ProcessTableless(input, inputLength, output, outputLength, flags);
  size_t inAvail = *inputLength, room = *outputLength, used = 0, produced = 0;
  *inputLength = *outputLength = 0;
  // With neither input nor room no pass could move anything.
  if (!inAvail && !room) return E_FAILURE;
  auto report = [&] {
    *inputLength = used;
    *outputLength = produced;
  };
  Error result = E_SUCCESS;
  bool notVerified = false;
  for (;;) {
    uint32_t b = CurrentBlock();
    if (b == count_) {
      result = E_SUCCESS;
      break;
    }
    uint64_t blockIn = blocks_[b].encodedSize, blockOut = blocks_[b].decodedSize;
    uint64_t inOff = inPos_ - inStart_[b], outOff = outPos_ - outStart_[b];
    // Runs on entering another block. handled_ is set only after the seek has worked, so a failed
    // one is tried again on the next call. Verification is asked for only at input offset 0 of the
    // block, where none of its bytes have gone by.
    if (b != handled_) {
      if (handled_ != kNone) Close(handled_);
      Error e = Open(b);
      if (e != E_SUCCESS) return report(), e;
      uint64_t r = 0;
      e = blocks_[b].decoder->Seek(outOff,
                                   (flags & Decoder::kVerify) && inOff == 0 ? uint32_t(Decoder::kSeekVerify) : 0u, &r);
      if (e != E_SUCCESS && e != E_NOT_VERIFIED) return report(), e;
      handled_ = b;
    }
    Decoder* d = blocks_[b].decoder.get();
    uint64_t wanted = d->inPos_;
    if (wanted > inOff) {
      // The block decoder resumes further on: pass over the bytes before that.
      uint64_t skip = std::min<uint64_t>(wanted - inOff, inAvail - used);
      used += size_t(skip);
      inPos_ += skip;
      if (used == inAvail) break;
      // The block is chosen anew, as the skip has moved inPos_.
      continue;
    }
    // A decoder behind the frame would take later bytes for earlier ones. The one case let through
    // is a decoder at 0 when the block's input is already at its end, since no input is left to
    // misplace.
    if (wanted < inOff && !(wanted == 0 && inOff == blockIn)) {
      Log(encoding::kLogError, kChannel, "block decoder out of step at input offset %d", {inPos_});
      return report(), E_FAILURE;
    }

    // For a block of 100 bytes at offset 80 with 50 bytes at hand, in is 20, which reaches the
    // block's end and sets kEndOfInput. The other 30 belong to later blocks.
    size_t in = size_t(std::min<uint64_t>(blockIn - inOff, inAvail - used));
    size_t out = size_t(std::min<uint64_t>(blockOut - outOff, room - produced));
    uint32_t bflags = flags & ~uint32_t(Decoder::kWholeBlocks);
    if (inOff + in == blockIn) bflags |= Decoder::kEndOfInput;
    Error e = d->Process(input + used, &in, output ? output + produced : nullptr, &out, bflags);
    // Unverified data doesn't stop the loop and is only remembered for the return value. A missing
    // key ends the loop further down, after this pass has been counted.
    if (e == E_NOT_VERIFIED) {
      notVerified = true;
    } else if (e == E_MISSING_CRYPTKEY) {
      result = E_MISSING_CRYPTKEY;
      missingKey_ = true;
    } else if (e != E_SUCCESS) {
      used += in;
      produced += out;
      inPos_ += in;
      outPos_ += out;
      return report(), e;
    }
    // No movement is normal when input or room has run out. It is a data error when both were
    // there, when the output is complete but encoded bytes remain, or when the input is used up
    // but output is still owed.
    if (in == 0 && out == 0 && e != E_MISSING_CRYPTKEY) {
      bool inputLeft = used < inAvail, blockInLeft = inOff < blockIn;
      bool roomLeft = produced < room, outDone = outOff >= blockOut;
      const char* fault = nullptr;
      if (inputLeft && blockInLeft && roomLeft && !outDone)
        fault = "block decoder stalled at input offset %d";
      else if (inputLeft && blockInLeft && outDone)
        fault = "short block at input offset %d";
      else if (!blockInLeft && roomLeft && !outDone)
        fault = "long block at input offset %d";
      if (fault) {
        Log(encoding::kLogError, kChannel, fault, {inPos_});
        return report(), E_DATA_ERROR;
      }
    }
    used += in;
    produced += out;
    inPos_ += in;
    outPos_ += out;
    if (out == 0 && (in == 0 || inPos_ - inStart_[b] == blockIn)) break;
    if (outPos_ == cSize_) break;
    // When verifying, a full output buffer ends the call even if input is left.
    if ((flags & Decoder::kVerify) && produced == room) break;
    if (e == E_MISSING_CRYPTKEY) break;
    if (used < inAvail || produced < room) continue;
    break;
  }
  report();
  // A missing key outranks unverified data.
  if (result != E_SUCCESS) return result;
  return notVerified ? E_NOT_VERIFIED : E_SUCCESS;
}

// Feeds the rest of the block around inputOffset to that block's decoder, never past its end. With
// inStart_ 0, 100, 250, offset 60 and 200 bytes, 40 are given, and kEndOfInput is set because they
// reach 100. An offset at a block's start is done at once and takes nothing. Only inPos_ moves;
// outPos_ stays as it was.
Error DecoderFrame::Verify(uint64_t inputOffset, const uint8_t* input, size_t* inputLength, bool* done,
                           uint32_t flags) {
  *done = false;
  size_t avail = *inputLength;
  *inputLength = 0;
  Decoder* d;
  uint64_t give = avail;
  if (tableless_) {
    Error e = Open(0);
    if (e != E_SUCCESS) return e;
    d = blocks_[0].decoder.get();
  } else {
    uint32_t b = BlockByInput(inputOffset);
    if (b == count_ || inputOffset == inStart_[b]) {
      *done = true;
      return E_SUCCESS;
    }
    if (b != handled_) {
      if (handled_ != kNone) Close(handled_);
      handled_ = b;
    }
    Error e = Open(b);
    if (e != E_SUCCESS) return e;
    d = blocks_[b].decoder.get();
    give = std::min<uint64_t>(avail, inStart_[b + 1] - inputOffset);
    if (inputOffset + give == inStart_[b + 1]) flags |= Decoder::kEndOfInput;
  }
  size_t n = size_t(give);
  Error e = d->Verify(input, &n, done, flags);
  *inputLength = n;
  inPos_ = inputOffset + n;
  if (e == E_MISSING_CRYPTKEY) missingKey_ = true;
  return e;
}

// Finds the block that holds the output offset and lets its decoder choose where to resume. With
// outStart_ 0, 100, 250 and inStart_ 0, 40, 90, offset 130 seeks to 30 in block 1, and a decoder
// answer of 0 makes *resume 40. E_NOT_VERIFIED still moves the positions and is passed on.
Error DecoderFrame::Seek(uint64_t offset, uint32_t flags, uint64_t* resume) {
  if (tableless_) {
    Error e = Open(0);
    if (e != E_SUCCESS) return e;
    uint64_t r = 0;
    e = blocks_[0].decoder->Seek(offset, flags, &r);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) return e;
    inPos_ = r;
    outPos_ = offset;
    *resume = r;
    return e;
  }
  // The end is a valid target but lies in no block, so it is handled before the block lookup.
  if (offset == cSize_) {
    outPos_ = cSize_;
    inPos_ = inStart_[count_];
    if (handled_ != kNone) Close(handled_);
    handled_ = kNone;
    *resume = inPos_;
    return E_SUCCESS;
  }
  if (offset > cSize_) {
    Log(encoding::kLogError, kChannel, "Invalid offset: %d>%d", {offset, cSize_});
    return E_INVALID_ARGUMENT;
  }
  uint32_t b = BlockByOutput(offset);
  if (b != handled_ && handled_ != kNone) Close(handled_);
  Error e = Open(b);
  if (e != E_SUCCESS) return e;
  uint64_t r = 0;
  e = blocks_[b].decoder->Seek(offset - outStart_[b], flags, &r);
  if (e != E_SUCCESS && e != E_NOT_VERIFIED) return e;
  // Marks the block as entered, so Process goes on from here without another seek.
  handled_ = b;
  inPos_ = inStart_[b] + r;
  outPos_ = offset;
  *resume = inPos_;
  return e;
}

Error DecoderFrame::GetBoundaries(uint64_t offset, uint64_t* inputStart, uint64_t* outputStart, uint64_t* encodedSize,
                                  uint64_t* decodedSize) const {
  if (offset >= cSize_) {
    Log(encoding::kLogError, kChannel, "Invalid offset - GetBoundaries: %d>%d", {offset, cSize_});
    return E_INVALID_ARGUMENT;
  }
  uint32_t b = BlockByOutput(offset);
  *inputStart = inStart_[b];
  *outputStart = outStart_[b];
  *encodedSize = blocks_[b].encodedSize;
  *decodedSize = blocks_[b].decodedSize;
  return E_SUCCESS;
}

Error DecoderFrame::GetSpan(uint64_t offset, uint64_t size, uint64_t* inputStart, uint64_t* inputSize,
                            uint64_t* firstOutputStart, uint32_t* firstIndex) const {
  // Written as a subtraction because offset + size could wrap around.
  if (offset > cSize_ || size > cSize_ - offset) {
    Log(encoding::kLogError, kChannel, "Invalid offset - GetSpan: %d+%d>%d", {offset, size, cSize_});
    return E_INVALID_ARGUMENT;
  }
  if (offset == cSize_) {
    // An empty span at the end: nothing to read, no block holds it.
    *inputStart = inStart_[count_];
    *inputSize = 0;
    *firstOutputStart = cSize_;
    *firstIndex = count_;
    return E_SUCCESS;
  }
  uint32_t b0 = BlockByOutput(offset);
  // The span is widened to whole blocks. With outStart_ 0, 100, 250 and inStart_ 0, 40, 90, 20
  // bytes at offset 90 touch blocks 0 and 1 and need input 0 to 90.
  uint32_t b1 = size ? BlockByOutput(offset + size - 1) : b0;
  *inputStart = inStart_[b0];
  *inputSize = inStart_[b1 + 1] - inStart_[b0];
  *firstOutputStart = outStart_[b0];
  *firstIndex = b0;
  const Decoder* d = blocks_[b0].decoder.get();
  // Inside a single plain block whose decoder is already open, the input range can be narrowed to
  // what that decoder reports. If it fails, the whole block stands.
  if (b0 == b1 && d && d->subKind() == Decoder::kSubPlain) {
    uint64_t fo, is, isz, fi;
    uint32_t idx;
    if (d->GetSpan(offset - outStart_[b0], size, &fo, &is, &isz, &fi, &idx) == E_SUCCESS) {
      *inputStart = inStart_[b0] + is;
      *inputSize = isz;
    }
  }
  return E_SUCCESS;
}

Error DecoderFrame::GetBlockBoundaries(uint32_t index, uint64_t* inputStart, uint64_t* outputStart,
                                       uint64_t* encodedSize, uint64_t* decodedSize) const {
  // An index equal to the count is allowed and gives the end positions with sizes of 0.
  if (index > count_) {
    Log(encoding::kLogError, kChannel, "Invalid blockIndex - GetBlockBoundaries: %d>%d", {index, count_});
    return E_INVALID_ARGUMENT;
  }
  *inputStart = inStart_[index];
  *outputStart = outStart_[index];
  *encodedSize = index == count_ ? 0 : blocks_[index].encodedSize;
  *decodedSize = index == count_ ? 0 : blocks_[index].decodedSize;
  return E_SUCCESS;
}

// Rounds outward to every block the output span touches; an empty span gives zero length at the
// start of its block.
Error DecoderFrame::GetInputBlockSpan(uint64_t offset, uint64_t size, FileSpan* span) const {
  if (offset > cSize_ || size > cSize_ - offset) {
    Log(encoding::kLogError, kChannel, "output span out of range");
    return E_INVALID_ARGUMENT;
  }
  if (size == 0) {
    uint32_t b = BlockByOutput(offset);
    *span = {inStart_[b], 0};
    return E_SUCCESS;
  }
  uint32_t b0 = BlockByOutput(offset), b1 = BlockByOutput(offset + size - 1);
  *span = {inStart_[b0], inStart_[b1 + 1] - inStart_[b0]};
  return E_SUCCESS;
}

// Rounds inward, counting only blocks whose input lies wholly in the span. With inStart_ 0, 40,
// 90, 150, offset 10 and size 100 end at 110, so first is 1 and stop is 2, and only block 1
// counts.
Error DecoderFrame::GetOutputBlockSpan(uint64_t offset, uint64_t size, FileSpan* span) const {
  uint64_t total = inStart_[count_];
  if (offset > total || size > total - offset) {
    Log(encoding::kLogError, kChannel, "input span out of range");
    return E_INVALID_ARGUMENT;
  }
  // First block starting at or after the offset, last block ending at or before the end.
  uint32_t first = uint32_t(std::lower_bound(inStart_.begin(), inStart_.end() - 1, offset) - inStart_.begin());
  uint64_t end = offset + size;
  uint32_t stop = uint32_t(std::upper_bound(inStart_.begin(), inStart_.end(), end) - inStart_.begin()) - 1;
  if (first >= stop) {
    *span = {0, 0};
    return E_SUCCESS;
  }
  *span = {outStart_[first], outStart_[stop] - outStart_[first]};
  return E_SUCCESS;
}

Error DecoderFrame::GetBlockIndex(uint64_t offset, uint32_t* index) const {
  if (offset >= cSize_) return E_INVALID_ARGUMENT;
  *index = BlockByOutput(offset);
  return E_SUCCESS;
}

// True for exactly one block: with outStart_ 0, 100, 250, size 100 at offset 0 passes and size 250
// doesn't. At the very end of the output the size isn't looked at.
bool DecoderFrame::IsWholeBlock(uint64_t offset, uint64_t size) const {
  if (offset == cSize_) return true;
  if (offset > cSize_) return false;
  uint32_t b = BlockByOutput(offset);
  return outStart_[b] == offset && size == blocks_[b].decodedSize;
}

// Both counts must meet at the same block end: with inStart_ 0, 40, 90 and outStart_ 0, 100, 250,
// the pair 40 and 100 is a boundary and 40 and 90 is not.
bool DecoderFrame::IsBlockBoundary(uint64_t in, uint64_t out) const {
  if (in == 0 && out == 0) return true;
  auto it = std::lower_bound(inStart_.begin() + 1, inStart_.end(), in);
  // Several blocks may end at the same input offset only when some are empty;
  // any of them matching in both counts makes a boundary.
  for (; it != inStart_.end() && *it == in; ++it) {
    if (outStart_[size_t(it - inStart_.begin())] == out) return true;
  }
  return false;
}

// Gives the input needed for amount more output bytes. If they cross into later blocks, the answer
// runs to the end of the last block touched: with inStart_ 0, 40, 90 and outStart_ 0, 100, 250,
// 120 bytes from the start need 90.
uint64_t DecoderFrame::InputNeededFor(uint64_t amount) const {
  if (tableless_) {
    const Decoder* d = blocks_[0].decoder.get();
    return d ? d->InputNeededFor(amount) : kAllOnes;
  }
  if (amount == 0 || outPos_ >= cSize_) return 0;
  uint32_t b = CurrentBlock();
  if (b == count_) return 0;
  uint64_t end = std::min(outPos_ + amount, cSize_);
  if (end <= outStart_[b + 1]) {
    const Decoder* d = blocks_[b].decoder.get();
    // The decoder's own estimate counts only if it has parsed its header and stands at the frame's
    // output position. Failing that, or if it can't tell, the rest of the block is asked for.
    if (d && d->subKind() != Decoder::kSubNone && d->outPos_ == outPos_ - outStart_[b]) {
      uint64_t n = d->InputNeededFor(end - outPos_);
      if (n != kAllOnes) return n;
    }
    return inStart_[b + 1] - inPos_;
  }
  uint32_t last = BlockByOutput(end - 1);
  return inStart_[last + 1] - inPos_;
}

bool DecoderFrame::GetCurrentBlockRemainder(uint64_t* encoded, uint64_t* decoded) const {
  *encoded = *decoded = 0;
  if (tableless_) return true;
  uint32_t b = CurrentBlock();
  // Both remainders stay 0 between blocks, where none has been started.
  if (b == count_ || (inPos_ == inStart_[b] && outPos_ == outStart_[b])) return true;
  *encoded = inStart_[b + 1] - inPos_;
  *decoded = outStart_[b + 1] - outPos_;
  return true;
}

void DecoderFrame::SetRandomAccess(bool on) {
  // Kept for blocks opened later; the loop reaches only those open now.
  randomAccess_ = on;
  for (auto& b : blocks_)
    if (b.decoder) b.decoder->SetRandomAccess(on);
}

void DecoderFrame::DisableHashChecks() {
  hashOff_ = true;
  for (auto& b : blocks_)
    if (b.decoder) b.decoder->DisableHashChecks();
}

// Judges by blocks opened so far: missingKey_ speaks for closed ones, and open ones are asked
// directly.
bool DecoderFrame::AllKeysAvailable() const {
  if (missingKey_) return false;
  for (auto& b : blocks_)
    if (b.decoder && !b.decoder->AllKeysAvailable()) return false;
  return true;
}

// The table and the configured settings stay, so decoding can start again at the first block
// without another Parse.
void DecoderFrame::Reset() {
  for (auto& b : blocks_) b.decoder.reset();
  inPos_ = outPos_ = 0;
  handled_ = kNone;
  missingKey_ = false;
}

}  // namespace kavo
