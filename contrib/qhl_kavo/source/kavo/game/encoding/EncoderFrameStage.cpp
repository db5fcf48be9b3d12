// The framing stage: the object header with its block table and digests,
// and the encoded blocks in order.

#include <algorithm>
#include <cstring>

#include "base/string/BigEndian.h"
#include "kavo/encoding/EncodingSpec.h"
#include "kavo/game/encoding/internal/EncoderStage.h"
#include "kavo/game/encoding/internal/Log.h"
#include "kavo/game/encoding/internal/Md5.h"

namespace kavo {
namespace encoding {
namespace {

constexpr const char* kFrameChannel = "EncoderFrame";
constexpr uint8_t kMagic[4] = {'K', 'V', 'B', 'E'};

// ----- frames -----
struct FrameBlock {
  // Fixed when the layout is made. The encoded size and digest below are known only once the block
  // is complete, when Finish copies them into its table entry.
  uint64_t decodedSize = 0;
  uint64_t encodedSize = 0;
  uint8_t md5[16] = {};
  std::unique_ptr<Encoder> encoder;
  std::string spec;
  std::vector<uint8_t> buffer;  // blocks that need a header area
  // End of the collected bytes. It starts behind the header area, so header and payload count
  // together; bufferRead marks how much has gone to the caller.
  size_t bufferFill = 0;
  size_t bufferRead = 0;
  bool collected = false;
};

// Works in two modes. Table-less, the single encoder's output passes straight through and the
// header is ready from the start. With a table, blocks run strictly one after another through
// current_ and blockConsumed_, and Finish fills the header only after the last one, so a caller
// must reserve HeaderSize() bytes and copy Header() once Done() holds.
class FrameStage : public EncoderStage {
 public:
  // Table-less: one stage, its output follows the 8 header bytes.
  explicit FrameStage(std::unique_ptr<Encoder> single) : tableless_(true) {
    // The encoder is moved in first because its size and its header are read right after; it must
    // not be null.
    blocks_.resize(1);
    blocks_[0].encoder = std::move(single);
    blocks_[0].decodedSize = blocks_[0].encoder->totalSize();
    blocks_[0].encoder->SetBlockIndex(0);
    BuildHeaderArea();
  }
  FrameStage(std::vector<FrameBlock> blocks, bool nested) : blocks_(std::move(blocks)), nested_(nested) {
    BuildHeaderArea();
  }

  Error Process(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen, uint64_t, uint64_t) override {
    return tableless_ ? ProcessTableless(in, inLen, out, outLen) : ProcessTable(in, inLen, out, outLen);
  }
  bool Done(uint64_t, uint64_t) const override { return done_; }
  size_t HeaderSize() const override { return header_.size(); }
  const uint8_t* Header() const override { return header_.data(); }
  // Leaves key untouched until the last byte is encoded, since the digest does not exist earlier.
  bool EKey(uint8_t* key) const override {
    if (!done_) return false;
    std::memcpy(key, ekey_, 16);
    return true;
  }
  // Keeps the encoders, their indexes and the decoded sizes, so the same layout can encode another
  // input of equal length. The encoders are reset before BuildHeaderArea, which copies the inner
  // header and restarts the digest in table-less mode.
  void Reset() override {
    for (auto& b : blocks_) {
      b.encoder->Reset();
      b.encodedSize = 0;
      b.buffer.clear();
      b.bufferFill = b.bufferRead = 0;
      b.collected = false;
    }
    current_ = 0;
    blockConsumed_ = 0;
    done_ = false;
    BuildHeaderArea();
  }

 private:
  void BuildHeaderArea() {
    if (tableless_) {
      size_t inner = blocks_[0].encoder->GetHeaderSize();
      header_.assign(8 + inner, 0xFF);
      std::memcpy(header_.data(), kMagic, 4);
      std::memset(header_.data() + 4, 0, 4);
      if (inner) std::memcpy(header_.data() + 8, blocks_[0].encoder->GetHeader(), inner);
      md5_.Reset();
      md5_.Update(header_.data(), header_.size());  // an 'E' header is complete from creation
    } else {
      // A placeholder with its final length, as the size depends only on the block count: two
      // blocks take 12 + 48 = 60 bytes, or 61 when nested because of the leading 'F'.
      header_.assign(12 + 24 * blocks_.size() + (nested_ ? 1 : 0), 0xFF);
    }
    blockMd5_.Reset();
  }

