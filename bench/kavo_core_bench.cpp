// Content-library core: key parsing, path parsing and formatting, the file
// MD5 against a plain read loop over libcrypto's MD5 of the same file, and the
// removal of a folder tree against the C library's tree walk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kavo/DirectoryTree.h"
#include "kavo/Key.h"
#include "kavo/MD5Util.h"
#include "kavo/Path.h"

namespace {

// Times key parsing, path handling, hashing of a 256 MiB file and removal of a folder tree; the
// last two also run in a plain version for comparison. The MD5 cases share one file, created by
// whichever asks first and before its timing starts. The removal cases use up their input, so each
// iteration builds a new tree with the clock paused.
constexpr size_t kFileSize = size_t{256} << 20;
// Used for filling the file and as the read size in both MD5 cases. It must divide kFileSize,
// because the file is written in whole chunks, 256 of them.
constexpr size_t kChunk = size_t{1} << 20;

// One 256 MiB file shared by both MD5 cases, removed at exit.
const std::string& BigFile() {
  static std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    // mkstemp replaces the X characters in place, so the string is both the template and,
    // afterwards, the path that is returned.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavo-md5-bench-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[kChunk]);
    uint32_t x = 12345;
    for (size_t done = 0; done < kFileSize; done += kChunk) {
      // The 32-bit product wraps by design. The byte is taken from bit 16 up because the low bits
      // of such a generator repeat after a short cycle, and x carries on from chunk to chunk so
      // that they differ.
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
  // 32 digits make 16 bytes; both letter cases are present, so both are parsed.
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
  // Twice the 64 bytes that the text stays under, leaving room for the formatted path.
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

// Sets up and frees a digest context in every iteration, so that the loop covers the whole job
// from open to close. Only the chunk buffer is kept between iterations.
void BM_FileMD5Raw(benchmark::State& state) {
  const std::string& path = BigFile();
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kChunk]);
  uint8_t digest[16];
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    // The last read may be shorter than the chunk, so the count returned is what gets hashed; zero
    // at the end of the file stops the loop.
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

// A tree like an old bundle moved aside: `folders` folders of 10 sub-folders of 25 small files.
std::string MakeTree(int folders) {
  // An unset and an empty TMPDIR both fall back to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  std::string top = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavo-tree-bench-XXXXXX";
  if (!mkdtemp(top.data())) std::abort();
  for (int f = 0; f < folders; ++f) {
    const std::string folder = top + "/folder" + std::to_string(f);
    mkdir(folder.c_str(), 0777);
    for (int s = 0; s < 10; ++s) {
      const std::string sub = folder + "/sub" + std::to_string(s);
      mkdir(sub.c_str(), 0777);
      for (int i = 0; i < 25; ++i) {
        const int fd = open((sub + "/file" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || write(fd, "content", 7) != 7) std::abort();
        close(fd);
      }
    }
  }
  return top;
}

void BM_RemoveDirectoryTree(benchmark::State& state) {
  for (auto _ : state) {
    // The tree is gone after each removal and has to be built again; the pause keeps the thousands
    // of file creations out of the result.
    state.PauseTiming();
    const std::string top = MakeTree(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    if (!kavo::RemoveDirectoryTree(top.c_str())) state.SkipWithError("removal failed");
  }
  // 261 entries per folder: the folder itself, 10 sub-folders and 10 × 25 files. With 20 folders
  // that makes 5,220 per iteration, the top folder not counted.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 261);
}
BENCHMARK(BM_RemoveDirectoryTree)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: nftw depth first without following links, each entry removed by its path.
void BM_RemoveDirectoryTreeNftw(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string top = MakeTree(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    // remove deletes files and empty folders alike. A nonzero result stops the walk and becomes
    // nftw's own return value, which the check below sees.
    auto remove = [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); };
    // Depth-first order is required, as each folder must be empty by the time its own turn comes.
    if (nftw(top.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS) != 0) state.SkipWithError("removal failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 261);
}
BENCHMARK(BM_RemoveDirectoryTreeNftw)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
