/*
 * Encodes data as told by a text specifier that can nest: plain, compressed, encrypted or framed.
 * CreateEncoderChain parses the specifier and builds a tree of stages, each wrapped in an Encoder
 * that counts its input against a total fixed at creation. Data goes through Process in pieces of
 * any size, and each call reports how much it took and wrote. Headers stay out of that output: the
 * caller leaves room in front and copies them in once the encoder is done, as EncodeInto and
 * EncodeAll do.
 */
#include "kavo/encoding/Encoder.h"

#include <lz4hc.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "game/encoding/internal/Bytes.h"
#include "game/encoding/internal/Log.h"
#include "game/encoding/internal/Md5.h"
#include "kavo/encoding/CryptStream.h"
#include "kavo/encoding/EncodingSpec.h"
#include "kavo/encoding/ZlibPool.h"
#include "base/string/BigEndian.h"

namespace kavo {

using encoding::Log;

namespace encoding {

// One encoding step. On entry to Process the two lengths give the bytes on offer and the room; on
// return they hold the bytes taken and written. Both can come back zero without an error, so
// callers have to watch for a call that moves nothing.
class EncoderStage {
 public:
  virtual ~EncoderStage() = default;
  // `consumed` counts the stage's input before this call; `total` is declared.
  virtual Error Process(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen, uint64_t consumed,
                        uint64_t total) = 0;
  virtual bool Done(uint64_t consumed, uint64_t total) const = 0;
  // The size is known from creation, so callers can reserve the space before any output. The
  // contents may be final only once Done is true, as with a frame's table.
  virtual size_t HeaderSize() const { return 0; }
  virtual const uint8_t* Header() const { return nullptr; }
  virtual void Reset() = 0;
  // Matters to stages that encrypt. A FrameStage ignores it, because its blocks get their own
  // indices when the frame is built.
  virtual void SetBlockIndex(uint32_t) {}
  virtual bool EKey(uint8_t*) const { return false; }
};

namespace {

constexpr const char* kChannel = "Encoder";
constexpr const char* kFrameChannel = "EncoderFrame";
constexpr const char* kCryptChannel = "EncoderCrypt";
constexpr uint8_t kMagic[4] = {'K', 'V', 'B', 'E'};
constexpr size_t kLz4BlockShift = 16;
constexpr size_t kLz4Block = size_t{1} << kLz4BlockShift;

// Takes both letter cases: "4b5A" gives 0x4b, 0x5a. An empty text succeeds with an empty result,
// so a caller that needs bytes must test for that. After a bad digit `out` holds the bytes parsed
// so far.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2) return false;
  out->clear();
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

bool ParseSmallInt(const std::string& s, long* v) {
  // Nine characters at most keep the value within 999999999, which fits a 32-bit long. `v` stays
  // untouched on failure.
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

// ----- plain -----
class PlainStage : public EncoderStage {
 public:
  // With 5 bytes of input and room for 4, the first call writes 'N' and 3 bytes and reports 3
  // taken. Without room nothing is taken, since the mode byte has to come first.
  Error Process(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen, uint64_t, uint64_t) override {
    size_t room = *outLen, produced = 0;
    if (!modeWritten_ && room) {
      out[0] = 'N';
      modeWritten_ = true;
      produced = 1;
    }
    size_t n = modeWritten_ ? std::min(*inLen, room - produced) : 0;
    if (n) std::memcpy(out + produced, in, n);
    *inLen = n;
    *outLen = produced + n;
    return E_SUCCESS;
  }
  // An empty block still needs its mode byte, so a total of zero is not done before a call has had
  // room to write it.
  bool Done(uint64_t consumed, uint64_t total) const override { return modeWritten_ && consumed == total; }
  void Reset() override { modeWritten_ = false; }

 private:
  bool modeWritten_ = false;
};

// ----- zlib / LZ4 HC -----
class CompressStage : public EncoderStage {
 public:
  enum Algorithm { kZlib, kArchiveZlib, kLz4Hc };
  CompressStage(Algorithm a, int level, int windowBits) : algo_(a), level_(level), windowBits_(windowBits) {}
  ~CompressStage() override { End(); }

  // Setup waits for the first call, because the kArchiveZlib window depends on the input on offer.
  // An error sticks: later calls fail until Reset.
  Error Process(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen, uint64_t consumed,
                uint64_t total) override {
    size_t inAvail = *inLen, room = *outLen;
    *inLen = *outLen = 0;
    if (failed_) return E_FAILURE;
    if (!initialised_) {
      Error e = Init(inAvail, consumed, total);
      if (e != E_SUCCESS) {
        failed_ = true;
        return e;
      }
    }
    size_t produced = 0;
    if (!modeWritten_) {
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
  // A zlib stream stopped midway is rewound with its settings kept. One that ran to its end was
  // already freed in Deflate, so initialised_ is false and the next Process sets it up anew. LZ4
  // is torn down, because Init also has to queue its stream header again.
  void Reset() override {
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
      // Room for the worst case of one full block, so that data which does not shrink still fits.
      pendingCap_ = size_t(LZ4_compressBound(int(kLz4Block)));
      if (pendingCap_ < 10) pendingCap_ = 10;
      pending_.reset(new uint8_t[pendingCap_]);
      // The output buffer first carries a 10-byte header: the byte 1, the total as 8 big-endian
      // bytes, then the block shift 16. It drains like a compressed block, and no block is
      // compressed before it is out.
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
      bits = 0;
      // The window is fitted only if the first call brings the whole input. For a total of 3000
      // the first limit that holds is 4096 at index 4, which gives 12 bits; totals above 16384
      // keep 15.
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
    // The order matters: clearing later would wipe what SetPoolAllocator stores, and deflateInit2
    // reads the allocator fields.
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
    // Tested with the clamped length, or a huge input would end the stream too early. Once zlib
    // has seen Z_FINISH it must keep getting it until Z_STREAM_END, so the caller has to offer the
    // unread rest again on the next call.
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
      // Releasing the state here means that a frame does not keep one deflate state for each
      // finished block.
      deflateEnd(&zs_);
      initialised_ = false;
      return E_SUCCESS;
    }
    // Z_BUF_ERROR only says that no progress was possible with this input and room; the next call
    // can go on.
    if (ret == Z_OK || ret == Z_BUF_ERROR) return E_SUCCESS;
    return E_FAILURE;
  }

  // Each round fills the current block, drains waiting output, then compresses once that output is
  // gone. A total of 70000 becomes a block of 65536 bytes and one of 4464, written back to back
  // with no length between them.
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
        // The output is full. Input already copied stays in the block buffer and counts as taken,
        // so the caller must not send it again.
        if (pendingRead_ < pendingFill_) break;
      }
      bool allIn = consumed + used >= total;
      // pending_ may be overwritten only after it has drained. A block shorter than 65536 bytes is
      // compressed only at the end of the input.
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
      // With a total of zero this holds as soon as the 10-byte header has drained, so empty input
      // produces no compressed block.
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

Error CreateStage(uint64_t total, const std::string& spec, IKeyService* keys, QueryContext* context, int depth,
                  Encoder::Kind* kind, std::unique_ptr<EncoderStage>* out);

namespace {

// ----- encrypted block -----
class CryptStage : public EncoderStage {
 public:
  CryptStage(std::unique_ptr<CryptStream> stream, std::vector<uint8_t> header, std::unique_ptr<Encoder> inner)
      : stream_(std::move(stream)), header_(std::move(header)), inner_(std::move(inner)) {}

  // The inner encoder writes into `out`, which is then encrypted in place. payload_ is the
  // position in the encrypted data, so output may come in pieces of any size. SetBlockIndex must
  // have been called before, or the process aborts; frames do this for their blocks, other callers
  // must do it themselves.
  Error Process(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen, uint64_t, uint64_t) override {
    if (stream_->blockIndex() == CryptStream::kNoBlockIndex) std::abort();
    uint64_t payload = payload_;
    Error e = inner_->Process(in, inLen, out, outLen);
    if (*outLen) {
      if (stream_->cipher() == CryptStream::kSalsa20) stream_->CryptAt(out, payload, *outLen);
      else stream_->CryptNext(out, payload, *outLen);
      payload_ += *outLen;
    }
    return e;
  }
  bool Done(uint64_t, uint64_t) const override { return inner_->IsDone(); }
  size_t HeaderSize() const override { return header_.size(); }
  const uint8_t* Header() const override { return header_.data(); }
  // Position and inner encoder go back to the start together. ARC4 state only runs forward and has
  // to be set up again, while Salsa20 is addressed by position in Process.
  void Reset() override {
    inner_->Reset();
    payload_ = 0;
    stream_->InitArc4();
  }
  void SetBlockIndex(uint32_t index) override {
    stream_->SetBlockIndex(index);
    inner_->SetBlockIndex(index);
  }

 private:
  std::unique_ptr<CryptStream> stream_;
  std::vector<uint8_t> header_;
  std::unique_ptr<Encoder> inner_;
  uint64_t payload_ = 0;
};

// ----- frames -----
struct FrameBlock {
  // Fixed when the frame is built and kept over Reset, unlike the encoded size and MD5, which are
  // known only when the block ends.
  uint64_t decodedSize = 0;
  uint64_t encodedSize = 0;
  uint8_t md5[16] = {};
  std::unique_ptr<Encoder> encoder;
  std::string spec;
  std::vector<uint8_t> buffer;  // blocks that need a header area
  size_t bufferFill = 0;
  size_t bufferRead = 0;
  bool collected = false;
};

// Joins blocks in order and computes the encoding key. With a table, the header lists sizes and
// MD5 of each block and the key is the digest of that header. Without one, a single block follows
// and the key is the digest of header and output together.
class FrameStage : public EncoderStage {
 public:
  // Table-less: one stage, its output follows the 8 header bytes.
  explicit FrameStage(std::unique_ptr<Encoder> single) : tableless_(true) {
    blocks_.resize(1);
    blocks_[0].encoder = std::move(single);
    blocks_[0].decodedSize = blocks_[0].encoder->totalSize();
    // A CryptStage inside would abort without an index; the only block gets 0.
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
  bool EKey(uint8_t* key) const override {
    // Reset leaves the old digest in ekey_, so done_ alone tells whether it belongs to the current
    // data.
    if (!done_) return false;
    std::memcpy(key, ekey_, 16);
    return true;
  }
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
  // Two blocks need 12 + 24 * 2 = 60 bytes with a table, or 61 when nested, for the leading 'F'.
  // The 0xFF filler stands until Finish writes the real values, so a table header must not be used
  // earlier.
  void BuildHeaderArea() {
    if (tableless_) {
      size_t inner = blocks_[0].encoder->GetHeaderSize();
      header_.assign(8 + inner, 0xFF);
      std::memcpy(header_.data(), kMagic, 4);
      // The table form keeps its header size in these four bytes; here they are zero.
      std::memset(header_.data() + 4, 0, 4);
      if (inner) std::memcpy(header_.data() + 8, blocks_[0].encoder->GetHeader(), inner);
      md5_.Reset();
      md5_.Update(header_.data(), header_.size());  // an 'E' header is complete from creation
    } else {
      header_.assign(12 + 24 * blocks_.size() + (nested_ ? 1 : 0), 0xFF);
    }
    blockMd5_.Reset();
  }

  Error ProcessTableless(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen) {
    Encoder* e = blocks_[0].encoder.get();
    Error r = e->Process(in, inLen, out, outLen);
    // Hashes the bytes as they leave, after any encryption, so the digest matches what the caller
    // stores.
    md5_.Update(out, *outLen);
    if (r == E_SUCCESS && e->IsDone()) {
      md5_.Final(ekey_);
      done_ = true;
    }
    return r;
  }

  // Goes through as many blocks as input and room allow. A block whose encoder has no header
  // writes straight to `out`. One with a header is collected in memory first, because the header
  // precedes the data but may be final only at the end.
  Error ProcessTable(const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen) {
    size_t inAvail = *inLen, room = *outLen, used = 0, produced = 0;
    while (current_ < blocks_.size()) {
      FrameBlock& b = blocks_[current_];
      Encoder* e = b.encoder.get();
      size_t header = e->GetHeaderSize();
      bool moved = false;
      if (!header) {
        size_t in2 = size_t(std::min<uint64_t>(inAvail - used, b.decodedSize - blockConsumed_));
        size_t out2 = room - produced;
        Error r = e->Process(in + used, &in2, out + produced, &out2);
        // Reports the progress made earlier in this call, but not what the failing step took or
        // wrote.
        if (r != E_SUCCESS) return Report(used, produced, inLen, outLen), r;
        blockMd5_.Update(out + produced, out2);
        used += in2;
        produced += out2;
        blockConsumed_ += in2;
        b.encodedSize += out2;
        moved = in2 || out2;
        // Both tests are needed: a compressor can have taken all its input and still hold back
        // output.
        if (blockConsumed_ == b.decodedSize && e->IsDone()) {
          blockMd5_.Final(b.md5);
          NextBlock();
          continue;
        }
      } else {
        if (!b.collected) {
          if (b.buffer.empty()) {
            // Starts at the decoded size, capped at 2^30 so that a huge block does not claim all
            // its memory at once, plus the header and 64 bytes. If the encoded data outgrows this,
            // the buffer is enlarged by half each time it is full.
            b.buffer.resize(size_t(std::min<uint64_t>(b.decodedSize, 1u << 30)) + header + 64);
            b.bufferFill = header;
          }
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
            // The header has to be in place before hashing, since the block's MD5 and encoded size
            // cover header and data together.
            std::memcpy(b.buffer.data(), e->GetHeader(), header);
            Md5::Digest(b.md5, b.buffer.data(), b.bufferFill);
            b.encodedSize = b.bufferFill;
            b.collected = true;
            moved = true;
          }
        }
        if (b.collected) {
          size_t n = std::min(b.bufferFill - b.bufferRead, room - produced);
          std::memcpy(out + produced, b.buffer.data() + b.bufferRead, n);
          b.bufferRead += n;
          produced += n;
          if (n) moved = true;
          if (b.bufferRead == b.bufferFill) {
            // Swapping with an empty vector gives the memory back, where clear() would keep the
            // capacity.
            std::vector<uint8_t>().swap(b.buffer);
            NextBlock();
            continue;
          }
        }
      }
      // Nothing taken and nothing written: the caller has to bring more input or more room.
      if (!moved) break;
    }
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

  void Finish() {
    uint8_t* h = header_.data();
    // `h` moves past the 'F', so neither the stored size nor the key digest includes it. The same
    // table gives the same key whether nested or not.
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

Error CreateCompress(uint64_t, const std::vector<std::string>& args, std::unique_ptr<EncoderStage>* out,
                     Encoder::Kind* kind) {
  if (args.size() >= 3) {
    Log(kLogError, kChannel, "Z Encoder creation failed - %d", {args.size()});
    return E_INVALID_ARGUMENT;
  }
  long level = 9;
  if (!args.empty()) {
    long v = -1;
    // The sign test also refuses "-0", which would parse as 0. If parsing fails, `v` is still -1
    // for the log.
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

// The arguments are key name and IV in hex, the inner specifier and an optional cipher, Salsa20 if
// left out. The IV may be empty, the name may not.
Error CreateCrypt(uint64_t total, const std::vector<std::string>& args, IKeyService* keys, QueryContext* context,
                  int depth, std::unique_ptr<EncoderStage>* out) {
  if (args.size() < 3 || args.size() > 4) {
    Log(kLogError, kCryptChannel, "CryptEncoder creation failed - %d", {args.size()});
    return E_INVALID_ARGUMENT;
  }
  std::vector<uint8_t> name, iv;
  if (!ParseHex(args[0], &name) || name.empty() || !ParseHex(args[1], &iv)) {
    Log(kLogError, kCryptChannel, "CryptEncoder creation failed - wrong key(%d, %s, %s)",
        {args[0].size(), args[0], args[1]});
    return E_INVALID_ARGUMENT;
  }
  CryptStream::Cipher cipher = CryptStream::kSalsa20;
  if (args.size() == 4) {
    if (args[3] == "salsa20") cipher = CryptStream::kSalsa20;
    else if (args[3] == "arc4" || args[3] == "rc4") cipher = CryptStream::kArc4;
    else {
      Log(kLogError, kCryptChannel, "CryptEncoder creation failed: unrecognized algorithm '%s'", {args[3]});
      return E_INVALID_ARGUMENT;
    }
  }
  // The header stores the name's length in a single byte.
  if (name.size() >= 256) {
    Log(kLogError, kCryptChannel, "EncoderCrypt creation failed - %d>%d", {name.size(), 255});
    return E_INVALID_ARGUMENT;
  }
  if (!keys) return E_MISSING_CRYPTKEY;
  // Asks for the length only, with no buffer. Zero is treated as a missing key, and more than 16
  // bytes would not fit `key`.
  size_t keyLength = keys->GetKey(name.data(), name.size(), nullptr, 0, 0);
  if (keyLength == 0) return E_MISSING_CRYPTKEY;
  if (keyLength > 16) return E_FAILURE;
  uint8_t key[16] = {};
  keys->GetKey(name.data(), name.size(), key, sizeof key, 0);
  // Cut before header and cipher are built, so that both get the same IV.
  if (iv.size() > 8) iv.resize(8);

  std::unique_ptr<Encoder> inner;
  Error e = CreateEncoderChain(total, args[2], false, keys, nullptr, depth + 1, &inner);
  if (e != E_SUCCESS) {
    std::memset(key, 0, sizeof key);
    return e;
  }
  // Refuses a frame or a second encryption inside: Process encrypts what the inner encoder
  // outputs, and an inner header is not part of that.
  if (inner->GetHeaderSize()) {
    Log(kLogError, kCryptChannel, "encoding specifier '%s' cannot be nested in encrypted data", {args[2]});
    std::memset(key, 0, sizeof key);
    return E_INVALID_ARGUMENT;
  }
  // An 8-byte name and a 4-byte IV make 1 + 1 + 8 + 1 + 4 + 1 = 16 bytes. CryptStage leaves these
  // bytes unencrypted.
  std::vector<uint8_t> header;
  header.push_back('E');
  header.push_back(uint8_t(name.size()));
  header.insert(header.end(), name.begin(), name.end());
  header.push_back(uint8_t(iv.size()));
  header.insert(header.end(), iv.begin(), iv.end());
  header.push_back(cipher == CryptStream::kSalsa20 ? 'S' : 'A');
  auto stream = std::make_unique<CryptStream>(cipher, iv.data(), iv.size(), key, keyLength);
  std::memset(key, 0, sizeof key);
  (void)context;
  *out = std::make_unique<CryptStage>(std::move(stream), std::move(header), std::move(inner));
  return E_SUCCESS;
}

// Checks the arguments, settles an open size or count against the total and counts the blocks
// before it creates an encoder, so a size mismatch or too many blocks fails early.
Error CreateFrame(uint64_t total, bool nested, const std::vector<std::string>& args, IKeyService* keys,
                  QueryContext* context, int depth, std::unique_ptr<EncoderStage>* out) {
  if (args.empty()) {
    Log(kLogError, kFrameChannel, "EncoderFrame creation failed - Files without a block table are not supported");
    return E_INVALID_ARGUMENT;
  }
  std::vector<BlockArgument> parsed(args.size());
  // Index of the one argument whose size or count is left open, or -1. Two of them would leave no
  // unique way to split the rest.
  int open = -1;
  uint64_t sum = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    switch (ParseBlockArgument(args[i], &parsed[i])) {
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
    const BlockArgument& a = parsed[i];
    if (a.openSize || a.openCount) {
      if (open >= 0) {
        Log(kLogError, kFrameChannel, "EncoderFrame creation failed - multiple wildcard(%s)", {args[i]});
        return E_INVALID_ARGUMENT;
      }
      open = int(i);
    } else {
      sum += a.size * a.count;  // both below 2^32: no overflow in one step
      if (sum > (uint64_t{1} << 62)) {
        Log(kLogError, kFrameChannel, "EncoderFrame creation failed - wrong size(%s)", {args[i]});
        return E_INVALID_ARGUMENT;
      }
    }
  }
  uint64_t rest = 0;
  if (open >= 0) {
    if (sum > total) {
      Log(kLogError, kFrameChannel, "EncoderFrame creation failed - wrong size(%d<%d)", {total, sum});
      return E_INVALID_ARGUMENT;
    }
    rest = total - sum;
  } else if (sum != total) {
    Log(kLogError, kFrameChannel, "EncoderFrame creation failed - mismatched size(%d!=%d)", {sum, total});
    return E_INVALID_ARGUMENT;
  }

  // Count first: the table's count field has 24 bits.
  uint64_t count = 0;
  for (size_t i = 0; i < parsed.size(); ++i) {
    const BlockArgument& a = parsed[i];
    // An open count rounds up: a rest of 100 with size 40 gives (100 + 39) / 40 = 3 blocks, of 40,
    // 40 and 20 bytes. An open size gives one block, or none if nothing is left.
    if (int(i) == open) count += a.openSize ? (rest ? 1 : 0) : (rest + a.size - 1) / a.size;
    else count += a.count;
    if (count > 0xFFFFFF) {
      Log(kLogError, kFrameChannel, "EncoderFrame creation failed - too many blocks(%d)", {count});
      return E_INVALID_ARGUMENT;
    }
  }
  if (count == 0) {
    Log(kLogError, kFrameChannel, "EncoderFrame creation failed - empty block");
    return E_INVALID_ARGUMENT;
  }
  std::vector<FrameBlock> blocks;
  blocks.reserve(size_t(count));
  auto add = [&](uint64_t size, const std::string& spec) -> Error {
    FrameBlock b;
    b.decodedSize = size;
    b.spec = spec;
    Error e = CreateEncoderChain(size, spec, false, keys, context, depth + 1, &b.encoder);
    if (e != E_SUCCESS) return e;
    // The index is the block's place in the table, read before push_back raises the size.
    // Encrypted blocks cannot run without it.
    b.encoder->SetBlockIndex(uint32_t(blocks.size()));
    blocks.push_back(std::move(b));
    return E_SUCCESS;
  };
  for (size_t i = 0; i < parsed.size(); ++i) {
    const BlockArgument& a = parsed[i];
    Error e = E_SUCCESS;
    if (int(i) == open && a.openSize) {
      if (rest) e = add(rest, a.spec);
    } else if (int(i) == open) {
      for (uint64_t left = rest; left && e == E_SUCCESS; left -= std::min(left, a.size))
        e = add(std::min(left, a.size), a.spec);
    } else {
      for (uint64_t c = 0; c < a.count && e == E_SUCCESS; ++c) e = add(a.size, a.spec);
    }
    if (e != E_SUCCESS) return e;
  }
  *out = std::make_unique<FrameStage>(std::move(blocks), nested);
  return E_SUCCESS;
}

}  // namespace
}  // namespace encoding

using encoding::EncoderStage;

// Recursion goes through CreateCrypt and CreateFrame, which pass depth + 1, so the limit stops
// deep nesting. `out` is set only on success and is empty after an error.
Error CreateEncoderChain(uint64_t total, const std::string& spec, bool topLevel, IKeyService* keys,
                         QueryContext* context, int depth, std::unique_ptr<Encoder>* out) {
  out->reset();
  EncodingSpec parsed;
  if (depth > EncodingSpec::kMaxDepth || !EncodingSpec::Parse(spec, &parsed)) {
    Log(encoding::kLogError, encoding::kChannel, "Encoder creation failed");
    return E_INVALID_ARGUMENT;
  }
  std::unique_ptr<EncoderStage> stage;
  Encoder::Kind kind;
  Error e;
  if (parsed.codec == "n") {
    if (!parsed.args.empty()) {
      Log(encoding::kLogError, encoding::kChannel, "Encoder creation failed - %d", {parsed.args.size()});
      return E_INVALID_ARGUMENT;
    }
    stage = std::make_unique<encoding::PlainStage>();
    kind = Encoder::kPlain;
    e = E_SUCCESS;
  } else if (parsed.codec == "z") {
    e = encoding::CreateCompress(total, parsed.args, &stage, &kind);
  } else if (parsed.codec == "e") {
    e = encoding::CreateCrypt(total, parsed.args, keys, context, depth, &stage);
    kind = Encoder::kCrypt;
  } else if (parsed.codec == "b") {
    e = encoding::CreateFrame(total, !topLevel, parsed.args, keys, context, depth, &stage);
    kind = Encoder::kFrame;
  } else {
    Log(encoding::kLogError, encoding::kChannel, "Encoder creation failed - Unrecognized codec");
    return E_INVALID_ARGUMENT;
  }
  if (e != E_SUCCESS) return e;
  std::unique_ptr<Encoder> enc(new Encoder(kind, std::move(stage), total));
  // Top-level output has to be a frame, since GetEKey works on nothing else. Other codecs are
  // wrapped in one without a table.
  if (topLevel && kind != Encoder::kFrame) {
    auto frame = std::make_unique<encoding::FrameStage>(std::move(enc));
    enc.reset(new Encoder(Encoder::kFrame, std::move(frame), total));
  }
  *out = std::move(enc);
  return E_SUCCESS;
}

Encoder::Encoder(Kind kind, std::unique_ptr<EncoderStage> stage, uint64_t total)
    : kind_(kind), stage_(std::move(stage)), total_(total) {}

Encoder::~Encoder() = default;

Error Encoder::Create(uint64_t totalSize, const std::string& spec, bool topLevel, IKeyService* keys,
                      QueryContext* context, std::unique_ptr<Encoder>* out) {
  return CreateEncoderChain(totalSize, spec, topLevel, keys, context, 0, out);
}

Error Encoder::Process(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength) {
  // Input beyond the declared total is not taken; the caller sees that from the smaller length
  // returned.
  size_t in = size_t(std::min<uint64_t>(*inputLength, total_ - consumed_));
  Error e = stage_->Process(input, &in, output, outputLength, consumed_, total_);
  consumed_ += in;
  produced_ += *outputLength;
  *inputLength = in;
  return e;
}

size_t Encoder::GetHeaderSize() const { return stage_->HeaderSize(); }
const uint8_t* Encoder::GetHeader() const { return stage_->Header(); }
bool Encoder::IsDone() const { return stage_->Done(consumed_, total_); }

Key Encoder::GetEKey() const {
  uint8_t key[16];
  // Aborts unless this is a finished frame, so callers have to test IsDone first.
  if (kind_ != kFrame || !stage_->EKey(key)) std::abort();
  return encoding::MakeKey(key, 16);
}

void Encoder::SetBlockIndex(uint32_t index) { stage_->SetBlockIndex(index); }

void Encoder::Reset() {
  consumed_ = produced_ = 0;
  stage_->Reset();
}

// The header space at the front is filled last, when a frame's table is final. `size` has to match
// the total: with fewer bytes the encoder never finishes, and the result is
// E_INSUFFICIENT_CAPACITY, the same as for a full buffer. On failure *outputSize is 0.
Error Encoder::EncodeInto(const uint8_t* input, size_t size, uint8_t* output, size_t* outputSize) {
  Reset();
  size_t capacity = *outputSize, header = GetHeaderSize();
  *outputSize = 0;
  if (capacity < header) return E_INSUFFICIENT_CAPACITY;
  size_t used = 0, produced = header;
  for (;;) {
    size_t in = size - used, out = capacity - produced;
    Error e = Process(input + used, &in, output + produced, &out);
    if (e != E_SUCCESS) return e;
    used += in;
    produced += out;
    if (IsDone() || (in == 0 && out == 0)) break;
  }
  if (used < size || !IsDone()) return E_INSUFFICIENT_CAPACITY;
  std::memcpy(output, GetHeader(), header);
  *outputSize = produced;
  return E_SUCCESS;
}

Error Encoder::EncodeAll(const uint8_t* input, size_t size, std::vector<uint8_t>* output) {
  Reset();
  size_t header = GetHeaderSize();
  // A first guess that may prove too small: 3000 bytes of input and no header give 1500 + 1024 =
  // 2524. The loop adds a third plus 1024 whenever the buffer is full.
  output->assign(size / 2 + 1024 + header, 0);
  size_t used = 0, produced = header;
  while (!IsDone()) {
    if (produced == output->size()) output->resize(output->size() + output->size() / 3 + 1024);
    size_t in = size - used, out = output->size() - produced;
    Error e = Process(input + used, &in, output->data() + produced, &out);
    if (e != E_SUCCESS) return e;
    used += in;
    produced += out;
    // A stall with room left cannot be cured by growing, for example when `size` is below the
    // total, and the loop would never end. A stall on a full buffer goes round again and grows it.
    if (in == 0 && out == 0 && produced < output->size()) return E_FAILURE;
  }
  std::memcpy(output->data(), GetHeader(), header);
  output->resize(produced);
  return E_SUCCESS;
}

}  // namespace kavo
