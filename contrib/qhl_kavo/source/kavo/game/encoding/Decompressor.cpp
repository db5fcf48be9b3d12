/*
 * Inflates zlib or LZ4 blocks piece by piece through pooled contexts that callers acquire, feed
 * and release. Decompress sets up the stream on its first call, then hands the data to the LZ4
 * decoder or to InflateStep, and the two length arguments report how much was read and written. A
 * zlib stream that reaches its end frees its zlib state at once and marks the context finished. A
 * mutex guards the pool, but a context has no lock of its own, so it belongs to one user at a
 * time.
 */
#include "kavo/encoding/Decompressor.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kavo/encoding/ZlibPool.h"
#include "kavo/game/encoding/Lz4StreamDecoder.h"

namespace kavo {

class Decompressor {
 public:
  DecompressorKind kind = kDecompressZlib;
  z_stream zs{};
  std::unique_ptr<Lz4StreamDecoder> lz4;
  bool initialised = false;
  bool finished = false;  // the stream ended; only empty calls are accepted until a reset

  ~Decompressor() { End(); }
  void End() {
    if (initialised && kind == kDecompressZlib) inflateEnd(&zs);
    initialised = false;
    finished = false;
  }
};

namespace {

// Contexts are recycled through a bounded free list; the LZ4 state (about
// 192 KiB) stays with its context so that a new block allocates nothing.
class DecompressorPool {
 public:
  Decompressor* Take(DecompressorKind kind) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // One list per kind, because a recycled context is handed out without its kind being set
      // again.
      auto& list = kind == kDecompressLz4 ? lz4_ : zlib_;
      if (!list.empty()) {
        Decompressor* d = list.back().release();
        list.pop_back();
        return d;
      }
    }
    auto* d = new Decompressor;
    d->kind = kind;
    return d;
  }
  void Give(Decompressor* d) {
    d->End();
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = d->kind == kDecompressLz4 ? lz4_ : zlib_;
    if (list.size() < kKeep)
      list.emplace_back(d);
    else
      delete d;
  }

 private:
  static constexpr size_t kKeep = 32;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Decompressor>> zlib_, lz4_;
};

DecompressorPool& Pool() {
  static DecompressorPool* pool = new DecompressorPool;  // outlives static destructors of users
  return *pool;
}

constexpr size_t kScratch = 4096;

Error InflateStep(Decompressor* c, const uint8_t* in, size_t* inLen, uint8_t* out, size_t* outLen, bool end) {
  z_stream& zs = c->zs;
  size_t inAvail = *inLen, outAvail = *outLen;
  // zlib counts in uInt; feed at most 1 GiB per step.
  constexpr size_t kStep = size_t{1} << 30;
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = uInt(inAvail < kStep ? inAvail : kStep);
  zs.next_out = out;
  zs.avail_out = uInt(outAvail < kStep ? outAvail : kStep);
  // Z_FINISH is passed only when this step covers all remaining input. With 1.5 GiB offered and
  // the end flag set, 1 GiB is fed and end drops to false, so the caller must come back with the
  // rest.
  bool lastPiece = end && inAvail <= kStep;
  int ret = inflate(&zs, lastPiece ? Z_FINISH : Z_NO_FLUSH);
  end = lastPiece;
  size_t used = size_t(zs.next_in - in);
  *inLen = used;
  *outLen = size_t(zs.next_out - out);
  bool inputLeft = used < inAvail;
  bool roomLeft = *outLen < outAvail;
  switch (ret) {
    case Z_STREAM_END:
      // The stream must end exactly where the input does. Bytes left behind it, or an end before
      // the caller has flagged the last piece, count as corrupt data.
      if (!end || inputLeft) return E_DATA_ERROR;
      inflateEnd(&zs);
      c->initialised = false;
      c->finished = true;
      return E_SUCCESS;
    case Z_OK:
    case Z_BUF_ERROR:
      // Z_BUF_ERROR means no progress, which is normal when input or room is empty but a failure
      // when both were on offer. Under Z_FINISH it also reports full output.
      if (ret == Z_BUF_ERROR && !end && inAvail && outAvail) return E_FAILURE;
      // The stream stopped short of its end with nothing left to read: truncated.
      if (end && !inputLeft && roomLeft) return E_DATA_ERROR;
      return E_SUCCESS;
    case Z_DATA_ERROR:
    case Z_NEED_DICT:
      return E_DATA_ERROR;
    default:
      return E_FAILURE;
  }
}

}  // namespace

Decompressor* AcquireDecompressor(DecompressorKind kind) { return Pool().Take(kind); }

void ReleaseDecompressor(Decompressor* context) {
  if (context) Pool().Give(context);
}

DecompressorKind GetDecompressorKind(const Decompressor* context) { return context->kind; }

bool IsDecompressorFinished(const Decompressor* c) {
  if (c->kind == kDecompressZlib) return c->finished;
  return c->initialised && c->lz4 && c->lz4->Complete();
}

void ResetDecompressor(Decompressor* c) {
  // Must come before the early return: a finished zlib stream has already cleared initialised and
  // would otherwise keep refusing input.
  c->finished = false;
  if (!c->initialised) return;
  if (c->kind == kDecompressZlib)
    inflateReset(&c->zs);
  else
    c->lz4->Reset();
}

void EndDecompressor(Decompressor* c) { c->End(); }

Error Decompress(Decompressor* c, const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength,
                 uint32_t flags) {
  bool end = flags & kDecompressEndOfInput;
  if (c->finished) {
    *outputLength = 0;
    bool extra = *inputLength != 0;
    *inputLength = 0;
    return extra ? E_DATA_ERROR : E_SUCCESS;
  }
  if (!c->initialised) {
    if (c->kind == kDecompressZlib) {
      std::memset(&c->zs, 0, sizeof c->zs);
      SetPoolAllocator(c->zs);
      if (inflateInit(&c->zs) != Z_OK) {
        *inputLength = *outputLength = 0;
        return E_FAILURE;
      }
    } else {
      if (!c->lz4) c->lz4 = std::make_unique<Lz4StreamDecoder>();
      c->lz4->Reset();
    }
    c->initialised = true;
  }

  if (c->kind == kDecompressLz4) {
    return c->lz4->Decode(input, inputLength, output, outputLength, end);
  }

  if (output) return InflateStep(c, input, inputLength, output, outputLength, end);

  // No destination: run through a scratch buffer and drop the bytes.
  uint8_t scratch[kScratch];
  size_t inAvail = *inputLength, want = *outputLength, used = 0, produced = 0;
  Error e = E_SUCCESS;
  do {
    size_t in = inAvail - used;
    // With 10000 bytes wanted and passes that fill their room, the steps get 4096, 4096 and 1808
    // bytes.
    size_t room = want - produced < kScratch ? want - produced : kScratch;
    size_t out = room;
    e = InflateStep(c, input + used, &in, scratch, &out, end);
    used += in;
    produced += out;
    // A finished stream has no zlib state left, so InflateStep must not run on it again. A pass
    // that moves nothing would only repeat itself.
    if (e != E_SUCCESS || c->finished || (in == 0 && out == 0)) break;
  } while (produced < want && used < inAvail);
  *inputLength = used;
  *outputLength = produced;
  return e;
}

}  // namespace kavo
