// Content-library core: key parsing, path parsing and formatting, and the file
// MD5 against a plain read loop over libcrypto's MD5 of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kavo/Key.h"
#include "kavo/MD5Util.h"
#include "kavo/Path.h"

namespace {

constexpr size_t kFileSize = size_t{256} << 20;
constexpr size_t kChunk = size_t{1} << 20;

// One 256 MiB file shared by both MD5 cases, removed at exit.
const std::string& BigFile() {
  static std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavo-md5-bench-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[kChunk]);
    uint32_t x = 12345;
    for (size_t done = 0; done < kFileSize; done += kChunk) {
      for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
      if (write(fd, chunk.get(), kChunk) != static_cast<ssize_t>(kChunk)) std::abort();
    }
    close(fd);
    std::atexit([] { unlink(BigFile().c_str()); });
    return tmpl;
  }();
  return path;
}

void BM_KeyFromHex(benchmark::State& state) {
  const char* hex = "0123456789abcdefFEDCBA9876543210";
  for (auto _ : state) {
    kavo::Key key = kavo::Key::FromHex(hex);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_KeyFromHex);

void BM_PathParseFormat(benchmark::State& state) {
  // 8 components and under 64 bytes: stays inside the value.
  const char* text = "data/config/ab/cd/x#2f#y:z/file.idx/last";
  char out[128];
  for (auto _ : state) {
    kavo::Path path(text);
    uint32_t n = path.Format(out, sizeof out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PathParseFormat);

void BM_FileMD5(benchmark::State& state) {
  const std::string& path = BigFile();
  uint8_t digest[16];
  for (auto _ : state) {
    if (kavo::ComputeFileMD5(digest, path.c_str(), kChunk, nullptr) != kavo::E_SUCCESS) state.SkipWithError("md5");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_FileMD5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileMD5Raw(benchmark::State& state) {
  const std::string& path = BigFile();
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kChunk]);
  uint8_t digest[16];
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (ssize_t n; (n = read(fd, chunk.get(), kChunk)) > 0;)
      EVP_DigestUpdate(ctx, chunk.get(), static_cast<size_t>(n));
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    close(fd);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_FileMD5Raw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
