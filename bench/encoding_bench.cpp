// Decoding, ciphers and encoding of block-encoded objects against the bare
// libraries doing the same work (each decode includes the block MD5s, so the
// peers hash the same bytes).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/Encoder.h"
#include "kavo/encoding/Salsa20.h"
#include "kavo/game/encoding/Lz4Block.h"

namespace {

// Size of the decoded objects, 64 MiB. The encoders work on the first 16 MiB of the same data, so
// kEncodeSize must not exceed this.
constexpr size_t kObjectSize = size_t(64) << 20;
constexpr size_t kEncodeSize = size_t(16) << 20;

// Text-like data that compresses about as well as typical game content.
const std::vector<uint8_t>& Plain() {
  // Built on the first call and shared from then on. The fixed seed gives the same bytes in every
  // run, which keeps compressed sizes comparable.
  static const std::vector<uint8_t> data = [] {
    std::mt19937 rng(42);
    static const char* words[] = {"texture ", "mesh ",   "sound ", "level ", "0x1f3a ", "quill ",
                                  "haven\n",  "shader ", "{ }",    "alpha ", "1234567 "};
    std::vector<uint8_t> d;
    d.reserve(kObjectSize);
    while (d.size() < kObjectSize) {
      // About one pick in eight adds 16 random bytes, which hardly compress; the others add a word
      // from the list.
      if (rng() % 8 == 0) {
        for (int i = 0; i < 16; ++i) d.push_back(uint8_t(rng()));
      } else {
        // The 11 is the length of the word list and has to change with it.
        const char* w = words[rng() % 11];
        d.insert(d.end(), w, w + std::strlen(w));
      }
    }
    // The last piece may run past the end, so the data is cut to the exact size.
    d.resize(kObjectSize);
    return d;
  }();
  return data;
}

// An encoded object with a map of its blocks, so that the bare libraries can go straight to each
// one. blocks and decoded are parallel: entry i of both describes block i.
struct Object {
  std::vector<uint8_t> bytes;
  kavo::Key ekey;
  std::vector<std::pair<size_t, size_t>> blocks;  // encoded offset and size of each block
  std::vector<uint32_t> decoded;                  // decoded size of each block
};

// Encodes the first `size` bytes of Plain(), then lets a decoder read the result to learn where
// the blocks lie. `size` may not exceed kObjectSize, the length of Plain().
Object Make(const char* spec, size_t size) {
  Object o;
  std::unique_ptr<kavo::Encoder> e;
  kavo::Encoder::Create(size, spec, true, nullptr, nullptr, &e);
  e->EncodeAll(Plain().data(), size, &o.bytes);
  o.ekey = e->GetEKey();
  kavo::Decoder d;
  d.SetEKey(o.ekey, o.bytes.size(), size);
  // The decoder is offered all the input but no room for output: this pass is only there to make
  // the block boundaries known, not to decode the content.
  size_t in = o.bytes.size(), none = 0;
  d.Process(o.bytes.data(), &in, nullptr, &none, 0);
  for (uint32_t i = 0; i < d.GetBlockCount(); ++i) {
    uint64_t is, os, es, ds;
    d.GetBlockBoundaries(i, &is, &os, &es, &ds);
    o.blocks.push_back({size_t(is), size_t(es)});
    o.decoded.push_back(uint32_t(ds));
  }
  return o;
}

// Encoded once, on first use. The benchmarks fetch the object before their timed loop, so encoding
// it is not measured. At 256 KiB a block, the 64 MiB make 256 blocks.
const Object& ZObject() {
  static const Object o = Make("b:{256K*=z:6}", kObjectSize);
  return o;
}
const Object& Lz4Object() {
  static const Object o = Make("b:{1M*=z:{9,lz4hc}}", kObjectSize);
  return o;
}
const Object& NObject() {
  static const Object o = Make("b:{256K*=n}", kObjectSize);
  return o;
}

// Runs a new decoder over the whole object in each iteration, so decoder setup and header parsing
// are part of the time.
void DecodeObject(benchmark::State& state, const Object& o) {
  std::vector<uint8_t> out(kObjectSize);
  for (auto _ : state) {
    kavo::Decoder d;
    d.SetEKey(o.ekey, o.bytes.size(), kObjectSize);
    size_t pos = 0, produced = 0;
    // Both conditions are needed: the decoder may have taken the last input while it still owes
    // output.
    while (pos < o.bytes.size() || produced < kObjectSize) {
      // `in` and `room` go in as what is offered and come back as what was consumed and written.
      // Input is offered in pieces of at most 1 MiB, output as all the space that is left.
      size_t in = std::min<size_t>(o.bytes.size() - pos, 1 << 20), room = out.size() - produced;
      if (d.Process(o.bytes.data() + pos, &in, out.data() + produced, &room, 0) != kavo::E_SUCCESS) {
        state.SkipWithError("decode failed");
        break;
      }
      pos += in;
      produced += room;
      // A call that neither consumes nor produces would repeat forever, so it ends the loop.
      if (in == 0 && room == 0) break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kObjectSize));
}

void BM_DecodeZ(benchmark::State& state) { DecodeObject(state, ZObject()); }
void BM_Decode4(benchmark::State& state) { DecodeObject(state, Lz4Object()); }
void BM_DecodeN(benchmark::State& state) { DecodeObject(state, NObject()); }

// What a decoder is held against: every block's MD5, then `decode(block, i,
// out)` by the bare library, which returns the bytes it wrote.
template <typename Decode>
void Md5ThenDecodeEachBlock(benchmark::State& state, const Object& o, Decode decode) {
  std::vector<uint8_t> out(kObjectSize);
  for (auto _ : state) {
    size_t produced = 0;
    for (size_t i = 0; i < o.blocks.size(); ++i) {
      const uint8_t* block = o.bytes.data() + o.blocks[i].first;
      uint8_t md5[16];
      // Hashes the block as encoded, including the bytes in front of its payload that the decode
      // callbacks skip.
      MD5(block, o.blocks[i].second, md5);
      // Blocks are written back to back, so the size that decode returns also places the next
      // block.
      produced += decode(block, i, out.data() + produced);
      benchmark::DoNotOptimize(md5);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kObjectSize));
}

void BM_InflateRawPlusMd5(benchmark::State& state) {
  const Object& o = ZObject();
  // One zlib state serves all blocks and is only reset between them, which spares an allocation
  // per block.
  z_stream zs{};
  inflateInit(&zs);
  Md5ThenDecodeEachBlock(state, o, [&](const uint8_t* block, size_t i, uint8_t* out) {
    inflateReset(&zs);
    // The zlib data starts after one leading byte, hence the + 1 here and the - 1 in the length.
    zs.next_in = const_cast<uint8_t*>(block + 1);
    zs.avail_in = uInt(o.blocks[i].second - 1);
    zs.next_out = out;
    zs.avail_out = uInt(o.decoded[i]);
    // Z_FINISH inflates the block in a single call, since all its input and exactly its decoded
    // size of output space are at hand.
    inflate(&zs, Z_FINISH);
    return o.decoded[i];
  });
  inflateEnd(&zs);
}

// The LZ4 stream carries no block lengths; find them once so that the bare
// library can be handed each block exactly.
std::vector<std::vector<int>> Lz4BlockLengths(const Object& o) {
  std::vector<std::vector<int>> lengths;
  std::vector<uint8_t> scratch(kObjectSize + 64);
  for (size_t i = 0; i < o.blocks.size(); ++i) {
    // Eleven bytes precede the first LZ4 block within an encoded block; BM_Lz4SafeRaw and
    // BM_Lz4BlockRaw skip the same eleven.
    const uint8_t* s = o.bytes.data() + o.blocks[i].first + 1 + 10;
    size_t left = o.blocks[i].second - 11, produced = 0;
    std::vector<int> v;
    while (produced < o.decoded[i]) {
      // Each LZ4 block decodes to 65536 bytes, or to what is left at the end, so a 1 MiB block
      // yields 16 lengths.
      size_t want = std::min<size_t>(65536, o.decoded[i] - produced), used = 0;
      // Matches may reach back up to 64 KiB into what this block has already produced. The first
      // LZ4 block has a history of 0; from the second on it is the full 65536 bytes.
      size_t history = std::min<size_t>(produced, 65536);
      int r = kavo::encoding::Lz4DecodeBlock(s, left, scratch.data() + produced, want, scratch.size() - produced,
                                             scratch.data() + produced - history, history, &used);
      if (r <= 0) break;
      // `used` comes back as the encoded bytes consumed, which is the very length the stream does
      // not carry.
      v.push_back(int(used));
      s += used;
      left -= used;
      produced += size_t(r);
    }
    lengths.push_back(v);
  }
  return lengths;
}

void BM_Lz4SafeRaw(benchmark::State& state) {
  const Object& o = Lz4Object();
  // Computed once and kept. Lz4Object() returns the same object each time, so the lengths stay
  // right for later calls.
  static const auto lengths = Lz4BlockLengths(o);
  LZ4_streamDecode_t* sd = LZ4_createStreamDecode();
  Md5ThenDecodeEachBlock(state, o, [&](const uint8_t* block, size_t i, uint8_t* out) {
    // Each encoded block starts without history, so the stream state is cleared here and then
    // carried across the LZ4 blocks inside it.
    LZ4_setStreamDecode(sd, nullptr, 0);
    const char* s = reinterpret_cast<const char*>(block + 11);
    size_t produced = 0;
    for (int len : lengths[i]) {
      // The continue call looks for earlier output where it was written, so the pieces have to lie
      // one after another in `out` and stay there until the block is done.
      int r = LZ4_decompress_safe_continue(sd, s, reinterpret_cast<char*>(out + produced), len, 65536);
      s += len;
      produced += size_t(r);
    }
    return produced;
  });
  LZ4_freeStreamDecode(sd);
}

// The blocks of this object are stored uncompressed behind one leading byte, so a copy and a hash
// are all the work there is.
void BM_MemcpyPlusMd5(benchmark::State& state) {
  const Object& o = NObject();
  Md5ThenDecodeEachBlock(state, o, [&](const uint8_t* block, size_t i, uint8_t* out) {
    std::memcpy(out, block + 1, o.decoded[i]);
    return o.decoded[i];
  });
}

// The ciphers on buffers of 4 B to 16 MiB, each call with its own key setup
// as the decoders make it. Ours is timed in batches alternating with batches
// of libsodium's on the same buffer, so that both meet the same load; it notes
// the ratio of the medians (libsodium's time / ours, above 1 when ours is
// faster), the 1-minute load average, and the path that ran as its label.
const uint8_t kCipherKey[32] = {1, 2, 3}, kCipherNonce[8] = {4, 5};

// Sets the key up in every call, so short buffers show mostly that cost. The 256 is the key length
// in bits, for the 32 bytes of kCipherKey.
void Salsa20Ours(uint8_t* buf, size_t size) {
  kavo::Salsa20 s;
  s.SetKey(kCipherKey, 256);
  s.SetNonce(kCipherNonce);
  s.Process(buf, size);
}

void Salsa20Sodium(uint8_t* buf, size_t size) {
  // Works in place and starts at block counter 0, the beginning of the keystream, with the same
  // key and nonce as Salsa20Ours.
  crypto_stream_salsa20_xor_ic(buf, buf, size, kCipherNonce, 0, kCipherKey);
}

// Takes a copy because sorting reorders it. For an even count it returns the upper of the two
// middle values: 3 for {1, 2, 3, 4}. There must be at least one value.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Salsa20(benchmark::State& state) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const size_t size = size_t(state.range(0));
  std::vector<uint8_t> buf(Plain().begin(), Plain().begin() + ptrdiff_t(size));
  // Sizes a batch to about 1 MiB, so that the clock reads hardly weigh on tiny buffers: 262144
  // calls for 4 bytes, 699 for 1500, and one for 1 MiB and above.
  const size_t calls = std::max<size_t>(1, (size_t(1) << 20) / size);
  auto batch = [&](void (*cipher)(uint8_t*, size_t)) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < calls; ++i) cipher(buf.data(), size);
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    // Swaps the order in each iteration, ours first in the first and libsodium first in the
    // second, so that neither cipher always finds the buffer warmed by the other.
    const bool sodiumFirst = ours.size() % 2;
    if (sodiumFirst) theirs.push_back(batch(Salsa20Sodium));
    ours.push_back(batch(Salsa20Ours));
    if (!sodiumFirst) theirs.push_back(batch(Salsa20Sodium));
    // Only our batch counts as the iteration's time. This takes effect through UseManualTime in
    // the registration; without it libsodium's batch would be included.
    state.SetIterationTime(ours.back());
  }
  // An iteration is a whole batch, hence calls * size: 699 * 1500 = 1,048,500 bytes for the
  // 1500-byte case.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(calls * size));
  state.counters["vs_sodium"] = Median(theirs) / Median(ours);
  double load[1] = {0};
  // getloadavg returns how many samples it filled in; if it cannot supply one, 0 is noted.
  state.counters["load"] = ::getloadavg(load, 1) == 1 ? load[0] : 0.0;
  state.SetLabel(kavo::Salsa20::PathName(kavo::Salsa20().path()));
}