  Error ProcessTableless(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen) {
    Encoder* e = blocks_[0].encoder.get();
    Error r = e->Process(in, inLen, out, outLen);
    // The digest already holds the header bytes, so adding each output piece in order makes the
    // key cover the whole object.
    md5_.Update(out, *outLen);
    if (r == E_SUCCESS && e->IsDone()) {
      md5_.Final(ekey_);
      done_ = true;
    }
    return r;
  }

  // Each round feeds the current block or drains its buffer. The loop ends when all blocks are
  // through or a round moves no byte, which means the caller must bring more input or more room.
  Error ProcessTable(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen) {
    size_t inAvail = *inLen, room = *outLen, used = 0, produced = 0;
    while (current_ < blocks_.size()) {
      FrameBlock& b = blocks_[current_];
      Encoder* e = b.encoder.get();
      size_t header = e->GetHeaderSize();
      bool moved = false;
      // Without a header area the output can go directly to the caller; otherwise the block is
      // held back, because its header comes first but is copied only after the encoder is done.
      if (!header) {
        // Never offers bytes past the block's end, as those belong to the next block's encoder.
        size_t in2 = size_t(std::min<uint64_t>(inAvail - used, b.decodedSize - blockConsumed_));
        size_t out2 = room - produced;
        Error r = e->Process(in + used, &in2, out + produced, &out2);
        // Reports the progress of earlier rounds only; the failed call's counts are not added.
        if (r != E_SUCCESS) return Report(used, produced, inLen, outLen), r;
        blockMd5_.Update(out + produced, out2);
        used += in2;
        produced += out2;
        blockConsumed_ += in2;
        b.encodedSize += out2;
        moved = in2 || out2;
        // Both conditions matter: an encoder may have taken all its input and still hold output
        // that did not fit.
        if (blockConsumed_ == b.decodedSize && e->IsDone()) {
          blockMd5_.Final(b.md5);
          NextBlock();
          continue;
        }
      } else {
        if (!b.collected) {
          if (b.buffer.empty()) {
            // A first guess, not a limit: a 1000-byte block with a 1-byte header gets 1065 bytes.
            // The cap keeps a huge block from claiming more than about 1 GiB up front.
            b.buffer.resize(size_t(std::min<uint64_t>(b.decodedSize, 1u << 30)) + header + 64);
            b.bufferFill = header;
          }
          // A full buffer would offer the encoder no room and stall the block, so it grows by
          // half.
          if (b.bufferFill == b.buffer.size()) b.buffer.resize(b.buffer.size() + b.buffer.size() / 2);
          size_t in2 = size_t(std::min<uint64_t>(inAvail - used, b.decodedSize - blockConsumed_));
          size_t out2 = b.buffer.size() - b.bufferFill;
          Error r = e->Process(in + used, &in2, b.buffer.data() + b.bufferFill, &out2);
          if (r != E_SUCCESS) return Report(used, produced, inLen, outLen), r;
          used += in2;
          blockConsumed_ += in2;
          b.bufferFill += out2;
          moved = in2 || out2;
          if (blockConsumed_ == b.decodedSize && e->IsDone()) {
            // Fills the area left free at the front. This must precede the digest, which covers
            // header and payload, as does encodedSize.
            std::memcpy(b.buffer.data(), e->GetHeader(), header);
            Md5::Digest(b.md5, b.buffer.data(), b.bufferFill);
            b.encodedSize = b.bufferFill;
            b.collected = true;
            // Counts as progress even when the encoder moved nothing in this round.
            moved = true;
          }
        }
        if (b.collected) {
          // Hands out what fits; a later call goes on from bufferRead. Until the whole block has
          // left, the next one does not start.
          size_t n = std::min(b.bufferFill - b.bufferRead, room - produced);
          std::memcpy(out + produced, b.buffer.data() + b.bufferRead, n);
          b.bufferRead += n;
          produced += n;
          if (n) moved = true;
          if (b.bufferRead == b.bufferFill) {
            // Swapping releases the memory, which clear() would keep, so finished blocks do not
            // add up over a large object.
            std::vector<uint8_t>().swap(b.buffer);
            NextBlock();
            continue;
          }
        }
      }
      if (!moved) break;
    }
    // The check on done_ keeps further calls after the end from writing the header again; they
    // report zero bytes both ways.
    if (current_ == blocks_.size() && !done_) Finish();
    Report(used, produced, inLen, outLen);
    return E_SUCCESS;
  }

