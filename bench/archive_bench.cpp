// Reading a file out of an archive against the same work done by hand: a
// compressed file in 4 KiB zlib sectors with MD5 blocks against inflating
// its sectors and hashing its blocks in memory, and a stored file against
// pread of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "archive/tables/Tables.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "archive/testsupport/ArchiveOpener.h"
#include "base/hash/MD5.h"

namespace {

constexpr size_t kFileSize = 256u << 20;
constexpr uint32_t kSectorShift = 3;  // 4 KiB sectors
constexpr uint32_t kSectorSize = 512u << kSectorShift;
constexpr int32_t kMD5Block = 0x4000;
constexpr uint32_t kChunk = 32u << 20;  // reads of 32 MiB: few partial MD5 blocks at the edges

std::string Content() {
  std::string s;
  s.reserve(kFileSize);
  uint32_t x = 99;
  while (s.size() < kFileSize) {
    x = x * 1103515245 + 12345;
    s += "record " + std::to_string(x % 100000) + (x % 4 == 0 ? std::string(x % 64, ' ') : "") + ";";
  }
  s.resize(kFileSize);
  return s;
}

struct Fixture {
  std::string folder;
  std::string compressedPath, storedPath;
  archive_testing::StoredFile compressed;  // the sectors as stored
  uint64_t storedOffset = 0;               // where the stored file's bytes lie in its archive

  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }
  ~Fixture() {
    std::remove(compressedPath.c_str());
    std::remove(storedPath.c_str());
    rmdir(folder.c_str());
  }

 private:
  Fixture() {
    char pattern[] = "/tmp/qh-archive-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    const std::string content = Content();
    archive_testing::ArchiveLayout layout;
    layout.version = 3;
    layout.sectorShift = kSectorShift;
    layout.rawChunkSize = kMD5Block;
    archive_testing::BuilderFile file;
    file.name = "big.bin";
    file.data = content;
    file.sectored = true;
    file.methods = {{0x02, 0}};
    layout.files = {file};
    archive_testing::BuiltArchive built = archive_testing::BuildArchive(layout);
    compressed = built.stored[0];
    compressedPath = folder + "/compressed.uvk";
    Write(compressedPath, built.bytes);

    archive_testing::ArchiveLayout plain;
    plain.files = {{"big.bin", content}};
    built = archive_testing::BuildArchive(plain);
    storedOffset = built.headerOffset + built.filePositions[0];
    storedPath = folder + "/stored.uvk";
    Write(storedPath, built.bytes);
  }
  static void Write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }
};

void ReadThroughArchive(benchmark::State& state, const std::string& path) {
  SFileSetRepairDisabled(true);
  ArchiveHandle handle = 0;
  if (!archive_testing::OpenArchivePath(path, 0x800, &handle)) std::abort();
  Archive* archive = GetArchivePtr(handle, true);
  const int32_t hash = FindHashEntry(archive, "big.bin", true);
  std::vector<char> buffer(kChunk);
  for (auto _ : state) {
    System_Ulvik::FileStream* stream =
        System_Ulvik::OpenArchiveFileStream(archive, "big.bin", archive->hashes[hash].blockIndex, 0);
    for (uint64_t offset = 0; offset < kFileSize; offset += kChunk) {
      uint32_t count = kChunk;
      if (!stream->Read(buffer.data(), offset, &count) || count != kChunk) std::abort();
    }
    benchmark::DoNotOptimize(buffer.data());
    stream->Release();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  ReleaseArchive(archive);
  SFileCloseArchive(handle);
}

void BM_ReadCompressedFile(benchmark::State& state) { ReadThroughArchive(state, Fixture::Get().compressedPath); }

// The same sectors inflated with zlib and their stored bytes hashed in MD5 blocks.
void BM_InflateSectors(benchmark::State& state) {
  const archive_testing::StoredFile& file = Fixture::Get().compressed;
  const std::string& stored = file.bytes;
  std::vector<uint8_t> out(kSectorSize);
  for (auto _ : state) {
    for (size_t at = 0; at < stored.size(); at += kMD5Block) {
      const auto digest = Corvanta::Hash::MD5(stored.data() + at, std::min<size_t>(kMD5Block, stored.size() - at));
      benchmark::DoNotOptimize(digest);
    }
    for (size_t i = 0; i + 1 < file.table.size(); ++i) {
      const uint32_t length = file.table[i + 1] - file.table[i];
      uLongf produced = kSectorSize;
      if (length == kSectorSize) continue;  // stored sector: nothing to inflate
      if (uncompress(out.data(), &produced, reinterpret_cast<const Bytef*>(stored.data() + file.table[i] + 1),
                     length - 1) != Z_OK)
        std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

void BM_ReadStoredFile(benchmark::State& state) { ReadThroughArchive(state, Fixture::Get().storedPath); }

void BM_PreadStoredBytes(benchmark::State& state) {
  const Fixture& fixture = Fixture::Get();
  const int fd = open(fixture.storedPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(kChunk);
  for (auto _ : state) {
    for (uint64_t offset = 0; offset < kFileSize; offset += kChunk)
      if (pread(fd, buffer.data(), kChunk, static_cast<off_t>(fixture.storedOffset + offset)) != kChunk) std::abort();
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  close(fd);
}

}  // namespace

BENCHMARK(BM_ReadCompressedFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateSectors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadStoredFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreadStoredBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