// libsodium alone on the same buffers.
void BM_Salsa20Sodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const size_t size = size_t(state.range(0));
  std::vector<uint8_t> buf(Plain().begin(), Plain().begin() + ptrdiff_t(size));
  // An iteration here is a single call, not a batch as in BM_Salsa20, so compare the two by bytes
  // per second and not by time per iteration.
  for (auto _ : state) {
    Salsa20Sodium(buf.data(), size);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// Where the time of a short call goes: the key setup alone, and the
// keystream alone from an object keyed once, at a stream offset (args: size,
// offset) on or off a block boundary.
void BM_Salsa20KeySetup(benchmark::State& state) {
  for (auto _ : state) {
    kavo::Salsa20 s;
    s.SetKey(kCipherKey, 256);
    s.SetNonce(kCipherNonce);
    // Makes the keyed object count as used; otherwise the compiler could drop the setup being
    // measured.
    benchmark::DoNotOptimize(s);
  }
}

void BM_Salsa20Keyed(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const uint64_t offset = uint64_t(state.range(1));
  std::vector<uint8_t> buf(Plain().begin(), Plain().begin() + ptrdiff_t(size));
  kavo::Salsa20 s;
  s.SetKey(kCipherKey, 256);
  s.SetNonce(kCipherNonce);
  for (auto _ : state) {
    // The offset is passed in each time, so every iteration uses the same stretch of keystream.
    // Salsa20 blocks are 64 bytes: 64 bytes at offset 0 fill one block, at offset 5 they touch
    // two.
    s.ProcessAt(buf.data(), offset, size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  state.SetLabel(kavo::Salsa20::PathName(s.path()));
}

void CipherSizes(benchmark::internal::Benchmark* b) {
  // The buffers are copied from the front of Plain(), so no size here may exceed its 64 MiB.
  for (int64_t size : {4, 64, 200, 512, 1500, 16 << 10, 1 << 20, 16 << 20}) b->Arg(size);
}

// Creates the encoder inside the loop, since one encoder serves one object; its setup is therefore
// part of the time.
void Encode(benchmark::State& state, const char* spec) {
  std::vector<uint8_t> out;
  for (auto _ : state) {
    std::unique_ptr<kavo::Encoder> e;
    kavo::Encoder::Create(kEncodeSize, spec, true, nullptr, nullptr, &e);
    if (e->EncodeAll(Plain().data(), kEncodeSize, &out) != kavo::E_SUCCESS) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEncodeSize));
}

void BM_EncodeZ(benchmark::State& state) { Encode(state, "b:{256K*=z:6}"); }
void BM_EncodeLz4hc(benchmark::State& state) { Encode(state, "b:{1M*=z:{9,lz4hc}}"); }

void BM_DeflateRaw(benchmark::State& state) {
  // Same block size and level as the spec in BM_EncodeZ, so both compress the same 64 independent
  // blocks of the 16 MiB.
  constexpr size_t kBlock = 256 * 1024;
  // compressBound gives the worst-case size, which lets a single deflate call finish a block even
  // if it does not shrink.
  std::vector<uint8_t> out(compressBound(kBlock));
  z_stream zs{};
  deflateInit(&zs, 6);
  for (auto _ : state) {
    for (size_t pos = 0; pos < kEncodeSize; pos += kBlock) {
      deflateReset(&zs);
      zs.next_in = const_cast<uint8_t*>(Plain().data() + pos);
      zs.avail_in = uInt(kBlock);
      zs.next_out = out.data();
      zs.avail_out = uInt(out.size());
      deflate(&zs, Z_FINISH);
      uint8_t md5[16];
      // avail_out is the space left over, so the difference is the compressed size, and only those
      // bytes are hashed.
      MD5(out.data(), out.size() - zs.avail_out, md5);
      benchmark::DoNotOptimize(md5);
    }
  }
  deflateEnd(&zs);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEncodeSize));
}

