// Applying a patch between two 64 MiB files that differ in scattered places,
// against inflating the patch's diff and extra blocks alone: the difference is
// what the base window, the triplets and the output cost.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "kavo/game/patch/testsupport/PatchBuilders.h"
#include "kavo/patch/BsPatch.h"

namespace {

constexpr size_t kFileSize = size_t(64) << 20;
// Serves both sides: BsPatch gets it as its block size, and the inflate benchmark uses it as the
// size of its output buffer.
constexpr uint64_t kBlockSize = 16 * 1024;
constexpr uint64_t kMemoryLimit = 3 << 20;

struct Files {
  std::string base, target, patch;
};

// Built once, on the first call, and shared by the benchmarks. They call it before their timed
// loops, so making 64 MiB and its patch is not measured.
const Files& TheFiles() {
  static const Files files = [] {
    Files f;
    std::mt19937_64 rng(42);
    f.base.resize(kFileSize);
    // Words from a small vocabulary: compressible like typical content.
    for (size_t i = 0; i + 8 <= kFileSize; i += 8) {
      // Evaluates as (rng() % 4096) * constant, wrapping at 64 bits. The multiplier is odd, so the
      // 4096 possible words stay distinct.
      uint64_t w = rng() % 4096 * 0x9E3779B97F4A7C15ULL;
      std::memcpy(&f.base[i], &w, 8);
    }
    f.target = f.base;
    for (int i = 0; i < 20000; ++i) f.target[rng() % kFileSize] = static_cast<char>(rng());
    for (int i = 0; i < 200; ++i) {
      // The bound keeps the whole run inside the file: the largest start is kFileSize - 4097,
      // whose last byte lands at kFileSize - 2.
      size_t at = rng() % (kFileSize - 4096);
      for (size_t j = 0; j < 4096; ++j) f.target[at + j] = static_cast<char>(rng());
    }
    f.patch = kavo::testing::DiffFiles(f.base, f.target);
    return f;
  }();
  return files;
}

// Serves one object from memory; the output discards what it is given.
class ObjectHandler : public kavo::IQueryHandler {
 public:
  explicit ObjectHandler(const std::string* data) : data_(data) {}
  kavo::QueryResult Query(const kavo::QueryParams& q) override {
    kavo::QueryResult r;
    // Sink mode: claims the full span as transferred, so the writer sees complete progress.
    if (!data_) {
      r.bytes = q.span.size;
      return r;
    }
    // A span reaching past the end is cut to what exists, so the caller gets a short count, with
    // the full size beside it.
    kavo::FileSpan s = q.span.Clip(data_->size());
    if (q.data) std::memcpy(q.data, data_->data() + s.offset, s.size);
    r.bytes = s.size;
    r.size = data_->size();
    return r;
  }

 private:
  // Not owned. The strings live in the static Files, which outlasts the handlers.
  const std::string* data_;
};

// Reads an 8-byte little-endian length from the patch header, dropping the top bit of the last
// byte. The bytes 10 27 followed by six zeros give 0x2710, or 10000.
int64_t Length(const std::string& patch, size_t at) {
  uint64_t m = 0;
  for (int i = 7; i >= 0; --i) m = (m << 8) | (static_cast<uint8_t>(patch[at + i]) & (i == 7 ? 0x7F : 0xFF));
  return static_cast<int64_t>(m);
}

// With digest: as the patch handler and the patch application run it, hashing
// the target to check it against its content key.
void RunBsPatch(benchmark::State& state, bool digest) {
  const Files& f = TheFiles();
  // These references must stay in scope for the whole loop, because the queries and the output are
  // built from raw pointers.
  auto base = Corvanta::Lock::MakeRef<ObjectHandler>(&f.base);
  auto patch = Corvanta::Lock::MakeRef<ObjectHandler>(&f.patch);
  auto sink = Corvanta::Lock::MakeRef<ObjectHandler>(nullptr);
  const kavo::Key baseKey = kavo::Key::FromHex("0b"), patchKey = kavo::Key::FromHex("0c");
  for (auto _ : state) {
    // Queries and output are rebuilt each round, so every application starts afresh.
    kavo::PatchQuery b(base.Get(), baseKey, 0);
    kavo::PatchQuery p(patch.Get(), patchKey, 0);
    kavo::PatchWriteBuffer out(sink.Get(), kavo::Key::FromHex("0d"));
    // Has to come before BsPatch, so that the digest covers the output from its first byte.
    if (digest) out.EnableDigest();
    kavo::QueryResult r = kavo::BsPatch(b, p, out, kBlockSize, kMemoryLimit, {f.base.size(), f.target.size()});
    if (r.error != kavo::E_SUCCESS) state.SkipWithError("BsPatch failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.target.size()));
  state.counters["patch_MiB"] = static_cast<double>(f.patch.size()) / (1 << 20);
}

void BM_BsPatch(benchmark::State& state) { RunBsPatch(state, false); }
void BM_BsPatchWithDigest(benchmark::State& state) { RunBsPatch(state, true); }

void BM_InflateDiffBlock(benchmark::State& state) {
  const Files& f = TheFiles();
  const size_t control = static_cast<size_t>(Length(f.patch, 8));
  const size_t diff = static_cast<size_t>(Length(f.patch, 16));
  // The patch is a 32-byte header, then control, diff and extra blocks. With control 1000 and diff
  // 5000, the diff block spans 1032 to 6032 and the extra block runs from 6032 to the end.
  const size_t starts[2] = {32 + control, 32 + control + diff};
  const size_t ends[2] = {32 + control + diff, f.patch.size()};
  auto out = std::make_unique<uint8_t[]>(kBlockSize);
  for (auto _ : state) {
    for (int s = 0; s < 2; ++s) {
      z_stream z{};
      inflateInit(&z);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f.patch.data() + starts[s]));
      z.avail_in = static_cast<uInt>(ends[s] - starts[s]);
      int rc = Z_OK;
      // The same buffer is overwritten on each pass. Inflate returns Z_OK while output remains;
      // the stream's end or an error leaves the loop.
      while (rc == Z_OK) {
        z.next_out = out.get();
        z.avail_out = kBlockSize;
        rc = inflate(&z, Z_NO_FLUSH);
        benchmark::DoNotOptimize(out[0]);
      }
      inflateEnd(&z);
      if (rc != Z_STREAM_END) state.SkipWithError("inflate failed");
    }
  }
  // Counts target bytes, as RunBsPatch does, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.target.size()));
}

BENCHMARK(BM_BsPatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BsPatchWithDigest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateDiffBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
