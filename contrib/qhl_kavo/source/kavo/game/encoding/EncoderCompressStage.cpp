// The compressing stage: zlib or LZ4 HC, one stream per encoded block.

#include <lz4hc.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/string/BigEndian.h"
#include "kavo/encoding/ZlibPool.h"
#include "kavo/game/encoding/internal/EncoderStage.h"
#include "kavo/game/encoding/internal/Log.h"

namespace kavo {
namespace encoding {
namespace {

constexpr const char* kChannel = "Encoder";
// LZ4 matches reach back less than 64 KiB, so with blocks of this size one earlier block is all
// the history the next can use.
constexpr size_t kLz4BlockShift = 16;
constexpr size_t kLz4Block = size_t{1} << kLz4BlockShift;

// Takes an optional minus and decimal digits. The limit of nine characters keeps the value within
// a 32-bit long. On failure *v is left alone, so callers log their own default.
bool ParseSmallInt(const std::string& s, long* v) {
  if (s.empty() || s.size() > 9) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  long r = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    r = r * 10 + (s[i] - '0');
  }
  *v = s[0] == '-' ? -r : r;
  return true;
}

// ----- zlib / LZ4 HC -----
class CompressStage : public EncoderStage {
 public:
  enum Algorithm { kZlib, kArchiveZlib, kLz4Hc };
  CompressStage(Algorithm a, int level, int windowBits) : algo_(a), level_(level), windowBits_(windowBits) {}
  ~CompressStage() override { End(); }

  Error Process(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen, uint64_t consumed,
                uint64_t total) override {
    size_t inAvail = *inLen, room = *outLen;
    *inLen = *outLen = 0;
    // An error sticks until Reset, so no later call can add output to a broken stream.
    if (failed_) return E_FAILURE;
    // Init waits for the first call because kArchiveZlib chooses its window from the amount of
    // input offered there.
    if (!initialised_) {
      Error e = Init(inAvail, consumed, total);
      if (e != E_SUCCESS) {
        failed_ = true;
        return e;
      }
    }
    size_t produced = 0;
    if (!modeWritten_) {
      // Returning before the compressor runs leaves the input unread, and the mode byte still
      // comes first in the block.
      if (!room) return E_SUCCESS;
      out[0] = algo_ == kLz4Hc ? '4' : 'Z';
      modeWritten_ = true;
      produced = 1;
    }
    size_t space = room - produced;
    Error e = algo_ == kLz4Hc ? Lz4(in, &inAvail, out + produced, &space, consumed, total)
                              : Deflate(in, &inAvail, out + produced, &space, consumed, total);
    *inLen = inAvail;
    *outLen = produced + space;
    if (e != E_SUCCESS) failed_ = true;
    return e;
  }
  bool Done(uint64_t consumed, uint64_t total) const override { return done_ && consumed == total; }
  void Reset() override {
    // An unfinished deflate stream is rewound and keeps its level and window. A finished one was
    // already ended in Deflate, so initialised_ is false and the next Process call runs Init
    // again. LZ4 is freed in full, because Init also has to queue its preamble and clear the
    // buffer counters.
    if (initialised_ && algo_ != kLz4Hc) {
      deflateReset(&zs_);
    } else if (initialised_) {
      End();
    }
    modeWritten_ = done_ = failed_ = false;
  }

 private:
  void End() {
    if (initialised_ && algo_ != kLz4Hc) deflateEnd(&zs_);
    if (hc_) LZ4_freeStreamHC(hc_);
    hc_ = nullptr;
    initialised_ = false;
  }

