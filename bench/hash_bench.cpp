// Digest and hash throughput over one 1 MiB buffer; the libcrypto cases are
// the yardstick for our MD5 and SHA-1.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "base/hash/Fnv.h"
#include "base/hash/Jenkins.h"
#include "base/hash/MD5.h"
#include "base/hash/SHA1.h"

namespace {

// Measures how fast each digest or hash gets through the same 1 MiB of pseudo-random bytes. The
// buffer is filled once, on first use, and each benchmark fetches it before its loop, so
// generation is not timed. Each loop hashes the whole buffer per iteration and ends in Finish,
// which turns the iteration count into a byte rate.
const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b(1 << 20);
    // The seed must not be zero: xorshift maps zero to zero, and the whole buffer would be zeros.
    uint32_t x = 2463534242u;
    for (auto& byte : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = uint8_t(x);
    }
    return b;
  }();
  return buffer;
}

void Finish(benchmark::State& state) {
  // Each iteration covers 1,048,576 bytes, so 1,000 iterations report 1,048,576,000.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Buffer().size()));
}

void BM_Md5(benchmark::State& state) {
  const auto& b = Buffer();
  uint8_t digest[16];
  for (auto _ : state) {
    Corvanta::Hash::MD5(digest, b.data(), b.size());
    benchmark::DoNotOptimize(digest);
  }
  Finish(state);
}

// Both libcrypto cases share this loop and differ only in md. The output array has the largest
// digest size, so it holds MD5's 16 bytes as well as SHA-1's 20.
void OpenSslDigest(benchmark::State& state, const EVP_MD* md) {
  const auto& b = Buffer();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(b.data(), b.size(), digest, &n, md, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  Finish(state);
}

void BM_Md5OpenSSL(benchmark::State& state) { OpenSslDigest(state, EVP_md5()); }

void BM_Sha1(benchmark::State& state) {
  const auto& b = Buffer();
  uint8_t digest[20];
  for (auto _ : state) {
    Corvanta::Hash::SHA1(digest, b.data(), b.size());
    benchmark::DoNotOptimize(digest);
  }
  Finish(state);
}

void BM_Sha1OpenSSL(benchmark::State& state) { OpenSslDigest(state, EVP_sha1()); }

void BM_Lookup3(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) {
    uint32_t first = 0, second = 0;
    Corvanta::Hash::Lookup3(b.data(), b.size(), &first, &second);
    benchmark::DoNotOptimize(first);
  }
  Finish(state);
}

void BM_Fnv1a64(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(Corvanta::Hash::Fnv1a64(b.data(), b.size()));
  Finish(state);
}

BENCHMARK(BM_Md5);
BENCHMARK(BM_Md5OpenSSL);
BENCHMARK(BM_Sha1);
BENCHMARK(BM_Sha1OpenSSL);
BENCHMARK(BM_Lookup3);
BENCHMARK(BM_Fnv1a64);

}  // namespace

BENCHMARK_MAIN();