  static void Report(size_t used, size_t produced, size_t* inLen, size_t* outLen) {
    *inLen = used;
    *outLen = produced;
  }

  void NextBlock() {
    ++current_;
    blockConsumed_ = 0;
    blockMd5_.Reset();
  }

  // Runs once all blocks have their sizes and digests. The nested 'F' is stepped over first, so
  // neither the size field nor the key includes it. The key digests only the header, and covers
  // the contents through the block digests in it.
  void Finish() {
    uint8_t* h = header_.data();
    if (nested_) *h++ = 'F';
    std::memcpy(h, kMagic, 4);
    uint32_t size = uint32_t(12 + 24 * blocks_.size());
    Corvanta::BigEndian::Store32(h + 4, size);
    h[8] = 0x0F;
    Corvanta::BigEndian::Store24(h + 9, uint32_t(blocks_.size()));
    uint8_t* e = h + 12;
    for (auto& b : blocks_) {
      Corvanta::BigEndian::Store32(e, uint32_t(b.encodedSize));
      Corvanta::BigEndian::Store32(e + 4, uint32_t(b.decodedSize));
      std::memcpy(e + 8, b.md5, 16);
      e += 24;
    }
    Md5::Digest(ekey_, h, size);
    done_ = true;
  }

  std::vector<FrameBlock> blocks_;
  bool nested_ = false;
  bool tableless_ = false;
  std::vector<uint8_t> header_;
  size_t current_ = 0;
  uint64_t blockConsumed_ = 0;
  Md5 blockMd5_;
  Md5 md5_;
  uint8_t ekey_[16] = {};
  bool done_ = false;
};

// A frame's block arguments: at most one is open (its size or its count is
// what the total leaves), the others are fixed.
struct FrameLayout {
  std::vector<BlockArgument> parsed;
  // Index into parsed, or -1 when every argument is fixed.
  int open = -1;
  uint64_t sum = 0;    // bytes of the fixed arguments
  uint64_t rest = 0;   // bytes of the open one
  uint64_t count = 0;  // blocks in all
};

// Parses all arguments and adds up the fixed ones. Stops at the first bad argument, so the layout
// is usable only on success.
Error ParseFrameArguments(const std::vector<std::string>& args, FrameLayout& l) {
  l.parsed.resize(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    switch (ParseBlockArgument(args[i], &l.parsed[i])) {
      case BlockArgumentError::kNone:
        break;
      case BlockArgumentError::kNoEquals:
        Log(kLogError, kFrameChannel, "EncoderFrame creation failed - wrong argument(%s)", {args[i]});
        return E_INVALID_ARGUMENT;
      case BlockArgumentError::kParse:
        Log(kLogError, kFrameChannel, "EncoderFrame creation failed - parse error(%s)", {args[i]});
        return E_INVALID_ARGUMENT;
      case BlockArgumentError::kSize:
        Log(kLogError, kFrameChannel, "EncoderFrame creation failed - wrong size(%s)", {args[i]});
        return E_INVALID_ARGUMENT;
    }
    const BlockArgument& a = l.parsed[i];
    if (a.openSize || a.openCount) {
      if (l.open >= 0) {
        Log(kLogError, kFrameChannel, "EncoderFrame creation failed - multiple wildcard(%s)", {args[i]});
        return E_INVALID_ARGUMENT;
      }
      l.open = int(i);
    } else {
      l.sum += a.size * a.count;  // both below 2^32: no overflow in one step
      // Checked after each step: the sum stays far enough below 2^64 that the next product cannot
      // wrap it.
      if (l.sum > (uint64_t{1} << 62)) {
        Log(kLogError, kFrameChannel, "EncoderFrame creation failed - wrong size(%s)", {args[i]});
        return E_INVALID_ARGUMENT;
      }
    }
  }
  return E_SUCCESS;
}

// Gives the open argument what the fixed ones leave. With 1M*2 and an open size, a total of
// 2621440 leaves 524288; a total of 2097152 leaves zero, which is allowed and yields no open
// block. Without an open argument the sum must match exactly.
Error FitToTotal(uint64_t total, FrameLayout& l) {
  if (l.open >= 0) {
    if (l.sum > total) {
      Log(kLogError, kFrameChannel, "EncoderFrame creation failed - wrong size(%d<%d)", {total, l.sum});
      return E_INVALID_ARGUMENT;
    }
    l.rest = total - l.sum;
  } else if (l.sum != total) {
    Log(kLogError, kFrameChannel, "EncoderFrame creation failed - mismatched size(%d!=%d)", {l.sum, total});
    return E_INVALID_ARGUMENT;
  }
  return E_SUCCESS;
}

// Counted before any block is made: the table's count field has 24 bits.
Error CountFrameBlocks(FrameLayout& l) {
  for (size_t i = 0; i < l.parsed.size(); ++i) {
    const BlockArgument& a = l.parsed[i];
    // An open size gives one block, or none if nothing is left. An open count rounds up: 150000
    // bytes in blocks of 102400 make 2.
    if (int(i) == l.open)
      l.count += a.openSize ? (l.rest ? 1 : 0) : (l.rest + a.size - 1) / a.size;
    else
      l.count += a.count;
    if (l.count > 0xFFFFFF) {
      Log(kLogError, kFrameChannel, "EncoderFrame creation failed - too many blocks(%d)", {l.count});
      return E_INVALID_ARGUMENT;
    }
  }
  // Reached when the total is 0 and the only argument is open.
  if (l.count == 0) {
    Log(kLogError, kFrameChannel, "EncoderFrame creation failed - empty block");
    return E_INVALID_ARGUMENT;
  }
  return E_SUCCESS;
}

// Builds an encoder for every block right away, in file order, so a bad inner specification fails
// here and not during encoding. Needs rest and count from the two steps before.
Error MakeFrameBlocks(const FrameLayout& l, IKeyService* keys, QueryContext* context, int depth,
                      std::vector<FrameBlock>& blocks) {
  blocks.reserve(size_t(l.count));
  auto add = [&](uint64_t size, const std::string& spec) -> Error {
    FrameBlock b;
    b.decodedSize = size;
    b.spec = spec;
    Error e = CreateEncoderChain(size, spec, false, keys, context, depth + 1, &b.encoder);
    if (e != E_SUCCESS) return e;
    // Taken before the push, so the index equals the block's position in the table.
    b.encoder->SetBlockIndex(uint32_t(blocks.size()));
    blocks.push_back(std::move(b));
    return E_SUCCESS;
  };
  for (size_t i = 0; i < l.parsed.size(); ++i) {
    const BlockArgument& a = l.parsed[i];
    Error e = E_SUCCESS;
    if (int(i) == l.open && a.openSize) {
      if (l.rest) e = add(l.rest, a.spec);
    } else if (int(i) == l.open) {
      // The last block gets the remainder: 150000 bytes in blocks of 102400 give 102400 and 47600.
      for (uint64_t left = l.rest; left && e == E_SUCCESS; left -= std::min(left, a.size))
        e = add(std::min(left, a.size), a.spec);
    } else {
      for (uint64_t c = 0; c < a.count && e == E_SUCCESS; ++c) e = add(a.size, a.spec);
    }
    if (e != E_SUCCESS) return e;
  }
  return E_SUCCESS;
}

}  // namespace

Error CreateFrame(uint64_t total, bool nested, const std::vector<std::string>& args, IKeyService* keys,
                  QueryContext* context, int depth, std::unique_ptr<EncoderStage>* out) {
  if (args.empty()) {
    Log(kLogError, kFrameChannel, "EncoderFrame creation failed - Files without a block table are not supported");
    return E_INVALID_ARGUMENT;
  }
  FrameLayout layout;
  Error e = ParseFrameArguments(args, layout);
  // The order is fixed: FitToTotal sets rest, which the count needs, and the count is limited
  // before any encoder is allocated. On failure out is not assigned.
  if (e == E_SUCCESS) e = FitToTotal(total, layout);
  if (e == E_SUCCESS) e = CountFrameBlocks(layout);
  std::vector<FrameBlock> blocks;
  if (e == E_SUCCESS) e = MakeFrameBlocks(layout, keys, context, depth, blocks);
  if (e != E_SUCCESS) return e;
  *out = std::make_unique<FrameStage>(std::move(blocks), nested);
  return E_SUCCESS;
}

std::unique_ptr<EncoderStage> CreateTablelessFrame(std::unique_ptr<Encoder> single) {
  return std::make_unique<FrameStage>(std::move(single));
}

}  // namespace encoding
}  // namespace kavo