void BM_Lz4CompressHcContinue(benchmark::State& state) {
  constexpr size_t kBlock = 65536;
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(kBlock))));
  LZ4_streamHC_t* hc = LZ4_createStreamHC();
  for (auto _ : state) {
    for (size_t pos = 0; pos < kEncodeSize; pos += kBlock) {
      // Drops the history every 1 MiB, that is every 16 chunks, to match the 1M blocks of
      // BM_EncodeLz4hc. In between, a chunk may refer to the one before it, which is still in
      // place in Plain().
      if (pos % (1 << 20) == 0) LZ4_resetStreamHC_fast(hc, 9);
      int r = LZ4_compress_HC_continue(hc, reinterpret_cast<const char*>(Plain().data() + pos), out.data(), int(kBlock),
                                       int(out.size()));
      uint8_t md5[16];
      MD5(reinterpret_cast<uint8_t*>(out.data()), size_t(r), md5);
      benchmark::DoNotOptimize(md5);
    }
  }
  LZ4_freeStreamHC(hc);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEncodeSize));
}

}  // namespace

BENCHMARK(BM_DecodeZ)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateRawPlusMd5)->Unit(benchmark::kMillisecond);

// Our block decoder alone on the same blocks as BM_Lz4SafeRaw: tells the decoder from the stream around it.
void BM_Lz4BlockRaw(benchmark::State& state) {
  const Object& o = Lz4Object();
  static const auto lengths = Lz4BlockLengths(o);
  std::vector<uint8_t> out(kObjectSize + 64);
  for (auto _ : state) {
    // Runs on over the whole object, while `start` marks where the current block began.
    size_t produced = 0;
    for (size_t i = 0; i < o.blocks.size(); ++i) {
      const uint8_t* block = o.bytes.data() + o.blocks[i].first;
      uint8_t md5[16];
      MD5(block, o.blocks[i].second, md5);
      const uint8_t* s = block + 11;
      size_t start = produced;
      for (int len : lengths[i]) {
        size_t want = std::min<size_t>(65536, o.decoded[i] - (produced - start)), used = 0;
        // Counts from the start of the block, so its first LZ4 block gets no history even though
        // the previous block's output lies directly before it.
        size_t history = std::min<size_t>(produced - start, 65536);
        int r = kavo::encoding::Lz4DecodeBlock(s, size_t(len), out.data() + produced, want, out.size() - produced,
                                               out.data() + produced - history, history, &used);
        s += len;
        produced += size_t(r);
      }
      benchmark::DoNotOptimize(md5);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kObjectSize));
}
BENCHMARK(BM_Decode4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4SafeRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4BlockRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyPlusMd5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Salsa20)->Apply(CipherSizes)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Salsa20Sodium)->Apply(CipherSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Salsa20KeySetup);
// Every size with both offsets, six runs in all.
BENCHMARK(BM_Salsa20Keyed)->ArgsProduct({{4, 64, 512}, {0, 5}});
BENCHMARK(BM_EncodeZ)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLz4hc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4CompressHcContinue)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