  Error Init(size_t inAvail, uint64_t consumed, uint64_t total) {
    if (algo_ == kLz4Hc) {
      hc_ = LZ4_createStreamHC();
      if (!hc_) return E_FAILURE;
      LZ4_resetStreamHC_fast(hc_, level_);
      for (auto& b : blocks_) b.reset(new uint8_t[kLz4Block]);
      pendingCap_ = size_t(LZ4_compressBound(int(kLz4Block)));
      if (pendingCap_ < 10) pendingCap_ = 10;
      pending_.reset(new uint8_t[pendingCap_]);
      // The first thing queued is a 10-byte preamble: the byte 1, the total in bytes 1 to 8 and
      // the block shift 16 in byte 9. It leaves through the same pending buffer as the compressed
      // blocks, ahead of them.
      pending_[0] = 1;
      Corvanta::BigEndian::Store64(&pending_[1], total);
      pending_[9] = uint8_t(kLz4BlockShift);
      pendingFill_ = 10;
      pendingRead_ = 0;
      fill_ = 0;
      cur_ = 0;
      initialised_ = true;
      return E_SUCCESS;
    }
    int bits = windowBits_;
    if (algo_ == kArchiveZlib) {
      // A window is chosen only when the first call offers the whole block. Otherwise bits stays
      // 0, which deflateInit2 rejects, and the stage fails. The choice is the smallest listed size
      // that holds the total: 3000 bytes fit in 4096, the fifth limit, giving 8 + 4 = 12, while
      // 20000 exceeds every limit and keeps 15.
      bits = 0;
      if (consumed == 0 && inAvail >= total) {
        static const uint64_t limits[] = {256, 512, 1024, 2048, 4096, 8192, 16384};
        bits = 15;
        for (int i = 0; i < 7; ++i)
          if (total <= limits[i]) {
            bits = 8 + i;
            break;
          }
      }
    }
    std::memset(&zs_, 0, sizeof zs_);
    SetPoolAllocator(zs_);
    if (deflateInit2(&zs_, level_, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return E_FAILURE;
    initialised_ = true;
    return E_SUCCESS;
  }

  Error Deflate(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen, uint64_t consumed, uint64_t total) {
    if (done_) {
      *inLen = *outLen = 0;
      return E_SUCCESS;
    }
    size_t inAvail = std::min<size_t>(*inLen, UINT32_MAX), room = std::min<size_t>(*outLen, UINT32_MAX);
    // Worked out after the clamp to 32 bits, so Z_FINISH is used only when this piece reaches the
    // total. If the output fills first, the caller returns with the unread rest and finish comes
    // out true again, because consumed has grown by what was read.
    bool finish = consumed + inAvail >= total;
    zs_.next_in = const_cast<Bytef*>(in);
    zs_.avail_in = uInt(inAvail);
    zs_.next_out = out;
    zs_.avail_out = uInt(room);
    int ret = deflate(&zs_, finish ? Z_FINISH : Z_NO_FLUSH);
    *inLen = inAvail - zs_.avail_in;
    *outLen = room - zs_.avail_out;
    if (ret == Z_STREAM_END) {
      if (!finish) return E_DATA_ERROR;
      done_ = true;
      deflateEnd(&zs_);
      initialised_ = false;
      return E_SUCCESS;
    }
    if (ret == Z_OK || ret == Z_BUF_ERROR) return E_SUCCESS;
    return E_FAILURE;
  }

  // Trace for 70000 bytes with ample room: pass one buffers 65536, sends the preamble and
  // compresses the first block. Pass two buffers the last 4464, sends the first block and
  // compresses the rest. Pass three sends that and sets done_, and pass four moves nothing and
  // leaves.
  Error Lz4(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen, uint64_t consumed, uint64_t total) {
    size_t inAvail = *inLen, room = *outLen, used = 0, produced = 0;
    for (;;) {
      bool moved = false;
      if (fill_ < kLz4Block && used < inAvail) {
        size_t n = std::min(kLz4Block - fill_, inAvail - used);
        std::memcpy(blocks_[cur_].get() + fill_, in + used, n);
        fill_ += n;
        used += n;
        moved = true;
      }
      if (pendingRead_ < pendingFill_) {
        size_t n = std::min(pendingFill_ - pendingRead_, room - produced);
        std::memcpy(out + produced, pending_.get() + pendingRead_, n);
        pendingRead_ += n;
        produced += n;
        if (n) moved = true;
        // The output is full. The remainder stays in pending_ for the next call, and compressing
        // now would overwrite it.
        if (pendingRead_ < pendingFill_) break;
      }
      bool allIn = consumed + used >= total;
      if (pendingRead_ == pendingFill_ && fill_ && (fill_ == kLz4Block || allIn)) {
        // Blocks alternate between two buffers so that the previous block
        // stays intact as the history the next one refers to.
        int r = LZ4_compress_HC_continue(hc_, reinterpret_cast<const char*>(blocks_[cur_].get()),
                                         reinterpret_cast<char*>(pending_.get()), int(fill_), int(pendingCap_));
        if (r <= 0) {
          Log(kLogError, kChannel, "LZ4 compression error (%d)", {r});
          *inLen = used;
          *outLen = produced;
          return E_FAILURE;
        }
        pendingFill_ = size_t(r);
        pendingRead_ = 0;
        fill_ = 0;
        cur_ ^= 1;
        moved = true;
      }
      // A total of 0 gets here once the preamble has drained, so an empty block still ends.
      if (allIn && !fill_ && pendingRead_ == pendingFill_) done_ = true;
      if (!moved) break;
    }
    *inLen = used;
    *outLen = produced;
    return E_SUCCESS;
  }

  Algorithm algo_;
  int level_;
  int windowBits_;
  z_stream zs_{};
  LZ4_streamHC_t* hc_ = nullptr;
  std::unique_ptr<uint8_t[]> blocks_[2];
  std::unique_ptr<uint8_t[]> pending_;
  size_t pendingCap_ = 0, pendingFill_ = 0, pendingRead_ = 0, fill_ = 0;
  int cur_ = 0;
  bool initialised_ = false, modeWritten_ = false, done_ = false, failed_ = false;
};

}  // namespace

Error CreateCompress(uint64_t, const std::vector<std::string>& args, std::unique_ptr<EncoderStage>* out,
                     Encoder::Kind* kind) {
  if (args.size() >= 3) {
    Log(kLogError, kChannel, "Z Encoder creation failed - %d", {args.size()});
    return E_INVALID_ARGUMENT;
  }
  long level = 9;
  if (!args.empty()) {
    long v = -1;
    // The separate minus check catches -0, which parses to 0 and would slip past the range.
    if (!ParseSmallInt(args[0], &v) || args[0][0] == '-' || v > 9) {
      Log(kLogError, kChannel, "Z Encoder creation failed - wrong level(%d)", {v});
      return E_INVALID_ARGUMENT;
    }
    level = v;
  }
  CompressStage::Algorithm algo = CompressStage::kZlib;
  long bits = 15;
  if (args.size() == 2) {
    const std::string& a = args[1];
    if (a == "zlib") {
      bits = 15;
    } else if (a == "lz4hc") {
      algo = CompressStage::kLz4Hc;
    } else if (a == "uvk") {
      algo = CompressStage::kArchiveZlib;
    } else if (a == "lz4") {
      Log(kLogWarning, kChannel, "algorithm 'lz4' not supported");
      return E_INVALID_ARGUMENT;
    } else {
      long v = 0;
      bool ok = ParseSmallInt(a, &v);
      // Negative bits would write raw deflate, which a 'Z' block cannot hold: its decoder expects the
      // zlib wrapper.
      if (!ok || v < 8 || v > 15) {
        Log(kLogError, kChannel, "invalid windows argument (%d) for ZLIB compression", {v});
        return E_INVALID_ARGUMENT;
      }
      bits = v;
    }
  }
  *out = std::make_unique<CompressStage>(algo, int(level), int(bits));
  *kind = Encoder::kCompress;
  return E_SUCCESS;
}

}  // namespace encoding
}  // namespace kavo
